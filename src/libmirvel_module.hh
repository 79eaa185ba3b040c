// Once-only module start-up shared by every module initialiser.
#pragma once

#include <atomic>
#include <cstdint>

#include "libmirvel_log.h"

namespace mirvel {

// The two streams of one module and its once-flag.
struct module_log {
  std::atomic<kest_log_stream_t> debug{nullptr};
  std::atomic<kest_log_stream_t> error{nullptr};
  std::atomic<uint8_t> once{0};

  kest_log_stream_t dbg() const { return debug.load(std::memory_order_relaxed); }
  kest_log_stream_t err() const { return error.load(std::memory_order_relaxed); }
};

// Exactly one caller wins the 0 -> 1 swap and runs `work`; the others return
// at once without waiting. Streams a module already holds are kept.
template <class Work>
void module_init(module_log &m, const char *debug_name, const char *error_name, Work &&work) {
  uint8_t expected = 0;
  if (!m.once.compare_exchange_strong(expected, 1)) return;
  work();
  if (m.debug.load() == nullptr) m.debug.store(libmirvel_init_log(debug_name, kest_debug));
  if (m.error.load() == nullptr) m.error.store(libmirvel_init_log(error_name, kest_error));
}

inline void module_init(module_log &m, const char *debug_name, const char *error_name) {
  module_init(m, debug_name, error_name, [] {});
}

}  // namespace mirvel
