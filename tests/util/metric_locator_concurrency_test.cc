// Real threads on shared locators; run under ThreadSanitizer and
// AddressSanitizer, which catch the races and reads of freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_memory.h"
#include "kest/kest_uuid.h"
#include "util/metric_locator.h"

namespace {

// Every locator here has the same UUID and accepts all metric types. The caller owns the one
// reference it gets back.
mirvel_metric_locator_t *make(const char *name) {
  unsigned char u[16];
  EXPECT_EQ(kest_uuid_parse("0f8fad5b-d9cb-469f-a165-70867728950e", u), 0);
  mem_reader_t r;
  mem_reader_init_mem(&r, name, strlen(name));
  return mirvel_metric_locator_create(u, &r, METRIC_TYPE_ANY);
}

// Every text written is "text-<time>" padded to a fixed length, so a reader
// can tell a whole value from a torn or freed one.
std::string text_for(uint64_t t) {
  // "text-" and the 20 digits of the largest time make 25 characters, so padding to 40 never cuts
  // the number off.
  std::string s = "text-" + std::to_string(t);
  s.resize(40, '#');
  return s;
}

TEST(MetricLocatorConcurrency, UpdatesAndReadsOfLastValues) {
  mirvel_metric_locator_t *ml = make("busy|ST[host:a]");
  ASSERT_NE(ml, nullptr);
  constexpr int kWriters = 4, kTexters = 3, kReaders = 4, kRounds = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; i++) {
        // Each writer gets its own residue modulo 4, so no two writers share a time, and the value
        // equals the time so that a reader can check the pair. The largest is 20000 * 4 + 3 =
        // 80003.
        int64_t v = (int64_t)i * kWriters + w;
        mirvel_metric_locator_update_numeric(ml, (uint64_t)v, SML_INT64, &v, true);
      }
    });
  for (int w = 0; w < kTexters; w++)
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds / 4; i++) {
        uint64_t t = (uint64_t)i * kTexters + w;
        mirvel_metric_locator_update_text(ml, t, text_for(t).c_str(), true);
        // Nothing reads the histogram back; it is there to add a third kind of update to the same
        // locator.
        mirvel_metric_locator_update_hist(ml, t, "", true);
      }
    });
  for (int r = 0; r < kReaders; r++)
    threads.emplace_back([&] {
      // Kept per reader: once it has seen a time, a later read may not return an older one.
      uint64_t newest_seen = 0;
      while (!stop.load()) {
        uint64_t w[2];
        mirvel_metric_locator_numeric_value_t v[2];
        if (mirvel_metric_locator_last2_numeric(ml, w, nullptr, v)) {
          // Value i*k+w was written at time i*k+w; slots hold distinct times, older first.
          if ((w[0] >= w[1] && w[0] != 0) || (uint64_t)v[1].l != w[1] || w[1] < newest_seen) bad++;
          newest_seen = w[1];
        }
        // The section has to cover both the fetch and the last use of s, because a writer may
        // replace the string in between.
        kest_memory_begin();
        const char *s = nullptr;
        uint64_t t = 0;
        if (mirvel_metric_locator_last_text(ml, &t, &s) && s) {
          std::this_thread::yield();  // hold the string while writers replace it
          if (text_for(t) != s) bad++;
        }
        kest_memory_end();
      }
    });
  // Writers fill the first seven places in the vector. They must be joined before stop is set,
  // since the readers loop until then and joining one earlier would hang.
  for (int i = 0; i < kWriters + kTexters; i++) threads[i].join();
  stop = true;
  for (size_t i = kWriters + kTexters; i < threads.size(); i++) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  uint64_t w[2];
  ASSERT_TRUE(mirvel_metric_locator_last2_numeric(ml, w, nullptr, nullptr));
  // The two largest times written are 80002 and 80003, whatever order the writers ran in.
  EXPECT_EQ(w[1], (uint64_t)kRounds * kWriters + kWriters - 1);
  EXPECT_EQ(w[0], w[1] - 1);
  kest_memory_begin();
  const char *s;
  uint64_t t;
  ASSERT_TRUE(mirvel_metric_locator_last_text(ml, &t, &s));
  // The same sum for text: 5000 rounds * 3 + 2 = 15002.
  EXPECT_EQ(t, (uint64_t)(kRounds / 4) * kTexters + kTexters - 1);
  EXPECT_EQ(std::string(s), text_for(t));
  kest_memory_end();
  mirvel_metric_locator_deref(ml);
  kest_memory_maintenance();
}

