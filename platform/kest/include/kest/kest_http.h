/* The HTTP server (over libmicrohttpd) and the request/response context its
 * handlers work with.
 *
 * Server. kest_http_server_create listens on one address (IPv4 or IPv6; port
 * 0 lets the system choose, see kest_http_server_port) with a number of
 * worker threads. Each worker runs its own event loop (kest_eventer.h) and
 * serves its own connections, so handlers of one worker run one at a time
 * on that worker's loop thread and may use eventer_add and timers there.
 *
 * Requests. For each request the server makes a session context and calls
 * the optional begin hook once the headers are in, then the handler once
 * the whole body is in (at most max_body bytes; a larger body is answered
 * 413 without calling the handler, unless the begin hook streamed the body
 * to a sink, which sees every byte and no limit). All request accessors
 * return pointers owned by the context, valid until the response is sent.
 *
 * Responses. A handler sets the status and headers and appends body bytes
 * and mapped file pieces, which go out in the order appended. When the
 * handler returns, the response is sent, unless the handler floated the
 * connection (kest_http_connection_event_float): then the connection waits,
 * unwatched, until kest_http_response_end is called (from any thread; usually
 * from the COMPLETE phase of a job owned by the connection's loop thread).
 * Until then the context stays valid and belongs to whoever finishes it.
 * kest_http_server_destroy waits for every floated request to end.
 *
 * Contexts made with kest_http_session_ctx_new have no request and no
 * connection; they only collect a response (for tests and for code that
 * composes a body) and are freed with kest_http_session_ctx_free. Contexts
 * of the server are freed by the server.
 *
 * Threads. A context is used by one thread at a time: the handler's, then
 * whoever floated it. The server functions are thread-safe. */
#ifndef KEST_HTTP_H
#define KEST_HTTP_H

#include <stddef.h>
#include <sys/types.h>

#include "kest/kest_defines.h"
#include "kest/kest_eventer.h"

KEST_BEGIN_DECLS

typedef struct kest_http_session_ctx kest_http_session_ctx;
typedef struct kest_http_connection kest_http_connection;
typedef struct kest_http_server kest_http_server;

/* Answers a request; the response goes out when it returns (or later, if it
 * floated the connection). */
typedef void (*kest_http_handler_f)(kest_http_session_ctx *ctx, void *closure);
/* Sees a request once its headers are in, before its body. */
typedef void (*kest_http_begin_f)(kest_http_session_ctx *ctx, void *closure);
/* Takes the next piece of a streamed request body; false stops the request
 * with the status already set (500 if none was set). */
typedef kest_boolean (*kest_http_body_sink_f)(kest_http_session_ctx *ctx, const void *data, size_t len,
                                              void *closure);

#define KEST_HTTP_DEFAULT_THREADS 4
#define KEST_HTTP_DEFAULT_MAX_BODY ((size_t)64 << 20)

typedef struct {
  const char *address;     /* numeric IPv4 or IPv6 address; NULL: "127.0.0.1" */
  unsigned short port;     /* 0: chosen by the system */
  int threads;             /* worker loops; 0: KEST_HTTP_DEFAULT_THREADS */
  size_t max_body;         /* buffered body limit in bytes; 0: KEST_HTTP_DEFAULT_MAX_BODY */
  unsigned idle_timeout_s; /* idle connections are closed after this; 0: 60 */
  kest_http_handler_f handler;
  void *closure; /* handed to handler and begin */
  kest_http_begin_f begin; /* may be NULL */
} kest_http_server_config;

/* NULL on failure with *err (heap text, caller frees) when err is given. */
kest_http_server *kest_http_server_create(const kest_http_server_config *cfg, char **err);
unsigned short kest_http_server_port(const kest_http_server *s);
/* Stops accepting, waits for floated requests to end, closes every
 * connection and frees s. Not from one of s's handlers. NULL is ignored. */
void kest_http_server_destroy(kest_http_server *s);

