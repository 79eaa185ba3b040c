#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void oil_lib_init(void) { mirvel::module_init(mirvel::g_oil_log, "debug/oil", "error/oil"); }
