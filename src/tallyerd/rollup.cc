#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void tallyerd_rollup_init(void) { mirvel::module_init(mirvel::g_tallyer_log, "debug/tallyer", "error/tallyer"); }
