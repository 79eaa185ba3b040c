// The reader: messages after the read position, across segments, and the
// subscriber's checkpoint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "segq/segq.h"
#include "segq_ctx.hh"
#include "segq_sys.hh"

using namespace segq;

namespace {

constexpr const char *k_meta_lock = "segq.lock";

void leave_segment(segq_ctx_state *s) {
  if (s->rfd >= 0) close(s->rfd);
  s->rfd = -1;
  s->entered = false;
  s->scan.reset(-1);
  s->tail_off = UINT64_MAX;
  s->tail_size = 0;
}

bool has_successor(segq_ctx *ctx, uint32_t log) {
  return log != UINT32_MAX && file_exists(join(ctx->path, seg_name(log + 1)));
}

// Moves roff to the first record with a marker above want.
void seek(segq_ctx *ctx, uint32_t want, std::vector<idx_entry> *entries, uint64_t covered) {
  auto *s = ctx->state;
  rec_hdr h;
  const uint8_t *pl;
  uint64_t off = 0;
  if (entries && !entries->empty()) {
    auto it = std::upper_bound(entries->begin(), entries->end(), want,
                               [](uint32_t m, const idx_entry &e) { return m < e.marker; });
    // The index is trusted only where the data file agrees with it.
    if (it != entries->end()) {
      if (s->scan.at(it->offset, want, &h, &pl) == step::good && h.marker == it->marker) {
        s->roff = it->offset;
        return;
      }
    } else {
      const idx_entry &last = entries->back();
      if (s->scan.at(last.offset, last.marker - 1, &h, &pl) == step::good && h.marker == last.marker)
        off = std::max(covered, last.offset + k_hdr + last.len);
    }
  }
  uint32_t prev = 0;
  for (;;) {
    step st = s->scan.at(off, prev, &h, &pl);
    if (st == step::good) {
      if (h.marker > want) break;
      prev = h.marker;
      off += k_hdr + h.len;
      continue;
    }
    if (st != step::damaged) break;
    uint64_t next;
    if (!s->scan.resync(off + 1, prev, &next)) break;
    off = next;
  }
  s->roff = off;
}

// Opens the segment that holds the message after pos: 0, 1 when there is
// none yet, -1 on error.
int enter(segq_ctx *ctx, segq_id *id) {
  auto *s = ctx->state;
  std::vector<uint32_t> logs;
  if (!list_segments(ctx->path, &logs)) return fail_errno(ctx, SEGQ_ERR_FILE_READ, ctx->path, errno);
  auto it = std::lower_bound(logs.begin(), logs.end(), s->pos.log);
  if (it == logs.end()) return 1;
  const uint32_t log = *it;
  const uint32_t want = log == s->pos.log ? s->pos.marker : 0;
  const std::string p = join(ctx->path, seg_name(log));
  int fd = sys::open_retry(p.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    *id = {log, want};
    return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, "cannot open " + p, errno);
  }
  // Read front to back: a longer read-ahead when the pages are not cached.
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint64_t covered = 0;
  std::vector<idx_entry> entries;
  // Checked even when reading from the start, where it is not needed.
  int rc = load_index(ctx->path, log, &covered, want ? &entries : nullptr);
  if (rc < 0) {
    int e = errno;
    close(fd);
    *id = {log, want};
    if (rc == -1)
      return fail(ctx, SEGQ_ERR_IDX_CORRUPT, "index " + join(ctx->path, idx_name(log)) + " fails its check");
    return fail_errno(ctx, SEGQ_ERR_FILE_READ, "cannot read " + join(ctx->path, idx_name(log)), e);
  }
  s->rfd = fd;
  s->rlog = log;
  s->roff = 0;
  s->scan.reset(fd);
  s->entered = true;
  s->tail_off = UINT64_MAX;
  if (want == 0) return 0;
  if (rc == 0 && has_successor(ctx, log)) {
    // A complete segment without its index: rebuild it, the next reader
    // to start here seeks at once.
    walk_result w;
    int e = 0;
    if (walk_segment(fd, &w, &e)) {
      write_index(ctx->path, log, w.size, w.good);
      entries = std::move(w.good);
      covered = w.size;
      rc = 1;
    }
  }
  seek(ctx, want, rc == 1 ? &entries : nullptr, covered);
  return 0;
}

