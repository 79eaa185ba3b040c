// Failing system calls, injected through segq's system-call table:
// interrupted and short transfers are carried on, a full disk or a failed
// sync gives an error without a half record or a lost checkpoint.
#include <gtest/gtest.h>

#include <atomic>

#include "segq_fixture.hh"
#include "segq_sys.hh"

namespace segq_test {
namespace {

namespace sys = segq::sys;

// Both choppy calls share this count, so its parity runs across reads and writes together: an even
// count fails with EINTR and the odd one after it transfers. A caller that retries at once
// therefore gets through on its second try.
std::atomic<int> g_calls{0};
std::atomic<int> g_fail_errno{0};

// Moves at most 7 bytes per successful call. A 20-byte write takes six calls: EINTR, 7, EINTR, 7,
// EINTR, 6.
ssize_t choppy_pwrite(int fd, const void *b, size_t n, off_t off) {
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return sys::real.pwrite(fd, b, std::min<size_t>(n, 7), off);
}
ssize_t choppy_pread(int fd, void *b, size_t n, off_t off) {
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return sys::real.pread(fd, b, std::min<size_t>(n, 5), off);
}
// Writes half, then reports a full disk.
ssize_t full_pwrite(int fd, const void *b, size_t n, off_t off) {
  // A caller that carries on after each short write gets all but the last byte down before the
  // error. For 100 bytes the pieces are 50, 25, 12, 6, 3, 2 and 1, then ENOSPC, so a nearly whole
  // record is on disk when the write fails.
  if (n > 1) {
    sys::real.pwrite(fd, b, n / 2, off);
    return ssize_t(n / 2);
  }
  errno = ENOSPC;
  return -1;
}
int failing_fdatasync(int) {
  errno = EIO;
  return -1;
}
int failing_rename(const char *, const char *) {
  errno = EROFS;
  return -1;
}

// The system-call table is global to the process, so TearDown puts the real calls back even when a
// failed ASSERT leaves a test early. Otherwise the fault would carry over into the next test.
class faults : public scratch {
 protected:
  void TearDown() override {
    sys::g = sys::real;
    scratch::TearDown();
  }
  size_t temp_files() const {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".tmp.", 0) == 0) n++;
    return n;
  }
};

TEST_F(faults, InterruptedAndShortTransfersAreCarriedOn) {
  // Installed before the context exists, so opening the writer and adding the subscriber go
  // through the choppy calls too.
  sys::g.pwrite = choppy_pwrite;
  sys::g.pread = choppy_pread;
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0) << segq_ctx_err_string(w);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0) << segq_ctx_err_string(w);
  append(w, 0, 50);
  ASSERT_EQ(segq_ctx_next_segment(w), 0);
  append(w, 50, 10);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  // Markers start at 1 in a segment, so marker 20 holds sequence 19. Reading resumes at 20 and
  // runs across the segment change to 59, which gives 40 messages.
  segq_id at{0, 20};
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &at), 0) << segq_ctx_err_string(r);
  int rc = 0;
  auto all = read_all(r, &rc);
  EXPECT_EQ(rc, 1) << segq_ctx_err_string(r);
  ASSERT_EQ(all.size(), 40u);
  for (size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(seq_of(all[i].data.data(), all[i].data.size()), int64_t(20 + i));
}

TEST_F(faults, FullDiskLeavesNoHalfRecordAndKeepsTheBuffer) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 5);
  // Taken after append has synced, so it covers exactly five whole records. The next five messages
  // are written without a sync.
  const auto good_size = std::filesystem::file_size(seg(0));
  for (uint64_t s = 5; s < 10; s++) {
    std::string m = message(s);
    ASSERT_EQ(segq_ctx_write(w, m.data(), m.size()), 0);
  }
  sys::g.pwrite = full_pwrite;
  EXPECT_EQ(segq_ctx_sync(w), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_FILE_WRITE);
  EXPECT_NE(std::string(segq_ctx_err_string(w)).find(seg(0)), std::string::npos) << segq_ctx_err_string(w);
  // The bytes that full_pwrite did put down must be gone again, not just reported as failed.
  EXPECT_EQ(std::filesystem::file_size(seg(0)), good_size);
  {
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
    int rc = 0;
    EXPECT_EQ(read_all(r, &rc).size(), 5u);
    EXPECT_EQ(rc, 1);
  }
  // Space again: the messages still buffered go out with the next sync.
  sys::g = sys::real;
  ASSERT_EQ(segq_ctx_sync(w), 0) << segq_ctx_err_string(w);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  auto all = read_all(r);
  ASSERT_EQ(all.size(), 10u);
  // Sequence 9 has marker 10, so the failed sync neither skipped nor reused a marker.
  EXPECT_EQ(all[9].id.marker, 10u);
}

