/*
 * Answers which nodes own a metric by computing placement locally on a topology fetched from a
 * list of boot URLs. A lookup loads the handle's topology pointer; when it is null, the lookup
 * takes the write lock and walks the boot list, asking for a signature and then for the matching
 * document, until one compiles. The result joins a process-wide list before its pointer is
 * published, so later lookups can use it without the lock. The re-fetch routine takes no lock
 * itself and relies on its caller holding the write lock.
 */
#include "topo/topo_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kest/kest_json.h"
#include "kest/kest_log.h"
#include "topo/topo_http.h"
#include "topo/topo_http.hh"
#include "topo/topo_internal.hh"

using mirvel::topo::debug_stream;
using mirvel::topo::is_hex_signature;

namespace {

constexpr int kAnswerBuffer = 8192;
// Typed long because curl_easy_setopt reads this option from its variable arguments as a long.
constexpr long kQueryTimeoutMs = 5000;

// Ties the easy handle to its scope, so the many early returns below need no cleanup call.
// unique_ptr skips the deleter for a null handle, which covers a failed curl_easy_init.
struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

// Topologies a client fetched stay valid for the life of the process (callers
// keep pointers to them); they are held here rather than dropped.
void keep_forever(topo_config *tc) {
  // The list is shared by the whole process while a client's lock covers only that client, so two
  // handles fetching at once need this mutex.
  static std::mutex mu;
  // Allocated once and not deleted, so no static destructor tears the list down at exit while
  // other threads may still be running.
  static auto *kept = new std::vector<topo_config *>;
  std::lock_guard<std::mutex> g(mu);
  kept->push_back(tc);
}

// The acquire load pairs with the release store below: a thread that sees the new pointer also
// sees the fully compiled topology behind it.
topo_config *load_topo(mirvel_client_t *c) { return __atomic_load_n(&c->active_topo, __ATOMIC_ACQUIRE); }
void store_topo(mirvel_client_t *c, topo_config *tc) { __atomic_store_n(&c->active_topo, tc, __ATOMIC_RELEASE); }

// "http[s]://<id_str>:<apiport>", written by hand: lookups hand out one
// such string per owner, and snprintf would cost more than the placement.
size_t format_node_url(const topo_config *tc, const host_config *hc, char out[64]) {
  // The longest result is 8 + 36 + 1 + 5 characters plus the terminator, 51 bytes, so it fits the
  // 64-byte buffer.
  char *p = out;
  const size_t sl = tc->use_tls ? 8 : 7;
  memcpy(p, tc->use_tls ? "https://" : "http://", sl);
  p += sl;
  memcpy(p, hc->id_str, 36);
  p += 36;
  *p++ = ':';
  char digits[8];
  int nd = 0;
  unsigned port = ntohs(hc->net_apiport);
  // Digits come out lowest first and are then copied backwards: port 8112 is collected as 2, 1, 1,
  // 8. The do-while runs at least once, so port 0 still yields "0".
  do digits[nd++] = static_cast<char>('0' + port % 10);
  while ((port /= 10) != 0);
  while (nd) *p++ = digits[--nd];
  *p = '\0';
  // The length leaves out the terminating NUL; node_url_dup adds one to copy it too.
  return static_cast<size_t>(p - out);
}

std::string node_url(const topo_config *tc, const host_config *hc) {
  char b[64];
  return std::string(b, format_node_url(tc, hc, b));
}

char *node_url_dup(const topo_config *tc, const host_config *hc) {
  char b[64];
  size_t n = format_node_url(tc, hc, b) + 1;
  char *out = static_cast<char *>(malloc(n));
  if (out) memcpy(out, b, n);
  return out;
}

// The topology for a lookup. Topologies a client fetched are never freed
// (keep_forever), so one loaded here stays valid however long the lookup
// takes, and lookups need no lock: they run in parallel without sharing a
// lock word, and a re-fetch (under the write lock) does not wait for them.
// Without a topology, the write lock is taken and the boot list asked.
topo_config *lookup_topo(mirvel_client_t *c) {
  if (topo_config *tc = load_topo(c)) return tc;
  pthread_rwlock_wrlock(&c->lock);
  // Checked again under the lock, because another thread may have completed a fetch while this one
  // waited; without this, each waiting thread would query the boot nodes in turn.
  if (!load_topo(c)) mirvel_client_retopo(c);
  topo_config *tc = load_topo(c);
  pthread_rwlock_unlock(&c->lock);
  return tc;
}

void debug_warn(const char *fmt_text, const char *fn, int v = 0) {
  if (kest_log_stream_t dbg = debug_stream()) kestL(dbg, fmt_text, fn, v);
}

int find_in(const topo_config *tc, char **hosts, int cnt, const mirvel_metric_locator_t *metric_locator) {
  host_config *loc[MAX_W];
  // The cap keeps placement within the MAX_W entries of loc. A cnt of 0 passes through and asks
  // for all copies, so hosts then needs room for w_count entries.
  int n = topo_find_insertion_point_config_locator(tc, metric_locator, loc, cnt < MAX_W ? cnt : MAX_W);
  for (int i = 0; i < n; i++) hosts[i] = node_url_dup(tc, loc[i]);
  return n;
}

}  // namespace

