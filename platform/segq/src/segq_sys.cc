/*
 * Runs segq's file calls through the table g, hiding interruptions and partial transfers from
 * callers. Each pass of a loop goes through g again, so a test's replacement also sees the
 * retries. Failures return -1 with the reason in errno.
 */
#include "segq_sys.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace segq::sys {

namespace {
// The system's open is variadic, so its address does not fit the table's three-argument pointer.
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_rename(const char *from, const char *to) { return ::rename(from, to); }
}  // namespace

// Constant-initialised, so ready before any load-time code.
const ops real = {sys_open,    ::pread,    ::pwrite, ::fdatasync, ::fsync,
                  ::ftruncate, sys_rename, ::link,   ::unlink};
ops g = {sys_open, ::pread, ::pwrite, ::fdatasync, ::fsync, ::ftruncate, sys_rename, ::link, ::unlink};

int pwrite_all(int fd, const void *buf, size_t n, uint64_t off) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = g.pwrite(fd, p, n, off_t(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A zero return sets no errno, and looping on it might never end.
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    // With n 100 at off 4096, a write of 60 leaves 40 to go at 4156.
    p += w;
    n -= size_t(w);
    off += uint64_t(w);
  }
  return 0;
}

ssize_t pread_full(int fd, void *buf, size_t n, uint64_t off) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = g.pread(fd, p + got, n - got, off_t(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

int open_retry(const char *path, int flags, mode_t mode) {
  // A FIFO or device under a segment's name must not hang a reader; on
  // regular files the flag changes nothing.
  if ((flags & O_ACCMODE) == O_RDONLY) flags |= O_NONBLOCK;
  for (;;) {
    int fd = g.open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int fdatasync_retry(int fd) {
  for (;;) {
    int r = g.fdatasync(fd);
    // Other errors return at once, because a repeated sync could report success for data already
    // lost.
    if (r == 0 || errno != EINTR) return r;
  }
}

int fsync_retry(int fd) {
  for (;;) {
    int r = g.fsync(fd);
    if (r == 0 || errno != EINTR) return r;
  }
}

}  // namespace segq::sys
