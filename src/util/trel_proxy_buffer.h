/* Proxy buffer: performs a request to a peer and holds the answer's body in
 * an anonymous temporary file, so bodies of any size are received without
 * being held in memory and can then be parsed as JSON, read, mapped, handed
 * to an HTTP response or taken over as a bare descriptor.
 *
 * Set-up. trel_proxy_buffer_init(dir, connect_timeout_ms) once, before any
 * request: body files are made under "<dir>/proxy_tmp_files/" and removed
 * from the directory at once, so they live only through their descriptor.
 *
 * Requests carry the caller's headers plus the B3 tracing headers of a new
 * client span ("curl: request") and "X-Mirvel-TaskId: <id>" when the thread
 * has a current task; they go through topo_curl_perform, so a topology's
 * connection map and CA file apply. Each returns 0 when an answer arrived
 * (httpcode tells which; only a 200 keeps its body) and -1 on a failure
 * (logged with the elapsed time; httpcode 500 unless a real status was read
 * before a libcurl error). After a request only a 200 leaves a file.
 *
 * Ownership. A buffer from trel_proxy_buffer_new belongs to the caller and
 * serves one request; trel_proxy_buffer_destroy unmaps, closes and frees.
 * The _perform_curl[_topo] variants take the libcurl handle (NULL: one is
 * made) and the header list and release both; the _borrow_ variants leave
 * the handle and a given list with the caller (the list then holds the
 * added headers).
 *
 * Threads. Buffers are independent, one request on one thread each; body
 * file names are numbered by an atomic counter. */
#ifndef MIRVEL_UTIL_TREL_PROXY_BUFFER_H
#define MIRVEL_UTIL_TREL_PROXY_BUFFER_H

#include <curl/curl.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kest/kest_http.h"
#include "kest/kest_json.h"
#include "libmirvel_defines.h"
#include "topo/topo.h"
#include "util/http_header.h"

MIRVEL_BEGIN_DECLS

#define TREL_PROXY_BUFFER_HTTP_RESPONSE_SERVER_ERROR 500

typedef enum { PC_NONE = 0, PC_STARTED = 1 } proxy_buffer_state_e;

typedef struct trel_proxy_buffer {
  size_t len;   /* body bytes written to the file */
  int fd;       /* the body file, or -1 */
  int error;    /* nonzero after a file error; further data is refused */
  long httpcode;
  CURLcode curl_return_code;
  proxy_buffer_state_e state; /* whether the body file was begun */
  bool mmap;
  void *mmap_buf;
} trel_proxy_buffer_t;

/* Opens the module's log streams; called by libmirvel_init. */
void trel_proxy_buffer_lib_init(void);
/* Once per process: the directory of body files and the connect timeout of
 * every request. A NULL dir, a second call or a directory that cannot be
 * made end the process. */
void trel_proxy_buffer_init(const char *dir, const int64_t connect_timeout_ms);

trel_proxy_buffer_t *trel_proxy_buffer_new(void);
void trel_proxy_buffer_destroy(trel_proxy_buffer_t *proxy_buffer);

/* timeout_ms <= 0: no total timeout. header_cb (may be NULL) sees every
 * response header as (lower-case name, value). */
int trel_proxy_buffer_perform_curl_topo(trel_proxy_buffer_t *proxy_buffer, CURL *curl, const char *url,
                                        int timeout_ms, struct curl_slist *headers, http_header_parse_f header_cb,
                                        void *header_cb_closure, topo_config *tc);
int trel_proxy_buffer_perform_borrow_curl_topo(trel_proxy_buffer_t *proxy_buffer, CURL *curl, const char *url,
                                               int timeout_ms, struct curl_slist *headers,
                                               http_header_parse_f header_cb, void *header_cb_closure,
                                               topo_config *tc);
int trel_proxy_buffer_perform_curl(trel_proxy_buffer_t *proxy_buffer, CURL *curl, const char *url, int timeout_ms,
                                   struct curl_slist *headers, http_header_parse_f header_cb,
                                   void *header_cb_closure);
int trel_proxy_buffer_perform_borrow_curl(trel_proxy_buffer_t *proxy_buffer, CURL *curl, const char *url,
                                          int timeout_ms, struct curl_slist *headers,
                                          http_header_parse_f header_cb, void *header_cb_closure);
/* The libcurl write callback the requests install (vd: the buffer). */
size_t trel_proxy_buffer_handle_curl_data(void *buff, size_t s, size_t n, void *vd);

/* The body parsed as JSON (a new reference), NULL without a body. */
kest_json_object *trel_proxy_buffer_to_json_object(trel_proxy_buffer_t *proxy_buffer);
/* Appends the body's len bytes at offset (of the file) to ctx's response as
 * a mapped file; false without a body, for an empty one, or when mapping
 * fails. The buffer keeps its descriptor. */
bool trel_proxy_buffer_kest_http_append_mmap_from_fd(trel_proxy_buffer_t *proxy_buffer, kest_http_session_ctx *ctx,
                                                     int flags, off_t offset);
/* A read-only mapping of the body (flags: MAP_PRIVATE or MAP_SHARED, ...),
 * owned by the buffer; the same mapping on later calls; NULL without a
 * body or when mapping fails. */
uint8_t *trel_proxy_buffer_mmap(trel_proxy_buffer_t *proxy_buffer, int flags);
/* One read from the file position, retried while interrupted. */
ssize_t trel_proxy_buffer_read_fd(trel_proxy_buffer_t *proxy_buffer, void *buffer, size_t bytes);
/* Seeks the body to its start; false without a body or on failure. */
bool trel_proxy_buffer_reset_fd_position(trel_proxy_buffer_t *proxy_buffer);
/* Hands the descriptor over: the buffer holds -1 and no longer closes it. */
int trel_proxy_buffer_transfer_fd_ownership(trel_proxy_buffer_t *proxy_buffer);
bool trel_proxy_buffer_has_valid_fd(trel_proxy_buffer_t *proxy_buffer);
size_t trel_proxy_buffer_get_len(trel_proxy_buffer_t *proxy_buffer);
long trel_proxy_buffer_get_httpcode(trel_proxy_buffer_t *proxy_buffer);
CURLcode trel_proxy_buffer_get_curl_error_code(trel_proxy_buffer_t *proxy_buffer);

MIRVEL_END_DECLS

#endif
