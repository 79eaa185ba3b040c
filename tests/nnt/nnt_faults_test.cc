// System-call faults injected through the file layer's seam: interruptions
// are retried where the format says so, short and failed writes are reported,
// and syncing happens exactly when data was written.
#include <cerrno>
#include <ctime>

#include "nnt/nnt_sys.hh"
#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;
using mirvel::nnt::g_sys;
using mirvel::nnt::k_real_sys;

// What the next calls do: fail with EINTR a number of times, then either
// fail with an errno or move at most `limit` bytes.
struct plan {
  int eintr = 0;
  int fail_errno = 0;
  ssize_t limit = -1;
  int calls = 0;
};
plan p_pread, p_pwrite, p_write, p_ftruncate, p_fstat;
int fsyncs = 0;

// Returns true (with errno set) when the planned call is to fail now.
bool planned_failure(plan &p) {
  p.calls++;
  if (p.eintr > 0) {
    p.eintr--;
    errno = EINTR;
    return true;
  }
  if (p.fail_errno) {
    errno = p.fail_errno;
    return true;
  }
  return false;
}
size_t clip(const plan &p, size_t n) {
  return p.limit >= 0 && static_cast<size_t>(p.limit) < n ? p.limit : n;
}

ssize_t f_pread(int fd, void *b, size_t n, off_t o) {
  return planned_failure(p_pread) ? -1 : k_real_sys.pread(fd, b, clip(p_pread, n), o);
}
ssize_t f_pwrite(int fd, const void *b, size_t n, off_t o) {
  return planned_failure(p_pwrite) ? -1 : k_real_sys.pwrite(fd, b, clip(p_pwrite, n), o);
}
ssize_t f_write(int fd, const void *b, size_t n) {
  return planned_failure(p_write) ? -1 : k_real_sys.write(fd, b, clip(p_write, n));
}
int f_ftruncate(int fd, off_t len) {
  return planned_failure(p_ftruncate) ? -1 : k_real_sys.ftruncate(fd, len);
}
int f_fstat(int fd, struct stat *st) { return planned_failure(p_fstat) ? -1 : k_real_sys.fstat(fd, st); }
int f_fsync(int fd) {
  fsyncs++;
  return k_real_sys.fsync(fd);
}

class nnt_faults : public scratch {
 protected:
  void SetUp() override {
    scratch::SetUp();
    p_pread = p_pwrite = p_write = p_ftruncate = p_fstat = plan{};
    fsyncs = 0;
    g_sys = k_real_sys;
    g_sys.pread = f_pread;
    g_sys.pwrite = f_pwrite;
    g_sys.write = f_write;
    g_sys.ftruncate = f_ftruncate;
    g_sys.fstat = f_fstat;
    g_sys.fsync = f_fsync;
  }
  void TearDown() override {
    g_sys = k_real_sys;
    scratch::TearDown();
  }
};

TEST_F(nnt_faults, interrupted_calls_are_retried) {
  std::string p = create("eintr", 0, 10);
  nnt_handle *h = open(p);
  nnt_multitype two[2] = {int32_of(1), int32_of(2)};

  p_pwrite.eintr = 3;
  EXPECT_EQ(nnt_put_range(h, 0, 2, two), 2);
  p_pread.eintr = 2;
  nnt_multitype v{};
  EXPECT_EQ(nnt_get(h, 10, &v), 1);
  EXPECT_EQ(v.value.v_int32, 2);
  p_pread.eintr = 2;
  nnt_multitype r[2];
  EXPECT_EQ(nnt_get_range(h, 0, 2, r), 2);
  EXPECT_EQ(r[0].value.v_int32, 1);
  p_fstat.eintr = 2;
  uint64_t apo = 0;
  EXPECT_EQ(nnt_get_apocalypse(h, &apo), 0);
  EXPECT_EQ(apo, 20u);
  p_fstat.eintr = 1;
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  ASSERT_NE(rf, nullptr);
  nnt_release_readfast(rf);

  // The copy into the later file retries its writes.
  nnt_handle *h2 = open(create("eintr2", 10, 10));
  p_pwrite.eintr = 2;
  EXPECT_EQ(nnt_delete(h, h2, 0), 1);
  p_ftruncate.eintr = 2;
  std::string q = path("rewound");
  int fd = ::open(q.c_str(), O_RDWR | O_CREAT, 0644);
  EXPECT_EQ(nnt_rewind_epoch(h2, 5, fd), 0);
  close(fd);

  // The rewind's header write and its data write, and the merge's write.
  struct {
    const char *name;
    plan *p;
  } more[] = {{"rewind_header", &p_write}, {"rewind_data", &p_pwrite}};
  for (auto c : more) {
    SCOPED_TRACE(c.name);
    std::string out = path(c.name);
    fd = ::open(out.c_str(), O_RDWR | O_CREAT, 0644);
    *c.p = plan{};
    c.p->eintr = 2;
    EXPECT_EQ(nnt_rewind_epoch(h2, 5, fd), 0);
    *c.p = plan{};
    close(fd);
    EXPECT_EQ(read_all(out), read_all(q));
  }
  nnt_handle *dst = open(create("merged", 0, 10));
  const char *err = nullptr;
  p_pwrite.eintr = 2;
  EXPECT_EQ(nnt_merge(dst, h, &err), 0) << err;
  EXPECT_EQ(read_all(path("merged")), read_all(p));
  nnt_close(dst);
  nnt_close(h2);
  nnt_close(h);

  p_write.eintr = 2;
  EXPECT_EQ(nnt_create(nullptr, path("created").c_str(), 0, 10, 0644), 0);
  EXPECT_EQ(read_all(path("created")).size(), 16u);
}

