// One durable journal of M lines for one owner of metrics: this node's own
// write-ahead log, or the outgoing journal of a peer. Lines are stored in
// messages of whole lines (at most kMessageBytes each, a longer line alone),
// so a message is a valid PUT /write body by itself.
//
// Threads: append may be called from any thread; appends are serialised and
// each is durable (synced) when it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

struct segq_ctx;

namespace mirvel::node {

constexpr size_t kMessageBytes = 32 * 1024;

class owner_journal {
 public:
  owner_journal(std::string dir, uint64_t segment_bytes) : dir_(std::move(dir)), segment_bytes_(segment_bytes) {}
  ~owner_journal();
  owner_journal(const owner_journal &) = delete;
  owner_journal &operator=(const owner_journal &) = delete;

  // Opens (creating when missing) the journal for writing; false with *err.
  bool open(std::string *err);
  // Appends the lines (each ending in '\n') and syncs. `after` runs under the
  // append lock once the lines are durable, so callers that need the journal's
  // order (the rollup feed) see it. Returns false when a write or the sync
  // failed; the lines must then be treated as not taken.
  bool append(std::string_view lines, const std::function<void()> &after = {});
  // Runs f under the append lock: nothing is appended meanwhile.
  void locked(const std::function<void()> &f) {
    std::lock_guard g(mu_);
    f();
  }
  // Messages appended by this process.
  uint64_t appended() const { return appended_.load(std::memory_order_relaxed); }
  const std::string &dir() const { return dir_; }
  // 16 hex digits made when the journal was created (kept in the file
  // node-journal.id inside it): positions in a journal made later again
  // under the same name are not positions in this one.
  const std::string &id() const { return id_; }
  // Flushes and closes the writer (a clean stop).
  void close();

 private:
  bool write_message(std::string_view m);
  bool load_id(std::string *err);
  std::string dir_, id_;
  uint64_t segment_bytes_;
  uint64_t segment_used_ = 0;
  segq_ctx *w_ = nullptr;
  std::mutex mu_;
  std::atomic<uint64_t> appended_{0};
};

// Calls f for each message of the journal in dir from its beginning, as
// subscriber `name` (created when missing, never advanced). Returns the
// number of messages, or -1 with *err.
long journal_replay(const std::string &dir, const char *name, const std::function<void(std::string_view)> &f,
                    std::string *err);

}  // namespace mirvel::node
