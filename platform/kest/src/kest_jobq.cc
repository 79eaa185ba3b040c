// Job queues: a FIFO of job events served by a pool of worker threads.
//
// The FIFO is split in two so producers and workers rarely meet on a lock:
// producers append to the inbox (in_mu); workers take from the outbox
// (out_mu) and, when it runs dry, swap the whole inbox into it. Order is
// kept: the outbox is always older than the inbox. Locks are taken in the
// order out_mu, in_mu.
#include <pthread.h>

#include <algorithm>
#include <atomic>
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
  std::mutex out_mu;
  std::condition_variable done_cv;  // with out_mu
  std::deque<eventer_t> outbox;
  std::vector<uint64_t> running;  // the job each worker runs, kIdle if none (out_mu)
  int drainers = 0;               // out_mu

  std::mutex in_mu;
  std::condition_variable work_cv;  // with in_mu
  std::deque<eventer_t> inbox;
  int idle = 0;          // workers waiting on work_cv (in_mu)
  bool spinner = false;  // a worker watches the inbox before it sleeps (in_mu)
  std::atomic<size_t> inbox_size{0};
  uint64_t next_seq = 0;
  bool stopping = false;

  std::mutex pool_mu;  // the worker list and its size
  std::vector<std::thread> workers;
  int concurrency = EVENTER_JOBQ_DEFAULT_CONCURRENCY;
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

// Watches the inbox for a moment without a lock; under a steady stream of
// jobs that spares a futex wake and a context switch per job.
void spin_for_work(eventer_jobq *q) {
  for (int i = 0; i < 2000 && q->inbox_size.load(std::memory_order_relaxed) == 0; i++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// With out_mu held and the outbox empty: refills it from the inbox, waiting
// (without out_mu, so drains and other workers go on) until there is work.
// One waiting worker spins first; producers do not wake anyone while it
// does, and a worker that takes several jobs wakes a sleeper for the rest.
// False when the queue stops with nothing left.
bool refill(eventer_jobq *q, std::unique_lock<std::mutex> &out) {
  for (;;) {
    std::unique_lock in(q->in_mu);
    if (!q->inbox.empty()) {
      q->outbox.swap(q->inbox);
      q->inbox_size.store(0, std::memory_order_relaxed);
      bool more = q->outbox.size() > 1 && q->idle > 0;
      in.unlock();
      if (more) q->work_cv.notify_one();
      return true;
    }
    if (q->stopping) return false;
    out.unlock();
    if (!q->spinner) {
      q->spinner = true;
      in.unlock();
      spin_for_work(q);
      in.lock();
      q->spinner = false;
    }
    if (q->inbox.empty() && !q->stopping) {
      q->idle++;
      q->work_cv.wait(in);
      q->idle--;
    }
    in.unlock();
    out.lock();
    if (!q->outbox.empty()) return true;  // another worker refilled meanwhile
  }
}

void worker_main(eventer_jobq *q, size_t slot) {
  t_worker_of = q;
  std::string tname = "jq:" + q->name;
  tname.resize(std::min<size_t>(tname.size(), 15));
  pthread_setname_np(pthread_self(), tname.c_str());
  std::unique_lock out(q->out_mu);
  for (;;) {
    if (q->outbox.empty() && !refill(q, out)) return;
    eventer_t e = q->outbox.front();
    q->outbox.pop_front();
    q->running[slot] = e->seq;
    out.unlock();
    run_job(e);
    out.lock();
    q->running[slot] = kIdle;
    if (q->drainers) q->done_cv.notify_all();
  }
}

// Caller holds pool_mu and out_mu (running grows with the pool).
void grow(eventer_jobq *q, int workers) {
  while (int(q->workers.size()) < workers) {
    q->running.push_back(kIdle);
    q->workers.emplace_back(worker_main, q, q->workers.size());
  }
}

void start_workers(eventer_jobq *q) {
  std::lock_guard p(q->pool_mu);
  if (!q->workers.empty()) return;
  std::lock_guard o(q->out_mu);
  grow(q, q->concurrency);
}

// Caller holds out_mu. Jobs leave in order, so everything queued before
// `target` is done once the oldest waiting job and every running one are at
// or past it.
bool done_before(eventer_jobq *q, uint64_t target) {
  if (!q->outbox.empty() && q->outbox.front()->seq < target) return false;
  if (!std::all_of(q->running.begin(), q->running.end(), [&](uint64_t s) { return s == kIdle || s >= target; }))
    return false;
  std::lock_guard in(q->in_mu);
  return q->inbox.empty() || q->inbox.front()->seq >= target;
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
  std::lock_guard p(q->pool_mu);
  workers = std::max(workers, 1);
  if (q->workers.empty()) {
    q->concurrency = workers;
  } else if (workers > q->concurrency) {
    q->concurrency = workers;
    std::lock_guard o(q->out_mu);
    grow(q, workers);
  }
  return q->concurrency;
}

int eventer_jobq_get_concurrency(eventer_jobq_t *q) {
  if (!q) return 0;
  std::lock_guard p(q->pool_mu);
  return q->concurrency;
}

void eventer_add_asynch(eventer_jobq_t *q, eventer_t e) {
  if (!e) return;
  kestAssert(q != nullptr && e->type == eventer::kind::asynch);
  bool wake, first;
  {
    std::lock_guard in(q->in_mu);
    first = q->next_seq == 0;
    e->seq = q->next_seq++;
    q->inbox.push_back(e);
    q->inbox_size.store(q->inbox.size(), std::memory_order_relaxed);
    wake = q->idle > 0 && !q->spinner;
  }
  if (first) start_workers(q);
  if (wake) q->work_cv.notify_one();
}

int eventer_jobq_drain(eventer_jobq_t *q, int timeout_ms) {
  if (!q || t_worker_of == q) return -1;
  std::unique_lock out(q->out_mu);
  uint64_t target;
  {
    std::lock_guard in(q->in_mu);
    target = q->next_seq;
  }
  q->drainers++;
  auto ready = [&] { return done_before(q, target); };
  bool ok;
  if (timeout_ms < 0) {
    q->done_cv.wait(out, ready);
    ok = true;
  } else {
    ok = q->done_cv.wait_for(out, std::chrono::milliseconds(timeout_ms), ready);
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
    std::lock_guard in(q->in_mu);
    q->stopping = true;
  }
  q->work_cv.notify_all();
  {
    std::lock_guard p(q->pool_mu);
    for (auto &t : q->workers) t.join();
  }
  delete q;
}

}  // extern "C"
