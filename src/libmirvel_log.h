/* Log stream resolution for libmirvel's modules. */
#ifndef LIBMIRVEL_LOG_H
#define LIBMIRVEL_LOG_H

#include "kest/kest_log.h"
#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* The stream a module should use under `name`: the configured stream of that
 * name if the configuration defines one (or if default_stream is NULL),
 * otherwise default_stream. Thread-safe. */
kest_log_stream_public_t libmirvel_init_log(const char *name, kest_log_stream_public_t default_stream);

MIRVEL_END_DECLS

#endif
