/*
 * Folds pushed lines into an ingest engine on a background thread and, when the engine reports new
 * out-of-order lines, replaces it with one fed from the sorted log. Lines go from push through
 * queue_ to fold_pending and the engine; run decides when to flush or rebuild. mu_ guards the
 * queue and the flush tickets, engine_mu_ the engine, and neither is held while waiting for the
 * other. open must succeed before start, since the thread uses the engine without checking for it.
 */
#include "node_rollup.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/ingest_engine.hh"
#include "node_journal.hh"

namespace mirvel::node {

namespace {

// The whole seconds of a line's timestamp (third field); lines without one
// sort first and are refused by the engine as they would be anyway.
uint64_t line_seconds(std::string_view l) {
  // The timestamp starts after the second tab. Parsing stops at the first non-digit, so "1700.250"
  // gives 1700.
  size_t t = l.find('\t');
  if (t != std::string_view::npos) t = l.find('\t', t + 1);
  if (t == std::string_view::npos) return 0;
  uint64_t v = 0;
  // The bound on v keeps v * 10 plus a digit from wrapping; the digits of a longer number are left
  // out.
  for (size_t i = t + 1; i < l.size() && l[i] >= '0' && l[i] <= '9' && v < UINT64_MAX / 10; i++)
    v = v * 10 + uint64_t(l[i] - '0');
  return v;
}

}  // namespace

node_rollup::node_rollup() = default;
node_rollup::~node_rollup() { close(); }

bool node_rollup::open(const std::string &out, uint32_t period, unsigned threads, owner_journal *wal,
                       const std::function<void(std::string_view)> &on_record, std::string *err) {
  out_ = out;
  period_ = period;
  threads_ = threads;
  wal_ = wal;
  return rebuild(err, on_record);
}

// Takes engine_mu_ itself, so a caller must not hold it.
bool node_rollup::rebuild(std::string *err, const std::function<void(std::string_view)> &on_record) {
  std::lock_guard g(engine_mu_);
  // The log is read first: when it cannot be, the engine in use stays.
  std::vector<std::string> messages;
  if (journal_replay(wal_->dir(), "rollup", [&](std::string_view m) { messages.emplace_back(m); }, err) < 0) {
    if (e_) late_seen_ = out_of_order();  // not again for the same lines
    return false;
  }
  // The old engine is closed before the directory is cleared, so its last writes can't land among
  // the new files.
  if (e_) {
    e_->end_input();
    e_->close();
    e_.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(out_, ec);
  if (ec) fprintf(stderr, "mirvel node: %s: cannot clear the rollup directory: %s\n", out_.c_str(), ec.message().c_str());
  struct line_ref {
    uint64_t ts;
    std::string_view text;  // with its newline
  };
  // The views point into messages, which must stay unchanged until the last line is fed.
  std::vector<line_ref> lines;
  for (const std::string &m : messages)
    for (size_t at = 0; at < m.size();) {
      // A last line without a newline runs to the end of the message: "ab\nc" gives "ab\n" and
      // then "c".
      size_t nl = m.find('\n', at);
      size_t end = nl == std::string::npos ? m.size() : nl + 1;
      std::string_view l(m.data() + at, end - at);
      // Records are kept from the engine. Later rebuilds pass no on_record, so only the one in
      // open shows them.
      if (!l.empty() && l[0] == 'R') {
        if (on_record) on_record(l);
        at = end;
        continue;
      }
      lines.push_back(line_ref{line_seconds(l), l});
      at = end;
    }
  std::stable_sort(lines.begin(), lines.end(), [](const line_ref &a, const line_ref &b) { return a.ts < b.ts; });
  ingest::options o;
  o.out = out_;
  o.period = period_;
  o.threads = threads_;
  e_ = std::make_unique<ingest::engine>(o);
  e_->begin_input("journal");
  for (const line_ref &l : lines) e_->feed(l.text.data(), l.text.size());
  e_->end_input();
  e_->flush();
  e_->begin_input("journal");
  // The new engine's own refusals become the baseline, so only further ones call for another
  // rebuild: with 3 here, the fourth does.
  const auto it = e_->stats().refused.find(ingest::kOutOfOrder);
  late_seen_ = it == e_->stats().refused.end() ? 0 : it->second.count;
  rebuilds_++;
  return true;
}

// Reads the engine, so the caller holds engine_mu_ and e_ is set.
uint64_t node_rollup::out_of_order() const {
  const auto it = e_->stats().refused.find(ingest::kOutOfOrder);
  return it == e_->stats().refused.end() ? 0 : it->second.count;
}

void node_rollup::start(int flush_ms) { t_ = std::thread([this, flush_ms] { run(flush_ms); }); }

void node_rollup::push(std::string_view lines) {
  {
    std::lock_guard g(mu_);
    queue_.emplace_back(lines);
  }
  cv_.notify_one();
}

// Enters and leaves with lk held but lets go of it around each feed, so push does not wait for
// folding.
void node_rollup::fold_pending(std::unique_lock<std::mutex> &lk) {
  while (!queue_.empty()) {
    std::string b = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    {
      std::lock_guard g(engine_mu_);
      e_->feed(b.data(), b.size());
    }
    lk.lock();
    dirty_ = true;
  }
}

void node_rollup::run(int flush_ms) {
  std::unique_lock lk(mu_);
  auto next_flush = std::chrono::steady_clock::now() + std::chrono::milliseconds(flush_ms);
  while (!stop_) {
    cv_.wait_until(lk, next_flush, [&] { return stop_ || !queue_.empty() || flush_wanted_ > flushed_; });
    fold_pending(lk);
    const bool due = std::chrono::steady_clock::now() >= next_flush;
    if ((due && dirty_) || flush_wanted_ > flushed_) {
      // Read under the same lock that saw the queue empty, so lines pushed before these tickets
      // are already fed. A ticket taken during the flush, say 6 when want is 5, stays above
      // flushed_ and brings another pass.
      const uint64_t want = flush_wanted_;
      // push runs under the log's lock and then takes mu_, so holding mu_ while asking for the
      // log's lock below could deadlock.
      lk.unlock();
      bool late;
      {
        std::lock_guard g(engine_mu_);
        // Lines may straddle the engine's blocks; ending the input folds the
        // last of them, and the next push starts a new one.
        e_->end_input();
        late = out_of_order() > late_seen_;
        if (!late) {
          e_->flush();
          e_->begin_input("journal");
        }
      }
      if (late) {
        // Under the log's lock nothing is appended or pushed meanwhile, and
        // what is queued is in the log: the rebuild covers it.
        wal_->locked([&] {
          {
            std::lock_guard q(mu_);
            queue_.clear();
          }
          std::string err;
          if (!rebuild(&err)) fprintf(stderr, "mirvel node: rollup rebuild failed: %s\n", err.c_str());
        });
      }
      lk.lock();
      // Lines pushed during the flush are still in queue_, and folding them sets dirty_ again.
      dirty_ = false;
      flushed_ = std::max(flushed_, want);
      done_cv_.notify_all();
    }
    if (due) next_flush = std::chrono::steady_clock::now() + std::chrono::milliseconds(flush_ms);
  }
}

void node_rollup::flush_now() {
  std::unique_lock lk(mu_);
  if (!t_.joinable() || stop_) return;
  const uint64_t ticket = ++flush_wanted_;
  cv_.notify_one();
  // A stop also ends the wait; close then folds what is left.
  done_cv_.wait(lk, [&] { return flushed_ >= ticket || stop_; });
}

int node_rollup::close() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  done_cv_.notify_all();
  // After the join no other thread folds, so this one may drain the queue itself.
  if (t_.joinable()) t_.join();
  if (!e_) return 0;
  std::unique_lock lk(mu_);
  fold_pending(lk);
  lk.unlock();
  bool late;
  {
    std::lock_guard g(engine_mu_);
    e_->end_input();
    late = out_of_order() > late_seen_;
  }
  if (late) {
    std::string err;
    wal_->locked([&] {
      if (!rebuild(&err)) fprintf(stderr, "mirvel node: rollup rebuild failed: %s\n", err.c_str());
    });
    // A rebuild leaves a new input open, which has to end before the engine closes.
    std::lock_guard g(engine_mu_);
    if (e_) e_->end_input();
  }
  std::lock_guard g(engine_mu_);
  if (!e_) return -1;
  int rc = e_->close();
  e_.reset();
  return rc;
}

// Waits while a feed or a rebuild holds the engine; without an engine, as after close, the answer
// is 0.
uint64_t node_rollup::write_errors() const {
  std::lock_guard g(engine_mu_);
  return e_ ? e_->stats().write_errors : 0;
}

}  // namespace mirvel::node
