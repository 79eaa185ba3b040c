// The few system calls segq makes on its files, behind one table so that
// tests can inject interruptions, short transfers, full disks and failed
// syncs. Production code never changes the table; a test that does restores
// it before other threads use segq.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace segq::sys {

struct ops {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void *buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t off);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t len);
  int (*rename)(const char *from, const char *to);
  int (*link)(const char *from, const char *to);
  int (*unlink)(const char *path);
};

// The calls in use; starts as the real ones.
extern ops g;
// The real calls, to restore g or to forward to from a test's wrapper.
extern const ops real;

// Writes all n bytes at off, retrying EINTR and continuing short writes.
// Returns 0, or -1 with errno (ENOSPC for a write that makes no progress).
int pwrite_all(int fd, const void *buf, size_t n, uint64_t off);
// Reads up to n bytes at off, retrying EINTR and short reads; returns the
// count (less than n only at end of file) or -1 with errno.
ssize_t pread_full(int fd, void *buf, size_t n, uint64_t off);
int open_retry(const char *path, int flags, mode_t mode);
int fdatasync_retry(int fd);
int fsync_retry(int fd);

}  // namespace segq::sys
