#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void mirvel_go_asynch_lib_init(void) { mirvel::module_init(mirvel::g_go_asynch_log, "debug/go_asynch", "error/go_asynch"); }
