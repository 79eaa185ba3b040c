// The node's rollups: the lines of its write-ahead log folded by the shared
// ingest engine into DIR/nnt/, in exactly the layout of `mirvel ingest --out`.
//
// The log is the only source. Lines reach it in arrival order, which after a
// failover is not always time order: a peer that returns sends its backlog
// of earlier lines after later ones came straight here. So the files are
// rebuilt from the whole log with each metric's lines in time order (a
// stable sort on the timestamp, which keeps equal times in log order): at
// start, whenever the engine refused lines as earlier than their metric's
// open period, and at a clean stop if that happened since. For metrics whose
// input lines are in time order this gives exactly the files of one
// `mirvel ingest` of those lines, however they arrived; a SIGKILL at any
// moment loses nothing, the next start rebuilds.
//
// Threads: push, flush_now and write_errors may be called from any thread;
// folding runs on the rollup's own thread, in push order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mirvel::ingest {
class engine;
}

namespace mirvel::node {

class owner_journal;

class node_rollup {
 public:
  node_rollup();
  ~node_rollup();

  // Rebuilds out from the whole log (before start()), showing every line
  // that begins with 'R' (the log's records of replicated bodies) to
  // on_record; false with *err.
  bool open(const std::string &out, uint32_t period, unsigned threads, owner_journal *wal,
            const std::function<void(std::string_view)> &on_record, std::string *err);
  // Starts the folding thread; flushes every flush_ms.
  void start(int flush_ms);
  // Queues lines (whole lines, each ending in '\n') to be folded. Called
  // under the log's append lock, so the queue has the log's order.
  void push(std::string_view lines);
  // Returns once everything pushed before the call is folded and written.
  void flush_now();
  // Folds what is queued (rebuilding first when needed), closes every
  // bucket and writes it. 0 or -1.
  int close();
  uint64_t write_errors() const;
  uint64_t rebuilds() const { return rebuilds_.load(); }

 private:
  void run(int flush_ms);
  void fold_pending(std::unique_lock<std::mutex> &lk);
  bool rebuild(std::string *err, const std::function<void(std::string_view)> &on_record = {});  // caller holds the log's append lock (or no one writes)
  uint64_t out_of_order() const;
  std::string out_;
  uint32_t period_ = 60;
  unsigned threads_ = 1;
  owner_journal *wal_ = nullptr;
  std::unique_ptr<ingest::engine> e_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::string> queue_;
  uint64_t flushed_ = 0, flush_wanted_ = 0, late_seen_ = 0;
  std::atomic<uint64_t> rebuilds_{0};
  bool stop_ = false, dirty_ = false;
  std::thread t_;
  mutable std::mutex engine_mu_;  // the engine is single-threaded
};

}  // namespace mirvel::node
