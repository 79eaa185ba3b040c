// The private state behind segq_ctx, and helpers shared by its parts.
#pragma once

#include <string>
#include <vector>

#include "segq/segq.h"
#include "segq_format.hh"

struct segq_ctx_state {
  enum class mode { closed, writer, reader };
  mode m = mode::closed;
  int err = SEGQ_OK;
  std::string errstr = "ok";
  bool multi = true;

  // Writer.
  int wlock = -1;  // flock on writer.lock, held while open
  int wfd = -1;
  uint32_t wlog = 0;
  uint32_t next_marker = 1;
  uint64_t flushed = 0;  // bytes of wfd that hold whole records
  std::vector<uint8_t> wbuf;
  std::vector<segq::idx_entry> entries;  // records of the current segment
  bool failed = false;

  // Reader.
  std::string sub;
  segq_id pos{0, 0};  // last message returned (or the checkpoint)
  segq_id cp{0, 0};
  bool entered = false;  // a segment is open at roff
  int rfd = -1;
  uint32_t rlog = 0;
  uint64_t roff = 0;
  segq::scanner scan;
  // How far position checks have scanned the highest segment (a file
  // identified by inode): up to end_off, whose last good marker is end_max.
  bool end_known = false;
  uint32_t end_log = 0;
  uint64_t end_ino = 0, end_off = 0;
  uint32_t end_max = 0;
  // A damaged tail seen in the highest segment: not looked at again until
  // the file grows past tail_size.
  uint64_t tail_off = UINT64_MAX, tail_size = 0;
};

namespace segq {

// Records an error on ctx and returns -1.
int fail(segq_ctx *ctx, int code, const std::string &what);
// The same, with errno's text appended.
int fail_errno(segq_ctx *ctx, int code, const std::string &what, int e);
void reset_err(segq_ctx *ctx);
// Once per call on the read path: the common case stays inline.
inline void clear_err(segq_ctx *ctx) {
  if (ctx->state->err != SEGQ_OK) reset_err(ctx);
}

std::string join(const char *dir, const std::string &name);
// Segment numbers present, ascending; false with errno on failure.
bool list_segments(const char *dir, std::vector<uint32_t> *logs);
bool file_exists(const std::string &path);
// Opens the directory for fsync; -1 with errno.
int open_dir(const char *dir);
int sync_dir(const char *dir);
// Writes bytes to a new temporary file in dir and syncs it; returns its
// path, or "" with errno.
std::string write_temp(const char *dir, const void *data, size_t n);
// Replaces dir/name with the bytes, durably. 0 or -1 with errno.
int replace_file(const char *dir, const std::string &name, const void *data, size_t n);
// Reads a whole small file; false with errno.
bool read_file(const std::string &path, std::string *out, size_t limit);

// An flock on dir/name held for the object's life.
class file_lock {
 public:
  // blocking false: fails at once when another holder has it.
  file_lock(const char *dir, const char *name, bool blocking);
  ~file_lock();
  file_lock(const file_lock &) = delete;
  file_lock &operator=(const file_lock &) = delete;
  bool held() const { return fd_ >= 0; }
  int error() const { return err_; }
  int release_fd();  // hands the descriptor (still locked) to the caller

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Checkpoints of all subscribers; false if one cannot be read (the name is
// in *bad).
struct sub_cp {
  std::string name;
  segq_id id;
};
bool read_all_checkpoints(const char *dir, std::vector<sub_cp> *out, std::string *bad, int *code);
bool list_subscriber_names(const char *dir, std::vector<std::string> *out);
// 0, or a SEGQ_ERR code.
int read_checkpoint_file(const char *dir, const char *name, segq_id *id);

// The index of a segment: 1 loaded, 0 missing, -1 corrupt, -2 read error.
int load_index(const char *dir, uint32_t log, uint64_t *data_len, std::vector<idx_entry> *entries);
void write_index(const char *dir, uint32_t log, uint64_t data_len, const std::vector<idx_entry> &entries);

// Walks the records of one segment file from the start: good records and
// damaged pieces, as a reader or repair sees them.
struct walk_result {
  std::vector<idx_entry> good;
  struct piece {
    uint64_t offset;
    uint32_t marker;  // 0 when the header is unreadable
  };
  std::vector<piece> damaged;
  uint64_t tail_off = UINT64_MAX;  // start of a damaged tail with nothing good after it
  uint64_t size = 0;               // bytes in the file
};
bool walk_segment(int fd, walk_result *r, int *err);

// The last message position in the journal ({0,0} when empty); false on error.
bool last_position(const char *dir, segq_id *out, int *err);

}  // namespace segq
