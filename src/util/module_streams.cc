/*
 * Defines the modules' shared log objects once, with static storage, for the matching extern
 * declarations.
 */
#include "util/module_streams.hh"

namespace mirvel {
module_log g_topo_log;
module_log g_tallyer_log;
module_log g_trel_move_log;
module_log g_proxy_buffer_log;
module_log g_go_asynch_log;
module_log g_joiner_log;
module_log g_metric_locator_log;
module_log g_metric_name_log;
module_log g_oil_log;
}  // namespace mirvel
