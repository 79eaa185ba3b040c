/*
 * Holds what requests to cluster nodes share: libcurl callbacks for the body sent and the reply
 * received, the choice of CA file, and the request itself with its trace data. A caller sets the
 * URL, callbacks and headers on a handle and then calls topo_curl_perform, which runs
 * topo_curl_setup before the transfer. CA paths live in a topology or in one process-wide string
 * used when the topology has none.
 */
#include "topo/topo_http.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"
#include "kest/kest_zipkin.h"
#include "topo/topo_http.hh"
#include "topo/topo_internal.hh"

namespace {
char *global_ca_chain = nullptr;

void replace_string(char **slot, const char *v) {
  // The copy is made before the old string is freed, so a failed strdup leaves the setting intact
  // and v may be the current string itself.
  char *copy = strdup(v);
  if (!copy) {
    kestL(kest_error, "topo_set_ca_chain: out of memory, CA file unchanged\n");
    return;
  }
  free(*slot);
  *slot = copy;
}
}  // namespace

bool mirvel::topo::is_hex_signature(const char *s) {
  if (!s) return false;
  // A shorter string stops at its NUL, which fails the digit test, so s[64] is read only after 64
  // digits.
  for (int i = 0; i < 64; i++)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return s[64] == '\0';
}

size_t onstackread_func(void *buff, size_t s, size_t n, FILE *vd) {
  auto *r = reinterpret_cast<onstackread *>(vd);
  size_t c = s * n;
  // One byte is kept for the NUL: with size 8192 and len 8000, a chunk of 191 bytes fits and one
  // of 192 is refused whole. The returned -1 makes libcurl end the transfer with a write error.
  if (r->len < 0 || r->size - r->len < 1 || c > static_cast<size_t>(r->size - r->len - 1))
    return static_cast<size_t>(-1);
  memcpy(r->buff + r->len, buff, c);
  r->len += static_cast<int>(c);
  r->buff[r->len] = '\0';
  return c;
}

size_t simple_readfile(void *buf, size_t size, size_t n, FILE *v) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(v));
  for (;;) {
    // Reading goes on from the descriptor's current position, so the caller rewinds it first; 0 at
    // the end of the file tells libcurl the body is complete.
    ssize_t r = read(fd, buf, size * n);
    if (r >= 0) return static_cast<size_t>(r);
    int e = errno;
    if (e == EINTR) {
      if (kest_log_stream_t dbg = mirvel::topo::debug_stream())
        kestL(dbg, "simple_readfile: got %d (%s), trying again\n", e, strerror(e));
      continue;
    }
    kestL(kest_error, "simple_readfile: got %d (%s), aborting read\n", e, strerror(e));
    return CURL_READFUNC_ABORT;
  }
}

extern "C" {

const char *topo_host_config_url_prefix(const host_config *hc) { return hc ? hc->url_prefix : nullptr; }

const struct curl_slist *topo_curl_connect_to(const topo_config *tc) { return tc ? tc->connect_to : nullptr; }

bool topo_curl_tls_enabled(const topo_config *tc) { return tc && tc->use_tls; }

void topo_set_ca_chain(topo_config *tc, const char *ca_chain) {
  if (!ca_chain) return;
  replace_string(tc ? &tc->ca_chain : &global_ca_chain, ca_chain);
}

void topo_curl_setup(CURL *curl, const topo_config *tc) {
  const char *ca = (tc && tc->ca_chain) ? tc->ca_chain : global_ca_chain;
  if (ca && curl_easy_setopt(curl, CURLOPT_CAINFO, ca) != CURLE_OK)
    kestL(kest_error, "%s: could not set CURLOPT_CAINFO via curl_easy_setopt\n", "topo_curl_set_tls");
  // libcurl uses this list without copying it, so the topology must live until the request is
  // done.
  if (tc && curl_easy_setopt(curl, CURLOPT_CONNECT_TO, tc->connect_to) != CURLE_OK)
    kestL(kest_error, "%s: Unable to set CURLOPT_CONNECT_TO value via curl_easy_setopt\n", "topo_curl_setup");
}

CURLcode topo_curl_perform(CURL *curl, const topo_config *tc) {
  topo_curl_setup(curl, tc);
  void *span = kest_zipkin_client_span(nullptr);
  if (!span) return curl_easy_perform(curl);
  kest_zipkin_span_annotate(span, ZIPKIN_CLIENT_SEND);
  CURLcode rc = curl_easy_perform(curl);
  // The steps from here also run after a failed transfer, so the span still gets its end mark and
  // is published.
  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
    kest_zipkin_span_bannotate_i32(span, "http.status_code", static_cast<int32_t>(code));
  long port = 0;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port != 0)
    kest_zipkin_span_bannotate_i32(span, "peer.port", static_cast<int32_t>(port));
  char *ip = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
    kest_zipkin_span_bannotate_str(span, strchr(ip, ':') ? "peer.ipv6" : "peer.ipv4", ip);
  char *uri = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &uri) == CURLE_OK && uri)
    kest_zipkin_span_bannotate_str(span, "http.uri", uri);
  kest_zipkin_span_annotate(span, ZIPKIN_CLIENT_RECV);
  kest_zipkin_client_publish(nullptr);
  return rc;
}
}
