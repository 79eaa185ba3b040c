// Repair and inspection of segment files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "segq/segq.h"
#include "segq_ctx.hh"
#include "segq_sys.hh"

using namespace segq;

int segq_writer_flush(segq_ctx *ctx);   // segq_writer.cc
int segq_writer_reload(segq_ctx *ctx);  // segq_writer.cc

namespace {

// Copies the good records of src into a new temporary file; "" on failure.
std::string copy_good(segq_ctx *ctx, int src, const walk_result &w) {
  std::vector<uint8_t> buf;
  // Only creates the empty file and its name; the records are written through the descriptor
  // opened next.
  std::string tmp = write_temp(ctx->path, "", 0);
  if (tmp.empty()) return "";
  int fd = sys::open_retry(tmp.c_str(), O_WRONLY, 0);
  if (fd < 0) {
    sys::g.unlink(tmp.c_str());
    return "";
  }
  uint64_t at = 0;
  for (auto &e : w.good) {
    // Header and payload are copied unchanged. Neither checksum covers the file offset, so a
    // record stays valid at its new place.
    buf.resize(k_hdr + e.len);
    if (sys::pread_full(src, buf.data(), buf.size(), e.offset) != ssize_t(buf.size()) ||
        sys::pwrite_all(fd, buf.data(), buf.size(), at) != 0) {
      int err = errno;
      close(fd);
      sys::g.unlink(tmp.c_str());
      // A short read can fail without setting errno, and the caller reports errno, so EIO stands
      // in.
      errno = err ? err : EIO;
      return "";
    }
    // Packs the records without gaps: good ones of 30 bytes at offsets 0 and 50 land at 0 and 30.
    at += buf.size();
  }
  // Synced before the caller renames it, so the segment's name does not come to point at data that
  // a crash could lose.
  if (sys::fdatasync_retry(fd) != 0) {
    int err = errno;
    close(fd);
    sys::g.unlink(tmp.c_str());
    errno = err;
    return "";
  }
  close(fd);
  return tmp;
}

}  // namespace

