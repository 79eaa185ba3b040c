// Job queues: a FIFO of job events served by a pool of worker threads.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_log.h"
#include "kest_eventer_internal.hh"

namespace {
constexpr uint64_t kIdle = std::numeric_limits<uint64_t>::max();
}

struct eventer_jobq {
  std::string name;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<eventer_t> queue;
  std::vector<std::thread> workers;
  std::vector<uint64_t> running;  // the job each worker runs, kIdle if none
  int concurrency = EVENTER_JOBQ_DEFAULT_CONCURRENCY;
  int idle = 0;
  int drainers = 0;
  uint64_t next_seq = 0;
  bool stopping = false;
};

namespace {

thread_local eventer_jobq *t_worker_of = nullptr;

struct jobq_registry {
  std::mutex mu;
  std::vector<eventer_jobq *> queues;
};

jobq_registry &jobqs() {
  static auto *r = new jobq_registry;
  return *r;
}

void run_job(eventer_t e) {
  kest_ev::call(e, EVENTER_ASYNCH_WORK);
  kest_ev::call(e, EVENTER_ASYNCH_CLEANUP);
  if (e->has_owner) {
    kest_ev::post_completion(e);
    return;
  }
  kest_ev::call(e, EVENTER_ASYNCH_COMPLETE);
  delete e;
}

void worker_main(eventer_jobq *q, size_t slot) {
  t_worker_of = q;
  std::string tname = "jq:" + q->name;
  tname.resize(std::min<size_t>(tname.size(), 15));
  pthread_setname_np(pthread_self(), tname.c_str());
  std::unique_lock g(q->mu);
  for (;;) {
    while (q->queue.empty() && !q->stopping) {
      q->idle++;
      q->work_cv.wait(g);
      q->idle--;
    }
    if (q->queue.empty()) return;  // stopping, nothing left
    eventer_t e = q->queue.front();
    q->queue.pop_front();
    q->running[slot] = e->seq;
    g.unlock();
    run_job(e);
    g.lock();
    q->running[slot] = kIdle;
    if (q->drainers) q->done_cv.notify_all();
  }
}

// Caller holds q->mu.
void grow(eventer_jobq *q, int workers) {
  while (int(q->workers.size()) < workers) {
    q->running.push_back(kIdle);
    q->workers.emplace_back(worker_main, q, q->workers.size());
  }
}

// Caller holds q->mu. Jobs leave the queue in order, so everything queued
// before `target` is done once the queue's head and every running job are
// at or past it.
bool done_before(eventer_jobq *q, uint64_t target) {
  if (!q->queue.empty() && q->queue.front()->seq < target) return false;
  return std::all_of(q->running.begin(), q->running.end(), [&](uint64_t s) { return s == kIdle || s >= target; });
}

}  // namespace

extern "C" {

eventer_jobq_t *eventer_jobq_create(const char *name) {
  if (!name) return nullptr;
  auto *q = new eventer_jobq;
  q->name = name;
  auto &r = jobqs();
  std::lock_guard g(r.mu);
  r.queues.push_back(q);
  return q;
}

eventer_jobq_t *eventer_jobq_retrieve(const char *name) {
  if (!name) return nullptr;
  auto &r = jobqs();
  std::lock_guard g(r.mu);
  for (auto *q : r.queues)
    if (q->name == name) return q;
  return nullptr;
}

const char *eventer_jobq_get_name(eventer_jobq_t *q) { return q ? q->name.c_str() : nullptr; }

int eventer_jobq_set_concurrency(eventer_jobq_t *q, int workers) {
  if (!q) return 0;
  std::lock_guard g(q->mu);
  workers = std::max(workers, 1);
  if (q->workers.empty()) {
    q->concurrency = workers;
  } else if (workers > q->concurrency) {
    q->concurrency = workers;
    grow(q, workers);
  }
  return q->concurrency;
}

int eventer_jobq_get_concurrency(eventer_jobq_t *q) {
  if (!q) return 0;
  std::lock_guard g(q->mu);
  return q->concurrency;
}

void eventer_add_asynch(eventer_jobq_t *q, eventer_t e) {
  if (!e) return;
  kestAssert(q != nullptr && e->type == eventer::kind::asynch);
  bool wake;
  {
    std::lock_guard g(q->mu);
    if (q->workers.empty()) grow(q, q->concurrency);
    e->seq = q->next_seq++;
    q->queue.push_back(e);
    wake = q->idle > 0;
  }
  if (wake) q->work_cv.notify_one();
}

int eventer_jobq_drain(eventer_jobq_t *q, int timeout_ms) {
  if (!q || t_worker_of == q) return -1;
  std::unique_lock g(q->mu);
  uint64_t target = q->next_seq;
  q->drainers++;
  auto ready = [&] { return done_before(q, target); };
  bool ok;
  if (timeout_ms < 0) {
    q->done_cv.wait(g, ready);
    ok = true;
  } else {
    ok = q->done_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), ready);
  }
  q->drainers--;
  return ok ? 0 : -1;
}

void eventer_jobq_destroy(eventer_jobq_t *q) {
  if (!q) return;
  kestAssert(t_worker_of != q);
  {
    auto &r = jobqs();
    std::lock_guard g(r.mu);
    r.queues.erase(std::remove(r.queues.begin(), r.queues.end(), q), r.queues.end());
  }
  {
    std::lock_guard g(q->mu);
    q->stopping = true;
  }
  q->work_cv.notify_all();
  for (auto &t : q->workers) t.join();
  delete q;
}

}  // extern "C"
