/*
 * Runs the nine module initialisers in a fixed order behind one process-wide flag.
 */
#include "libmirvel_init.h"

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint8_t> g_once{0};
}

extern "C" void libmirvel_init(void) {
  uint8_t expected = 0;
  // The flag is set before the work, so returning here does not prove start-up has finished.
  if (!g_once.compare_exchange_strong(expected, 1)) return;
  topo_init_globals();
  tallyerd_rollup_init();
  trel_move_init();
  trel_proxy_buffer_lib_init();
  mirvel_go_asynch_lib_init();
  libmirvel_join_init();
  mirvel_metric_locator_lib_init();
  mirvel_metric_name_lib_init();
  oil_lib_init();
}
