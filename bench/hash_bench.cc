// topo_hash and the incremental helpers against OpenSSL's low-level
// SHA256_Init/Update/Final (the floor) and the one-shot SHA256(), per key
// length. Ratios are printed by the "ratio" counters: time / floor time.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "topo/topo_hash.h"

namespace {

const size_t k_lengths[] = {20, 55, 56, 64, 100, 120, 200};

std::string key_of(size_t n) {
  std::string k(n, 'x');
  for (size_t i = 0; i < n; i++) k[i] = char('a' + i % 26);
  return k;
}

template <class F>
double ns_per_call(F &&f, int iters = 200000) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

void low_level(const std::string &k, unsigned char *out) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, k.data(), k.size());
  SHA256_Final(out, &c);
}

void incremental(const std::string &k, unsigned char *out) {
  topo_hash_ctx_t ctx;
  topo_hash_ctx_init(&ctx);
  topo_hash_ctx_update(&ctx, k.data(), k.size());
  topo_hash_ctx_final(out, &ctx);
}

// Subject and floor are timed in alternating rounds and the best round of
// each is kept, so the ratio is taken on the same machine state.
template <void (*Hash)(const std::string &, unsigned char *)>
double best_ratio(const std::string &k, double *floor_out) {
  unsigned char out[32];
  double best_subject = 1e300, best_floor = 1e300;
  for (int round = 0; round < 7; round++) {
    best_floor = std::min(best_floor, ns_per_call([&] {
                            low_level(k, out);
                            benchmark::DoNotOptimize(out);
                          }, 50000));
    best_subject = std::min(best_subject, ns_per_call([&] {
                              Hash(k, out);
                              benchmark::DoNotOptimize(out);
                            }, 50000));
  }
  *floor_out = best_floor;
  return best_subject / best_floor;
}

template <void (*Hash)(const std::string &, unsigned char *)>
void BM_hash(benchmark::State &state) {
  std::string k = key_of(size_t(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    Hash(k, out);
    benchmark::DoNotOptimize(out);
  }
  double floor = 0;
  state.counters["ratio"] = best_ratio<Hash>(k, &floor);
  state.counters["floor_ns"] = floor;
}

void topo_one_shot(const std::string &k, unsigned char *out) { topo_hash(k.data(), k.size(), out); }
void openssl_one_shot(const std::string &k, unsigned char *out) {
  SHA256(reinterpret_cast<const unsigned char *>(k.data()), k.size(), out);
}

void lengths(benchmark::internal::Benchmark *b) {
  for (size_t n : k_lengths) b->Arg(int64_t(n));
}

}  // namespace

BENCHMARK(BM_hash<low_level>)->Name("sha256_low_level")->Apply(lengths);
BENCHMARK(BM_hash<topo_one_shot>)->Name("topo_hash")->Apply(lengths);
BENCHMARK(BM_hash<incremental>)->Name("topo_hash_ctx")->Apply(lengths);
BENCHMARK(BM_hash<openssl_one_shot>)->Name("openssl_SHA256_oneshot")->Apply(lengths);
