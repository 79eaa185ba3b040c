/* HTTP response header parser: a libcurl header callback that reports each
 * "Name: value" line as (lower-case name, value).
 *
 * Install http_header_parse as CURLOPT_HEADERFUNCTION with a context as
 * CURLOPT_HEADERDATA. The status line, any line containing "HTTP/", lines
 * without a colon, lines not ending in CR LF, blank lines and lines longer
 * than HTTP_HEADER_PARSE_MAX_HEADER_SIZE produce no call. The name keeps
 * any blank before the colon; leading blanks of the value are dropped; an
 * empty value is reported as "". The callback's strings live only during the
 * call.
 *
 * Ownership and threads. The context (about 1 MiB) belongs to the caller and
 * serves one transfer at a time; the parser keeps no other state. It never
 * fails a transfer: every line is accepted. */
#ifndef MIRVEL_UTIL_HTTP_HEADER_H
#define MIRVEL_UTIL_HTTP_HEADER_H

#include <stddef.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

#define HTTP_HEADER_PARSE_MAX_HEADER_SIZE (1024 * 1024)

typedef void (*http_header_parse_f)(const char *key, const char *value, void *closure);

typedef enum {
  HTTP_HEADER_PARSE_STATE_EMPTY = 0,
  HTTP_HEADER_PARSE_STATE_READING_KEY = 1,
  HTTP_HEADER_PARSE_STATE_READING_VALUE_WS = 2,
  HTTP_HEADER_PARSE_STATE_READING_VALUE_DATA = 3,
  HTTP_HEADER_PARSE_STATE_OVERFLOW = 4
} http_header_parse_state_e;

typedef struct _http_header_parse_ctx_t {
  http_header_parse_state_e state;
  char buffer[HTTP_HEADER_PARSE_MAX_HEADER_SIZE]; /* working copy of the line */
  char *key;                                      /* into buffer, or NULL */
  char *value;                                    /* into buffer, or NULL */
  size_t filled;
  http_header_parse_f parse_cb;
  void *parse_closure;
} http_header_parse_ctx_t;

/* Stores the callback and closure, then resets. */
void http_header_parse_ctx_init(http_header_parse_ctx_t *ctx, http_header_parse_f parse_cb, void *parse_closure);
/* state EMPTY, key and value NULL, filled 0. */
void http_header_parse_ctx_reset(http_header_parse_ctx_t *ctx);
/* libcurl's header callback: buf holds one complete line of size x nmemb
 * bytes (not NUL-terminated), c is the context. Returns size x nmemb. */
size_t http_header_parse(void *buf, size_t size, size_t nmemb, void *c);

MIRVEL_END_DECLS

#endif