inline int check_reader(segq_ctx *ctx) {
  if (!ctx) return -1;
  if (ctx->state->m != segq_ctx_state::mode::reader)
    return fail(ctx, SEGQ_ERR_WRONG_MODE, "not open as a reader");
  return 0;
}

uint64_t file_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Whether the journal holds position t: a message at or after it, or the
// start of an existing segment. The scan of the highest segment goes on
// from where the last check stopped, so checkpoints ahead of the read
// position cost only the records written since.
bool position_exists(segq_ctx *ctx, segq_id t) {
  auto *s = ctx->state;
  std::vector<uint32_t> logs;
  if (!list_segments(ctx->path, &logs)) return false;
  if (logs.empty()) return t.log == 0 && t.marker == 0;
  if (logs.back() > t.log) return true;
  if (logs.back() < t.log) return false;
  if (t.marker == 0) return true;
  int fd = sys::open_retry(join(ctx->path, seg_name(t.log)).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  if (!s->end_known || s->end_log != t.log || s->end_ino != uint64_t(st.st_ino)) {
    s->end_known = true;
    s->end_log = t.log;
    s->end_ino = uint64_t(st.st_ino);
    s->end_off = 0;
    s->end_max = 0;
  }
  scanner sc(fd);
  while (s->end_max < t.marker) {
    rec_hdr h;
    const uint8_t *pl;
    step st2 = sc.at(s->end_off, s->end_max, &h, &pl);
    if (st2 == step::good) {
      s->end_max = h.marker;
      s->end_off += k_hdr + h.len;
      continue;
    }
    uint64_t next;
    if (st2 != step::damaged || !sc.resync(s->end_off + 1, s->end_max, &next)) break;
    s->end_off = next;
  }
  close(fd);
  return s->end_max >= t.marker;
}

// Everything but the common case: entering segments, records not yet in the
// window, the end of a segment, damage and errors.
__attribute__((noinline)) int read_general(segq_ctx *ctx, segq_id *id, const void **data, size_t *len) {
  if (check_reader(ctx) != 0) return -1;
  if (!id || !data || !len) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_ctx_read_message: NULL argument");
  auto *s = ctx->state;
  int settle = 0;
  for (;;) {
    if (!s->entered) {
      int r = enter(ctx, id);
      if (r < 0) return -1;
      if (r > 0) {
        clear_err(ctx);
        return 1;
      }
    }
    const uint32_t prev = s->pos.log == s->rlog ? s->pos.marker : 0;
    rec_hdr h;
    const uint8_t *pl = nullptr;
    step st = s->scan.at(s->roff, prev, &h, &pl);
    if (st == step::good) {
      *id = {s->rlog, h.marker};
      *data = pl;
      *len = h.len;
      s->pos = *id;
      s->roff += k_hdr + h.len;
      clear_err(ctx);
      return 0;
    }
    // Nothing good here. A segment with a successor is complete; the one
    // being written may just not have the bytes yet. Look again after
    // seeing whether a successor exists, since the writer completes a
    // segment before it starts the next.
    const bool sealed = has_successor(ctx, s->rlog);
    s->scan.forget_from(s->roff);
    st = s->scan.at(s->roff, prev, &h, &pl);
    if (st == step::good) continue;
    const std::string where = join(ctx->path, seg_name(s->rlog));
    if (st == step::io_error) {
      *id = {s->rlog, prev};
      return fail_errno(ctx, SEGQ_ERR_FILE_READ, "cannot read " + where, s->scan.saved_errno());
    }
    if (st == step::end || (st == step::partial && !sealed)) {
      if (!sealed) {
        clear_err(ctx);
        return 1;
      }
      // Past the last message of this segment: before the first of the next.
      s->pos = {s->rlog + 1, 0};
      leave_segment(s);
      continue;
    }
    uint64_t next;
    bool found;
    if (!sealed) {
      if (s->roff == s->tail_off && file_size(s->rfd) == s->tail_size) {
        clear_err(ctx);
        return 1;
      }
      found = s->scan.resync(s->roff + 1, prev, &next);
      if (!found) {
        // A damaged tail of the segment being written: a record in the
        // middle of being copied in, or what a crash left for the next
        // writer to cut.
        s->tail_off = s->roff;
        s->tail_size = next;
        clear_err(ctx);
        return 1;
      }
      // Good records after bad bytes can also be a write still landing
      // (pages fill in any order): give it a moment before calling it damage.
      if (settle++ < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
    } else {
      found = s->scan.resync(s->roff + 1, prev, &next);
    }
    uint8_t raw[k_hdr];
    rec_hdr bad;
    uint32_t marker = prev + 1;
    if (sys::pread_full(s->rfd, raw, k_hdr, s->roff) == ssize_t(k_hdr) && decode_hdr(raw, &bad) &&
        bad.marker > prev)
      marker = bad.marker;
    *id = {s->rlog, marker};
    const uint64_t at = s->roff;
    s->roff = next;
    return fail(ctx, SEGQ_ERR_FILE_CORRUPT,
                "damaged record in " + where + " at offset " + std::to_string(at));
  }
}

}  // namespace

void segq_reader_close(segq_ctx *ctx) {
  leave_segment(ctx->state);
  ctx->state->m = segq_ctx_state::mode::closed;
}

extern "C" {

int segq_ctx_open_reader(segq_ctx *ctx, const char *subscriber) {
  if (!ctx) return -1;
  auto *s = ctx->state;
  if (s->m != segq_ctx_state::mode::closed) return fail(ctx, SEGQ_ERR_WRONG_MODE, "context already open");
  segq_id cp;
  if (segq_get_checkpoint(ctx, subscriber, &cp) != 0) return -1;
  s->sub = subscriber;
  s->cp = s->pos = cp;
  s->entered = false;
  s->m = segq_ctx_state::mode::reader;
  clear_err(ctx);
  return 0;
}

int segq_ctx_read_message(segq_ctx *ctx, segq_id *id, const void **data, size_t *len) {
  // The common case, a good record already in the window, stays out of the
  // general path's large stack frame.
  if (ctx && id && data && len) {
    auto *s = ctx->state;
    if (s->m == segq_ctx_state::mode::reader && s->entered) {
      rec_hdr h;
      const uint8_t *pl;
      if (s->scan.at_window(s->roff, s->pos.log == s->rlog ? s->pos.marker : 0, &h, &pl)) {
        *id = {s->rlog, h.marker};
        *data = pl;
        *len = h.len;
        s->pos = *id;
        s->roff += k_hdr + h.len;
        clear_err(ctx);
        return 0;
      }
    }
  }
  return read_general(ctx, id, data, len);
}

int segq_ctx_read_checkpoint(segq_ctx *ctx, const segq_id *id) {
  if (check_reader(ctx) != 0) return -1;
  if (!id) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_ctx_read_checkpoint: NULL id");
  auto *s = ctx->state;
  const segq_id t = *id;
  if (id_less(s->pos, t) && !position_exists(ctx, t))
    return fail(ctx, SEGQ_ERR_PAST_END,
                "checkpoint " + seg_name(t.log) + ":" + seg_name(t.marker) + " is past the last message of " +
                    ctx->path);
  uint8_t bytes[k_cp_size];
  encode_cp(bytes, t);
  const std::string name = s->sub + ".cp";
  {
    // Moving back could race a clean of the segment moved to; with other
    // processes about, the subscriber could also be removed meanwhile.
    const bool locked = s->multi || id_less(t, s->cp);
    file_lock lk(ctx->path, locked ? k_meta_lock : nullptr, true);
    if (locked && !lk.held())
      return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, join(ctx->path, k_meta_lock), lk.error());
    if (locked && !file_exists(join(ctx->path, name)))
      return fail(ctx, SEGQ_ERR_INVALID_SUBSCRIBER, "no subscriber " + s->sub);
    if (replace_file(ctx->path, name, bytes, sizeof bytes) != 0)
      return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot write " + join(ctx->path, name), errno);
  }
  s->cp = t;
  if (t.log != s->pos.log || t.marker != s->pos.marker) {
    s->pos = t;
    leave_segment(s);
  }
  clear_err(ctx);
  return 0;
}

}  // extern "C"
