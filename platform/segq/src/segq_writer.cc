// The writer: buffered appends to the highest segment, syncs, segment
// switches, and the recovery of the last segment at open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "segq/segq.h"
#include "segq_ctx.hh"
#include "segq_sys.hh"

using namespace segq;

namespace {

constexpr size_t k_wbuf = 64 * 1024;
constexpr const char *k_writer_lock = "writer.lock";

int mkdirs(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : (errno = ENOTDIR, -1);
  size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && mkdirs(path.substr(0, slash)) != 0) return -1;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

// Creates an empty segment file and makes its name durable.
int create_segment(segq_ctx *ctx, uint32_t log) {
  const std::string p = join(ctx->path, seg_name(log));
  int fd = sys::open_retry(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot create " + p, errno);
  if (sync_dir(ctx->path) != 0) {
    int e = errno;
    close(fd);
    return fail_errno(ctx, SEGQ_ERR_FILE_SYNC, ctx->path, e);
  }
  return fd;
}

// Scans the segment the writer continues: keeps every good record, cuts a
// damaged tail (what a crash leaves), and learns the last marker.
int recover_segment(segq_ctx *ctx, int fd, uint32_t log) {
  auto *s = ctx->state;
  walk_result w;
  int e = 0;
  if (!walk_segment(fd, &w, &e))
    return fail_errno(ctx, SEGQ_ERR_FILE_READ, join(ctx->path, seg_name(log)), e);
  uint64_t end = w.size;
  if (w.tail_off != UINT64_MAX) {
    end = w.tail_off;
    if (sys::g.ftruncate(fd, off_t(end)) != 0 || sys::fdatasync_retry(fd) != 0)
      return fail_errno(ctx, SEGQ_ERR_FILE_WRITE,
                        "cannot cut the torn tail of " + join(ctx->path, seg_name(log)), errno);
  }
  // An index that describes bytes no longer there would mislead readers.
  uint64_t covered = 0;
  std::vector<idx_entry> old;
  const int rc = load_index(ctx->path, log, &covered, &old);
  bool stale = rc == -1 || (rc == 1 && (covered > end || old.size() > w.good.size()));
  for (size_t i = 0; rc == 1 && !stale && i < old.size(); i++)
    stale = old[i].offset != w.good[i].offset || old[i].marker != w.good[i].marker;
  if (stale) sys::g.unlink(join(ctx->path, idx_name(log)).c_str());
  s->entries = std::move(w.good);
  s->flushed = end;
  // A foreign record may carry the highest marker: the next write then
  // starts a new segment.
  const uint32_t last = s->entries.empty() ? 0 : s->entries.back().marker;
  s->next_marker = last == UINT32_MAX ? UINT32_MAX : last + 1;
  return 0;
}

int flush(segq_ctx *ctx) {
  auto *s = ctx->state;
  if (s->wbuf.empty()) return 0;
  if (sys::pwrite_all(s->wfd, s->wbuf.data(), s->wbuf.size(), s->flushed) != 0) {
    int e = errno;
    // No half record may stay in front of later ones; the buffer is kept
    // for a later attempt.
    sys::g.ftruncate(s->wfd, off_t(s->flushed));
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot write " + join(ctx->path, seg_name(s->wlog)), e);
  }
  s->flushed += s->wbuf.size();
  s->wbuf.clear();
  return 0;
}

int check_writer(segq_ctx *ctx) {
  if (!ctx) return -1;
  auto *s = ctx->state;
  if (s->m != segq_ctx_state::mode::writer) return fail(ctx, SEGQ_ERR_WRONG_MODE, "not open as a writer");
  if (s->failed)
    return fail(ctx, SEGQ_ERR_FILE_SYNC,
                "an earlier sync of " + join(ctx->path, seg_name(s->wlog)) + " failed; reopen the writer");
  return 0;
}

int do_sync(segq_ctx *ctx) {
  auto *s = ctx->state;
  if (flush(ctx) != 0) return -1;
  if (sys::fdatasync_retry(s->wfd) != 0) {
    // After a failed sync the kernel may have dropped the dirty pages and
    // forgotten the error: nothing written since the last good sync can be
    // trusted, so the writer stops here.
    s->failed = true;
    return fail_errno(ctx, SEGQ_ERR_FILE_SYNC, "cannot sync " + join(ctx->path, seg_name(s->wlog)), errno);
  }
  return 0;
}

int start_segment(segq_ctx *ctx, uint32_t log) {
  auto *s = ctx->state;
  int fd = create_segment(ctx, log);
  if (fd < 0) return -1;
  if (s->wfd >= 0) close(s->wfd);
  s->wfd = fd;
  s->wlog = log;
  s->flushed = 0;
  s->entries.clear();
  s->next_marker = 1;
  return 0;
}

}  // namespace

void segq_writer_close(segq_ctx *ctx) {
  auto *s = ctx->state;
  if (!s->failed && do_sync(ctx) == 0) write_index(ctx->path, s->wlog, s->flushed, s->entries);
  if (s->wfd >= 0) close(s->wfd);
  if (s->wlock >= 0) close(s->wlock);
  s->wfd = s->wlock = -1;
  s->wbuf.clear();
  s->entries.clear();
  s->m = segq_ctx_state::mode::closed;
}

// Reopens the writer's segment after its data file was rewritten.
int segq_writer_reload(segq_ctx *ctx) {
  auto *s = ctx->state;
  const std::string p = join(ctx->path, seg_name(s->wlog));
  int fd = sys::open_retry(p.c_str(), O_RDWR, 0);
  if (fd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
  close(s->wfd);
  s->wfd = fd;
  return recover_segment(ctx, fd, s->wlog);
}

int segq_writer_flush(segq_ctx *ctx) { return flush(ctx); }

extern "C" {

int segq_ctx_open_writer(segq_ctx *ctx) {
  if (!ctx) return -1;
  auto *s = ctx->state;
  if (s->m != segq_ctx_state::mode::closed) return fail(ctx, SEGQ_ERR_WRONG_MODE, "context already open");
  if (mkdirs(ctx->path) != 0)
    return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, std::string("cannot create ") + ctx->path, errno);
  file_lock lk(ctx->path, k_writer_lock, false);
  if (!lk.held()) {
    if (lk.error() == EWOULDBLOCK)
      return fail(ctx, SEGQ_ERR_LOCKED, std::string("another writer has ") + ctx->path);
    return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, join(ctx->path, k_writer_lock), lk.error());
  }
  std::vector<uint32_t> logs;
  if (!list_segments(ctx->path, &logs)) return fail_errno(ctx, SEGQ_ERR_FILE_READ, ctx->path, errno);
  // A checkpoint can name messages a power loss took (they were read before
  // they were synced). The writer starts above every checkpoint, so that
  // no subscriber skips the messages written from now on.
  std::vector<sub_cp> cps;
  std::string bad;
  int code;
  if (!read_all_checkpoints(ctx->path, &cps, &bad, &code)) cps.clear();
  uint32_t hi = logs.empty() ? 0 : logs.back();
  for (auto &c : cps) hi = std::max(hi, c.id.log);
  for (uint32_t l = logs.empty() ? 0 : logs.back() + 1; l < hi; l++) {
    int fd = create_segment(ctx, l);  // no gaps: readers step one segment at a time
    if (fd < 0) return -1;
    close(fd);
  }
  s->wlog = hi;
  s->wbuf.reserve(k_wbuf);
  if (!logs.empty() && logs.back() == hi) {
    const std::string p = join(ctx->path, seg_name(hi));
    s->wfd = sys::open_retry(p.c_str(), O_RDWR, 0);
    if (s->wfd < 0) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
    if (recover_segment(ctx, s->wfd, hi) != 0) {
      close(s->wfd);
      s->wfd = -1;
      return -1;
    }
  } else if (start_segment(ctx, hi) != 0) {
    return -1;
  }
  for (auto &c : cps)
    if (c.id.log == hi && c.id.marker >= s->next_marker)
      s->next_marker = c.id.marker == UINT32_MAX ? UINT32_MAX : c.id.marker + 1;
  s->wlock = lk.release_fd();
  s->failed = false;
  s->m = segq_ctx_state::mode::writer;
  clear_err(ctx);
  return 0;
}

int segq_ctx_write(segq_ctx *ctx, const void *data, size_t len) {
  if (check_writer(ctx) != 0) return -1;
  auto *s = ctx->state;
  if (len > SEGQ_MAX_MESSAGE || (!data && len))
    return fail(ctx, SEGQ_ERR_INVALID_ARG, "message of " + std::to_string(len) + " bytes refused");
  if (s->next_marker == UINT32_MAX && segq_ctx_next_segment(ctx) != 0) return -1;
  if (!s->wbuf.empty() && s->wbuf.size() + k_hdr + len > k_wbuf && flush(ctx) != 0) return -1;
  const size_t at = s->wbuf.size();
  s->wbuf.resize(at + k_hdr + len);
  encode_hdr(s->wbuf.data() + at, s->next_marker, data, uint32_t(len));
  if (len) memcpy(s->wbuf.data() + at + k_hdr, data, len);
  s->entries.push_back({s->flushed + at, s->next_marker, uint32_t(len)});
  s->next_marker++;
  if (s->wbuf.size() >= k_wbuf && flush(ctx) != 0) {
    // Not accepted after all: take it back out of the buffer.
    s->wbuf.resize(at);
    s->entries.pop_back();
    s->next_marker--;
    return -1;
  }
  clear_err(ctx);
  return 0;
}

int segq_ctx_sync(segq_ctx *ctx) {
  if (check_writer(ctx) != 0) return -1;
  if (do_sync(ctx) != 0) return -1;
  clear_err(ctx);
  return 0;
}

int segq_ctx_next_segment(segq_ctx *ctx) {
  if (check_writer(ctx) != 0) return -1;
  auto *s = ctx->state;
  // The old segment is whole on disk before the new one exists, so a
  // reader that sees the new segment knows the old one is complete.
  if (do_sync(ctx) != 0) return -1;
  write_index(ctx->path, s->wlog, s->flushed, s->entries);
  if (s->wlog == UINT32_MAX) return fail(ctx, SEGQ_ERR_INVALID_ARG, "no segment number left");
  if (start_segment(ctx, s->wlog + 1) != 0) return -1;
  clear_err(ctx);
  return 0;
}

}  // extern "C"
