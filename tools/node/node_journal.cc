/*
 * Writes lines to a segq journal and reads them back. An owner_journal holds the one writer, which
 * open must create before append can succeed; append cuts its input into messages, syncs them, and
 * starts a new segment when enough has been written, all under mu_. journal_replay shares nothing
 * with that object and opens its own reader on the directory.
 */
#include "node_journal.hh"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "segq/segq.h"

namespace mirvel::node {

owner_journal::~owner_journal() { close(); }

bool owner_journal::open(std::string *err) {
  w_ = segq_new(dir_.c_str());
  if (!w_ || segq_ctx_open_writer(w_) != 0) {
    *err = dir_ + ": cannot open the journal for writing" + (w_ ? std::string(": ") + segq_ctx_err_string(w_) : "");
    if (w_) segq_ctx_close(w_);
    w_ = nullptr;
    return false;
  }
  return load_id(err);
}

// Keeps the stored id when it is whole, otherwise makes and stores a new one.
bool owner_journal::load_id(std::string *err) {
  const std::string path = dir_ + "/node-journal.id";
  if (FILE *f = fopen(path.c_str(), "r")) {
    char b[17] = {};
    const size_t n = fread(b, 1, 16, f);
    fclose(f);
    if (n == 16 && strspn(b, "0123456789abcdef") == 16) {
      id_ = b;
      return true;
    }
  }
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) {
    *err = path + ": no random bytes";
    return false;
  }
  char b[17];
  // Zero-padded, so even a small number such as 255 fills the 16 digits that the check above
  // demands.
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(r));
  // Whole or absent: written aside, synced, renamed, the directory synced.
  const std::string tmp = dir_ + "/node-journal.id.new";
  // The leading :: picks the system calls; plain open and close would name this class's methods.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, b, 16) == 16 && fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  if (ok) {
    const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = d >= 0 && fsync(d) == 0;
    if (d >= 0) ::close(d);
  }
  if (!ok) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  id_ = b;
  return true;
}

// Waits for a running append; later ones find w_ null and return false.
void owner_journal::close() {
  std::lock_guard g(mu_);
  if (!w_) return;
  segq_ctx_sync(w_);
  segq_ctx_close(w_);
  w_ = nullptr;
}

// The caller holds mu_. The message is not durable until append syncs.
bool owner_journal::write_message(std::string_view m) {
  if (segq_ctx_write(w_, m.data(), m.size()) != 0) return false;
  segment_used_ += m.size();
  appended_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Empty input still syncs and runs after. That callback must not call append, locked or close,
// which would deadlock on mu_.
bool owner_journal::append(std::string_view lines, const std::function<void()> &after) {
  std::lock_guard g(mu_);
  if (!w_) return false;
  // Messages of whole lines, cut at the last newline before the limit.
  size_t at = 0;
  while (at < lines.size()) {
    size_t len = std::min(kMessageBytes, lines.size() - at);
    if (at + len < lines.size()) {
      // With at 0 and the last newline in the window at 32699, len becomes 32700. A newline before
      // at belongs to an earlier message, so then the line exceeds the limit and is taken whole by
      // searching forward, which relies on its final '\n'.
      size_t nl = lines.rfind('\n', at + len - 1);
      len = nl != std::string_view::npos && nl >= at ? nl + 1 - at : lines.find('\n', at) + 1 - at;
    }
    if (!write_message(lines.substr(at, len))) return false;
    at += len;
  }
  if (segq_ctx_sync(w_) != 0) return false;
  // Checked only after the whole batch is synced, so a segment may overshoot the limit. If the
  // switch fails, the append still succeeds and the next one tries again.
  if (segment_used_ >= segment_bytes_) {
    // Segments bound what one sender round reads and what cleaning keeps.
    if (segq_ctx_next_segment(w_) == 0) segment_used_ = 0;
  }
  if (after) after();
  return true;
}

long journal_replay(const std::string &dir, const char *name, const std::function<void(std::string_view)> &f,
                    std::string *err) {
  segq_ctx *r = segq_new(dir.c_str());
  if (!r) {
    *err = dir + ": cannot open the journal";
    return -1;
  }
  // Failure is first taken to mean that the subscriber does not exist yet: it is added at the
  // beginning with a fresh context, and only a second failure is reported.
  if (segq_ctx_open_reader(r, name) != 0) {
    segq_ctx_close(r);
    r = segq_new(dir.c_str());
    segq_ctx_add_subscriber(r, name, SEGQ_BEGIN);
    if (segq_ctx_open_reader(r, name) != 0) {
      *err = dir + ": cannot read the journal: " + segq_ctx_err_string(r);
      segq_ctx_close(r);
      return -1;
    }
  }
  long n = 0;
  for (;;) {
    segq_id id;
    const void *data;
    size_t len;
    int rc = segq_ctx_read_message(r, &id, &data, &len);
    // 1 marks the end of the journal; other nonzero results are errors, by which time f has
    // already seen the earlier messages.
    if (rc == 1) break;
    if (rc != 0) {
      *err = dir + ": journal read failed at " + std::to_string(id.log) + ":" + std::to_string(id.marker) + ": " +
             segq_ctx_err_string(r);
      segq_ctx_close(r);
      return -1;
    }
    // The view points at the reader's data, so f should copy what it keeps.
    f(std::string_view(static_cast<const char *>(data), len));
    n++;
  }
  segq_ctx_close(r);
  return n;
}

}  // namespace mirvel::node
