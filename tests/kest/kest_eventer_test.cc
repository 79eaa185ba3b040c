/*
 * Exercises the event library through its public calls: jobs on worker queues, timers, descriptor
 * watches, the callback name registry and argument checks. Callbacks write what they see into
 * closures that mostly live on the test's stack, so a queue must be drained or destroyed, or the
 * loop run, before those closures go out of scope. Queue tests use eventer_jobq_drain as their
 * meeting point with the workers, while loop tests call eventer_loop_once on the test thread and
 * compare the number of callbacks it ran. Those exact counts hold only if earlier tests leave
 * nothing registered on the same thread's loop.
 */
#include "kest/kest_eventer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the calling thread's loop until pred holds or 5 s pass.
template <class Pred>
bool spin_loop(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    // The deadline is looked at only after pred has failed, so a condition that comes true late
    // still counts as success.
    if (std::chrono::steady_clock::now() > end) return false;
    eventer_loop_once(10);
  }
  return true;
}

// Written by queue threads and by the owner's loop, read by the test. masks[i] and threads[i]
// describe the same call, so both are appended under one lock.
struct phase_log {
  std::mutex mu;
  std::vector<int> masks;
  std::vector<std::thread::id> threads;
  // Atomic so that a test can poll it without taking mu.
  std::atomic<int> completes{0};
};

int log_phase(eventer_t, int mask, void *closure, struct timeval *now) {
  auto *p = static_cast<phase_log *>(closure);
  EXPECT_NE(now, nullptr);
  std::lock_guard g(p->mu);
  p->masks.push_back(mask);
  p->threads.push_back(std::this_thread::get_id());
  // Counted after both vectors are extended, so a test that sees completes reach 1 finds the
  // completion entry in place once it holds mu.
  if (mask == EVENTER_ASYNCH_COMPLETE) p->completes++;
  return 0;
}

TEST(EventerJobq, PhasesRunInOrderOnAQueueThreadWithoutOwner) {
  eventer_jobq_t *q = eventer_jobq_create("phases");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(eventer_jobq_retrieve("phases"), q);
  phase_log p;
  eventer_t e = eventer_alloc_asynch(log_phase, &p);
  EXPECT_EQ(eventer_get_mask(e), EVENTER_ASYNCH);
  EXPECT_EQ(eventer_get_fd(e), -1);
  eventer_add_asynch(q, e);
  // The event has no owner, so completion also runs on the queue and is covered by the drain. All
  // three phases are recorded when it returns 0.
  ASSERT_EQ(eventer_jobq_drain(q, 5000), 0);
  std::lock_guard g(p.mu);
  // An assertion rather than an expectation, since the lines below index the first and third
  // entries.
  ASSERT_EQ(p.masks, (std::vector<int>{EVENTER_ASYNCH_WORK, EVENTER_ASYNCH_CLEANUP, EVENTER_ASYNCH_COMPLETE}));
  EXPECT_NE(p.threads[0], std::this_thread::get_id());
  EXPECT_EQ(p.threads[0], p.threads[2]);
  eventer_jobq_destroy(q);
}

TEST(EventerJobq, CompletionRunsOnTheOwnersLoop) {
  eventer_jobq_t *q = eventer_jobq_create("owned");
  phase_log p;
  eventer_t e = eventer_alloc_asynch(log_phase, &p);
  // The owner has to be set before the event is queued, because a worker may pick it up at once.
  eventer_set_owner(e, pthread_self());
  EXPECT_TRUE(pthread_equal(eventer_get_owner(e), pthread_self()));
  eventer_add_asynch(q, e);
  ASSERT_EQ(eventer_jobq_drain(q, 5000), 0);
  EXPECT_EQ(p.completes.load(), 0);  // waits for this thread's loop
  ASSERT_TRUE(spin_loop([&] { return p.completes.load() == 1; }));
  // Taken only after spin_loop returns. log_phase runs on this same thread and locks mu itself, so
  // holding it during the spin would deadlock.
  std::lock_guard g(p.mu);
  ASSERT_EQ(p.masks.size(), 3u);
  EXPECT_EQ(p.threads[2], std::this_thread::get_id());
  EXPECT_NE(p.threads[0], std::this_thread::get_id());
  eventer_jobq_destroy(q);
}

