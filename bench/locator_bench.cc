// Locator creation against one SHA-256 of the same key text (the work a
// locator cannot avoid), and last-value updates and reads on one locator
// from 1, 4 and 8 threads against the single-thread rate. The "ratio"
// counters are the subject over its baseline, measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "kest/kest_uuid.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"

namespace {

const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char *kNames[] = {
    "cpu.usage.percent",
    "http.requests|ST[host:web-01,zone:eu-1,service:frontend]",
    // Already canonical, as names read back from storage are.
    "http.requests|ST[host:web-01,service:frontend,zone:eu-1]",
    "disk.io|ST[dev:sda,host:db-7]|MT{unit:ops}",
};

template <class F>
double ns_per_call(F &&f, int iters = 200000) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters;
}

void BM_create(benchmark::State &state) {
  const std::string name = kNames[state.range(0)];
  unsigned char uuid[16];
  kest_uuid_parse(kUuid, uuid);
  mem_reader_t r;
  mem_reader_init_mem(&r, name.data(), name.size());
  // The baseline hashes the key text of the canonical name.
  mirvel_metric_locator_t *probe = mirvel_metric_locator_create(uuid, &r, METRIC_TYPE_NUMERIC);
  char key[MAX_METRIC_NAME_WITH_UUID_LEN];
  std::string k = mirvel_metric_locator_get_key(probe, key, sizeof key);
  mirvel_metric_locator_deref(probe);
  unsigned char out[32];
  double base = ns_per_call([&] {
    topo_hash(k.data(), k.size(), out);
    benchmark::DoNotOptimize(out);
  });
  int64_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    mirvel_metric_locator_t *ml = mirvel_metric_locator_create(uuid, &r, METRIC_TYPE_NUMERIC);
    benchmark::DoNotOptimize(ml);
    mirvel_metric_locator_deref(ml);
    n++;
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
  state.counters["sha256_ns"] = base;
  state.counters["ratio"] = ns / base;
  state.SetLabel(name);
}

mirvel_metric_locator_t *new_locator(const char *name) {
  unsigned char uuid[16];
  kest_uuid_parse(kUuid, uuid);
  mem_reader_t r;
  mem_reader_init_mem(&r, name, strlen(name));
  return mirvel_metric_locator_create(uuid, &r, METRIC_TYPE_NUMERIC);
}

mirvel_metric_locator_t *shared_locator() {
  static mirvel_metric_locator_t *ml = new_locator("shared.metric");
  return ml;
}

std::atomic<uint64_t> g_clock{1ull << 40};

void update_once(mirvel_metric_locator_t *ml, uint64_t t) {
  int64_t v = (int64_t)t;
  mirvel_metric_locator_update_numeric(ml, t, SML_INT64, &v, true);
}

void read_once(mirvel_metric_locator_t *ml) {
  uint64_t w[2];
  mirvel_metric_locator_numeric_value_t v[2];
  benchmark::DoNotOptimize(mirvel_metric_locator_last2_numeric(ml, w, nullptr, v));
  benchmark::DoNotOptimize(w);
}

// The baseline: one thread alone on a locator of its own, measured by
// thread 0 before the timed loop (the other threads wait at its start).
double single_thread_ns(bool update) {
  mirvel_metric_locator_t *ml = new_locator("baseline.metric");
  update_once(ml, 1);
  uint64_t t = 2;
  double ns = update ? ns_per_call([&] { update_once(ml, t++); }, 1000000)
                     : ns_per_call([&] { read_once(ml); }, 1000000);
  mirvel_metric_locator_deref(ml);
  return ns;
}

// Aggregate throughput over the single-thread throughput: each thread adds
// iterations * baseline_ns, and the rate divides the sum by the real time.
void report(benchmark::State &state, double single_ns) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["single_thread_ns"] = single_ns;
  state.counters["ratio"] =
      benchmark::Counter(double(state.iterations()) * single_ns * 1e-9, benchmark::Counter::kIsRate);
}

// Each update carries a later time, so every one takes the lock and stores.
void BM_update_numeric(benchmark::State &state) {
  static double base;
  if (state.thread_index() == 0) base = single_thread_ns(true);
  mirvel_metric_locator_t *ml = shared_locator();
  for (auto _ : state) update_once(ml, g_clock.fetch_add(1, std::memory_order_relaxed));
  report(state, base);
}

// Concurrent readers of one locator.
void BM_last2_numeric(benchmark::State &state) {
  static double base;
  if (state.thread_index() == 0) base = single_thread_ns(false);
  mirvel_metric_locator_t *ml = shared_locator();
  update_once(ml, g_clock.fetch_add(1));
  for (auto _ : state) read_once(ml);
  report(state, base);
}

}  // namespace

BENCHMARK(BM_create)->Name("locator_create")->DenseRange(0, 3);
BENCHMARK(BM_update_numeric)->Name("update_numeric")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_last2_numeric)->Name("last2_numeric")->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
