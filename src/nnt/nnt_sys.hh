// The few system calls of the NNT file layer, behind one table so that tests
// can inject interruptions, short transfers and full disks. Production code
// never changes the table; a test that does must restore it before other
// threads use NNT files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace mirvel::nnt {

struct sys_ops {
  ssize_t (*pread)(int fd, void *buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t off);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  int (*ftruncate)(int fd, off_t len);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat *st);
  int (*open)(const char *path, int flags, mode_t mode);
};

// The calls in use; starts as the real ones.
extern sys_ops g_sys;
// The real calls, to restore g_sys or to forward to from a test's wrapper.
extern const sys_ops k_real_sys;

// Repeats f() while it fails with EINTR.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace mirvel::nnt
