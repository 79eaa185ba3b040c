/*
 * Loads the XML file into the process-wide kest configuration, then copies it attribute by
 * attribute into a config, checking values on the way. The first problem stops the reading and
 * puts its message in *err, so a config is only partly filled after a failure. Optional attributes
 * that are absent leave their field alone, which is how the defaults set in the struct survive.
 */
#include "node_config.hh"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kest/kest_conf.h"
#include "kest/kest_uuid.h"

namespace mirvel::node {

namespace {

// Leaves *out untouched when nothing matches xpath, so a default already there stays. The string
// handed back by kest_conf is this function's to free.
bool get_string(const char *xpath, std::string *out) {
  char *v = nullptr;
  if (!kest_conf_get_string(KEST_CONF_ROOT, xpath, &v)) return false;
  *out = v;
  free(v);
  return true;
}

bool is_hex64(const std::string &s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An optional integer attribute: absent keeps the default; present must be a
// whole number within [lo, hi].
template <class T>
bool get_number(const char *xpath, T lo, T hi, T *out, std::string *err) {
  std::string s;
  if (!get_string(xpath, &s)) return true;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  // The empty string needs its own test: strtoll returns 0 for it with *end at the terminator, so
  // it would pass as 0 where lo is 0. *end catches trailing text such as "4x", and errno catches
  // values too large for long long, which strtoll clamps.
  if (s.empty() || errno || *end || v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) {
    *err = std::string(xpath) + ": '" + s + "' is not a number from " + std::to_string(lo) + " to " +
           std::to_string(hi);
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// An attribute that is present but empty counts as missing.
bool required(const char *xpath, std::string *out, std::string *err) {
  if (get_string(xpath, out) && !out->empty()) return true;
  *err = std::string("missing ") + xpath;
  return false;
}

}  // namespace

bool config_load(const char *path, config *c, std::string *err) {
  char *e = nullptr;
  if (kest_conf_load(path, &e) != 0) {
    *err = e ? e : "cannot load the configuration";
    free(e);
    return false;
  }
  if (!required("/mirvel/node/@id", &c->id, err)) return false;
  if (kest_uuid_parse(c->id.c_str(), c->uuid) != 0) {
    *err = "/mirvel/node/@id: '" + c->id + "' is not a UUID";
    return false;
  }
  // 36 characters of UUID text and the terminator. The id is rewritten from its parsed bytes, so
  // it has one spelling however the file wrote it.
  char lower[37];
  kest_uuid_unparse_lower(c->uuid, lower);
  c->id = lower;
  if (!required("/mirvel/node/@address", &c->address, err)) return false;
  if (!required("/mirvel/node/@datadir", &c->datadir, err)) return false;
  // Read twice, because get_number accepts an absent attribute: required insists on it, then
  // get_number checks the range. Port 0 is allowed and lets the system choose.
  std::string port;
  if (!required("/mirvel/node/@apiport", &port, err)) return false;
  if (!get_number("/mirvel/node/@apiport", 0, 65535, &c->apiport, err)) return false;
  get_string("/mirvel/node/@portfile", &c->portfile);
  if (!get_string("/mirvel/topology/@path|/mirvel/include/topology/@path", &c->topo_path)) {
    *err = "missing /mirvel/topology/@path";
    return false;
  }
  if (!required("/mirvel/topology/@active", &c->active, err)) return false;
  if (!is_hex64(c->active)) {
    *err = "/mirvel/topology/@active: '" + c->active + "' is not 64 lower-case hexadecimal digits";
    return false;
  }
  // Needs datadir, read above: with datadir "/d" and no proxy dir, the result is "/d/proxy".
  if (!get_string("/mirvel/proxy/@dir", &c->proxy_dir) || c->proxy_dir.empty()) c->proxy_dir = c->datadir + "/proxy";
  // T is deduced from the limits and the field together, so each limit must have exactly the
  // field's type (1L for a long, 1u for an unsigned).
  return get_number("/mirvel/replication/@jobs", 1, 64, &c->jobs, err) &&
         get_number("/mirvel/replication/@messages", 1L, 1000000L, &c->messages, err) &&
         get_number("/mirvel/replication/@backoff_ms", 1, 600000, &c->backoff_ms, err) &&
         get_number("/mirvel/replication/@max_backoff_ms", 1, 3600000, &c->max_backoff_ms, err) &&
         get_number("/mirvel/replication/@timeout_ms", 100, 3600000, &c->send_timeout_ms, err) &&
         get_number("/mirvel/replication/@idle_ms", 1, 60000, &c->idle_ms, err) &&
         get_number("/mirvel/rollup/@period", uint32_t{1}, uint32_t{86400 * 366}, &c->period, err) &&
         get_number("/mirvel/rollup/@flush_ms", 1, 3600000, &c->flush_ms, err) &&
         get_number("/mirvel/journal/@segment_bytes", uint64_t{4096}, uint64_t{1} << 40, &c->segment_bytes, err) &&
         get_number("/mirvel/rollup/@threads", 1u, 64u, &c->rollup_threads, err) &&
         get_number("/mirvel/http/@max_body_bytes", uint64_t{1024}, uint64_t{1} << 40, &c->max_body_bytes, err);
}

}  // namespace mirvel::node
