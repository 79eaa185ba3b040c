// Waiting on a lock word: spin briefly, then give the CPU away; lock hold
// times are short.
#pragma once

#include <sched.h>

#include <atomic>

namespace kest {

class backoff {
 public:
  void pause() {
    if (spins_ < 64) {
      spins_++;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      sched_yield();
    }
  }

 private:
  unsigned spins_ = 0;
};

template <class T, class Pred>
void wait_until(std::atomic_ref<T> w, Pred ok) {
  backoff b;
  while (!ok(w.load(std::memory_order_acquire))) b.pause();
}

}  // namespace kest
