// Base64 of 32 bytes (a hash) against a plain memcpy of the same bytes, and
// hash-table lookups against std::unordered_map<std::string, ...>::find.
// Each benchmark measures its baseline in the same run and reports
// "ratio" = its time per call / the baseline's time per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kest/kest_b64.h"
#include "kest/kest_hash.h"

namespace {

template <class F>
double ns_per_call(F &&f, int iters) {
  for (int i = 0; i < iters / 10; i++) f();  // warm up
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

// Runs body under the benchmark loop and sets the ratio against base_ns.
template <class F>
void run_with_ratio(benchmark::State &state, double base_ns, F &&body) {
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    body();
    n++;
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
  state.counters["base_ns"] = base_ns;
  state.counters["ratio"] = ns / base_ns;
}

struct bytes32 {
  unsigned char in[32];
  char text[44];
  unsigned char out[33];
  bytes32() {
    for (int i = 0; i < 32; i++) in[i] = static_cast<unsigned char>(i * 37 + 11);
    kest_b64_encode(in, 32, text, sizeof text);
  }
};

double memcpy32_ns(bytes32 &b) {
  return ns_per_call(
      [&] {
        benchmark::DoNotOptimize(b.in);
        memcpy(b.out, b.in, 32);
        benchmark::ClobberMemory();
      },
      5000000);
}

void BM_b64_encode_32(benchmark::State &state) {
  bytes32 b;
  double base = memcpy32_ns(b);
  run_with_ratio(state, base, [&] {
    benchmark::DoNotOptimize(b.in);
    benchmark::DoNotOptimize(kest_b64_encode(b.in, 32, b.text, sizeof b.text));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_b64_encode_32);

void BM_b64_decode_32(benchmark::State &state) {
  bytes32 b;
  double base = memcpy32_ns(b);
  run_with_ratio(state, base, [&] {
    benchmark::DoNotOptimize(b.text);
    benchmark::DoNotOptimize(kest_b64_decode(b.text, sizeof b.text, b.out, sizeof b.out));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_b64_decode_32);

// Keys shaped like metric names; lookups walk a shuffled order so neither
// side gets a cache-friendly sequence.
std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; i++)
    keys.push_back("cpu.core" + std::to_string(i % 64) + ".usage|ST[host:web" + std::to_string(i) + "]");
  return keys;
}

void BM_hash_retrieve(benchmark::State &state) {
  auto keys = make_keys(size_t(state.range(0)));
  std::unordered_map<std::string, void *> ref;
  kest_hash_table h;
  kest_hash_init(&h);
  for (auto &k : keys) {
    ref.emplace(k, &k);
    kest_hash_store(&h, k.data(), int(k.size()), &k);
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  size_t pos = 0;
  double base = ns_per_call(
      [&] {
        const std::string &k = keys[order[pos++ % order.size()]];
        benchmark::DoNotOptimize(ref.find(k)->second);
      },
      2000000);
  pos = 0;
  run_with_ratio(state, base, [&] {
    const std::string &k = keys[order[pos++ % order.size()]];
    void *v;
    benchmark::DoNotOptimize(kest_hash_retrieve(&h, k.data(), int(k.size()), &v));
    benchmark::DoNotOptimize(v);
  });
  kest_hash_destroy(&h, nullptr, nullptr);
}
BENCHMARK(BM_hash_retrieve)->Arg(1000)->Arg(100000);

}  // namespace
