// Job queues against a plain mutex + condition-variable queue with the same
// four workers: hand-off latency (one job at a time, queued to finished) and
// throughput (empty jobs per second). Rounds alternate; the best of each is
// kept; "ratio" is the job queue's figure over the baseline's (for latency
// lower is better, for throughput higher is better).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kest/kest_eventer.h"

namespace {

constexpr int kWorkers = 4;

// The baseline: a deque of plain function/argument pairs under one mutex.
class plain_queue {
 public:
  plain_queue() {
    for (int i = 0; i < kWorkers; i++) threads_.emplace_back([this] { run(); });
  }
  ~plain_queue() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
  }
  void push(void (*f)(void *), void *arg) {
    {
      std::lock_guard g(mu_);
      q_.push_back({f, arg});
    }
    cv_.notify_one();
  }

 private:
  struct job {
    void (*f)(void *);
    void *arg;
  };
  void run() {
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      job j = q_.front();
      q_.pop_front();
      g.unlock();
      j.f(j.arg);
      g.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

std::atomic<long> g_done{0};

void plain_job(void *) { g_done.fetch_add(1, std::memory_order_release); }

int eventer_job(eventer_t, int mask, void *, struct timeval *) {
  if (mask == EVENTER_ASYNCH_COMPLETE) g_done.fetch_add(1, std::memory_order_release);
  return 0;
}

void wait_done(long n) {
  while (g_done.load(std::memory_order_acquire) < n) {
  }
}

using clock_t_ = std::chrono::steady_clock;

double seconds_since(clock_t_::time_point t0) {
  return std::chrono::duration<double>(clock_t_::now() - t0).count();
}

// ns per hand-off, one job in flight.
template <class Push>
double latency_ns(Push push, int n) {
  g_done = 0;
  auto t0 = clock_t_::now();
  for (int i = 0; i < n; i++) {
    push();
    wait_done(i + 1);
  }
  return seconds_since(t0) * 1e9 / n;
}

// Jobs per second, all queued at once.
template <class Push>
double throughput(Push push, int n) {
  g_done = 0;
  auto t0 = clock_t_::now();
  for (int i = 0; i < n; i++) push();
  wait_done(n);
  return n / seconds_since(t0);
}

struct subjects {
  eventer_jobq_t *q;
  plain_queue plain;
  subjects() : q(eventer_jobq_create("bench")) { eventer_jobq_set_concurrency(q, kWorkers); }
  ~subjects() { eventer_jobq_destroy(q); }
  void push_jobq() { eventer_add_asynch(q, eventer_alloc_asynch(eventer_job, nullptr)); }
  void push_plain() { plain.push(plain_job, nullptr); }
};

void BM_handoff_latency(benchmark::State &state) {
  subjects s;
  double best_q = 1e300, best_p = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 5; round++) {
      best_q = std::min(best_q, latency_ns([&] { s.push_jobq(); }, 20000));
      best_p = std::min(best_p, latency_ns([&] { s.push_plain(); }, 20000));
    }
  }
  state.counters["jobq_ns"] = best_q;
  state.counters["plain_ns"] = best_p;
  state.counters["ratio"] = best_q / best_p;
}
BENCHMARK(BM_handoff_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_throughput(benchmark::State &state) {
  subjects s;
  double best_q = 0, best_p = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; round++) {
      best_q = std::max(best_q, throughput([&] { s.push_jobq(); }, 500000));
      best_p = std::max(best_p, throughput([&] { s.push_plain(); }, 500000));
    }
  }
  state.counters["jobq_per_s"] = best_q;
  state.counters["plain_per_s"] = best_p;
  state.counters["ratio"] = best_q / best_p;
}
BENCHMARK(BM_throughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