// Four jobs that each wait until all four have started can only finish on
// four workers running at once.
struct rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Set before the first job is queued and left alone afterwards.
  int need = 0;
  // Jobs that saw everyone arrive, as opposed to giving up after the timeout.
  std::atomic<int> met{0};
  std::set<std::thread::id> threads;
};

// Each job announces itself, wakes the others and waits for the full count. With three workers the
// fourth job could start only after one of the first three gave up, so met would stay below 4 and
// the test would fail instead of hanging.
int meet(eventer_t, int mask, void *closure, struct timeval *) {
  if (mask != EVENTER_ASYNCH_WORK) return 0;
  auto *r = static_cast<rendezvous *>(closure);
  std::unique_lock g(r->mu);
  r->arrived++;
  r->threads.insert(std::this_thread::get_id());
  r->cv.notify_all();
  if (r->cv.wait_for(g, 5s, [&] { return r->arrived >= r->need; })) r->met++;
  return 0;
}

TEST(EventerJobq, ConcurrencyRunsThatManyJobsAtOnce) {
  eventer_jobq_t *q = eventer_jobq_create("four");
  EXPECT_EQ(eventer_jobq_set_concurrency(q, 4), 4);
  rendezvous r;
  r.need = 4;
  for (int i = 0; i < 4; i++) eventer_add_asynch(q, eventer_alloc_asynch(meet, &r));
  ASSERT_EQ(eventer_jobq_drain(q, 10000), 0);
  EXPECT_EQ(r.met.load(), 4);
  // Readable without mu because the drain returned 0 and no job touches r any more. The set drops
  // repeated ids, so size 4 means four different workers.
  EXPECT_EQ(r.threads.size(), 4u);
  // Once started the pool only grows.
  EXPECT_EQ(eventer_jobq_set_concurrency(q, 2), 4);
  // The call returns the concurrency now in force, not the one requested: asking for 2 reported 4,
  // asking for 6 reports 6.
  EXPECT_EQ(eventer_jobq_set_concurrency(q, 6), 6);
  eventer_jobq_destroy(q);
}

// Keeps one worker busy inside its work phase until the test sets open.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
};

int wait_gate(eventer_t, int mask, void *closure, struct timeval *) {
  auto *g = static_cast<gate *>(closure);
  if (mask == EVENTER_ASYNCH_WORK) {
    std::unique_lock l(g->mu);
    // There is no timeout here, so the gate must be opened before anything waits for this job to
    // finish. The predicate also covers a gate opened before the worker arrives.
    g->cv.wait(l, [&] { return g->open; });
  }
  if (mask == EVENTER_ASYNCH_COMPLETE) g->done++;
  return 0;
}

// The closure is a bare atomic counter. Skipping the cleanup and completion phases makes every job
// add exactly one.
int count_work(eventer_t, int mask, void *closure, struct timeval *) {
  if (mask == EVENTER_ASYNCH_WORK) static_cast<std::atomic<int> *>(closure)->fetch_add(1);
  return 0;
}

TEST(EventerJobq, DrainTimesOutWhileAnEarlierJobRuns) {
  eventer_jobq_t *q = eventer_jobq_create("drain");
  // One worker will be held at the gate, which leaves the second to run the ten quick jobs.
  eventer_jobq_set_concurrency(q, 2);
  gate g;
  eventer_add_asynch(q, eventer_alloc_asynch(wait_gate, &g));
  std::atomic<int> quick{0};
  for (int i = 0; i < 10; i++) eventer_add_asynch(q, eventer_alloc_asynch(count_work, &quick));
  // The gated job was queued before the call and cannot finish, so the 50 ms run out and the
  // result is -1.
  EXPECT_EQ(eventer_jobq_drain(q, 50), -1);
  EXPECT_EQ(quick.load(), 10);  // the other worker went past the blocked job
  {
    // Changing open under mu means the worker cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard l(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  EXPECT_EQ(eventer_jobq_drain(q, 5000), 0);
  EXPECT_EQ(g.done.load(), 1);
  EXPECT_EQ(eventer_jobq_drain(q, 0), 0);  // nothing queued
  eventer_jobq_destroy(q);
}

TEST(EventerJobq, ManyProducersLoseNoJob) {
  eventer_jobq_t *q = eventer_jobq_create("producers");
  std::atomic<int> n{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; t++)
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) eventer_add_asynch(q, eventer_alloc_asynch(count_work, &n));
    });
  // Joining first guarantees that all 8 * 2000 = 16000 jobs are queued before the drain begins.
  for (auto &t : producers) t.join();
  ASSERT_EQ(eventer_jobq_drain(q, 20000), 0);
  EXPECT_EQ(n.load(), 16000);
  eventer_jobq_destroy(q);
}

