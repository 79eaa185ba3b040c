// Placement lookups against fixed baselines measured in the same process:
// one SHA-256 of a 60-byte key, the reference lookup, and jump consistent
// hash (Lamping and Veach, 2014). The "ratio" counters are time / baseline.
// BM_Balance reports ring balance and the keys that move when a node joins.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "topo/topo.h"

namespace {

template <class F>
double ns_per_call(F &&f, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

std::string uuid_n(int i, int salt = 0) {
  char b[37];
  snprintf(b, sizeof b, "%08x-%04x-4000-8000-%012x", 0x20000000 + i * 2654435761u, salt, i * 7919);
  return b;
}

std::string doc(int nodes, int weight, int copies, bool sided = false, int salt = 0) {
  std::string x = "<nodes write_copies=\"" + std::to_string(copies) + "\">";
  for (int i = 0; i < nodes; i++) {
    x += "<node id=\"" + uuid_n(i, salt) + "\" address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"" +
         std::to_string(weight) + "\"";
    if (sided) x += i % 2 ? " side=\"b\"" : " side=\"a\"";
    x += "/>";
  }
  return x + "</nodes>";
}

topo_config *compile(const std::string &xml) {
  xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, 0);
  char *err = nullptr;
  topo_config *tc = topo_compile(d, nullptr, &err);
  xmlFreeDoc(d);
  if (!tc) fprintf(stderr, "compile: %s\n", err ? err : "?");
  free(err);
  return tc;
}

// Keys made in registers, as a freshly hashed metric key is: no key table
// competes with the ring for the cache.
struct key_stream {
  uint64_t x;
  // Keys are written well before they are read, as a locator's hash is.
  alignas(64) uint8_t ring[64][32];
  unsigned pos = 0;
  explicit key_stream(uint64_t seed) : x(seed) {
    for (unsigned i = 0; i < 32; i++) fill(ring[i]);
  }
  uint64_t mix() {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  void fill(uint8_t *k) {
    for (int j = 0; j < 32; j += 8) {
      uint64_t r = mix();
      memcpy(k + j, &r, 8);
    }
  }
  const uint8_t *next() {
    fill(ring[(pos + 32) & 63]);
    return ring[pos++ & 63];
  }
};

double sha60_ns(int iters = 300000) {
  std::string key(60, 'k');
  uint8_t out[32];
  return ns_per_call(
      [&](int i) {
        key[0] = static_cast<char>(i);
        topo_hash(key.data(), key.size(), out);
        benchmark::DoNotOptimize(out);
      },
      iters);
}

// The machine is shared: each quantity is the least disturbed (smallest) of
// several rounds, and the rounds interleave all quantities so that a burst of
// load does not favour one of them.
constexpr int kRounds = 7;
inline void keep_min(double &best, double v) { best = std::min(best, v); }

// Lamping and Veach: the bucket of a 64-bit key among n buckets.
int32_t jump_consistent_hash(uint64_t key, int32_t num_buckets) {
  int64_t b = -1, j = 0;
  while (j < num_buckets) {
    b = j;
    key = key * 2862933555777866757ULL + 1;
    j = static_cast<int64_t>((b + 1) *
                             (static_cast<double>(1LL << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

// args: nodes, weight, copies
void BM_FastLookup(benchmark::State &st) {
  topo_config *tc = compile(doc(st.range(0), st.range(1), st.range(2)));
  key_stream ks(1);
  host_config *loc[MAX_W];
  for (auto _ : st) {
    benchmark::DoNotOptimize(topo_find_insertion_point_key(tc, ks.next(), loc, 0));
    benchmark::ClobberMemory();
  }
  double base = 1e18, fast = 1e18, gen = 1e18, slow = 1e18;
  for (int r = 0; r < kRounds; r++) {
    keep_min(base, sha60_ns(100000));
    keep_min(fast, ns_per_call([&](int) { topo_find_insertion_point_key(tc, ks.next(), loc, 0); }, 200000));
    // The key stream's own cost, taken off both lookups.
    keep_min(gen, ns_per_call([&](int) { benchmark::DoNotOptimize(ks.next()); }, 200000));
    keep_min(slow,
             ns_per_call([&](int) { topo_find_insertion_point_key_slow(tc, ks.next(), loc, 0); }, 30000));
  }
  fast -= gen;
  slow -= gen;
  st.counters["keygen_ns"] = gen;
  st.counters["lookup_ns"] = fast;
  st.counters["sha60_ns"] = base;
  st.counters["ratio_vs_sha60"] = fast / base;
  st.counters["reference_ns"] = slow;
  st.counters["speedup_vs_reference"] = slow / fast;
  topo_free(tc);
}
BENCHMARK(BM_FastLookup)->Args({12, 128, 3})->Args({128, 64, 3})->Args({128, 64, 10})->Args({4, 128, 2});

void BM_ReferenceLookup(benchmark::State &st) {
  topo_config *tc = compile(doc(st.range(0), st.range(1), st.range(2)));
  key_stream ks(1);
  host_config *loc[MAX_W];
  for (auto _ : st) {
    benchmark::DoNotOptimize(topo_find_insertion_point_key_slow(tc, ks.next(), loc, 0));
    benchmark::ClobberMemory();
  }
  topo_free(tc);
}
BENCHMARK(BM_ReferenceLookup)->Args({12, 128, 3})->Args({128, 64, 3});

// One copy against jump consistent hash over the same number of nodes.
void BM_PrimaryVsJumpHash(benchmark::State &st) {
  const int nodes = static_cast<int>(st.range(0));
  topo_config *tc = compile(doc(nodes, st.range(1), 1));
  key_stream ks(1);
  host_config *loc[MAX_W];
  for (auto _ : st) {
    benchmark::DoNotOptimize(topo_find_insertion_point_key(tc, ks.next(), loc, 1));
    benchmark::ClobberMemory();
  }
  double ring = 1e18, jump = 1e18, gen = 1e18;
  int32_t sink = 0;
  for (int r = 0; r < kRounds; r++) {
    keep_min(ring, ns_per_call([&](int) { topo_find_insertion_point_key(tc, ks.next(), loc, 1); }, 200000));
    keep_min(jump, ns_per_call(
                       [&](int) {
                         uint64_t k;
                         memcpy(&k, ks.next(), 8);
                         sink += jump_consistent_hash(k, nodes);
                         benchmark::DoNotOptimize(sink);
                       },
                       200000));
    keep_min(gen, ns_per_call([&](int) { benchmark::DoNotOptimize(ks.next()); }, 200000));
  }
  ring -= gen;
  jump -= gen;
  st.counters["keygen_ns"] = gen;
  st.counters["ring_ns"] = ring;
  st.counters["jump_ns"] = jump;
  st.counters["ratio_vs_jump"] = ring / jump;
  topo_free(tc);
}
BENCHMARK(BM_PrimaryVsJumpHash)->Args({12, 128})->Args({128, 64});

void BM_Compile128(benchmark::State &st) {
  std::string xml = doc(128, static_cast<int>(st.range(0)), 3);
  xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr, 0);
  double base = sha60_ns();
  double ns = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    topo_config *tc = topo_compile(d, nullptr, nullptr);
    benchmark::DoNotOptimize(tc);
    topo_free(tc);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  xmlFreeDoc(d);
  // Per ring point, in units of one SHA-256 of 60 bytes: hashing the points
  // is the least a compilation costs, the rest is ordering them.
  const double points = static_cast<double>(128 * st.range(0));
  st.counters["points"] = points;
  st.counters["sha60_ns"] = base;
  st.counters["ratio"] = ns / static_cast<double>(st.iterations()) / points / base;
}
BENCHMARK(BM_Compile128)->Arg(64)->Unit(benchmark::kMillisecond);
// The largest legal topology: 128 nodes of weight 65535, 8 388 480 points.
BENCHMARK(BM_Compile128)->Arg(65535)->Iterations(2)->Unit(benchmark::kMillisecond);

// Balance: max/mean primary load over 1e6 keys, against 1/sqrt(points per
// node); and the fraction of primaries that move when a node joins, against
// 1/(N+1).
void BM_Balance(benchmark::State &st) {
  const int nodes = static_cast<int>(st.range(0)), weight = static_cast<int>(st.range(1));
  const int copies = static_cast<int>(st.range(2));
  const bool sided = st.range(3) != 0;
  const int keys_n = 1000000;
  const int add = sided ? 2 : 1;
  // The join is measured from a smaller cluster where nodes + add would pass 128.
  const int base = nodes + add > MAX_CLUSTER_SIZE ? nodes - add : nodes;
  for (auto _ : st) {
    topo_config *full = compile(doc(nodes, weight, copies, sided));
    topo_config *a = compile(doc(base, weight, copies, sided));
    topo_config *b = compile(doc(base + add, weight, copies, sided));
    std::vector<long> load(nodes, 0);
    long moved = 0;
    host_config *la[MAX_W], *lb[MAX_W], *lf[MAX_W];
    key_stream ks(99);
    for (int i = 0; i < keys_n; i++) {
      const uint8_t *k = ks.next();
      topo_find_insertion_point_key(full, k, lf, 1);
      topo_find_insertion_point_key(a, k, la, 1);
      topo_find_insertion_point_key(b, k, lb, 1);
      load[lf[0] - full->hc]++;
      if (strcmp(la[0]->id_str, lb[0]->id_str) != 0) moved++;
    }
    double mean = static_cast<double>(keys_n) / nodes;
    double mx = static_cast<double>(*std::max_element(load.begin(), load.end()));
    st.counters["max_over_mean"] = mx / mean;
    st.counters["ring_expect_1_plus"] = 1.0 + 1.0 / std::sqrt(static_cast<double>(weight));
    st.counters["moved_on_join"] = static_cast<double>(moved) / keys_n;
    st.counters["ideal_moved"] = static_cast<double>(add) / (base + add);
    topo_free(full);
    topo_free(a);
    topo_free(b);
  }
}
BENCHMARK(BM_Balance)
    ->Args({3, 128, 2, 0})
    ->Args({4, 128, 2, 1})
    ->Args({12, 128, 3, 0})
    ->Args({128, 64, 3, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
