// The system calls that write histogram files, behind one table so that
// tests can inject interruptions, short writes and full disks. Production
// code never changes the table; a test that does restores it afterwards.
#pragma once

#include <sys/types.h>

namespace mirvel::ingest {

struct hist_sys_ops {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void *buf, size_t n);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
};

// The calls in use; starts as the real ones.
extern hist_sys_ops g_hist_sys;
// The real calls, to restore g_hist_sys or to forward to from a wrapper.
extern const hist_sys_ops k_real_hist_sys;

}  // namespace mirvel::ingest
