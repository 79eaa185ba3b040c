#include "node_rollup.hh"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/ingest_engine.hh"

namespace mirvel::node {

node_rollup::node_rollup() = default;
node_rollup::~node_rollup() { close(); }

bool node_rollup::open(const std::string &out, uint32_t period, unsigned threads, std::string *err) {
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  if (ec) {
    *err = out + ": cannot clear the rollup directory: " + ec.message();
    return false;
  }
  ingest::options o;
  o.out = out;
  o.period = period;
  o.threads = threads;
  e_ = std::make_unique<ingest::engine>(o);
  e_->begin_input("journal");
  return true;
}

void node_rollup::replay(std::string_view lines) {
  std::lock_guard g(engine_mu_);
  e_->feed(lines.data(), lines.size());
}

void node_rollup::start(int flush_ms) { t_ = std::thread([this, flush_ms] { run(flush_ms); }); }

void node_rollup::push(std::string_view lines) {
  {
    std::lock_guard g(mu_);
    queue_.emplace_back(lines);
    pushed_++;
  }
  cv_.notify_one();
}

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
    folded_++;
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
      const uint64_t want = flush_wanted_;
      lk.unlock();
      {
        std::lock_guard g(engine_mu_);
        // Lines may straddle the engine's blocks; ending the input folds the
        // last of them, and the next push starts a new one.
        e_->end_input();
        e_->flush();
        e_->begin_input("journal");
      }
      lk.lock();
      dirty_ = false;
      flushed_ = std::max(flushed_, want);
      done_cv_.notify_all();
    }
    if (due) next_flush = std::chrono::steady_clock::now() + std::chrono::milliseconds(flush_ms);
  }
}

void node_rollup::flush_now() {
  std::unique_lock lk(mu_);
  if (!t_.joinable()) return;
  const uint64_t ticket = ++flush_wanted_;
  cv_.notify_one();
  done_cv_.wait(lk, [&] { return flushed_ >= ticket || stop_; });
}

int node_rollup::close() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  done_cv_.notify_all();
  if (t_.joinable()) t_.join();
  if (!e_) return 0;
  std::unique_lock lk(mu_);
  fold_pending(lk);
  lk.unlock();
  std::lock_guard g(engine_mu_);
  e_->end_input();
  int rc = e_->close();
  e_.reset();
  return rc;
}

uint64_t node_rollup::write_errors() const {
  std::lock_guard g(engine_mu_);
  return e_ ? e_->stats().write_errors : 0;
}

}  // namespace mirvel::node
