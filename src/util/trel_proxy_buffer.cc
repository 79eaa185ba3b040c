#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void trel_proxy_buffer_lib_init(void) { mirvel::module_init(mirvel::g_proxy_buffer_log, "debug/trel_proxy_buffer", "error/trel_proxy_buffer"); }