extern "C" {

mirvel_client_t *mirvel_client_alloc(int nhosts, char **hosts) {
  if (nhosts < 0 || (nhosts > 0 && !hosts)) return nullptr;
  auto *c = static_cast<mirvel_client_t *>(calloc(1, sizeof(mirvel_client_t)));
  if (!c) return nullptr;
  // The extra zeroed entry ends the list, and the loops in mirvel_client_deref and
  // mirvel_client_retopo stop at it. With nhosts 0 it also gives a valid empty list.
  c->boot = static_cast<char **>(calloc(static_cast<size_t>(nhosts) + 1, sizeof(char *)));
  if (!c->boot) {
    free(c);
    return nullptr;
  }
  for (int i = 0; i < nhosts; i++) {
    const char *h = hosts[i];
    if (h && (!strncmp(h, "http://", 7) || !strncmp(h, "https://", 8)))
      c->boot[i] = strdup(h);
    else if (h && asprintf(&c->boot[i], "http://%s", h) < 0)
      c->boot[i] = nullptr;
    // Reached for a null input entry as well as a failed allocation. Entries before i are set by
    // now, so exactly those are released.
    if (!c->boot[i]) {
      for (int j = 0; j < i; j++) free(c->boot[j]);
      free(c->boot);
      free(c);
      return nullptr;
    }
  }
  pthread_rwlock_init(&c->lock, nullptr);
  c->ref_cnt = 1;
  c->timeout = 30000;
  c->connecttimeout = 100;
  return c;
}

int mirvel_client_set_timeout(mirvel_client_t *c, int timeout) {
  int old = c->timeout;
  c->timeout = timeout;
  return old;
}

int mirvel_client_set_connecttimeout(mirvel_client_t *c, int connecttimeout) {
  int old = c->connecttimeout;
  c->connecttimeout = connecttimeout;
  return old;
}

// Relaxed order is enough, since the caller already holds a reference that keeps the handle alive.
void mirvel_client_ref(mirvel_client_t *c) { __atomic_add_fetch(&c->ref_cnt, 1, __ATOMIC_RELAXED); }

void mirvel_client_deref(mirvel_client_t *c) {
  // Acquire-release order makes the other threads' earlier writes to the handle visible to the one
  // that drops the last reference and frees it. The topology is left alone because keep_forever
  // holds it.
  if (!c || __atomic_sub_fetch(&c->ref_cnt, 1, __ATOMIC_ACQ_REL) != 0) return;
  for (char **b = c->boot; *b; b++) free(*b);
  free(c->boot);
  free(c->active_topo_hash);
  pthread_rwlock_destroy(&c->lock);
  free(c);
}

void mirvel_client_free(mirvel_client_t *c) { mirvel_client_deref(c); }

int mirvel_client_force_retopo(mirvel_client_t *c) {
  // Waits for a running fetch to end, so that fetch cannot store its topology after the reset.
  // Lookups that already loaded the old pointer carry on with it.
  pthread_rwlock_wrlock(&c->lock);
  store_topo(c, nullptr);
  pthread_rwlock_unlock(&c->lock);
  return 0;
}

topo_config *mirvel_client_get_active_topo(mirvel_client_t *c) {
  if (topo_config *tc = load_topo(c)) return tc;
  pthread_rwlock_wrlock(&c->lock);
  if (!load_topo(c)) mirvel_client_retopo(c);
  topo_config *tc = load_topo(c);
  pthread_rwlock_unlock(&c->lock);
  return tc;
}

int mirvel_client_node_count(mirvel_client_t *c) {
  topo_config *tc = lookup_topo(c);
  return tc ? tc->host_count : -1;
}

int mirvel_client_get_all_nodes(mirvel_client_t *c, char **hosts) {
  topo_config *tc = lookup_topo(c);
  if (!tc) return -1;
  int n = tc->host_count;
  for (int i = 0; i < n; i++) hosts[i] = node_url_dup(tc, &tc->hc[i]);
  return n;
}

int mirvel_client_find(mirvel_client_t *c, char **hosts, int cnt, const mirvel_metric_locator_t *metric_locator) {
  if (cnt < 0 || !hosts || !metric_locator) return -1;
  topo_config *tc = lookup_topo(c);
  return tc ? find_in(tc, hosts, cnt, metric_locator) : -1;
}

int mirvel_client_find_with_random_fill(mirvel_client_t *c, char **hosts, int cnt,
                                        const mirvel_metric_locator_t *metric_locator) {
  if (cnt < 0 || !hosts || !metric_locator) return -1;
  // Owners and fill come from one topology, even if a re-fetch runs meanwhile.
  topo_config *tc = lookup_topo(c);
  if (!tc) return ERROR_TYPE_NO_ACTIVE_TOPO;
  int n = find_in(tc, hosts, cnt, metric_locator);
  // Also the exit for cnt 0, where find_in has already written all the copies.
  if (n >= cnt) return n;
  const int nodes = tc->host_count;
  if (nodes <= n) return n;
  int have = n;
  // Past the check above, nodes is greater than zero, so the modulo is defined. With 4 nodes and r
  // = 2 the walk visits 2, 3, 0, 1.
  int r = rand() % nodes;
  // Each node is looked at once at most, so the walk always ends.
  for (int step = 0; step < nodes && have < cnt && have < nodes; step++, r = (r + 1) % nodes) {
    std::string url = node_url(tc, &tc->hc[r]);
    bool owner = false;
    // Comparing with the first n entries is enough: those are the owners, and the fill entries
    // after them come from nodes the walk does not visit twice.
    for (int i = 0; i < n && !owner; i++) owner = url == hosts[i];
    if (owner) continue;
    hosts[have] = strdup(url.c_str());
    // A failed copy does not advance the count, so the next node reuses the slot.
    if (hosts[have]) have++;
  }
  return have;
}

char *mirvel_client_get_active_hash(mirvel_client_t *c, const char *host) {
  static const char *fn = "mirvel_client_get_active_hash";
  curl_ptr curl(curl_easy_init());
  if (!curl || !host) return nullptr;
  std::string url = fmt::format("{}/state", host);
  char buf[kAnswerBuffer];
  onstackread osr{buf, sizeof buf, 0};
  buf[0] = '\0';
  // The URL and the two write options are required, so their failure ends the query; the options
  // after them only warn. Without the write callback, libcurl's default would treat the
  // onstackread pointer as a FILE.
  if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK) {
    kestL(kest_error, "%s: unable to set CURLOPT_URL value of %s\n", fn, url.c_str());
    return nullptr;
  }
  if (curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &osr) != CURLE_OK) {
    kestL(kest_error, "%s: unable to set CURLOPT_WRITEDATA closure\n", fn);
    return nullptr;
  }
  if (curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onstackread_func) != CURLE_OK) {
    kestL(kest_error, "%s: unable to set CURLOPT_WRITEFUNCTION callback\n", fn);
    return nullptr;
  }
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
  if (curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L) != CURLE_OK)
    debug_warn("%s: WARNING: unable to set CURLOPT_NOSIGNAL value of 1\n", fn);
  if (curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c->connecttimeout)) != CURLE_OK)
    debug_warn("%s: WARNING: unable to set CURLOPT_CONNECTTIMEOUT_MS value of %d\n", fn, c->connecttimeout);
  if (curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kQueryTimeoutMs) != CURLE_OK)
    debug_warn("%s: WARNING: unable to set CURLOPT_TIMEOUT_MS value of 5000\n", fn);
  // During a re-fetch the handle has no topology yet, so null is passed here and the boot URL has
  // to be reachable without a connection map.
  if (topo_curl_perform(curl.get(), load_topo(c)) != CURLE_OK) return nullptr;
  long code = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return nullptr;
  if (code != 200) return nullptr;
  kest_json_object *o = kest_json_tokener_parse_len(buf, static_cast<size_t>(osr.len), nullptr);
  if (!o) {
    kestL(kest_error, "Error: Couldn't parse state data coming from %s\n", url.c_str());
    return nullptr;
  }
  char *out = nullptr;
  kest_json_object *cur = kest_json_object_is_type(o, KEST_JSON_TYPE_OBJECT)
                              ? kest_json_object_object_get(o, "current")
                              : nullptr;
  if (kest_json_object_is_type(cur, KEST_JSON_TYPE_STRING)) {
    const char *s = kest_json_object_get_string(cur);
    // A node reporting "-" gives a null result without an error message, unlike a malformed
    // signature.
    if (s && strcmp(s, "-") != 0) {
      // The signature goes into the next URL: only a well-formed one may.
      if (is_hex_signature(s))
        out = strdup(s);
      else
        kestL(kest_error, "%s: %s announced a malformed topology signature, treated as none\n", fn, url.c_str());
    }
  }
  // out is a separate copy, so it outlives the parsed object released here.
  kest_json_object_put(o);
  return out;
}

