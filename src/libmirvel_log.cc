/*
 * Picks a configured log stream or the caller's fallback.
 */
#include "libmirvel_log.h"

extern "C" kest_log_stream_public_t libmirvel_init_log(const char *name,
                                                       kest_log_stream_public_t default_stream) {
  // With a null default the lookup's result stands, whatever it is.
  if (kest_log_stream_exists(name) || default_stream == nullptr) return kest_log_stream_find(name);
  return default_stream;
}
