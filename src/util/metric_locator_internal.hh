// Shared between the locator's source files.
#pragma once

#include "kest/kest_log.h"
#include "util/metric_locator.h"
#include "util/module_streams.hh"

namespace mirvel::locator {

// Before the module is initialised, messages still reach the defaults.
inline kest_log_stream_t dbg() {
  kest_log_stream_t s = g_metric_locator_log.dbg();
  return s ? s : kest_debug;
}
inline kest_log_stream_t err() {
  kest_log_stream_t s = g_metric_locator_log.err();
  return s ? s : kest_error;
}

// Frees the activity and last-value records of a locator whose last
// reference is gone.
void release_bookkeeping(mirvel_metric_locator_t *ml);

}  // namespace mirvel::locator
