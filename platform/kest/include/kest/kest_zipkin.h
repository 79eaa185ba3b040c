/* Tracing: spans in the Zipkin model, propagated with B3 headers.
 *
 * Every thread has at most one active span (a server span, begun by
 * kest_zipkin_server_begin) and at most one current client span (begun by
 * kest_zipkin_client_new for an outgoing request). A client span begun while
 * a span is active is its child: same trace id and sampled flag, parent id =
 * the active span's id. Span ids are random, nonzero 64-bit numbers.
 *
 * The `e` argument names the event whose context is meant; NULL (and, in
 * this framework, any event) is the calling thread's context.
 *
 * Ownership: spans belong to the framework. A span pointer stays valid until
 * the span is published (kest_zipkin_client_publish, kest_zipkin_server_end)
 * or replaced by a newer client span on the same thread.
 *
 * Publishing hands every span, synchronously and on the publishing thread,
 * to the sink as one JSON object:
 *   {"name":..., "kind":"client"|"server", "trace_id":"<16 hex>",
 *    "id":"<16 hex>", "parent_id":"<16 hex>" (absent for a root),
 *    "sampled":true|false,
 *    "annotations":[{"value":"cs","timestamp":<microseconds since epoch>}],
 *    "binary_annotations":[{"key":...,"type":"i32"|"string","value":...}]}
 * Sink calls are serialised across threads. Without a sink, published spans
 * are dropped. */
#ifndef KEST_ZIPKIN_H
#define KEST_ZIPKIN_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

#define ZIPKIN_CLIENT_SEND "cs"
#define ZIPKIN_CLIENT_RECV "cr"
#define ZIPKIN_SERVER_RECV "sr"
#define ZIPKIN_SERVER_SEND "ss"

/* The thread's current client span, replacing (and discarding unpublished)
 * any previous one: a child of the active span if there is one, else a new
 * sampled trace when new_trace, else NULL (and no current client span).
 * `name` is copied (NULL gives ""). */
void *kest_zipkin_client_new(void *e, const char *name, kest_boolean new_trace);
/* The current client span or NULL. */
void *kest_zipkin_client_span(void *e);
/* Publishes the current client span; none is current afterwards. */
void kest_zipkin_client_publish(void *e);

/* Annotations on any live span (NULL span: nothing happens). The value or
 * key and string texts are copied; timestamps are taken now. */
void kest_zipkin_span_annotate(void *span, const char *value);
void kest_zipkin_span_bannotate_i32(void *span, const char *key, int32_t value);
void kest_zipkin_span_bannotate_str(void *span, const char *key, const char *value);

/* One B3 header line of the current client span, without CR LF, into buf
 * (len bytes, NUL included). False without a current client span or when
 * the line does not fit; parent_hdr is also false for a root span.
 *   "X-B3-TraceId: %016" PRIx64, "X-B3-ParentSpanId: %016" PRIx64,
 *   "X-B3-SpanId: %016" PRIx64, "X-B3-Sampled: 1" or "X-B3-Sampled: 0" */
kest_boolean kest_zipkin_client_trace_hdr(void *e, char *buf, int len);
kest_boolean kest_zipkin_client_parent_hdr(void *e, char *buf, int len);
kest_boolean kest_zipkin_client_span_hdr(void *e, char *buf, int len);
kest_boolean kest_zipkin_client_sampled_hdr(void *e, char *buf, int len);

/* A new sampled trace whose root span becomes the thread's active span
 * (an active span already there is published first). */
void *kest_zipkin_server_begin(const char *name);
/* Publishes the active span and clears it; nothing without one. */
void kest_zipkin_server_end(void);

/* The active span of the thread, NULL if none; and whether it collects log
 * messages (spans of this framework do not). Declared in kest_log.h too. */
void *kest_zipkin_active_span(void *ignored);
kest_boolean kest_zipkin_span_logs_attached(void *span);

/* Ids of a span (0 for a NULL span or a root's parent). */
uint64_t kest_zipkin_span_trace_id(const void *span);
uint64_t kest_zipkin_span_id(const void *span);
uint64_t kest_zipkin_span_parent_id(const void *span);

/* Installs the sink (NULL removes it). Thread-safe; a publish running at
 * the time finishes with the sink it started with. */
void kest_zipkin_set_publish_sink(void (*sink)(const char *json, void *closure), void *closure);

KEST_END_DECLS

#endif