TEST(EventerJobq, DestroyRunsWhatIsQueued) {
  eventer_jobq_t *q = eventer_jobq_create("destroy");
  eventer_jobq_set_concurrency(q, 1);
  std::atomic<int> n{0};
  for (int i = 0; i < 100; i++) eventer_add_asynch(q, eventer_alloc_asynch(count_work, &n));
  // No drain comes first, so jobs may still be waiting behind the single worker. Destroy must run
  // them before it returns, also because they point at n on this stack.
  eventer_jobq_destroy(q);
  EXPECT_EQ(n.load(), 100);
}

// Timers.
int64_t tv_us(const struct timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// Several timers share the two vectors. No lock is needed, since the callbacks run on the thread
// that drives the loop.
struct fired {
  int id;
  std::vector<int> *order;
  std::vector<int64_t> *early;  // due - now at firing, must be <= 0
};

int on_timer(eventer_t e, int mask, void *closure, struct timeval *now) {
  auto *f = static_cast<fired *>(closure);
  EXPECT_EQ(mask, EVENTER_TIMER);
  f->order->push_back(f->id);
  f->early->push_back(tv_us(eventer_get_whence(e)) - tv_us(*now));
  return 0;
}

// Gives an absolute wall-clock time. Going through microseconds handles the carry: .995000 s plus
// 10 ms is 1005000 us, which becomes one more second and 5000 us.
struct timeval in_ms(int ms) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t us = tv_us(tv) + int64_t(ms) * 1000;
  return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
}

