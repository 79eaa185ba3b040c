// Replication to one peer: a sender drains the peer's outgoing journal
// (DIR/journal/<peer uuid>/) to the peer with bulk puts.
//
// Each round takes the unsent messages of one segment (at most jobs x
// messages), splits them into runs with partition_jobs and runs one job per
// run on the peer's job queue. Jobs read and build their bodies in
// parallel but send in journal order, each after the one before it was
// taken, so the peer folds every metric's lines in the order they were
// written. The global reader's checkpoint moves only over runs the peer has
// taken. Every body names the journal position of its last message, which
// the peer records with the lines; before its first round and after a failed
// one the sender asks the peer for that position and goes on from there, so
// nothing is sent twice across a crash or a lost answer. A peer that does
// not answer is retried with a doubling backoff (cut short when it announces
// its start) while its journal grows.
//
// Threads: the round driver is a thread of its own; jobs run on the peer's
// queue. Counters are atomics, readable from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "node_config.hh"
#include "node_journal.hh"

typedef struct mirvel_client mirvel_client_t;
typedef struct topo_config topo_config;

namespace mirvel::node {

struct peer_stats {
  uint64_t backlog = 0;     // messages written and not yet taken by the peer
  uint64_t lines_sent = 0;  // lines taken by the peer
  uint64_t rounds_failed = 0;
  bool up = true;  // the last round reached the peer
};

class peer_sender {
 public:
  peer_sender(const config &c, const std::string &peer_id, const std::string &peer_url, owner_journal *journal,
              topo_config *tc);
  ~peer_sender();
  peer_sender(const peer_sender &) = delete;
  peer_sender &operator=(const peer_sender &) = delete;

  // Opens the readers; false with *err.
  bool open(std::string *err);
  void start(mirvel_client_t *client);
  // Wakes the driver (new messages).
  void notify();
  // The peer says it has (re)started: retry at once, backoff from the start.
  void peer_started();
  void stop();
  peer_stats stats() const;
  const std::string &peer_id() const { return peer_id_; }

  struct impl;

 private:
  std::unique_ptr<impl> p_;
  std::string peer_id_;
};

}  // namespace mirvel::node
