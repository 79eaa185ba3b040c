/* Named log streams.
 *
 * A stream is found or created by name and lives until the process ends, so
 * stream pointers may be cached freely. A stream is "configured" (exists)
 * only once a configuration file or kest_log_stream_configure defined it;
 * kest_log_stream_find creates unconfigured streams on demand, disabled and
 * without output. All functions are thread-safe. */
#ifndef KEST_LOG_H
#define KEST_LOG_H

#include <stdarg.h>
#include <stdlib.h>

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef struct kest_log_stream *kest_log_stream_t;
typedef kest_log_stream_t kest_log_stream_public_t;

/* Default streams: debug is off, error and notice go to standard error. */
extern kest_log_stream_t kest_debug;
extern kest_log_stream_t kest_error;
extern kest_log_stream_t kest_notice;

/* The stream called name, created (unconfigured, disabled) if unknown. */
kest_log_stream_t kest_log_stream_find(const char *name);
/* True only for streams defined by configuration. */
kest_boolean kest_log_stream_exists(const char *name);
/* Defines a stream: output is "stderr", "stdout" or a file path opened for
 * append (NULL keeps the current output). Returns the stream, NULL if the
 * file cannot be opened. */
kest_log_stream_t kest_log_stream_configure(const char *name, const char *output, kest_boolean enabled);

/* True when the stream has an output (whether or not it is enabled). */
kest_boolean kest_log_stream_has_output(kest_log_stream_t ls);

const char *kest_log_stream_get_name(kest_log_stream_t ls);
void kest_log_stream_enable(kest_log_stream_t ls);
void kest_log_stream_disable(kest_log_stream_t ls);
kest_boolean kest_log_stream_is_enabled(kest_log_stream_t ls);

/* True when a message on ls would reach an output. */
kest_boolean kest_log_has_material_output(kest_log_stream_t ls);
/* Process-wide switch that forces formatting of every message. */
kest_boolean kest_log_global_enabled(void);
void kest_log_set_global_enabled(kest_boolean on);

/* Switches every stream to synchronous, flushed output (before a fatal exit). */
void kest_log_go_synch(void);

/* Formats and writes one message. `now` is unused (NULL: the current time). */
void kest_log(kest_log_stream_t ls, const void *now, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void kest_vlog(kest_log_stream_t ls, const void *now, const char *file, int line, const char *fmt,
               va_list ap);

/* Tracing hooks consulted by kestL: the active span of this thread, if any,
 * and whether it collects log messages. */
void *kest_zipkin_active_span(void *ignored);
kest_boolean kest_zipkin_span_logs_attached(void *span);

/* Read by kestL without a call: the switch behind kest_log_global_enabled,
 * and the number of threads with an active span (0 while no tracing layer
 * installs spans, which spares every kestL the thread-local lookup). */
extern int kest_log_global_on;
extern int kest_zipkin_spans_active;

/* kest_log_has_material_output without a call: every stream begins with an
 * int, nonzero while the stream is enabled and has an output. */
static inline kest_boolean kest_log_fast_material(kest_log_stream_t ls) {
  return ls && __atomic_load_n((const int *)(const void *)ls, __ATOMIC_RELAXED) != 0;
}

KEST_END_DECLS

/* Logs only when the message can be seen, so arguments are not formatted
 * for disabled streams. The cheap checks come first, the span last. */
#define kestL(ls, ...)                                                                                 \
  do {                                                                                                 \
    kest_log_stream_t kestL_ls_ = (ls);                                                                \
    if (kest_log_fast_material(kestL_ls_) || __atomic_load_n(&kest_log_global_on, __ATOMIC_RELAXED) || \
        (__atomic_load_n(&kest_zipkin_spans_active, __ATOMIC_RELAXED) &&                               \
         kest_zipkin_span_logs_attached(kest_zipkin_active_span(NULL))))                               \
      kest_log(kestL_ls_, NULL, __FILE__, __LINE__, __VA_ARGS__);                                      \
  } while (0)

/* A broken invariant: log synchronously on kest_error, then abort. */
#define kestAssert(expr)                                                                                \
  do {                                                                                                  \
    if (!(expr)) {                                                                                      \
      kest_log_go_synch();                                                                              \
      kest_log(kest_error, NULL, __FILE__, __LINE__, "[FATAL] assertion (%s) at %s:%d failed\n", #expr, \
               __FILE__, __LINE__);                                                                     \
      abort();                                                                                          \
    }                                                                                                   \
  } while (0)

#endif
