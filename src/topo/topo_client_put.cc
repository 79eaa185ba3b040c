/*
 * Sends the content of an open file to a host as the body of one HTTP request and turns the reply
 * into a success, fatal or non-fatal result. The request reads the file through simple_readfile
 * and gathers the reply in a stack buffer through onstackread_func, while topo_curl_perform adds
 * the settings of the client's active topology. Only a reply with status 200 has its JSON body
 * examined; a transfer error or another status is fatal.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kest/kest_json.h"
#include "kest/kest_log.h"
#include "topo/topo_client.h"
#include "topo/topo_http.h"
#include "topo/topo_http.hh"

namespace {

struct curl_deleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

enum class outcome { ok, fatal, non_fatal };

// A body of {"errors": 3} gives non_fatal and {"errors": 0} gives ok, but {"error": null,
// "errors": 0} is fatal because the presence of "error" is tested first. A body that does not
// parse is fatal.
outcome classify(const char *body, size_t len) {
  kest_json_object *o = kest_json_tokener_parse_len(body, len, nullptr);
  if (!o) return outcome::fatal;
  outcome r = outcome::ok;
  // Valid JSON that is not an object has no members: nothing says it failed.
  if (kest_json_object_is_type(o, KEST_JSON_TYPE_OBJECT)) {
    // "error" counts whatever its value, JSON null included.
    kest_json_object *errs = kest_json_object_object_get(o, "errors");
    if (kest_json_object_object_has(o, "error"))
      r = outcome::fatal;
    else if (kest_json_object_is_type(errs, KEST_JSON_TYPE_INT) && kest_json_object_get_int64(errs) != 0)
      r = outcome::non_fatal;
  }
  kest_json_object_put(o);
  return r;
}

}  // namespace

extern "C" int mirvel_client_api_put(mirvel_client_t *c, const char *host, const char *api, int fd,
                                     const char *custom_request, kest_hash_table *hdrs, int *ret_code) {
  if (ret_code) *ret_code = -1;
  if (!c) return CLIENT_PUT_FATAL_ERROR;
  // The descriptor must be seekable: the body is the whole file from offset 0, wherever the caller
  // left the position.
  if (lseek(fd, 0, SEEK_SET) != 0) return CLIENT_PUT_FATAL_ERROR;
  struct stat st;
  int sr;
  while ((sr = fstat(fd, &st)) != 0 && errno == EINTR) {
  }
  if (sr != 0) return CLIENT_PUT_FATAL_ERROR;

  std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
  if (!curl) return CLIENT_PUT_FATAL_ERROR;
  std::string url = fmt::format("{}{}", host ? host : "", api ? api : "");
  char buf[8192];
  onstackread osr{buf, sizeof buf, 0};
  buf[0] = '\0';
  CURL *h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c->connecttimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c->timeout));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &osr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onstackread_func);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom_request ? custom_request : "PUT");
  curl_easy_setopt(h, CURLOPT_READDATA, mirvel::topo::fd_closure(fd));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, simple_readfile);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));

  std::unique_ptr<curl_slist, slist_deleter> list;
  auto append = [&](const char *line) {
    // curl_slist_append returns the head of the list, so the old pointer is released first; reset
    // alone would free the list that l still heads. On failure it returns null and the list stays
    // as it was.
    if (curl_slist *l = curl_slist_append(list.get(), line)) {
      (void)list.release();
      list.reset(l);
    }
  };
  char line[1000];
  snprintf(line, sizeof line, "X-Mirvel-Timeout: %dms", c->timeout);
  append(line);
  if (hdrs) {
    kest_hash_iter it = KEST_HASH_ITER_ZERO;
    const char *k;
    int klen;
    void *v;
    while (kest_hash_next(hdrs, &it, &k, &klen, &v)) {
      snprintf(line, sizeof line, "%s: %s", k, static_cast<const char *>(v));
      append(line);
    }
    // The table and its malloc'd keys and values are consumed here; the list holds its own copies
    // of the lines.
    kest_hash_destroy(hdrs, free, free);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  topo_config *tc = __atomic_load_n(&c->active_topo, __ATOMIC_ACQUIRE);
  CURLcode rc = topo_curl_perform(h, tc);
  // libcurl keeps a pointer to the header list, not a copy, so the option is cleared before the
  // list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  list.reset();
  if (ret_code) *ret_code = static_cast<int>(rc);
  if (rc != CURLE_OK) return CLIENT_PUT_FATAL_ERROR;
  long code = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return CLIENT_PUT_FATAL_ERROR;

  outcome r = code == 200 ? classify(buf, static_cast<size_t>(osr.len)) : outcome::fatal;
  if (r == outcome::ok) return CLIENT_PUT_SUCCESSFUL;
  kestL(kest_error, "(%s) - >>>>>>\n%s\n%03ld>>>\n%s\n>>>>>>\n", r == outcome::fatal ? "fatal" : "non-fatal",
        url.c_str(), code, buf);
  if (r == outcome::fatal) {
    // The transfer itself worked, so ret_code held 0; -1 keeps a refused reply from looking like
    // success there.
    if (ret_code) *ret_code = -1;
    return CLIENT_PUT_FATAL_ERROR;
  }
  return CLIENT_PUT_NON_FATAL_ERROR;
}
