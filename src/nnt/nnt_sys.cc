#include "nnt/nnt_sys.hh"

#include <fcntl.h>
#include <unistd.h>

namespace mirvel::nnt {

namespace {
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
}  // namespace

// Both tables are constant-initialised, so they are ready before any
// load-time code runs.
const sys_ops k_real_sys = {::pread, ::pwrite, ::write, ::ftruncate, ::fsync, sys_fstat, sys_open};
sys_ops g_sys = {::pread, ::pwrite, ::write, ::ftruncate, ::fsync, sys_fstat, sys_open};

}  // namespace mirvel::nnt
