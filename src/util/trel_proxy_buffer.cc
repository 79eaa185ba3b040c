/*
 * Runs HTTP requests through libcurl and keeps the response body in a temporary file instead of
 * memory. The public request functions all end in perform, which sets up the handle, runs the
 * transfer and keeps the body only for status 200. During the transfer libcurl calls the data
 * callback, which creates the file at the first chunk and appends to it. Afterwards the body can
 * be read, mapped, parsed as JSON or attached to an HTTP response. trel_proxy_buffer_init must
 * have set the directory before a body arrives, or the transfer fails.
 */
#include "util/trel_proxy_buffer.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kest/kest_log.h"
#include "kest/kest_task.h"
#include "kest/kest_util.h"
#include "kest/kest_zipkin.h"
#include "libmirvel_init.h"
#include "topo/topo_http.h"
#include "util/module_streams.hh"
#include "util/trel_proxy_sys.hh"

// write_all sends body bytes through this pointer, so replacing it changes every body write.
ssize_t (*mirvel::proxy::g_write)(int, const void *, size_t) = ::write;

namespace {

// Null until trel_proxy_buffer_init; the data callback fails while it is null.
char *proxy_dir = nullptr;
// Used for each request until trel_proxy_buffer_init replaces it.
int64_t default_connect_timeout_ms = 3005;
// Numbers the temporary files. Wrapping does no harm, since mkstemp still picks a unique suffix.
std::atomic<uint32_t> file_counter{0};

// Falls back to the general error stream while the module's own is not available.
kest_log_stream_t err_stream() {
  kest_log_stream_t s = mirvel::g_proxy_buffer_log.err();
  return s ? s : kest_error;
}
kest_log_stream_t dbg_stream() {
  kest_log_stream_t s = mirvel::g_proxy_buffer_log.dbg();
  return s ? s : kest_debug;
}

// Drops the body and returns the buffer to its empty state, so a second call does nothing. The
// mapping goes first because its length is pb->len, which is cleared below. The status code and
// error flag are left for the caller to read.
void release_body(trel_proxy_buffer_t *pb) {
  if (pb->mmap && pb->mmap_buf) munmap(pb->mmap_buf, pb->len);
  if (pb->fd >= 0) close(pb->fd);
  pb->fd = -1;
  pb->mmap = false;
  pb->mmap_buf = nullptr;
  pb->len = 0;
}

// The whole chunk or nothing: interruptions are retried, a short write goes
// on with the rest, and the call that cannot go on (a full disk) ends it.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = mirvel::proxy::g_write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too; retrying it could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Borrows a second when the microseconds go negative: from 1 s 900000 us to 3 s 100000 us gives 2
// s and -800000 us, then 1 s and 200000 us, so 1200 ms.
unsigned long elapsed_ms(const struct timeval &a, const struct timeval &b) {
  long sec = b.tv_sec - a.tv_sec;
  long usec = b.tv_usec - a.tv_usec;
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  return static_cast<unsigned long>(sec * 1000 + usec / 1000);
}

struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// The shared body of all request functions. With borrow false it takes over curl and headers_in
// and frees both on every path; with borrow true they stay the caller's. It returns 0 for any
// completed transfer, a 404 included, and -1 when the transfer or the storing of the body failed.
int perform(const char *fn, bool borrow, trel_proxy_buffer_t *pb, CURL *curl, const char *url, int timeout_ms,
            struct curl_slist *headers_in, http_header_parse_f header_cb, void *header_cb_closure,
            topo_config *tc) {
  trel_proxy_buffer_lib_init();
  struct curl_slist *headers = headers_in;
  const char *shown_url = url ? url : "(null)";
  kest_zipkin_client_new(nullptr, "curl: request", true);
  // Out of memory keeps the list as it was rather than losing it.
  auto add = [&headers](const char *l) {
    if (curl_slist *n = curl_slist_append(headers, l)) headers = n;
  };
  char line[128];
  if (kest_zipkin_client_trace_hdr(nullptr, line, sizeof line)) add(line);
  if (kest_zipkin_client_parent_hdr(nullptr, line, sizeof line)) add(line);
  if (kest_zipkin_client_span_hdr(nullptr, line, sizeof line)) add(line);
  if (kest_zipkin_client_sampled_hdr(nullptr, line, sizeof line)) add(line);
  // Task id 0 means there is no current task, and no header is added.
  if (uint64_t task = kest_task_get_current_task(nullptr)) {
    char tl[80];
    snprintf(tl, sizeof tl, "X-Mirvel-TaskId: %" PRIu64, task);
    add(tl);
  }
  // A list made here for a borrowing caller could never be reached by it.
  const bool list_is_callers = borrow && headers_in != nullptr;
  // libcurl keeps a pointer to the list rather than a copy, so this may run only once the transfer
  // is over.
  auto drop_list = [&] {
    if (!list_is_callers) curl_slist_free_all(headers);
  };

  // The owning variants release the handle they are given, as one made here.
  std::unique_ptr<CURL, curl_deleter> owned(borrow ? nullptr : curl);
  // A borrowing caller may pass null as well; the handle made here is then freed by owned.
  if (!curl) {
    owned.reset(curl_easy_init());
    curl = owned.get();
    // Larger receive chunks mean fewer writes to the body file; a caller's
    // own handle keeps the size the caller chose.
    if (curl) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  // pb may be null here, so its fields are touched only after the check below.
  if (!pb || !curl) {
    kest_zipkin_client_publish(nullptr);
    drop_list();
    kestL(err_stream(), "%s: curl to %s failed - no libcurl handle\n", fn, shown_url);
    if (pb) {
      pb->httpcode = TREL_PROXY_BUFFER_HTTP_RESPONSE_SERVER_ERROR;
      release_body(pb);
    }
    return -1;
  }
  // Without a url, the one already set on the caller's handle is used.
  if (url) curl_easy_setopt(curl, CURLOPT_URL, url);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(default_connect_timeout_ms));
  // Zero or a negative timeout_ms becomes 0, which libcurl takes as no limit on the whole
  // transfer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? static_cast<long>(timeout_ms) : 0L);
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, trel_proxy_buffer_handle_curl_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, pb);
  // Declared at this level because libcurl uses the context throughout the transfer.
  std::unique_ptr<http_header_parse_ctx_t> hctx;
  if (header_cb) {
    // If this allocation fails, the request still runs, but header_cb is not called.
    hctx.reset(new (std::nothrow) http_header_parse_ctx_t);
    if (hctx) {
      http_header_parse_ctx_init(hctx.get(), header_cb, header_cb_closure);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_header_parse);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, hctx.get());
    }
  }

  struct timeval t0, t1;
  kest_gettimeofday(&t0, nullptr);
  // The data callback runs inside this call and changes pb's file, length and error flag.
  pb->curl_return_code = topo_curl_perform(curl, tc);
  kest_gettimeofday(&t1, nullptr);
  const unsigned long ms = elapsed_ms(t0, t1);
  long code = 0;
  // Must be read before owned.reset() below frees the handle.
  CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  pb->httpcode = info == CURLE_OK ? code : 0;

  if (borrow) {
    // The context dies with this call and a list made here is freed: the
    // caller's handle must point at neither afterwards.
    if (hctx) {
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    }
    if (!list_is_callers && headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  }
  // The handle goes before the list, because it still points to it.
  owned.reset();
  drop_list();

  // Tested before the curl code: a callback that fails also makes libcurl report an error, and
  // this message names the real cause.
  if (pb->error) {
    kestL(err_stream(), "%s: curl to %s failed - internal file handling error - total time %lums\n", fn, shown_url,
          ms);
    pb->httpcode = TREL_PROXY_BUFFER_HTTP_RESPONSE_SERVER_ERROR;
    release_body(pb);
    return -1;
  }
  if (pb->curl_return_code != CURLE_OK) {
    const CURLcode rc = pb->curl_return_code;
    char status[32];
    if (pb->httpcode != 0)
      snprintf(status, sizeof status, "%ld", pb->httpcode);
    else
      snprintf(status, sizeof status, "(not set)");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      kestL(err_stream(),
            "%s: curl to %s failed - curl error code %d (\"%s\"), httpcode %s - timeout set to %dms - total time "
            "%lums\n",
            fn, shown_url, static_cast<int>(rc), curl_easy_strerror(rc), status, timeout_ms, ms);
    else
      kestL(err_stream(), "%s: curl to %s failed - curl error code %d (\"%s\"), httpcode %s - total time %lums\n",
            fn, shown_url, static_cast<int>(rc), curl_easy_strerror(rc), status, ms);
    // A status that arrived before the failure is kept. A 200 that times out halfway through its
    // body still shows 200, so callers must look at the return value first.
    if (pb->httpcode == 0) pb->httpcode = TREL_PROXY_BUFFER_HTTP_RESPONSE_SERVER_ERROR;
    release_body(pb);
    return -1;
  }
  if (info != CURLE_OK) {
    kestL(err_stream(),
          "%s: curl to %s failed - failed to fetch info from response: error code %d (\"%s\") - total time "
          "%lums\n",
          fn, shown_url, static_cast<int>(info), curl_easy_strerror(info), ms);
    pb->httpcode = TREL_PROXY_BUFFER_HTTP_RESPONSE_SERVER_ERROR;
    release_body(pb);
    return -1;
  }
  // Other statuses succeed without a body. A 200 with an empty body has no file either, since the
  // data callback never created one.
  if (pb->httpcode != 200) release_body(pb);
  return 0;
}

}  // namespace

