// The event record shared by the loops and the job queues.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "kest/kest_eventer.h"

struct eventer {
  enum class kind : uint8_t { timer, fd, asynch };

  eventer_func_t callback = nullptr;
  void *closure = nullptr;
  int fd = -1;
  int mask = 0;
  kind type = kind::timer;
  bool has_owner = false;
  pthread_t owner{};
  struct timeval whence {};
  uint64_t seq = 0;  // timers: order among equal due times; jobs: queue order
};

namespace kest_ev {

// Hands a finished job to its owner thread's loop, which runs COMPLETE and
// frees it. The event is freed unrun when that thread's loop is gone.
void post_completion(eventer_t e);

// Runs f(e, mask) with a fresh "now".
inline int call(eventer_t e, int mask) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return e->callback(e, mask, e->closure, &now);
}

}  // namespace kest_ev