TEST(EventerLoop, TimersFireInDueOrderAndNotEarly) {
  std::vector<int> order;
  std::vector<int64_t> early;
  // Added in the order 30, 10, 20, so firing in insertion order would be noticed. The id doubles
  // as the delay in milliseconds.
  fired f[3] = {{30, &order, &early}, {10, &order, &early}, {20, &order, &early}};
  // By reference, because the address of x is the closure and must outlive this loop.
  for (auto &x : f) {
    struct timeval when = in_ms(x.id);
    eventer_t e = eventer_alloc_timer(on_timer, &x, &when);
    EXPECT_EQ(eventer_get_mask(e), EVENTER_TIMER);
    eventer_add(e);
    EXPECT_TRUE(pthread_equal(eventer_get_owner(e), pthread_self()));
  }
  ASSERT_TRUE(spin_loop([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
  for (int64_t d : early) EXPECT_LE(d, 0);
}

TEST(EventerLoop, TimerAddedByACallbackWaitsForTheNextPass) {
  // Static so that the lambdas need no capture, which would stop them converting to
  // eventer_func_t. The reset below matters when the test is repeated in one process.
  static int ran;
  ran = 0;
  auto second = [](eventer_t, int, void *, struct timeval *) -> int {
    ran++;
    return 0;
  };
  auto first = [](eventer_t, int, void *closure, struct timeval *) -> int {
    ran++;
    // A null time makes the timer due at once. The closure carries the next callback as a plain
    // pointer.
    eventer_add(eventer_alloc_timer(reinterpret_cast<eventer_func_t>(closure), nullptr, nullptr));
    return 0;
  };
  eventer_func_t second_f = second;
  eventer_add(eventer_alloc_timer(first, reinterpret_cast<void *>(second_f), nullptr));
  // The second timer is already due when this pass adds it, yet the pass reports one callback. A
  // callback that keeps adding timers therefore cannot hold a single pass forever.
  EXPECT_EQ(eventer_loop_once(0), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(eventer_loop_once(0), 1);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(eventer_loop_once(0), 0);
}

TEST(EventerLoop, RemovedTimerDoesNotFire) {
  std::vector<int> order;
  std::vector<int64_t> early;
  fired f{1, &order, &early};
  eventer_t e = eventer_alloc_timer(on_timer, &f, nullptr);
  eventer_add(e);
  // A successful removal gives the event back to the caller, hence the eventer_free below. The
  // second call finds nothing scheduled and returns false.
  EXPECT_TRUE(eventer_remove_timer(e));
  EXPECT_FALSE(eventer_remove_timer(e));
  EXPECT_EQ(eventer_loop_once(0), 0);
  EXPECT_TRUE(order.empty());
  eventer_free(e);
}

// Descriptor watches over a pipe.
struct pipe_fixture : ::testing::Test {
  int p[2] = {-1, -1};
  // Non-blocking mode is required by on_readable, which reads until nothing is left and would
  // otherwise hang the loop on its last read.
  void SetUp() override { ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    close(p[0]);
    close(p[1]);
  }
};

struct reader {
  int calls = 0;
  int last_mask = 0;
  // Returned by the callback as the mask to go on watching; 0 ends the watch.
  int keep_mask = EVENTER_READ;
  std::string got;
};

// Empties the pipe in pieces of up to 64 bytes, stopping at end of file (0) or when a read would
// block (-1).
int on_readable(eventer_t e, int mask, void *closure, struct timeval *) {
  auto *r = static_cast<reader *>(closure);
  r->calls++;
  r->last_mask = mask;
  char buf[64];
  ssize_t n;
  while ((n = read(eventer_get_fd(e), buf, sizeof buf)) > 0) r->got.append(buf, size_t(n));
  return r->keep_mask;
}

using EventerFd = pipe_fixture;

TEST_F(EventerFd, ReadWatchFiresOnDataAndStopsWhenCallbackReturnsZero) {
  reader r;
  eventer_t e = eventer_alloc_fd(on_readable, &r, p[0], EVENTER_READ);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(eventer_get_fd(e), p[0]);
  eventer_add(e);
  EXPECT_EQ(eventer_loop_once(0), 0);  // nothing to read yet
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  EXPECT_EQ(eventer_loop_once(1000), 1);
  EXPECT_EQ(r.got, "abc");
  EXPECT_TRUE(r.last_mask & EVENTER_READ);
  r.keep_mask = 0;  // the loop frees e after this call
  ASSERT_EQ(write(p[1], "d", 1), 1);
  EXPECT_EQ(eventer_loop_once(1000), 1);
  ASSERT_EQ(write(p[1], "e", 1), 1);
  // With the watch gone, the unread "e" wakes nobody: the pass times out with 0 callbacks and got
  // stays "abcd".
  EXPECT_EQ(eventer_loop_once(20), 0);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.got, "abcd");
}

TEST_F(EventerFd, RemoveFdStopsTheWatchAndHandsTheEventBack) {
  reader r;
  eventer_t e = eventer_alloc_fd(on_readable, &r, p[0], EVENTER_READ);
  eventer_add(e);
  eventer_remove_fd(p[0]);
  eventer_remove_fd(p[0]);  // unknown now: ignored
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(eventer_loop_once(20), 0);
  EXPECT_EQ(r.calls, 0);
  // The byte written while nothing was watching is still in the pipe, so the watch fires without
  // another write.
  eventer_add(e);  // and it can go back
  EXPECT_EQ(eventer_loop_once(1000), 1);
  EXPECT_EQ(r.got, "x");
  // keep_mask left the watch active, so it has to come off the loop before the event is freed.
  eventer_remove_fd(p[0]);
  eventer_free(e);
}

TEST_F(EventerFd, WriteWatchAndHangUp) {
  reader r;
  r.keep_mask = EVENTER_WRITE;
  int calls = 0;
  auto on_writable = [](eventer_t, int mask, void *c, struct timeval *) -> int {
    EXPECT_TRUE(mask & EVENTER_WRITE);
    ++*static_cast<int *>(c);
    return 0;
  };
  // An empty pipe has room, so its write end is ready straight away.
  eventer_add(eventer_alloc_fd(on_writable, &calls, p[1], EVENTER_WRITE));
  EXPECT_EQ(eventer_loop_once(1000), 1);
  EXPECT_EQ(calls, 1);
  // A closed writer wakes the reader, which sees end of file.
  reader rd;
  rd.keep_mask = 0;
  eventer_add(eventer_alloc_fd(on_readable, &rd, p[0], EVENTER_READ));
  close(p[1]);
  // Keeps TearDown from closing the same descriptor number twice.
  p[1] = -1;
  EXPECT_EQ(eventer_loop_once(1000), 1);
  EXPECT_TRUE(rd.last_mask & EVENTER_READ);
}

TEST(EventerLoop, CompletionWakesABlockedLoop) {
  eventer_jobq_t *q = eventer_jobq_create("wake");
  phase_log p;
  eventer_t e = eventer_alloc_asynch(log_phase, &p);
  eventer_set_owner(e, pthread_self());
  auto t0 = std::chrono::steady_clock::now();
  eventer_add_asynch(q, e);
  int ran = 0;
  while (ran == 0 && std::chrono::steady_clock::now() - t0 < 5s) ran = eventer_loop_once(5000);
  EXPECT_EQ(ran, 1);
  // The loop was allowed to block for 5000 ms, so finishing within 4 s shows that the completion
  // woke it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(p.completes.load(), 1);
  eventer_jobq_destroy(q);
}

TEST(EventerLoop, LoopRunStopsFromAnotherThread) {
  std::atomic<pthread_t> self{};
  std::atomic<bool> started{false};
  std::atomic<int> ticks{0};
  std::thread t([&] {
    // Stored before started is set, so the test thread reads a valid id once it sees the flag.
    self = pthread_self();
    auto tick = [](eventer_t, int, void *c, struct timeval *) -> int {
      static_cast<std::atomic<int> *>(c)->fetch_add(1);
      return 0;
    };
    // eventer_add makes the calling thread the owner, so the timer has to be added here and not
    // from the test thread.
    eventer_add(eventer_alloc_timer(tick, &ticks, nullptr));
    started = true;
    eventer_loop_run();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (ticks.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // A tick shows that the loop is really running before it is told to stop. The join below would
  // hang if eventer_loop_run did not return.
  eventer_loop_stop(self.load());
  t.join();
  EXPECT_EQ(ticks.load(), 1);
}

TEST(EventerNames, RegisterLookupReplace) {
  auto a = [](eventer_t, int, void *, struct timeval *) -> int { return 1; };
  auto b = [](eventer_t, int, void *, struct timeval *) -> int { return 2; };
  EXPECT_EQ(eventer_callback_for_name("test_unknown_cb"), nullptr);
  EXPECT_EQ(eventer_callback_for_name(nullptr), nullptr);
  eventer_name_callback("test_cb", a);
  EXPECT_EQ(eventer_callback_for_name("test_cb"), static_cast<eventer_func_t>(a));
  eventer_name_callback("test_cb", b);
  EXPECT_EQ(eventer_callback_for_name("test_cb"), static_cast<eventer_func_t>(b));
}

TEST(EventerAlloc, BadArgumentsGiveNull) {
  EXPECT_EQ(eventer_alloc_asynch(nullptr, nullptr), nullptr);
  EXPECT_EQ(eventer_alloc_timer(nullptr, nullptr, nullptr), nullptr);
  // The callback is valid, so the descriptor -1 is what gets refused.
  EXPECT_EQ(eventer_alloc_fd(count_work, nullptr, -1, EVENTER_READ), nullptr);
  EXPECT_EQ(eventer_jobq_create(nullptr), nullptr);
  EXPECT_EQ(eventer_jobq_drain(nullptr, 0), -1);
  eventer_free(nullptr);
}

}  // namespace