TEST_F(faults, FailedSyncStopsTheWriterUntilReopened) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 3);
  sys::g.fdatasync = failing_fdatasync;
  ASSERT_EQ(segq_ctx_write(w, "x", 1), 0);
  EXPECT_EQ(segq_ctx_sync(w), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_FILE_SYNC);
  // With the real calls back, the errors below can only come from state the context kept after the
  // failed sync.
  sys::g = sys::real;
  // A later sync could report success for pages the kernel dropped.
  EXPECT_EQ(segq_ctx_write(w, "y", 1), -1);
  EXPECT_EQ(segq_ctx_err(w), SEGQ_ERR_FILE_SYNC);
  EXPECT_EQ(segq_ctx_sync(w), -1);
  w.reset(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0) << segq_ctx_err_string(w);
  append(w, 100, 1);
}

TEST_F(faults, FailedCheckpointWriteKeepsTheOldOne) {
  ctx_ptr w(dir_);
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  ASSERT_EQ(segq_ctx_add_subscriber(w, "a", SEGQ_BEGIN), 0);
  append(w, 0, 10);
  ctx_ptr r(dir_);
  ASSERT_EQ(segq_ctx_open_reader(r, "a"), 0);
  segq_id three{0, 3}, seven{0, 7};
  ASSERT_EQ(segq_ctx_read_checkpoint(r, &three), 0);
  // The unary plus turns each lambda into a plain function pointer. Without it the three have
  // different types and the list has no common element type. Restoring the table in each pass
  // keeps the faults separate.
  for (auto fault : {+[](sys::ops &o) { o.rename = failing_rename; },
                     +[](sys::ops &o) { o.fdatasync = failing_fdatasync; },
                     +[](sys::ops &o) { o.pwrite = full_pwrite; }}) {
    fault(sys::g);
    EXPECT_EQ(segq_ctx_read_checkpoint(r, &seven), -1);
    EXPECT_EQ(segq_ctx_err(r), SEGQ_ERR_FILE_WRITE);
    sys::g = sys::real;
    segq_id cp;
    ASSERT_EQ(segq_get_checkpoint(w, "a", &cp), 0);
    EXPECT_EQ(cp.marker, 3u);
    EXPECT_EQ(temp_files(), 0u);
  }
  // The failed call did not move the read position either.
  segq_id id;
  const void *d;
  size_t n;
  // The position is still just after marker 3, so marker 4 comes next; had the failed call moved
  // it, this would be 8.
  ASSERT_EQ(segq_ctx_read_message(r, &id, &d, &n), 0);
  EXPECT_EQ(id.marker, 4u);
}

TEST_F(faults, FailedRepairKeepsTheDamagedFileWhole) {
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    append(w, 0, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
  }
  // Record 5 starts after four whole records, and 25 bytes in is past the 20-byte header, at the
  // sixth payload byte. Payloads have at least 9 bytes, so the flip stays inside this record.
  flip(seg(0), record_offset(0, 5) + 25);
  // Copied after the flip, so each failed repair is compared with the damaged bytes.
  const auto before = bytes_of(seg(0));
  ctx_ptr c(dir_);
  for (auto fault : {+[](sys::ops &o) { o.rename = failing_rename; },
                     +[](sys::ops &o) { o.fdatasync = failing_fdatasync; },
                     +[](sys::ops &o) { o.pwrite = full_pwrite; }}) {
    fault(sys::g);
    EXPECT_EQ(segq_repair_datafile(c, 0), -1);
    sys::g = sys::real;
    EXPECT_EQ(bytes_of(seg(0)), before);
    EXPECT_EQ(temp_files(), 0u);
  }
  // The same context is used again, so the failed attempts must leave nothing behind that blocks a
  // later repair.
  EXPECT_EQ(segq_repair_datafile(c, 0), 1);
}

}  // namespace
}  // namespace segq_test
