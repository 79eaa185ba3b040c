#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void mirvel_metric_locator_lib_init(void) { mirvel::module_init(mirvel::g_metric_locator_log, "debug/metric_locator", "error/metric_locator"); }