TEST_F(nnt_faults, put_range_reports_short_and_failed_writes) {
  // Each write extends a file that already holds one datum; what is left
  // must be the old datum plus the new whole ones, readable and extendable.
  struct {
    const char *name;
    ssize_t limit;
    int fail;
    int expect;
    size_t slots_left;
  } cases[] = {
      {"torn_datum", 40, 0, -1, 2},   // ends inside the second datum: cut back to the first
      {"torn_first", 20, 0, -1, 1},   // ends inside the first: the file as it was
      {"whole_datums", 64, 0, 2, 3},  // stopped between datums: the smaller count
      {"nothing", 0, 0, 0, 1},
      {"no_space", -1, ENOSPC, -1, 1},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = create(c.name, 0, 10);
    nnt_handle *h = open(p);
    nnt_multitype first = int32_of(7);
    ASSERT_EQ(nnt_put(h, 0, &first), 1);
    nnt_multitype three[3] = {int32_of(1), int32_of(2), int32_of(3)};
    p_pwrite = plan{};
    p_pwrite.limit = c.limit;
    p_pwrite.fail_errno = c.fail;
    errno = 0;
    EXPECT_EQ(nnt_put_range(h, 10, 3, three), c.expect);
    if (c.fail) {
      EXPECT_EQ(errno, c.fail);
    }
    EXPECT_EQ(p_pwrite.calls, 1);  // short writes are not retried
    p_pwrite = plan{};
    nnt_close(h);
    EXPECT_EQ(read_all(p).size(), 16 + 32 * c.slots_left);
    h = open(p);
    ASSERT_NE(h, nullptr);
    nnt_multitype v{};
    EXPECT_EQ(nnt_get(h, 0, &v), 1);
    EXPECT_EQ(v.value.v_int32, 7);
    EXPECT_EQ(nnt_put_range(h, 10, 3, three), 3);  // a later run extends it
    nnt_close(h);
  }
}

TEST_F(nnt_faults, merge_reports_write_faults_in_its_text) {
  nnt_handle *dst = open(create("dst", 0, 10));
  nnt_handle *src = open(create("src", 0, 10));
  nnt_multitype two[2] = {int32_of(1), int32_of(2)};
  ASSERT_EQ(nnt_put_range(src, 0, 2, two), 2);
  const char *err = nullptr;
  p_pwrite.limit = 40;
  EXPECT_EQ(nnt_merge(dst, src, &err), -1);
  EXPECT_STREQ(err, "short write");
  // The torn second datum is cut off; the first one stays.
  EXPECT_EQ(read_all(path("dst")).size(), 16u + 32u);
  p_pwrite = plan{};
  p_pwrite.fail_errno = ENOSPC;
  EXPECT_EQ(nnt_merge(dst, src, &err), -1);
  EXPECT_STREQ(err, strerror(ENOSPC));
  p_pwrite = plan{};
  p_fstat.fail_errno = EIO;
  EXPECT_EQ(nnt_merge(dst, src, &err), -1);
  EXPECT_STREQ(err, strerror(EIO));
  p_fstat = plan{};
  nnt_close(src);
  nnt_close(dst);
}

