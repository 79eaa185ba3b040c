// The log streams and once-flags of every module, in one place so that
// start-up code (and the NaN check) can reach a module's streams without
// depending on the module itself.
#pragma once

#include "libmirvel_module.hh"

namespace mirvel {
extern module_log g_topo_log;  // topology: errors go to kest_error, debug to topo_set_debug
extern module_log g_tallyer_log;
extern module_log g_trel_move_log;
extern module_log g_proxy_buffer_log;
extern module_log g_go_asynch_log;
extern module_log g_joiner_log;
extern module_log g_metric_locator_log;
extern module_log g_metric_name_log;
extern module_log g_oil_log;
}  // namespace mirvel
