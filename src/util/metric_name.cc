#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" void mirvel_metric_name_lib_init(void) { mirvel::module_init(mirvel::g_metric_name_log, "debug/metric_name", "error/metric_name"); }
