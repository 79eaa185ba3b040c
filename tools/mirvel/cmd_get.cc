// mirvel get --boot URL UUID NAME: a metric's datums through any node.
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.hh"
#include "kest/kest_json.h"

namespace {

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// libcurl may call this several times for one answer, with bytes that are not NUL-terminated.
// Returning any other count than the one offered would make it abort the transfer.
size_t collect(char *p, size_t s, size_t n, void *closure) {
  static_cast<std::string *>(closure)->append(p, s * n);
  return s * n;
}

// Digits of a number that fits in 64 bits.
bool is_count(const char *s) {
  // Without this, strtoull would turn the empty string into 0 and report no error.
  if (!*s) return false;
  for (const char *p = s; *p; p++)
    if (*p < '0' || *p > '9') return false;
  // strtoull reports overflow only through errno and never clears it, so it is reset first:
  // 18446744073709551615 passes, one more fails. The digit check has already ruled out the signs
  // and spaces that strtoull would accept.
  errno = 0;
  (void)strtoull(s, nullptr, 10);
  return errno == 0;
}

int run_get(int argc, char **argv) {
  std::string boot, period = "60", from, to;
  const char *uuid = nullptr, *name = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Points at the string that the option fills, or is null for a positional argument.
    std::string *opt = a == "--boot" ? &boot : a == "--period" ? &period : a == "--from" ? &from : a == "--to" ? &to : nullptr;
    if (opt) {
      if (i + 1 >= argc) return usage_error("get", a + " needs a value");
      *opt = argv[++i];
      // The numbers go into the query string unescaped, so they must be plain digits; boot is the
      // one option exempt from this.
      if (opt != &boot && !is_count(opt->c_str())) return usage_error("get", a + " needs a non-negative integer");
    } else if (!uuid && a.rfind("--", 0) != 0) {
      uuid = argv[i];
    } else if (!name && (a.rfind("--", 0) != 0 || uuid)) {
      // Once the UUID is set, a metric name may itself begin with "--", unless it equals one of
      // the four options. Before that, such a word is an error.
      name = argv[i];
    } else {
      return usage_error("get", "unexpected argument '" + a + "'");
    }
  }
  if (boot.empty() || !uuid || !name) return usage_error("get", "expected --boot URL UUID NAME");
  if (boot.find(',') != std::string::npos) boot.resize(boot.find(','));
  if (boot.rfind("http://", 0) != 0 && boot.rfind("https://", 0) != 0) boot = "http://" + boot;
  CURL *c = curl_easy_init();
  if (!c) return fail("cannot start libcurl");
  // Escaping keeps the name within one path segment: "a b/c" becomes "a%20b%2Fc". The result
  // belongs to libcurl and is released with curl_free once it has been copied into url.
  char *enc = curl_easy_escape(c, name, int(strlen(name)));
  std::string url = boot + "/metric/" + uuid + "/" + (enc ? enc : "") + "?period=" + period;
  curl_free(enc);
  if (!from.empty()) url += "&from=" + from;
  if (!to.empty()) url += "&to=" + to;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts; the limit below covers the whole transfer,
  // 30 seconds.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status must be read before the cleanup, which destroys the handle that holds it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return fail(boot, curl_easy_strerror(rc));
  // libcurl counts an HTTP error as a completed transfer, so the status needs its own test. The
  // answer's body then serves as the error text.
  if (status != 200) {
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return fail(boot, "status " + std::to_string(status) + ": " + mirvel::tool::escaped(body));
  }
  // Only datums are printed: a peer that answers something else is an error,
  // not bytes for the terminal.
  kest_json_object *j = kest_json_tokener_parse_len(body.data(), body.size(), nullptr);
  const bool datums = j && kest_json_object_get_type(j) == KEST_JSON_TYPE_ARRAY;
  // The parsed tree is needed only for the type test; what gets printed is the body exactly as
  // received.
  if (j) kest_json_object_put(j);
  if (!datums) return fail(boot, "answer is not a JSON list of datums");
  fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

}  // namespace

MIRVEL_COMMAND(get, "get", "--boot URL UUID NAME [--period S] [--from T] [--to T]",
               "read a metric's rollups through any node of a cluster", run_get,
               "Prints the datums of the metric (check UUID and metric name) as the JSON of\n"
               "'mirvel nnt dump --json', read through the node at URL; a node that does not own\n"
               "the metric relays the request to an owner.\n"
               "\n"
               "  --boot URL   a node's address, http://HOST:PORT (the first of a list is used)\n"
               "  --period S   the rollup period in seconds (default 60)\n"
               "  --from T     only slots that start at T or later (Unix seconds)\n"
               "  --to T       only slots that start before T\n");
