/*
 * Exercises deferred freeing: memory handed over for release must outlive the sections open at
 * that moment and be released once they end. Tests defer small counted objects whose release
 * function bumps a counter, call maintenance to run what is due, then compare the counter.
 * Sections nest and belong to the thread that opened them, so other threads are used to hold,
 * leave or abandon one. The last test mixes readers and writers on one shared pointer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kest/kest_memory.h"

namespace {

// A deferred free that records that it ran.
struct tracked {
  // Borrowed from the test, so the counter has to outlive every object still waiting for release.
  std::atomic<int> *freed;
  uint64_t magic = kAlive;
  static constexpr uint64_t kAlive = 0xA11FEA11FEull;
  static constexpr uint64_t kDead = 0xDEADDEADull;
};

void release_tracked(void *p) {
  auto *t = static_cast<tracked *>(p);
  // Changed before the memory goes back, so a reader that still holds the object has a chance to
  // see a value other than kAlive.
  t->magic = tracked::kDead;
  t->freed->fetch_add(1);
  delete t;
}

tracked *make(std::atomic<int> &freed) { return new tracked{&freed}; }

// Runs f on a thread of its own and waits for it.
template <class F>
void on_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(KestMemory, NestedSectionsPerThread) {
  EXPECT_FALSE(kest_memory_in_cs());
  kest_memory_begin();
  kest_memory_begin();
  EXPECT_TRUE(kest_memory_in_cs());
  on_thread([] { EXPECT_FALSE(kest_memory_in_cs()); });
  kest_memory_end();
  EXPECT_TRUE(kest_memory_in_cs());
  kest_memory_end();
  EXPECT_FALSE(kest_memory_in_cs());
  kest_memory_end();  // unmatched: ignored
  EXPECT_FALSE(kest_memory_in_cs());
}

TEST(KestMemory, FreedOnlyAfterEverySectionOpenAtTheCallEnds) {
  std::atomic<int> freed{0};
  std::atomic<int> step{0};
  // Another thread holds a section across the call.
  std::thread reader([&] {
    kest_memory_begin();
    step = 1;
    while (step.load() < 2) std::this_thread::yield();
    kest_memory_end();
    step = 3;
  });
  while (step.load() < 1) std::this_thread::yield();
  kest_memory_safe_free_with(make(freed), release_tracked);
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 0);
  // A section that starts after the call does not hold it back.
  kest_memory_begin();
  // Let the reader go only now, with this thread's own section already open; the second
  // maintenance call then runs inside a section younger than the deferred free.
  step = 2;
  while (step.load() < 3) std::this_thread::yield();
  reader.join();
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 1);
  kest_memory_end();
}

TEST(KestMemory, CallerSectionHoldsItsOwnFrees) {
  std::atomic<int> freed{0};
  kest_memory_begin();
  kest_memory_safe_free_with(make(freed), release_tracked);
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 0);
  kest_memory_end();
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 1);
}

TEST(KestMemory, ExitedThreadsDoNotBlockReclamation) {
  std::atomic<int> freed{0};
  on_thread([] { kest_memory_begin(); });                                        // exits inside its section
  on_thread([&] { kest_memory_safe_free_with(make(freed), release_tracked); });  // exits with work pending
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 1);
}

void free_and_defer_more(void *p) {
  auto *t = static_cast<tracked *>(p);
  // A release function may defer more memory without deadlocking.
  kest_memory_safe_free(kest_memory_safe_strdup("nested"));
  release_tracked(t);
}

TEST(KestMemory, ReleaseFunctionsMayDeferMore) {
  std::atomic<int> freed{0};
  kest_memory_safe_free_with(make(freed), free_and_defer_more);
  // The first pass can run the release function, which queues the nested string; the second gives
  // that new entry a pass of its own.
  kest_memory_maintenance();
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), 1);
}

TEST(KestMemory, HotPathsReclaimWithoutExplicitMaintenance) {
  std::atomic<int> freed{0};
  constexpr int kN = 20000;
  on_thread([&] {
    for (int i = 0; i < kN; i++) {
      kest_memory_begin();
      kest_memory_safe_free_with(make(freed), release_tracked);
      kest_memory_end();
    }
  });
  // Bounded backlog: almost everything is gone already.
  EXPECT_GT(freed.load(), kN - 1000);
  kest_memory_maintenance();
  EXPECT_EQ(freed.load(), kN);
}

TEST(KestMemory, StrdupAndNull) {
  char *c = kest_memory_safe_strdup("abc");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c, "abc");
  kest_memory_safe_free(c);
  EXPECT_EQ(kest_memory_safe_strdup(nullptr), nullptr);
  kest_memory_safe_free(nullptr);
  kest_memory_maintenance();
}

// Writers replace a shared object and defer the old one; readers inside
// sections must never see a released object.
TEST(KestMemory, ManyThreadsNeverFreeEarly) {
  std::atomic<int> freed{0};
  std::atomic<tracked *> shared{make(freed)};
  std::atomic<bool> stop{false};
  // made starts at 1 for the object already placed in shared.
  std::atomic<long> bad{0}, made{1};
  constexpr int kWriters = 4, kReaders = 6, kSwaps = 20000;
  std::vector<std::thread> writers, readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        kest_memory_begin();
        tracked *t = shared.load(std::memory_order_acquire);
        // Look at the same pointer three times, yielding in between, to give writers time to swap
        // it out and defer it while this section is open.
        for (int k = 0; k < 3; k++) {
          if (t->magic != tracked::kAlive) bad++;
          std::this_thread::yield();
        }
        kest_memory_end();
      }
    });
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&] {
      for (int i = 0; i < kSwaps; i++) {
        // The exchange hands each old pointer to exactly one writer, so no object is deferred
        // twice.
        tracked *old = shared.exchange(make(freed), std::memory_order_acq_rel);
        made++;
        kest_memory_safe_free_with(old, release_tracked);
      }
    });
  for (auto &t : writers) t.join();
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  kest_memory_maintenance();
  // With 4 writers of 20000 swaps, made is 80001 and freed must be 80000; the last object is still
  // in shared and is released by hand below.
  EXPECT_EQ(freed.load(), made.load() - 1);
  release_tracked(shared.load());
}

}  // namespace
