// Histogram base64 round trip (serialize + deserialize) per bucket, against
// kest's base64 encode + decode of the same serialized bytes in the same run
// ("ratio" = histogram ns per bucket / baseline ns per bucket).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "kest/kest_b64.h"
#include "quantabins/quantabins.h"

namespace {

histogram_t *sample(int buckets) {
  histogram_t *h = hist_alloc();
  std::mt19937_64 rng(3);
  for (int i = 0; hist_bucket_count(h) < buckets; i++)
    hist_insert_bucket(h, {static_cast<int8_t>(10 + i % 90), static_cast<int8_t>(i / 90 - 50)}, rng() % 5000);
  return h;
}

double baseline_ns_per_bucket(const histogram_t *h) {
  std::vector<uint8_t> bin(hist_serialize_estimate(h));
  hist_serialize(h, bin.data(), bin.size());
  std::vector<char> text(kest_b64_encode_len(bin.size()) + 1);
  std::vector<uint8_t> back(kest_b64_max_decode_len(text.size()));
  size_t rounds = 0, sum = 0;
  auto t0 = std::chrono::steady_clock::now();
  do {
    size_t n = kest_b64_encode(bin.data(), bin.size(), text.data(), text.size());
    sum += kest_b64_decode(text.data(), n, back.data(), back.size());
    rounds++;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50));
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         double(rounds) / hist_bucket_count(h);
}

void BM_hist_b64_round_trip(benchmark::State &state) {
  histogram_t *h = sample(static_cast<int>(state.range(0)));
  histogram_t *back = hist_alloc();
  std::vector<char> text(hist_serialize_b64_estimate(h));
  double base = baseline_ns_per_bucket(h);
  size_t ops = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ssize_t n = hist_serialize_b64(h, text.data(), text.size());
    benchmark::DoNotOptimize(hist_deserialize_b64(back, text.data(), static_cast<size_t>(n)));
    ops++;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
              double(ops) / hist_bucket_count(h);
  state.counters["ns_per_bucket"] = ns;
  state.counters["baseline_ns_per_bucket"] = base;
  state.counters["ratio"] = ns / base;
  hist_free(back);
  hist_free(h);
}

BENCHMARK(BM_hist_b64_round_trip)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
