// The framework's lock words under real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kest/kest_plock.h"
#include "kest/kest_rwlock32.h"

namespace {

using namespace std::chrono_literals;

// With none, take and drop do nothing, which lets the table below cover a free lock with the same
// code.
enum class held { none, shared, seek, write };

void take(kest_plock_t *l, held h) {
  if (h == held::shared) kest_plock_take_r(l);
  if (h == held::seek) kest_plock_take_s(l);
  if (h == held::write) kest_plock_take_w(l);
}
void drop(kest_plock_t *l, held h) {
  if (h == held::shared) kest_plock_drop_r(l);
  if (h == held::seek) kest_plock_drop_s(l);
  if (h == held::write) kest_plock_drop_w(l);
}

// Which modes another party can still get while one mode is held.
TEST(Plock, CompatibilityOfModes) {
  struct row {
    // The mode held by the test thread, followed by whether a try for r, s and w should succeed
    // against it.
    held holding;
    bool r, s, w;
  } rows[] = {
      {held::none, true, true, true},
      {held::shared, true, true, false},
      {held::seek, true, false, false},
      {held::write, false, false, false},
  };
  for (auto &c : rows) {
    SCOPED_TRACE(static_cast<int>(c.holding));
    kest_plock_t l = KEST_PLOCK_INITIALIZER;
    take(&l, c.holding);
    // Probe from another thread, as a real contender would.
    bool r = false, s = false, w = false;
    // Each successful try is dropped before the next one, so every result depends on the held mode
    // alone. The join also makes the plain bools readable here.
    std::thread([&] {
      if ((r = kest_plock_try_r(&l))) kest_plock_drop_r(&l);
      if ((s = kest_plock_try_s(&l))) kest_plock_drop_s(&l);
      if ((w = kest_plock_try_w(&l))) kest_plock_drop_w(&l);
    }).join();
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(w, c.w);
    drop(&l, c.holding);
    EXPECT_EQ(l, 0u) << "a released word is an unlocked word";
  }
}

TEST(Plock, SharedHoldersAreInsideTogether) {
  kest_plock_t l;
  kest_plock_init(&l);
  constexpr int kThreads = 6;
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([&] {
      kest_plock_take_r(&l);
      int now = ++inside;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p: with now 3
      // and p 2, if another thread stores 4 first, p becomes 4 and the loop ends.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Stay until everyone has arrived: only possible if all share the lock.
      while (peak.load() < kThreads) std::this_thread::yield();
      --inside;
      kest_plock_drop_r(&l);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(peak.load(), kThreads);
}

// Seekers exclude one another but run next to readers; the counter guarded
// only by seek mode must come out exact (and race-free under TSan).
TEST(Plock, SeekIsExclusiveAmongSeekersButNotReaders) {
  kest_plock_t l = KEST_PLOCK_INITIALIZER;
  // A plain long on purpose: only seek mode keeps the four threads' increments apart, and 4
  // threads of 2000 rounds must give exactly 8000.
  long guarded = 0;
  std::atomic<int> seekers{0}, overlap_with_reader{0};
  std::atomic<bool> reader_in{false}, stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      kest_plock_take_r(&l);
      // Set after the lock is taken and cleared before it is dropped, so a seeker that reads true
      // knows the reader was inside at that moment.
      reader_in = true;
      std::this_thread::sleep_for(100us);
      reader_in = false;
      kest_plock_drop_r(&l);
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; k++) {
        kest_plock_take_s(&l);
        // The count goes up just after entry and down just before leaving, so any value above 1
        // means two seekers were inside together.
        EXPECT_EQ(++seekers, 1);
        if (reader_in.load()) overlap_with_reader++;
        guarded++;
        --seekers;
        kest_plock_drop_s(&l);
      }
    });
  for (auto &t : ts) t.join();
  // Make sure one seek ran while the reader was inside.
  while (overlap_with_reader.load() == 0) {
    // The timed rounds may all have missed the reader. It still loops here because stop is set
    // later, so further seeks can meet it; guarded is left alone to keep the total at 8000.
    kest_plock_take_s(&l);
    if (reader_in.load()) overlap_with_reader++;
    kest_plock_drop_s(&l);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(guarded, 8000);
}

TEST(Plock, UpgradeWaitsForReadersAndKeepsNewOnesOut) {
  kest_plock_t l = KEST_PLOCK_INITIALIZER;
  kest_plock_take_r(&l);  // the reader already inside
  // Passes turns between the threads: the seeker writes 1, 2 and 4 as it gains seek, write and
  // seek again, and the test thread writes 3 and 5 to let it go on.
  std::atomic<int> stage{0};
  std::thread seeker([&] {
    kest_plock_take_s(&l);
    stage = 1;
    // Cannot return while the test thread keeps its read hold, so stage stays at 1 until that hold
    // is dropped.
    kest_plock_s_to_w(&l);
    stage = 2;
    while (stage.load() != 3) std::this_thread::yield();
    kest_plock_w_to_s(&l);
    stage = 4;
    while (stage.load() != 5) std::this_thread::yield();
    kest_plock_drop_s(&l);
  });
  while (stage.load() < 1) std::this_thread::yield();
  // Wait until the upgrade is pending: new readers are then refused.
  while (true) {
    bool got = false;
    std::thread([&] {
      // While the seeker has only seek mode this try succeeds, and the hold is given back at once
      // so that it does not delay the upgrade itself.
      if ((got = kest_plock_try_r(&l))) kest_plock_drop_r(&l);
    }).join();
    if (!got) break;
    std::this_thread::yield();
  }
  // Gives an upgrade that ignores the reader time to reach stage 2 before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stage.load(), 1) << "upgrade completed while a reader was inside";
  kest_plock_drop_r(&l);
  while (stage.load() < 2) std::this_thread::yield();
  // The refusal now comes from write mode itself, since the seeker waits for stage 3 before it
  // downgrades.
  EXPECT_FALSE(kest_plock_try_r(&l));
  stage = 3;
  while (stage.load() < 4) std::this_thread::yield();
  // Downgraded: readers are back, other seekers still out.
  EXPECT_TRUE(kest_plock_try_r(&l));
  kest_plock_drop_r(&l);
  EXPECT_FALSE(kest_plock_try_s(&l));
  stage = 5;
  seeker.join();
  EXPECT_EQ(l, 0u);
}

// Readers keep the lock held at every instant; writers must still get in.
TEST(Plock, WriterIsNotStarvedByOverlappingReaders) {
  kest_plock_t l = KEST_PLOCK_INITIALIZER;
  std::atomic<bool> stop{false};
  long a = 0, b = 0;  // written only in write mode, always equal outside it
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        kest_plock_take_r(&l);
        EXPECT_EQ(a, b);
        std::this_thread::sleep_for(50us);
        kest_plock_drop_r(&l);
      }
    });
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; i++)
    writers.emplace_back([&] {
      for (int k = 0; k < 200; k++) {
        // Odd rounds go straight to write mode and even rounds pass through seek, so both routes
        // compete with each other and with the readers. Either way the lock ends in write mode,
        // and one drop_w releases it.
        if (k % 2) {
          kest_plock_take_w(&l);
        } else {
          kest_plock_take_s(&l);
          kest_plock_s_to_w(&l);
        }
        a++;
        b++;
        kest_plock_drop_w(&l);
      }
    });
  for (auto &t : writers) t.join();  // hangs (and times out) if starved
  stop = true;
  for (auto &t : readers) t.join();
  // Two writers of 200 rounds each; a lost update would leave less than 400.
  EXPECT_EQ(a, 400);
  EXPECT_EQ(b, 400);
}

