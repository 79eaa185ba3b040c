// Journal lines and rollup buckets.
//
// ParseMline: per line, ratio against one SHA-256 of the line's key text
//   (the hash the locator must compute anyway).
// AddDataToBucket: per sample, ratio against one nnt_multitype_accum_counts
//   (the merge it is built on).
// `mirvel ingest` end to end (and against RRDtool) is in ingest_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "topo/topo_hash.h"

namespace {

// Times two ingest steps and reports each as a multiple of a baseline. Each benchmark builds its
// inputs from the index alone, times the baseline with ns_per_call, lets the framework loop run
// the step, then times that step again with ns_per_call, so both sides of the ratio share one
// clock and loop.
template <class F>
double ns_per_call(F &&f, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

// Yields 36 characters plus the NUL, exactly filling b. The unsigned product wraps, which keeps
// the first group at eight digits: i = 1 gives 9e3789b1-0001-4001-8007-000000abc001.
std::string uuid_of(unsigned i) {
  char b[37];
  snprintf(b, sizeof b, "%08x-%04x-4%03x-8%03x-%012x", 0x1000u + i * 2654435761u, i & 0xffff, i & 0xfff,
           (i * 7) & 0xfff, 0xabc000u + i);
  return b;
}

std::string name_of(unsigned i) {
  return "metric." + std::to_string(i) + "|ST[host:h" + std::to_string(i % 17) + "]";
}

struct journal_line {
  std::string text, key;
};

std::vector<journal_line> sample_lines(int n) {
  std::vector<journal_line> v;
  for (int i = 0; i < n; i++) {
    // Ids repeat every 37 lines, but the name holds i, so every line is a different metric. text
    // and key must share u and name, since the baseline hashes the key of the same index.
    std::string u = uuid_of(unsigned(i % 37)), name = name_of(unsigned(i));
    v.push_back(
        {"M\t1\t1700000000.250\t" + u + "\t" + name + "\tn\t" + std::to_string(i * 0.5), u + "-" + name});
  }
  return v;
}

void ParseMline(benchmark::State &state) {
  libmirvel_init();
  auto lines = sample_lines(1000);
  size_t n = lines.size();
  double sha_ns = ns_per_call(
      [&](int i) {
        uint8_t sig[32];
        auto &k = lines[size_t(i) % n].key;
        topo_hash(k.data(), k.size(), sig);
        benchmark::DoNotOptimize(sig);
      },
      200000);
  auto parse_one = [&](int i) {
    uint64_t ts;
    mirvel_metric_locator_t *ml = nullptr;
    metric_value_t v{};
    int rc = parse_Mline(lines[size_t(i) % n].text.c_str(), &ts, &ml, &v, false);
    benchmark::DoNotOptimize(rc);
    // Drops the reference parse_Mline handed out, or each call would leak a locator; the release
    // counts in parse_ns.
    mirvel_metric_locator_deref(ml);
  };
  int i = 0;
  for (auto _ : state) parse_one(i++);
  double parse_ns = ns_per_call(parse_one, 200000);
  state.counters["sha256_ns"] = sha_ns;
  state.counters["parse_ns"] = parse_ns;
  state.counters["ratio_vs_sha256"] = parse_ns / sha_ns;
}
BENCHMARK(ParseMline);

void AddDataToBucket(benchmark::State &state) {
  std::vector<metric_value_t> samples(4096);
  for (size_t i = 0; i < samples.size(); i++) {
    samples[i].whence_ms = i * 1000;
    // Types alternate, so neighbouring samples always differ: even entries are integers from -500
    // to 498 (i = 2 holds -494), odd ones doubles (i = 3 holds 4.5).
    samples[i].type = i % 2 ? MIRVEL_METRIC_DOUBLE : MIRVEL_METRIC_INT64;
    if (i % 2)
      samples[i].storage.v_double = double(i % 97) * 1.5;
    else
      samples[i].storage.v_int64 = int64_t(i * 3 % 1000) - 500;
  }
  nnt_multitype one{};
  one.type = NNT_TYPE_DOUBLE;
  one.count = 1;
  one.stddev_present = 1;
  one.value.v_double = 2.5;
  one.derivative = one.counter = 1.0f;
  nnt_multitype acc{};
  double merge_ns = ns_per_call(
      [&](int i) {
        if ((i & 1023) == 0) acc = nnt_multitype{};
        nnt_multitype_accum_counts(&acc, int(acc.count), 1000, 1000, &one, 1, 1000, 1000);
        acc.count++;
        benchmark::DoNotOptimize(acc);
      },
      1000000);
  metric_value_t *last = nullptr;
  nnt_multitype bucket{};
  int drun = 0, crun = 0;
  auto add_one = [&](int i) {
    size_t k = size_t(i) & 4095;
    if (k == 0) {  // a new period every 4096 samples; last carries over
      bucket = nnt_multitype{};
      drun = crun = 0;
    }
    // Work on a copy, or the shift below would pile up in the table. Call 4096 uses entry 0 moved
    // to 4096000 ms, one second after entry 4095 at 4095000 ms.
    metric_value_t v = samples[k];
    v.whence_ms += uint64_t(i / 4096) * 4096000u;
    add_data_to_bucket(&v, &last, &bucket, &drun, &crun);
    benchmark::DoNotOptimize(bucket);
  };
  int i = 0;
  for (auto _ : state) add_one(i++);
  double add_ns = ns_per_call(add_one, 1000000);
  // The carried-over sample belongs to this function and must outlive both timing loops.
  free(last);
  state.counters["merge_ns"] = merge_ns;
  state.counters["add_ns"] = add_ns;
  state.counters["ratio_vs_merge"] = add_ns / merge_ns;
}
BENCHMARK(AddDataToBucket);

}  // namespace