extern "C" {

// Rewrites a segment without its damaged pieces and returns how many there were, or -1. With 0 the
// data file and index are left untouched.
int segq_repair_datafile(segq_ctx *ctx, uint32_t log) {
  if (!ctx) return -1;
  auto *s = ctx->state;
  const std::string p = join(ctx->path, seg_name(log));
  const bool own = s->m == segq_ctx_state::mode::writer && s->wlog == log;
  // Records still buffered in this writer must be in the file before it is walked, or the copy
  // would lack them.
  if (own && segq_writer_flush(ctx) != 0) return -1;
  int fd = sys::open_retry(p.c_str(), O_RDONLY, 0);
  if (fd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
  // The writer's segment may only be rewritten by that writer: its appends
  // would otherwise go to the replaced file and be lost.
  file_lock lk(ctx->path, own ? nullptr : "writer.lock", false);
  // Another writer's lock matters only for the highest segment. With segments 1, 2 and 3 present,
  // 2 can still be repaired, while 3 is refused.
  if (!own && !lk.held()) {
    std::vector<uint32_t> logs;
    if (!list_segments(ctx->path, &logs) || logs.empty() || logs.back() <= log) {
      close(fd);
      return fail(ctx, SEGQ_ERR_LOCKED, p + " is being written by another context");
    }
  }
  walk_result w;
  int e = 0;
  if (!walk_segment(fd, &w, &e)) {
    close(fd);
    return fail_errno(ctx, SEGQ_ERR_FILE_READ, "cannot read " + p, e);
  }
  if (w.damaged.empty()) {
    close(fd);
    clear_err(ctx);
    return 0;
  }
  std::string tmp = copy_good(ctx, fd, w);
  close(fd);
  if (tmp.empty()) return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot write a repaired copy of " + p, errno);
  // The index goes first: offsets change, and a crash before the rename
  // leaves the old data file, whose index is rebuilt.
  const std::string ip = join(ctx->path, idx_name(log));
  if (sys::g.unlink(ip.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    sys::g.unlink(tmp.c_str());
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot remove " + ip, err);
  }
  if (sys::g.rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    sys::g.unlink(tmp.c_str());
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot replace " + p, err);
  }
  // Makes both the index removal and the rename durable. On failure here the repaired file is
  // already in place under its name.
  if (sync_dir(ctx->path) != 0) return fail_errno(ctx, SEGQ_ERR_FILE_SYNC, ctx->path, errno);
  // The writer's descriptor and entry offsets still belong to the replaced file, so it must reload
  // before it appends again.
  if (own && segq_writer_reload(ctx) != 0) return -1;
  clear_err(ctx);
  return int(w.damaged.size());
}

// Reports each damaged piece through bad, if given, and returns the number of good records. Damage
// is not an error: -1 means the segment could not be opened or read.
int64_t segq_verify_segment(segq_ctx *ctx, uint32_t log, segq_verify_cb bad, void *arg, int *idx_state) {
  if (!ctx) return -1;
  const std::string p = join(ctx->path, seg_name(log));
  int fd = sys::open_retry(p.c_str(), O_RDONLY, 0);
  if (fd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
  walk_result w;
  int e = 0;
  bool ok = walk_segment(fd, &w, &e);
  close(fd);
  if (!ok) return fail_errno(ctx, SEGQ_ERR_FILE_READ, "cannot read " + p, e);
  if (bad)
    for (auto &d : w.damaged) bad(d.offset, d.marker, d.offset == w.tail_off, arg);
  if (idx_state) {
    uint64_t covered = 0;
    std::vector<idx_entry> entries;
    // The states reported are 0 for an index that agrees, 1 for none, 2 for one that is corrupt or
    // unreadable, and 3 for one that contradicts the data file.
    int rc = load_index(ctx->path, log, &covered, &entries);
    if (rc == 0)
      *idx_state = 1;
    else if (rc < 0)
      *idx_state = 2;
    else {
      *idx_state = 0;
      // Every entry must be a good record of the data file.
      size_t j = 0;
      // Both lists ascend by offset, so j only moves forward and one pass is enough. Good records
      // missing from the index are accepted: entries at 0 and 50 pass against records at 0, 30 and
      // 50.
      for (auto &x : entries) {
        while (j < w.good.size() && w.good[j].offset < x.offset) j++;
        if (j == w.good.size() || w.good[j].offset != x.offset || w.good[j].marker != x.marker) {
          *idx_state = 3;
          break;
        }
      }
      // An index may also match on every entry yet claim more bytes than the file has.
      if (covered > w.size) *idx_state = 3;
    }
  }
  clear_err(ctx);
  return int64_t(w.good.size());
}

// Counts good records strictly after the given position by walking the files, without the indexes.
// After {2, 5}, segment 1 is skipped, segment 2 counts from marker 6 and later segments count in
// full.
int64_t segq_count_after(segq_ctx *ctx, const segq_id *after) {
  if (!ctx || !after) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_count_after: NULL argument");
  std::vector<uint32_t> logs;
  if (!list_segments(ctx->path, &logs))
    return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, std::string("cannot open journal ") + ctx->path, errno);
  int64_t n = 0;
  for (uint32_t log : logs) {
    if (log < after->log) continue;
    const std::string p = join(ctx->path, seg_name(log));
    int fd = sys::open_retry(p.c_str(), O_RDONLY, 0);
    if (fd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
    walk_result w;
    int e = 0;
    bool ok = walk_segment(fd, &w, &e);
    close(fd);
    if (!ok) return fail_errno(ctx, SEGQ_ERR_FILE_READ, "cannot read " + p, e);
    for (auto &g : w.good)
      if (log > after->log || g.marker > after->marker) n++;
  }
  clear_err(ctx);
  return n;
}

// The caller owns the array and releases it with free(). One spare element is allocated, so an
// empty journal still yields a non-null pointer, with 0 returned.
int segq_list_segments(segq_ctx *ctx, uint32_t **logs) {
  if (!ctx || !logs) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_list_segments: NULL argument");
  *logs = nullptr;
  std::vector<uint32_t> v;
  if (!list_segments(ctx->path, &v))
    return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, std::string("cannot open journal ") + ctx->path, errno);
  *logs = static_cast<uint32_t *>(malloc((v.size() + 1) * sizeof(uint32_t)));
  if (!*logs) return fail(ctx, SEGQ_ERR_NO_MEMORY, "out of memory");
  if (!v.empty()) memcpy(*logs, v.data(), v.size() * sizeof(uint32_t));
  clear_err(ctx);
  return int(v.size());
}

}  // extern "C"