extern "C" {

// perform calls this too, so requests can log without trel_proxy_buffer_init.
void trel_proxy_buffer_lib_init(void) {
  mirvel::module_init(mirvel::g_proxy_buffer_log, "debug/trel_proxy_buffer", "error/trel_proxy_buffer");
}

// May be called only once, as the second assertion enforces. A directory that cannot be made ends
// the process.
void trel_proxy_buffer_init(const char *dir, const int64_t connect_timeout_ms) {
  trel_proxy_buffer_lib_init();
  kestL(dbg_stream(), "Begin %s\n", "trel_proxy_buffer_init");
  kestAssert(dir != NULL);
  kestAssert(proxy_dir == NULL);
  proxy_dir = strdup(dir);
  char path[4096];
  snprintf(path, sizeof path, "%s/proxy_tmp_files/dummy", dir);
  if (mkdir_for_file(path, 0755) != 0) {
    // Saved first, because the log calls below may change errno.
    int e = errno;
    // Logging turns synchronous so that the message is out before exit.
    kest_log_go_synch();
    kestL(err_stream(), "[FATAL] trel_proxy_buffer_init: could not create dir for %s - %d (%s)\n", path, e,
          strerror(e));
    exit(2);
  }
  default_connect_timeout_ms = connect_timeout_ms;
  kestL(dbg_stream(), "Finish %s\n", "trel_proxy_buffer_init");
}

trel_proxy_buffer_t *trel_proxy_buffer_new(void) {
  auto *pb = static_cast<trel_proxy_buffer_t *>(calloc(1, sizeof(trel_proxy_buffer_t)));
  if (!pb) return nullptr;
  // The zeroed memory would otherwise mean descriptor 0, which is a valid one.
  pb->fd = -1;
  pb->state = PC_NONE;
  return pb;
}

void trel_proxy_buffer_destroy(trel_proxy_buffer_t *pb) {
  if (!pb) return;
  release_body(pb);
  free(pb);
}

// Owning variant: curl and headers are freed by the call and must not be used afterwards.
int trel_proxy_buffer_perform_curl_topo(trel_proxy_buffer_t *pb, CURL *curl, const char *url, int timeout_ms,
                                        struct curl_slist *headers, http_header_parse_f header_cb,
                                        void *header_cb_closure, topo_config *tc) {
  return perform("trel_proxy_buffer_perform_curl_topo", false, pb, curl, url, timeout_ms, headers, header_cb,
                 header_cb_closure, tc);
}

// Borrowing variant: the handle and a non-null header list remain the caller's to reuse and free.
int trel_proxy_buffer_perform_borrow_curl_topo(trel_proxy_buffer_t *pb, CURL *curl, const char *url,
                                               int timeout_ms, struct curl_slist *headers,
                                               http_header_parse_f header_cb, void *header_cb_closure,
                                               topo_config *tc) {
  return perform("trel_proxy_buffer_perform_borrow_curl_topo", true, pb, curl, url, timeout_ms, headers, header_cb,
                 header_cb_closure, tc);
}

int trel_proxy_buffer_perform_curl(trel_proxy_buffer_t *pb, CURL *curl, const char *url, int timeout_ms,
                                   struct curl_slist *headers, http_header_parse_f header_cb,
                                   void *header_cb_closure) {
  return trel_proxy_buffer_perform_curl_topo(pb, curl, url, timeout_ms, headers, header_cb, header_cb_closure,
                                             nullptr);
}

int trel_proxy_buffer_perform_borrow_curl(trel_proxy_buffer_t *pb, CURL *curl, const char *url, int timeout_ms,
                                          struct curl_slist *headers, http_header_parse_f header_cb,
                                          void *header_cb_closure) {
  return trel_proxy_buffer_perform_borrow_curl_topo(pb, curl, url, timeout_ms, headers, header_cb,
                                                    header_cb_closure, nullptr);
}

// libcurl calls this for each chunk of the body. Any result other than the chunk's size makes it
// abort the transfer, which is how the -1 returns work.
size_t trel_proxy_buffer_handle_curl_data(void *buff, size_t s, size_t n, void *vd) {
  auto *pb = static_cast<trel_proxy_buffer_t *>(vd);
  const size_t c = s * n;
  if (pb->error) return static_cast<size_t>(-1);
  if (pb->state == PC_NONE) {
    // Relaxed order is enough, as only distinct numbers matter.
    uint32_t seq = file_counter.fetch_add(1, std::memory_order_relaxed);
    if (pb->fd >= 0) {
      kestL(err_stream(),
            "warning: trel_proxy_buffer_handle_curl_data - trying to create file handle, but already exists\n");
      release_body(pb);
    }
    char name[4096];
    int fd = -1;
    int r = snprintf(name, sizeof name, "%s/proxy_tmp_files/proxy_data_%x_XXXXXX", proxy_dir ? proxy_dir : "",
                     seq);
    // A path that did not fit is refused rather than used cut short.
    if (proxy_dir && r > 0 && static_cast<size_t>(r) < sizeof name) {
      fd = mkstemp(name);
      int e = errno;
      // The open descriptor keeps the file alive without a name, so its space is freed at the last
      // close, even after a crash. errno is saved above because this call may change it.
      unlink(name);
      if (fd < 0)
        kestL(err_stream(), "trel_proxy_buffer_handle_curl_data: could not create %s - %d (%s)\n", name, e,
              strerror(e));
    }
    if (fd < 0) {
      pb->error = 1;
      release_body(pb);
      return static_cast<size_t>(-1);
    }
    pb->fd = fd;
    pb->state = PC_STARTED;
  }
  // Counted before the write; if that fails, release_body sets the length back to 0.
  pb->len += c;
  if (!write_all(pb->fd, static_cast<const char *>(buff), c)) {
    pb->error = 1;
    release_body(pb);
    return static_cast<size_t>(-1);
  }
  return c;
}

kest_json_object *trel_proxy_buffer_to_json_object(trel_proxy_buffer_t *pb) {
  if (!pb || pb->fd < 0) return nullptr;
  // After the transfer the file position is at the end, so parsing needs a rewind.
  if (lseek(pb->fd, 0, SEEK_SET) != 0) return nullptr;
  return kest_json_object_from_fd(pb->fd);
}

bool trel_proxy_buffer_kest_http_append_mmap_from_fd(trel_proxy_buffer_t *pb, kest_http_session_ctx *ctx, int flags,
                                                     off_t offset) {
  if (!pb || pb->fd < 0 || pb->len == 0) return false;
  return kest_http_response_append_mmap(ctx, pb->fd, pb->len, flags, offset);
}

// The first successful mapping is kept, and later calls return it whatever flags they pass. An
// empty body gives null, because mmap refuses length 0. The pointer is valid until the body is
// released.
uint8_t *trel_proxy_buffer_mmap(trel_proxy_buffer_t *pb, int flags) {
  if (!pb) return nullptr;
  if (pb->mmap) return static_cast<uint8_t *>(pb->mmap_buf);
  if (pb->fd < 0 || lseek(pb->fd, 0, SEEK_SET) != 0) return nullptr;
  void *m = ::mmap(nullptr, pb->len, PROT_READ, flags, pb->fd, 0);
  if (m == MAP_FAILED) return nullptr;
  madvise(m, pb->len, MADV_SEQUENTIAL);
  pb->mmap = true;
  pb->mmap_buf = m;
  return static_cast<uint8_t *>(m);
}

// Reads from the current position, which is the end right after a transfer; call
// trel_proxy_buffer_reset_fd_position first. Returns 0 at the end of the body and may return fewer
// bytes than asked.
ssize_t trel_proxy_buffer_read_fd(trel_proxy_buffer_t *pb, void *buffer, size_t bytes) {
  ssize_t r;
  do r = read(pb->fd, buffer, bytes);
  while (r < 0 && errno == EINTR);
  return r;
}

bool trel_proxy_buffer_reset_fd_position(trel_proxy_buffer_t *pb) {
  return pb->fd >= 0 && lseek(pb->fd, 0, SEEK_SET) == 0;
}

// The caller must close the returned descriptor. A mapping made earlier stays valid and is still
// unmapped by the buffer, since it does not depend on the descriptor.
int trel_proxy_buffer_transfer_fd_ownership(trel_proxy_buffer_t *pb) {
  int fd = pb->fd;
  pb->fd = -1;
  return fd;
}

// Also false once the descriptor has been transferred. Unlike this test, the getters below need a
// non-null pb.
bool trel_proxy_buffer_has_valid_fd(trel_proxy_buffer_t *pb) { return pb && pb->fd >= 0; }
size_t trel_proxy_buffer_get_len(trel_proxy_buffer_t *pb) { return pb->len; }
long trel_proxy_buffer_get_httpcode(trel_proxy_buffer_t *pb) { return pb->httpcode; }
CURLcode trel_proxy_buffer_get_curl_error_code(trel_proxy_buffer_t *pb) { return pb->curl_return_code; }
}