/* Request side (NULL or 0 for a context without a request). */
const char *kest_http_request_method(kest_http_session_ctx *ctx);
/* The path, without the query string, percent-decoded. */
const char *kest_http_request_uri_str(kest_http_session_ctx *ctx);
/* The first query argument called name (decoded), NULL if absent; an
 * argument without '=' has the value "". */
const char *kest_http_request_querystring(kest_http_session_ctx *ctx, const char *name);
size_t kest_http_request_querystring_count(kest_http_session_ctx *ctx);
kest_boolean kest_http_request_querystring_at(kest_http_session_ctx *ctx, size_t i, const char **name,
                                              const char **value);
/* The first header called name (case-insensitive), NULL if absent. */
const char *kest_http_request_header(kest_http_session_ctx *ctx, const char *name);
size_t kest_http_request_header_count(kest_http_session_ctx *ctx);
kest_boolean kest_http_request_header_at(kest_http_session_ctx *ctx, size_t i, const char **name,
                                         const char **value);
/* The buffered body (NUL-terminated for convenience; len without it). */
const void *kest_http_request_body(kest_http_session_ctx *ctx, size_t *len);
/* The peer's numeric address. */
const char *kest_http_request_remote_addr(kest_http_session_ctx *ctx);
/* From the begin hook only: stream the body to sink instead of buffering. */
void kest_http_request_set_body_sink(kest_http_session_ctx *ctx, kest_http_body_sink_f sink, void *closure);

/* The connection the request came in on, NULL for a context of its own. */
kest_http_connection *kest_http_session_connection(kest_http_session_ctx *ctx);
/* Detaches the connection's event (its socket, owned by the loop thread
 * that serves it) from that loop: the connection is no longer watched, and
 * its response waits for kest_http_response_end. Returns the event, which
 * stays owned by the connection (do not free it); NULL when already floated
 * or for NULL. */
eventer_t kest_http_connection_event_float(kest_http_connection *conn);
/* The connection's event, floated or not. */
eventer_t kest_http_connection_event(kest_http_connection *conn);

/* Response side. Status 200 and no headers until set. */
kest_http_session_ctx *kest_http_session_ctx_new(void);
void kest_http_session_ctx_free(kest_http_session_ctx *ctx);
void kest_http_response_status_set(kest_http_session_ctx *ctx, int code);
int kest_http_response_status(kest_http_session_ctx *ctx);
/* Adds a header (names compare case-insensitively); false for NULL or for
 * CR/LF in either part. kest_http_response_header_set replaces earlier
 * headers of that name. */
kest_boolean kest_http_response_header_add(kest_http_session_ctx *ctx, const char *name, const char *value);
kest_boolean kest_http_response_header_set(kest_http_session_ctx *ctx, const char *name, const char *value);
kest_boolean kest_http_response_append(kest_http_session_ctx *ctx, const void *data, size_t len);
kest_boolean kest_http_response_append_str(kest_http_session_ctx *ctx, const char *s);
/* A read-only mapping of len bytes of fd at offset (any offset; flags are
 * mmap flags, MAP_PRIVATE when neither MAP_SHARED nor MAP_PRIVATE is given).
 * The descriptor may be closed afterwards. False for len 0, fd < 0 or a
 * failed mapping. */
kest_boolean kest_http_response_append_mmap(kest_http_session_ctx *ctx, int fd, size_t len, int flags,
                                            off_t offset);
size_t kest_http_response_body_length(kest_http_session_ctx *ctx);
/* Copies up to buflen bytes of the body; returns the body's total length. */
size_t kest_http_response_body_copy(kest_http_session_ctx *ctx, void *buf, size_t buflen);
/* Sends the response of a floated request (any thread, once: the context
 * may be gone as soon as it returns). Ignored for a request that was not
 * floated: its response goes when its handler returns. */
void kest_http_response_end(kest_http_session_ctx *ctx);

KEST_END_DECLS

#endif