TEST(RwLock32, ReadersShareWritersExclude) {
  kest_rwlock32_t l;
  kest_rwlock32_init(&l);
  kest_rwlock32_read_lock(&l);
  bool r = false, w = false;
  std::thread([&] {
    if ((r = kest_rwlock32_try_read_lock(&l))) kest_rwlock32_read_unlock(&l);
    // Tried after the probe's own read lock is gone, so a refusal here is due to the read lock
    // held by the test thread.
    if ((w = kest_rwlock32_try_write_lock(&l))) kest_rwlock32_write_unlock(&l);
  }).join();
  EXPECT_TRUE(r);
  EXPECT_FALSE(w);
  kest_rwlock32_read_unlock(&l);
  kest_rwlock32_write_lock(&l);
  std::thread([&] {
    r = kest_rwlock32_try_read_lock(&l);
    w = kest_rwlock32_try_write_lock(&l);
  }).join();
  EXPECT_FALSE(r);
  EXPECT_FALSE(w);
  kest_rwlock32_write_unlock(&l);
  // After a read and a write cycle, the word must be back at zero with no count or flag left in
  // it.
  EXPECT_EQ(l, 0);
}

TEST(RwLock32, WaitingWriterKeepsNewReadersOut) {
  kest_rwlock32_t l = KEST_RWLOCK32_INITIALIZER;
  kest_rwlock32_read_lock(&l);
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    kest_rwlock32_write_lock(&l);
    writing = true;
    kest_rwlock32_write_unlock(&l);
  });
  // Probes succeed until the writer has begun to wait, because until then only a reader holds the
  // lock. The first refusal shows that the writer is queued.
  while (true) {
    bool got = false;
    std::thread([&] {
      if ((got = kest_rwlock32_try_read_lock(&l))) kest_rwlock32_read_unlock(&l);
    }).join();
    if (!got) break;
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(20ms);
  // Set only after the write lock is granted, so it must still be false while the first read lock
  // is held.
  EXPECT_FALSE(writing.load());
  kest_rwlock32_read_unlock(&l);
  writer.join();
  EXPECT_TRUE(writing.load());
}

TEST(RwLock32, ManyWritersAndReadersStayConsistent) {
  kest_rwlock32_t l = KEST_RWLOCK32_INITIALIZER;
  long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      while (!stop.load()) {
        kest_rwlock32_read_lock(&l);
        EXPECT_EQ(a, b);
        std::this_thread::sleep_for(20us);
        kest_rwlock32_read_unlock(&l);
      }
    });
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++)
    ws.emplace_back([&] {
      for (int k = 0; k < 500; k++) {
        kest_rwlock32_write_lock(&l);
        // The two steps leave a and b unequal for a moment; a reader let in between them would
        // fail its comparison.
        a++;
        b++;
        kest_rwlock32_write_unlock(&l);
      }
    });
  // Writers are joined before stop is set, so readers keep competing through all 3 * 500 = 1500
  // write rounds.
  for (auto &t : ws) t.join();
  stop = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(a, 1500);
  EXPECT_EQ(b, 1500);
}

}  // namespace
