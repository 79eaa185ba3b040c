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

constexpr size_t kPopulateMax = 1 << 20;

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

// Hands the mapped bytes to the kernel in as few writes as it accepts.
int write_all(int fd, const char *p, size_t len, const char *src, const char *dest) {
  size_t done = 0;
  while (done < len) {
    size_t want = len - done;
    ssize_t n = g_sys.write(fd, p + done, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > ssize_t(want)) {
      kestL(err(), "_cross_fs_rename: got weird error, wrote more bytes than expected\n");
      errno = EIO;
      n = -1;
    } else if (n == 0) {
      errno = EIO;  // no progress: a device that takes nothing would spin forever
      n = -1;
    }
    if (n < 0) {
      kestL(err(), "_cross_fs_rename: error writing to destination file (%s->%s) (%s)\n", src, dest, strerror(errno));
      return -1;
    }
    done += size_t(n);
  }
  return 0;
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
  kestL(dbg(), "_cross_fs_rename: about to mmap source file %s\n", src);
  // An empty file has nothing to map; it copies as an empty file.
  // Small files are mapped in whole at once: one fault fewer per file.
  int map_flags = MAP_PRIVATE | (size <= kPopulateMax ? MAP_POPULATE : 0);
  void *map = size ? g_sys.mmap(nullptr, size, PROT_READ, map_flags, src_fd, 0) : nullptr;
  if (map == MAP_FAILED) {
    saved_errno = errno;
    kestL(err(), "_cross_fs_rename: error on mmap (%s->%s) (%s)\n", src, dest, strerror(errno));
  } else {
    if (map && size > kPopulateMax) madvise(map, size, MADV_SEQUENTIAL);
    kestL(dbg(), "_cross_fs_rename: about to copy source file to destination file: %s->%s\n", src, dest);
    if (write_all(dest_fd, static_cast<const char *>(map), size, src, dest) == 0) {
      rv = finish(dest_fd, src, dest, unlink_file, &source_gone_risk);
    }
    if (rv != 0) saved_errno = errno;
    kestL(dbg(), "_cross_fs_rename: about to unmap memory for source file %s\n", src);
    if (map) g_sys.munmap(map, size);
  }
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
