// oil_find and oil_put on lists of 10, 1 000 and 100 000 intervals, each
// against std::lower_bound over a sorted vector of the same intervals,
// measured in the same run ("ratio" = oil ns per op / baseline ns per op).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "util/oil.h"

namespace {

constexpr uint32_t kStride = 200;  // beyond the merge gap: one interval each

struct fixture {
  oil_list_t *oil;
  std::vector<oil_interval_t> sorted;
  std::vector<uint32_t> targets;  // every one inside an interval

  explicit fixture(uint32_t n) : oil(oil_alloc()) {
    for (uint32_t i = 1; i <= n; i++) {
      oil_put(oil, i * kStride, i * kStride + 10);
      sorted.push_back({i * kStride, i * kStride + 10});
    }
    std::mt19937 rng(1);
    for (int k = 0; k < 4096; k++) targets.push_back((rng() % n + 1) * kStride + rng() % 11);
  }
  ~fixture() { oil_free(oil); }
};

// ns per lookup of the baseline: the last interval starting at or below t.
double baseline_ns(const fixture &f) {
  auto t0 = std::chrono::steady_clock::now();
  size_t hits = 0, rounds = 0;
  do {
    for (uint32_t t : f.targets) {
      auto it = std::upper_bound(f.sorted.begin(), f.sorted.end(), t,
                                 [](uint32_t v, const oil_interval_t &e) { return v < e.first; });
      hits += it != f.sorted.begin() && t <= (it - 1)->last;
    }
    rounds++;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50));
  benchmark::DoNotOptimize(hits);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         double(rounds * f.targets.size());
}

template <class Op>
void run(benchmark::State &state, Op op) {
  fixture f(static_cast<uint32_t>(state.range(0)));
  double base = baseline_ns(f);
  size_t i = 0, ops = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(f, f.targets[i++ & 4095]));
    ops++;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / ops;
  state.counters["ns_per_op"] = ns;
  state.counters["baseline_ns"] = base;
  state.counters["ratio"] = ns / base;
}

void BM_oil_find(benchmark::State &state) {
  run(state, [](fixture &f, uint32_t t) { return oil_find(f.oil, t, nullptr); });
}

// A window already recorded: the common case of repeated activity.
void BM_oil_put_covered(benchmark::State &state) {
  run(state, [](fixture &f, uint32_t t) { return oil_put(f.oil, t, t); });
}

// A new window after the last interval (extends it in place).
void BM_oil_put_tail(benchmark::State &state) {
  uint32_t next = static_cast<uint32_t>(state.range(0) + 2) * kStride;
  run(state, [&next](fixture &f, uint32_t) {
    uint32_t w = next++;
    return oil_put(f.oil, w, w);
  });
}

BENCHMARK(BM_oil_find)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_oil_put_covered)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_oil_put_tail)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
