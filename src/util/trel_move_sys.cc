/*
 * Fills the call table with the real system calls; g_sys starts as a copy, so k_real_sys can
 * restore it.
 */
#include "util/trel_move_sys.hh"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mirvel::trel_move {

namespace {
int real_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
}  // namespace

const sys_ops k_real_sys = {real_open, ::fstat,     ::mmap,   ::munmap, ::write, ::copy_file_range,
                            ::fdatasync, ::unlink, ::close};
sys_ops g_sys = k_real_sys;

}  // namespace mirvel::trel_move
