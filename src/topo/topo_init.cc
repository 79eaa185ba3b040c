#include <openssl/evp.h>

#include "libmirvel_init.h"
#include "util/module_streams.hh"

namespace mirvel::topo {
void registry_init();
}

extern "C" void topo_init_globals(void) {
  mirvel::module_init(mirvel::g_topo_log, "debug/topo", "error/topo", [] {
    mirvel::topo::registry_init();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  });
}

namespace {
// Runs when the library is loaded, after the NaN constants (priority 101).
[[gnu::constructor(102)]] void topo_load_time_init() { topo_init_globals(); }
}  // namespace
