#include "util/trel_move.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"
#include "kest/kest_util.h"
#include "libmirvel_init.h"
#include "util/module_streams.hh"
#include "util/trel_move_sys.hh"

namespace {

using mirvel::trel_move::g_sys;

kest_log_stream_t dbg() { return mirvel::g_trel_move_log.dbg(); }
kest_log_stream_t err() { return mirvel::g_trel_move_log.err(); }

// Opens the destination for writing, noting whether this call created it.
// A destination that is the source itself is refused: truncating it would
// destroy the only copy.
int open_dest(const char *dest, const struct stat &src_st, bool *created) {
  *created = false;
  mode_t mode = src_st.st_mode & 0777;
  int fd = g_sys.open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  struct stat ds;
  if (stat(dest, &ds) == 0 && ds.st_dev == src_st.st_dev && ds.st_ino == src_st.st_ino) {
    errno = EINVAL;
    return -1;
  }
  return g_sys.open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

// One transfer step's result, checked the same way for both ways of
// copying: false (errno set, logged) ends the copy.
bool step_ok(ssize_t &n, size_t want, const char *src, const char *dest) {
  if (n > ssize_t(want)) {
    kestL(err(), "_cross_fs_rename: got weird error, wrote more bytes than expected\n");
    errno = EIO;
    n = -1;
  } else if (n == 0) {
    errno = EIO;  // no progress: a full device that says nothing, or a source that shrank
    n = -1;
  }
  if (n >= 0) return true;
  kestL(err(), "_cross_fs_rename: error writing to destination file (%s->%s) (%s)\n", src, dest, strerror(errno));
  return false;
}

// Hands the mapped bytes to the kernel in as few writes as it accepts.
int write_all(int fd, const char *p, size_t len, const char *src, const char *dest) {
  for (size_t done = 0; done < len;) {
    size_t want = len - done;
    ssize_t n = g_sys.write(fd, p + done, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (!step_ok(n, want, src, dest)) return -1;
    done += size_t(n);
  }
  return 0;
}

enum class copied { all, failed, unsupported };

// The kernel copies file to file itself where it can (no mapping to set up
// and tear down per file); `unsupported` (nothing written) sends the caller
// to the mapping.
copied kernel_copy(int in, int out, size_t len, const char *src, const char *dest) {
  if (len > (1u << 20)) posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);  // read ahead of an uncached source
  for (size_t done = 0; done < len;) {
    size_t want = len - done;
    ssize_t n = g_sys.copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      return copied::unsupported;
    if (!step_ok(n, want, src, dest)) return copied::failed;
    done += size_t(n);
  }
  return copied::all;
}

// The copy through one private read-only mapping of the whole source.
copied mapped_copy(int in, int out, size_t len, const char *src, const char *dest) {
  kestL(dbg(), "_cross_fs_rename: about to mmap source file %s\n", src);
  void *map = g_sys.mmap(nullptr, len, PROT_READ, MAP_PRIVATE, in, 0);
  if (map == MAP_FAILED) {
    kestL(err(), "_cross_fs_rename: error on mmap (%s->%s) (%s)\n", src, dest, strerror(errno));
    return copied::failed;
  }
  madvise(map, len, MADV_SEQUENTIAL);
  int rc = write_all(out, static_cast<const char *>(map), len, src, dest);
  int e = errno;
  kestL(dbg(), "_cross_fs_rename: about to unmap memory for source file %s\n", src);
  g_sys.munmap(map, len);
  errno = e;
  return rc == 0 ? copied::all : copied::failed;
}

// The last step of a move: the copy reaches the disk before the source goes.
int finish(int dest_fd, const char *src, const char *dest, bool unlink_file, bool *source_gone_risk) {
  if (!unlink_file) {
    kestL(dbg(), "_cross_fs_rename: copy move, not unlinking source file %s\n", src);
    return 0;
  }
  kestL(dbg(), "_cross_fs_rename: about to sync destination file %s\n", dest);
  int rc;
  do rc = g_sys.fdatasync(dest_fd);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    kestL(err(), "_cross_fs_rename: error syncing destination file (%s->%s) (%s)\n", src, dest, strerror(errno));
    return -1;
  }
  kestL(dbg(), "_cross_fs_rename: about to unlink source file %s\n", src);
  *source_gone_risk = true;
  if (g_sys.unlink(src) != 0) {
    kestL(err(), "_cross_fs_rename: error unlinking source file (%s->%s) (%s)\n", src, dest, strerror(errno));
    return -1;
  }
  kestL(dbg(), "_cross_fs_rename: successfully unlinked source file %s\n", src);
  return 0;
}

int cross_fs_rename(const char *src, const char *dest, bool unlink_file) {
  kestL(dbg(), "_cross_fs_rename: about to open source file %s\n", src);
  int src_fd = g_sys.open(src, O_RDONLY | O_CLOEXEC, 0);
  if (src_fd < 0) {
    kestL(err(), "_cross_fs_rename: error opening source file (%s->%s) (%s)\n", src, dest, strerror(errno));
    return -1;
  }
  kestL(dbg(), "_cross_fs_rename: about to fstat source file %s\n", src);
  struct stat st;
  int rc;
  do rc = g_sys.fstat(src_fd, &st);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    kestL(err(), "_cross_fs_rename: error on fstat for (%s->%s) (%s)\n", src, dest, strerror(e));
    g_sys.close(src_fd);
    errno = e;
    return -1;
  }
  kestL(dbg(), "_cross_fs_rename: about to open destination file %s\n", dest);
  bool created = false;
  int dest_fd = open_dest(dest, st, &created);
  if (dest_fd < 0) {
    int e = errno;
    kestL(err(), "_cross_fs_rename: error opening destination file (%s->%s) (%s)\n", src, dest, strerror(e));
    g_sys.close(src_fd);
    errno = e;
    return -1;
  }

