// One writer, two readers, a cleaner and subscriber churn on one journal
// from separate threads: every reader gets every message once, in order,
// while segments come and go under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "segq_fixture.hh"

namespace segq_test {
namespace {

using threads = scratch;

TEST_F(threads, ReadersKeepUpWithWriterCleanerAndChurn) {
  constexpr uint64_t k_total = 20000;
  {
    ctx_ptr c(dir_);
    ASSERT_EQ(segq_ctx_open_writer(c), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(c, "a", SEGQ_BEGIN), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(c, "b", SEGQ_BEGIN), 0);
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    for (uint64_t s = 0; s < k_total; s++) {
      std::string m = message(s);
      ASSERT_EQ(segq_ctx_write(w, m.data(), m.size()), 0);
      if (s % 97 == 96) {
        ASSERT_EQ(segq_ctx_sync(w), 0);
      }
      if (s % 2000 == 1999) {
        ASSERT_EQ(segq_ctx_next_segment(w), 0);
      }
    }
    ASSERT_EQ(segq_ctx_sync(w), 0);
  });
  auto reader = [&](const char *name, bool single) {
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, name), 0);
    if (single) segq_ctx_set_multi_process(r, 0);
    uint64_t want = 0;
    while (want < k_total) {
      segq_id id;
      const void *d;
      size_t n;
      int rc = segq_ctx_read_message(r, &id, &d, &n);
      ASSERT_GE(rc, 0) << segq_ctx_err_string(r);
      if (rc == 1) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(seq_of(d, n), int64_t(want)) << name;
      if (++want % 150 == 0) {
        ASSERT_EQ(segq_ctx_read_checkpoint(r, &id), 0) << segq_ctx_err_string(r);
      }
    }
  };
  std::thread ra(reader, "a", false), rb(reader, "b", true);
  // The cleaner and the churn pause between rounds: the directory lock is
  // not fair, and a thread that takes it again at once can keep a reader's
  // checkpoint waiting for minutes on a loaded machine.
  std::thread cleaner([&] {
    while (!done) {
      ASSERT_GE(segq_clean(dir_.c_str()), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread churn([&] {
    ctx_ptr c(dir_);
    while (!done) {
      ASSERT_EQ(segq_ctx_add_subscriber(c, "tmp", SEGQ_BEGIN), 0);
      ASSERT_EQ(segq_ctx_remove_subscriber(c, "tmp"), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  writer.join();
  ra.join();
  rb.join();
  done = true;
  cleaner.join();
  churn.join();
}

}  // namespace
}  // namespace segq_test