topo_config *mirvel_client_get_topo(const char *host, const char *hash) {
  if (!host || !hash) return nullptr;
  if (!is_hex_signature(hash)) {
    kestL(kest_error, "mirvel_client_get_topo: refusing malformed topology signature from %s\n", host);
    return nullptr;
  }
  curl_ptr curl(curl_easy_init());
  if (!curl) return nullptr;
  std::string url = fmt::format("{}/topology/xml/{}", host, hash);
  char buf[kAnswerBuffer];
  onstackread osr{buf, sizeof buf, 0};
  buf[0] = '\0';
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kQueryTimeoutMs);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &osr);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onstackread_func);
  // There is no client handle in this call, so the connection map comes from the process's own
  // active topology.
  CURLcode rc = topo_curl_perform(curl.get(), topo_active());
  long code = 0;
  // After a failed transfer ic just takes over rc and no status is read; the message below then
  // prints 500 in place of an HTTP code.
  CURLcode ic = rc == CURLE_OK ? curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) : rc;
  if (rc != CURLE_OK || ic != CURLE_OK) {
    CURLcode shown = rc != CURLE_OK ? rc : ic;
    kestL(kest_error, "mirvel_client_get_topo from %s failed - code %d (%s), httpcode %ld\n", url.c_str(),
          static_cast<int>(shown), curl_easy_strerror(shown), ic == CURLE_OK ? code : 500L);
    return nullptr;
  }
  if (code != 200) return nullptr;
  // NONET stops the parser from loading anything over the network on behalf of the document, and
  // the other two flags silence libxml2's own messages in favour of the log lines here.
  xmlDocPtr doc = xmlReadMemory(buf, osr.len, "topology.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    kestL(kest_error, "error parsing xml memory in mirvel_client_get_topo - len %d\n", osr.len);
    if (kest_log_stream_t dbg = debug_stream()) kestL(dbg, "error parsing xml memory - buffer was -%s-\n", buf);
    return nullptr;
  }
  char *err = nullptr;
  // Passing the requested hash makes compilation fail when the document received has a different
  // signature.
  topo_config *tc = topo_compile(doc, hash, &err);
  // Freed before the result is examined, so success and failure both release the document.
  xmlFreeDoc(doc);
  if (!tc) {
    kestL(kest_error, "topology compiler error: %s\n", err ? err : "(unknown)");
    free(err);
    return nullptr;
  }
  free(err);
  return tc;
}

void mirvel_client_retopo(mirvel_client_t *c) {
  // Stops at the first boot node that yields a usable topology. A node that gives no signature, or
  // whose document cannot be fetched or compiled, leaves the pointer null and the next one is
  // tried.
  for (char **b = c->boot; *b && !load_topo(c); b++) {
    char *hash = mirvel_client_get_active_hash(c, *b);
    free(c->active_topo_hash);
    c->active_topo_hash = hash;
    if (!hash) continue;
    topo_config *tc = mirvel_client_get_topo(*b, hash);
    // Must come before the store: once published, the pointer can be picked up by lookups that
    // hold no lock.
    if (tc) keep_forever(tc);
    store_topo(c, tc);
  }
}
}