  int rv = -1;
  int saved_errno = 0;
  bool source_gone_risk = false;
  size_t size = size_t(st.st_size);
  kestL(dbg(), "_cross_fs_rename: about to copy source file to destination file: %s->%s\n", src, dest);
  // An empty regular file copies as an empty file; anything that is not a
  // regular file is left to the mapping, which refuses what it cannot map.
  copied c = !S_ISREG(st.st_mode) ? copied::unsupported
             : size               ? kernel_copy(src_fd, dest_fd, size, src, dest)
                                  : copied::all;
  if (c == copied::unsupported) c = mapped_copy(src_fd, dest_fd, size, src, dest);
  if (c == copied::all) rv = finish(dest_fd, src, dest, unlink_file, &source_gone_risk);
  if (rv != 0) saved_errno = errno;
  kestL(dbg(), "_cross_fs_rename: about to close src_fd for %s\n", src);
  if (g_sys.close(src_fd) != 0)
    kestL(err(), "_cross_fs_rename: failed to close source fd (%s->%s) (%s)\n", src, dest, strerror(errno));
  kestL(dbg(), "_cross_fs_rename: about to close dest_fd for %s\n", dest);
  if (g_sys.close(dest_fd) != 0)
    kestL(err(), "_cross_fs_rename: failed to close destination fd (%s->%s) (%s)\n", src, dest, strerror(errno));
  // A half-written file of our own making is removed. Once the source's
  // removal was attempted the complete copy stays, in case it went through.
  if (rv != 0 && created && !source_gone_risk) ::unlink(dest);
  kestL(dbg(), "_cross_fs_rename: done moving %s to %s - return value %d\n", src, dest, rv);
  if (rv != 0) errno = saved_errno;
  return rv;
}

int trel_move_or_copy(const char *src, const char *dest, bool unlink_file) {
  if (!src || !dest) {
    errno = EINVAL;
    return -1;
  }
  if (cross_fs_rename(src, dest, unlink_file) == 0) return 0;
  if (mkdir_for_file(dest, 0777) != 0) {
    kestL(err(), "mkdir for file(%s) -> %s\n", dest, strerror(errno));
    return -1;
  }
  if (cross_fs_rename(src, dest, unlink_file) == 0) return 0;
  if (unlink_file) {
    kestL(err(), "_trel_move(%s,%s) -> %s\n", src, dest, strerror(errno));
  } else {
    kestL(err(), "_trel_copy(%s,%s) -> %s\n", src, dest, strerror(errno));
  }
  return -1;
}

}  // namespace

extern "C" {

int trel_synch_move(const char *src, const char *dest) { return trel_move_or_copy(src, dest, true); }

int trel_synch_copy(const char *src, const char *dest) { return trel_move_or_copy(src, dest, false); }

int trel_asynch_move(eventer_t e, int mask, void *vf, struct timeval *) {
  if (mask != EVENTER_ASYNCH_WORK) return 0;
  auto *m = static_cast<asynch_move_t *>(vf);
  if (m) {
    trel_move_or_copy(m->src, m->dest, true);
    free(m->src);
    free(m->dest);
    free(m);
  }
  eventer_set_mask(e, 0);
  return 0;
}

int trel_asynch_unlink(eventer_t e, int mask, void *vf, struct timeval *) {
  if (mask != EVENTER_ASYNCH_WORK) return 0;
  if (vf) {
    unlink(static_cast<const char *>(vf));
    free(vf);
  }
  eventer_set_mask(e, 0);
  return 0;
}

void trel_move_init(void) {
  mirvel::module_init(mirvel::g_trel_move_log, "debug/trel_move", "error/trel_move", [] {
    eventer_name_callback("trel_move_trel_asynch_unlink", trel_asynch_unlink);
    eventer_name_callback("trel_move_trel_asynch_move", trel_asynch_move);
  });
}

}  // extern "C"
