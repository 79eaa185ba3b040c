#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void trel_move_init(void) { mirvel::module_init(mirvel::g_trel_move_log, "debug/trel_move", "error/trel_move"); }
