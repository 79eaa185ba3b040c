// The system calls of file moves, behind one table so tests can inject
// interruptions, short and failed writes and failed syncs. Production code
// never changes the table; a test that does restores it before other
// threads move files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace mirvel::trel_move {

struct sys_ops {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat *st);
  void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t off);
  int (*munmap)(void *addr, size_t len);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  ssize_t (*copy_file_range)(int in, off_t *in_off, int out, off_t *out_off, size_t n, unsigned flags);
  int (*fdatasync)(int fd);
  int (*unlink)(const char *path);
  int (*close)(int fd);
};

extern sys_ops g_sys;
extern const sys_ops k_real_sys;

}  // namespace mirvel::trel_move
