#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void libmirvel_join_init(void) { mirvel::module_init(mirvel::g_joiner_log, "debug/joiner", "error/joiner"); }