TEST(MetricLocatorConcurrency, RefAndDerefFromManyThreads) {
  mirvel_metric_locator_t *ml = make("shared");
  ASSERT_NE(ml, nullptr);
  mirvel_metric_locator_update_text(ml, 1, "held", true);
  constexpr int kThreads = 8, kRounds = 50000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // Taken here, not in the thread, so the reference exists before the thread can run. Each inner
    // pair adds nothing in total, and after all threads drop theirs the count is back to 1.
    mirvel_metric_locator_ref(ml);  // each thread owns one reference
    threads.emplace_back([ml] {
      for (int k = 0; k < kRounds; k++) mirvel_metric_locator_deref(mirvel_metric_locator_ref(ml));
      mirvel_metric_locator_deref(ml);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(ml->ref_cnt, 1u);
  mirvel_metric_locator_deref(ml);  // the last one frees (checked by ASan)
}

TEST(MetricLocatorConcurrency, LastDerefWhileReadersHoldText) {
  // The thread that frees a locator must not free text another thread is
  // still reading inside its section.
  for (int round = 0; round < 200; round++) {
    mirvel_metric_locator_t *ml = make("short-lived");
    mirvel_metric_locator_update_text(ml, 1, text_for(1).c_str(), true);
    // Two flags fix the order: the reader fetches the text and drops its reference, this thread
    // drops the last one and runs maintenance, and only then does the reader copy the text.
    std::atomic<bool> holding{false}, release{false};
    std::string seen;
    mirvel_metric_locator_ref(ml);
    std::thread reader([&] {
      kest_memory_begin();
      const char *s = nullptr;
      mirvel_metric_locator_last_text(ml, nullptr, &s);
      mirvel_metric_locator_deref(ml);  // the reader's reference
      holding = true;
      while (!release.load()) std::this_thread::yield();
      // Copied inside the section, so the check after the join works on the test's own string.
      seen = s;
      kest_memory_end();
    });
    while (!holding.load()) std::this_thread::yield();
    mirvel_metric_locator_deref(ml);  // the last reference
    // Run while the reader's section is still open, which is when the text must not be reclaimed.
    kest_memory_maintenance();
    release = true;
    reader.join();
    ASSERT_EQ(seen, text_for(1));
  }
  kest_memory_maintenance();
}

// One thread compares (a, b) while another compares (b, a). If the comparison took its locks in
// argument order, each could wait for the other and the test would hang.
TEST(MetricLocatorConcurrency, CompareInBothDirectionsDoesNotDeadlock) {
  mirvel_metric_locator_t *a = make("a"), *b = make("b");
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  auto compare = [&](mirvel_metric_locator_t *l, mirvel_metric_locator_t *r) {
    for (int i = 0; i < 100000; i++) {
      int c = mirvel_metric_locator_compare_last2_numeric(l, r);
      if (c < -1 || c > 1) ADD_FAILURE() << c;
      calls++;
    }
  };
  std::thread updater([&] {
    // Odd times go to a and even ones to b, so the order between the two keeps changing during the
    // comparisons.
    for (uint64_t t = 1; !stop.load(); t++) {
      int64_t v = 1;
      mirvel_metric_locator_update_numeric(t % 2 ? a : b, t, SML_INT64, &v, true);
    }
  });
  std::thread ab(compare, a, b), ba(compare, b, a);
  ab.join();
  ba.join();
  stop = true;
  updater.join();
  EXPECT_EQ(calls.load(), 200000);
  mirvel_metric_locator_deref(a);
  mirvel_metric_locator_deref(b);
}

TEST(MetricLocatorConcurrency, ActivityRecordedAndAskedConcurrently) {
  mirvel_metric_locator_t *ml = make("active");
  // Thread t records windows 1 + t, 7 + t, 13 + t and so on, so the six threads cover 1 to 3000
  // without sharing one.
  constexpr int kThreads = 6, kWindows = 3000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      // Windows spread far apart, so the list grows while others read it.
      for (int w = 1 + t; w <= kWindows; w += kThreads)
        mirvel_metric_locator_record_activity(ml, (uint64_t)w * 200 * ACTIVITY_WINDOW_SECONDS);
    });
  std::thread reader([&] {
    while (!stop.load()) {
      // The answer depends on timing and is not checked; the call is made to read the list while
      // it grows.
      mirvel_metric_locator_was_active(ml, 200 * ACTIVITY_WINDOW_SECONDS, 400 * ACTIVITY_WINDOW_SECONDS);
      oil_list_t *c = mirvel_metric_locator_get_activity_clone(ml);
      if (!oil_valid(c)) ADD_FAILURE() << "invalid activity copy";
      oil_free(c);
    }
  });
  for (auto &t : threads) t.join();
  stop = true;
  reader.join();
  oil_list_t *c = mirvel_metric_locator_get_activity_clone(ml);
  // Windows 200 apart never join into one range, so the list holds one entry for each of the 3000.
  EXPECT_EQ(oil_size(c), (uint32_t)kWindows);
  oil_free(c);
  for (int w = 1; w <= kWindows; w++)
    ASSERT_TRUE(mirvel_metric_locator_was_active(ml, (uint64_t)w * 200 * ACTIVITY_WINDOW_SECONDS,
                                                 (uint64_t)w * 200 * ACTIVITY_WINDOW_SECONDS))
        << w;
  mirvel_metric_locator_deref(ml);
}

}  // namespace
