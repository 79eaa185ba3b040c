#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "segq_ctx.hh"
#include "segq_sys.hh"

namespace segq {

int fail(segq_ctx *ctx, int code, const std::string &what) {
  if (ctx && ctx->state) {
    ctx->state->err = code;
    ctx->state->errstr = what;
  }
  return -1;
}

int fail_errno(segq_ctx *ctx, int code, const std::string &what, int e) {
  return fail(ctx, code, what + ": " + strerror(e));
}

void reset_err(segq_ctx *ctx) {
  ctx->state->err = SEGQ_OK;
  ctx->state->errstr = "ok";
}

std::string join(const char *dir, const std::string &name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

bool list_segments(const char *dir, std::vector<uint32_t> *logs) {
  logs->clear();
  DIR *d = opendir(dir);
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    uint32_t log;
    if (parse_seg_name(e->d_name, &log)) logs->push_back(log);
  }
  closedir(d);
  std::sort(logs->begin(), logs->end());
  return true;
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int open_dir(const char *dir) { return sys::open_retry(dir, O_RDONLY | O_DIRECTORY, 0); }

int sync_dir(const char *dir) {
  int fd = open_dir(dir);
  if (fd < 0) return -1;
  int r = sys::fsync_retry(fd);
  int e = errno;
  close(fd);
  errno = e;
  return r;
}

std::string write_temp(const char *dir, const void *data, size_t n) {
  static std::atomic<uint64_t> seq{0};
  const std::string path = join(dir, ".tmp." + std::to_string(getpid()) + "." +
                                         std::to_string(seq.fetch_add(1, std::memory_order_relaxed)));
  int fd = sys::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return "";
  if (sys::pwrite_all(fd, data, n, 0) != 0 || sys::fdatasync_retry(fd) != 0) {
    int e = errno;
    close(fd);
    sys::g.unlink(path.c_str());
    errno = e;
    return "";
  }
  close(fd);
  return path;
}

int replace_file(const char *dir, const std::string &name, const void *data, size_t n) {
  std::string tmp = write_temp(dir, data, n);
  if (tmp.empty()) return -1;
  if (sys::g.rename(tmp.c_str(), join(dir, name).c_str()) != 0) {
    int e = errno;
    sys::g.unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return sync_dir(dir);
}

bool read_file(const std::string &path, std::string *out, size_t limit) {
  int fd = sys::open_retry(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  // One more than the limit, so an oversized file shows as such.
  const size_t n = std::min<uint64_t>(uint64_t(st.st_size), limit + 1);
  out->assign(n, '\0');
  ssize_t r = sys::pread_full(fd, out->data(), n, 0);
  int e = errno;
  close(fd);
  if (r < 0) {
    errno = e;
    return false;
  }
  out->resize(size_t(r));
  return true;
}

file_lock::file_lock(const char *dir, const char *name, bool blocking) {
  if (!name) return;  // no lock wanted
  fd_ = sys::open_retry(join(dir, name).c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) {
    err_ = errno;
    return;
  }
  for (;;) {
    if (flock(fd_, LOCK_EX | (blocking ? 0 : LOCK_NB)) == 0) return;
    if (errno == EINTR) continue;
    err_ = errno;
    close(fd_);
    fd_ = -1;
    return;
  }
}

file_lock::~file_lock() {
  if (fd_ >= 0) close(fd_);
}

int file_lock::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool list_subscriber_names(const char *dir, std::vector<std::string> *out) {
  out->clear();
  DIR *d = opendir(dir);
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    size_t n = strlen(e->d_name);
    if (n < 4 || strcmp(e->d_name + n - 3, ".cp") != 0) continue;
    std::string name(e->d_name, n - 3);
    if (valid_subscriber(name.c_str())) out->push_back(name);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

int read_checkpoint_file(const char *dir, const char *name, segq_id *id) {
  std::string bytes;
  if (!read_file(join(dir, std::string(name) + ".cp"), &bytes, k_cp_size))
    return errno == ENOENT ? SEGQ_ERR_INVALID_SUBSCRIBER : SEGQ_ERR_FILE_READ;
  if (!decode_cp(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), id))
    return SEGQ_ERR_CHECKPOINT_CORRUPT;
  return SEGQ_OK;
}

bool read_all_checkpoints(const char *dir, std::vector<sub_cp> *out, std::string *bad, int *code) {
  std::vector<std::string> names;
  out->clear();
  if (!list_subscriber_names(dir, &names)) {
    *code = SEGQ_ERR_FILE_OPEN;
    *bad = dir;
    return false;
  }
  for (auto &n : names) {
    segq_id id;
    int rc = read_checkpoint_file(dir, n.c_str(), &id);
    if (rc == SEGQ_ERR_INVALID_SUBSCRIBER) continue;  // removed meanwhile
    if (rc != SEGQ_OK) {
      *code = rc;
      *bad = n;
      return false;
    }
    out->push_back({n, id});
  }
  return true;
}

namespace {

// Checks an index's header and whole-file sum without holding the file in
// memory: a reader starting at a segment's first message needs no entries,
// and the index of a big segment is large. 1 good, -1 corrupt, -2 read error.
int check_index_stream(int fd, uint64_t n, uint32_t log, uint64_t *data_len) {
  uint8_t head[k_idx_head];
  if (n < k_idx_head + 8 || (n - k_idx_head - 8) % k_idx_entry != 0) return -1;
  ssize_t r = sys::pread_full(fd, head, sizeof head, 0);
  if (r < 0) return -2;
  uint64_t covered;
  if (r != ssize_t(sizeof head) || !decode_index_head(head, n, log, &covered)) return -1;
  std::vector<uint8_t> buf(128 * 1024);
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  const uint64_t body = n - 8;
  for (uint64_t off = 0; off < body;) {
    const size_t want = size_t(std::min<uint64_t>(buf.size(), body - off));
    r = sys::pread_full(fd, buf.data(), want, off);
    if (r < 0) return -2;
    if (size_t(r) != want) return -1;  // shorter than it was a moment ago
    XXH3_64bits_update(&st, buf.data(), want);
    off += want;
  }
  uint8_t sum[8];
  r = sys::pread_full(fd, sum, sizeof sum, body);
  if (r < 0) return -2;
  if (r != ssize_t(sizeof sum) || get64(sum) != XXH3_64bits_digest(&st)) return -1;
  *data_len = covered;
  return 1;
}

}  // namespace

int load_index(const char *dir, uint32_t log, uint64_t *data_len, std::vector<idx_entry> *entries) {
  int fd = sys::open_retry(join(dir, idx_name(log)).c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -2;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -2;
  }
  // An index of the largest possible segment (4 G records) is 64 GiB;
  // anything bigger is not an index.
  const uint64_t n = uint64_t(st.st_size);
  if (n > k_idx_head + 8 + (uint64_t(1) << 32) * k_idx_entry) {
    close(fd);
    return -1;
  }
  if (!entries) {
    const int rc = check_index_stream(fd, n, log, data_len);
    const int e = errno;
    close(fd);
    errno = e;
    return rc;
  }
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n ? n : 1]);
  if (!bytes) {
    close(fd);
    errno = ENOMEM;
    return -2;
  }
  ssize_t r = sys::pread_full(fd, bytes.get(), n, 0);
  int e = errno;
  close(fd);
  if (r < 0) {
    errno = e;
    return -2;
  }
  return decode_index(bytes.get(), size_t(r), log, data_len, entries) ? 1 : -1;
}

void write_index(const char *dir, uint32_t log, uint64_t data_len, const std::vector<idx_entry> &entries) {
  std::string bytes = encode_index(log, data_len, entries);
  // Only an accelerator: a failure leaves the old file or none, both fine.
  (void)replace_file(dir, idx_name(log), bytes.data(), bytes.size());
}

bool walk_segment(int fd, walk_result *r, int *err) {
  scanner sc(fd);
  uint64_t off = 0;
  uint32_t prev = 0;
  *r = walk_result{};
  for (;;) {
    rec_hdr h;
    const uint8_t *pl;
    step s = sc.at(off, prev, &h, &pl);
    if (s == step::good) {
      r->good.push_back({off, h.marker, h.len});
      prev = h.marker;
      off += k_hdr + h.len;
      continue;
    }
    if (s == step::io_error) {
      *err = sc.saved_errno();
      return false;
    }
    if (s == step::end) break;
    uint64_t next;
    bool found = sc.resync(off + 1, prev, &next);
    if (!found) {
      r->tail_off = off;
      r->damaged.push_back({off, 0});
      off = next;
      break;
    }
    rec_hdr bad;
    uint8_t raw[k_hdr];
    uint32_t marker = 0;
    if (sys::pread_full(fd, raw, k_hdr, off) == ssize_t(k_hdr) && decode_hdr(raw, &bad)) marker = bad.marker;
    r->damaged.push_back({off, marker});
    off = next;
  }
  r->size = off;
  return true;
}

bool last_position(const char *dir, segq_id *out, int *err) {
  std::vector<uint32_t> logs;
  *out = {0, 0};
  if (!list_segments(dir, &logs)) {
    *err = errno;
    return false;
  }
  if (logs.empty()) return true;
  const uint32_t hi = logs.back();
  *out = {hi, 0};
  int fd = sys::open_retry(join(dir, seg_name(hi)).c_str(), O_RDONLY, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  walk_result w;
  bool ok = walk_segment(fd, &w, err);
  close(fd);
  if (!ok) return false;
  if (!w.good.empty()) out->marker = w.good.back().marker;
  return true;
}

}  // namespace segq
