// The node's rollups: the lines of its write-ahead log folded by the shared
// ingest engine into DIR/nnt/, in exactly the layout of `mirvel ingest --out`.
//
// The log is the only source: at start the files are rebuilt by replaying
// the whole log, so that a SIGKILL at any moment loses nothing and the files
// always equal one ingest of every line the node has taken, in log order.
//
// Threads: push and flush_now may be called from any thread; folding runs on
// the rollup's own thread, in push order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace mirvel::ingest {
class engine;
}

namespace mirvel::node {

class node_rollup {
 public:
  node_rollup();
  ~node_rollup();

  // Removes what an earlier run left in out and starts an engine there.
  bool open(const std::string &out, uint32_t period, unsigned threads, std::string *err);
  // Folds lines on the calling thread (the start-up replay, before start()).
  void replay(std::string_view lines);
  // Starts the folding thread; flushes every flush_ms.
  void start(int flush_ms);
  // Queues lines (whole lines, each ending in '\n') to be folded.
  void push(std::string_view lines);
  // Returns once everything pushed before the call is folded and written.
  void flush_now();
  // Folds what is queued, closes every bucket and writes it. 0 or -1.
  int close();
  uint64_t write_errors() const;

 private:
  void run(int flush_ms);
  void fold_pending(std::unique_lock<std::mutex> &lk);
  std::unique_ptr<ingest::engine> e_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::string> queue_;
  uint64_t pushed_ = 0, folded_ = 0, flushed_ = 0, flush_wanted_ = 0;
  bool stop_ = false, dirty_ = false;
  std::thread t_;
  mutable std::mutex engine_mu_;  // the engine is single-threaded
};

}  // namespace mirvel::node