TEST_F(nnt_faults, failed_header_writes_leave_no_file) {
  struct {
    const char *name;
    ssize_t limit;
    int fail;
  } cases[] = {{"short", 10, 0}, {"full", -1, ENOSPC}};
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    p_write = plan{};
    p_write.limit = c.limit;
    p_write.fail_errno = c.fail;
    EXPECT_EQ(nnt_create(nullptr, path(c.name).c_str(), 0, 10, 0644), -1);
    EXPECT_FALSE(std::filesystem::exists(path(c.name)));
    EXPECT_EQ(nnt_create_tmp(nullptr, path(c.name).c_str(), 0, 10, 0644), -1);
  }
  p_write = plan{};
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(nnt_faults, read_faults_fail_reads) {
  nnt_handle *h = open(create("r", 0, 10));
  nnt_multitype two[2] = {int32_of(1), int32_of(2)};
  ASSERT_EQ(nnt_put_range(h, 0, 2, two), 2);
  nnt_multitype v{}, r[2];
  p_pread.fail_errno = EIO;
  EXPECT_EQ(nnt_get(h, 0, &v), -1);
  EXPECT_EQ(nnt_get_range(h, 0, 2, r), -1);
  p_pread = plan{};
  p_pread.limit = 20;  // a partial datum
  EXPECT_EQ(nnt_get(h, 0, &v), -1);
  EXPECT_EQ(nnt_get_range(h, 0, 2, r), -1);
  p_pread = plan{};
  // The tail copy does not retry interrupted reads.
  nnt_handle *h2 = open(create("r2", 0, 10));
  p_pread.eintr = 1;
  EXPECT_EQ(nnt_delete(h, h2, 0), -1);
  p_pread = plan{};
  p_fstat.fail_errno = EIO;
  uint64_t apo = 0;
  EXPECT_EQ(nnt_get_apocalypse(h, &apo), -1);
  EXPECT_EQ(nnt_acquire_readfast(h), nullptr);
  p_fstat = plan{};
  nnt_close(h2);
  nnt_close(h);

  // A header that cannot be read in full refuses the open.
  std::string p = create("hdr", 0, 10);
  p_pread.limit = 8;
  char *err = nullptr;
  EXPECT_EQ(nnt_open(p.c_str(), &err), nullptr);
  EXPECT_STREQ(err, "could not read header");
  free(err);
}

TEST_F(nnt_faults, open_without_fstat_skips_the_size_check_and_uses_the_clock) {
  std::string p = path("torn");
  bytes b = header("NNT1", 10, 0);
  b.resize(16 + 32 + 5);
  write_all(p, b);
  p_fstat.fail_errno = EIO;
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  char *err = nullptr;
  nnt_handle *h = nnt_open(p.c_str(), &err);
  p_fstat = plan{};
  ASSERT_NE(h, nullptr) << err;
  uint64_t ct = 0;
  EXPECT_EQ(nnt_get_create_time(h, &ct), 0);
  EXPECT_GE(ct, before);
  EXPECT_LE(ct, static_cast<uint64_t>(time(nullptr)));
  nnt_close(h);
}

TEST_F(nnt_faults, close_syncs_once_after_writes_and_never_after_merge_alone) {
  nnt_multitype v = int32_of(1);
  struct {
    const char *name;
    bool sync_on_close;
    bool put;
    int expect;
  } cases[] = {{"put", true, true, 1}, {"merge_only", true, false, 0}, {"no_sync", false, true, 0}};
  nnt_handle *src = open(create("src", 0, 10));
  ASSERT_EQ(nnt_put(src, 0, &v), 1);
  nnt_sync(src);
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    char *err = nullptr;
    nnt_handle *h = nnt_open_sync(create(c.name, 0, 10).c_str(), c.sync_on_close, &err);
    ASSERT_NE(h, nullptr);
    fsyncs = 0;
    if (c.put) {
      ASSERT_EQ(nnt_put(h, 0, &v), 1);
      ASSERT_EQ(nnt_put(h, 10, &v), 1);
    } else {
      const char *merr = nullptr;
      ASSERT_EQ(nnt_merge(h, src, &merr), 0);
    }
    nnt_close(h);
    EXPECT_EQ(fsyncs, c.expect);
  }
  nnt_close(src);
}

}  // namespace
