// mirvel cluster: ask a running cluster what it is: a node's active topology,
// the nodes of the cluster, and which nodes own a metric.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.hh"
#include "kest/kest_json.h"
#include "kest/kest_log.h"
#include "kest/kest_uuid.h"
#include "topo/topo.h"
#include "topo/topo_client.h"
#include "topo/topo_http.h"
#include "util/mem_reader.h"
#include "util/metric_locator.h"
#include "util/trel_proxy_buffer.h"

namespace {

using mirvel::tool::escaped;
using mirvel::tool::fail;
using mirvel::tool::usage_error;

// The library reports failures on the error stream as well; the tool says
// each in one line of its own.
struct quiet_errors {
  // Initialized before the constructor body switches the stream off, so it records the earlier
  // state. Restoring only what was on lets these objects nest.
  bool was_on = kest_log_stream_is_enabled(kest_error);
  quiet_errors() { kest_log_stream_disable(kest_error); }
  ~quiet_errors() {
    if (was_on) kest_log_stream_enable(kest_error);
  }
};

struct options {
  std::vector<std::string> boot;
  const char *cacert = nullptr;
  // Passed on to mirvel_client_find as it is; 0 leaves the number of owners to the topology.
  long count = 0;
  long connect_timeout_ms = 2000;
  std::vector<const char *> args;
};

// Accepts a whole decimal number from lo to hi: end == s refuses an empty string, *end refuses
// "12x" and errno an overflow. *out keeps its value on failure, so a default set earlier survives.
bool parse_long(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Returns 0, or the exit status of a usage error.
int parse(int argc, char **argv, options &o) {
  // argv[1] is the verb, so options and operands start at 2.
  for (int i = 2; i < argc; i++) {
    const char *a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not see it again; null
    // means that the option was the last argument.
    auto value = [&](const char *) -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!strcmp(a, "--boot")) {
      const char *v = value(a);
      if (!v) return usage_error("cluster", "--boot needs URL[,URL...]");
      std::string list = v;
      size_t start = 0;
      // Splits at commas and adds to the list, so a repeated --boot extends it. "a,b" gives two
      // URLs; "a," is refused, because the part after the last comma is looked at as well and is
      // empty.
      for (;;) {
        size_t comma = list.find(',', start);
        std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (one.empty()) return usage_error("cluster", "empty URL in --boot " + escaped(list));
        o.boot.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (!strcmp(a, "--cacert")) {
      if (!(o.cacert = value(a))) return usage_error("cluster", "--cacert needs a FILE");
    } else if (!strcmp(a, "--count")) {
      const char *v = value(a);
      // MAX_W is also the size of the array in run_find that receives the owners, so the limit
      // keeps the requested number within it.
      if (!v || !parse_long(v, 0, MAX_W, &o.count))
        return usage_error("cluster", "--count needs a number from 0 to 10");
    } else if (!strcmp(a, "--connect-timeout")) {
      const char *v = value(a);
      if (!v || !parse_long(v, 1, 600000, &o.connect_timeout_ms))
        return usage_error("cluster", "--connect-timeout needs milliseconds from 1 to 600000");
    } else if (a[0] == '-' && a[1] == '-') {
      return usage_error("cluster", std::string("unknown option ") + escaped(a));
    } else {
      // Whatever does not begin with two dashes is an operand; each verb checks how many it got.
      o.args.push_back(a);
    }
  }
  return 0;
}

// The CA file must be readable now: libcurl would only say that verification
// failed.
int set_cacert(const options &o) {
  if (!o.cacert) return 0;
  FILE *f = fopen(o.cacert, "r");
  if (!f) return fail(o.cacert, strerror(errno));
  fclose(f);
  topo_set_ca_chain(nullptr, o.cacert);
  return 0;
}

// Body files of the proxy buffer go to a private directory that is removed
// again at exit.
bool proxy_ready(long connect_timeout_ms, std::string &err) {
  // Set once per process and kept, so the set-up runs a single time and the timeout of the first
  // successful call stays in force. It stays empty after a failure, which lets a later call try
  // again.
  static std::string dir;
  if (!dir.empty()) return true;
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirvel-cluster-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and templ
  // holds the real path afterwards.
  if (!mkdtemp(templ.data())) {
    err = templ + ": " + strerror(errno);
    return false;
  }
  dir = templ;
  trel_proxy_buffer_init(dir.c_str(), connect_timeout_ms);
  // Registered after dir was constructed, so the handler runs before dir is destroyed. The inner
  // directory goes first because rmdir removes only empty ones; a failed removal is ignored.
  atexit([] {
    rmdir((dir + "/proxy_tmp_files").c_str());
    rmdir(dir.c_str());
  });
  return true;
}

std::string with_scheme(const std::string &u) {
  if (!u.compare(0, 7, "http://") || !u.compare(0, 8, "https://")) return u;
  return "http://" + u;
}

// GET <boot>/state. On success *current is the announced signature ("-" for
// none); otherwise *err is the reason.
bool query_state(const std::string &boot, const options &o, std::string *current, std::string *err) {
  if (!proxy_ready(o.connect_timeout_ms, *err)) return false;
  std::string url = with_scheme(boot) + "/state";
  trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
  int r;
  {
    // Lives only inside these braces, so the error stream is restored as soon as the request ends.
    quiet_errors q;
    r = trel_proxy_buffer_perform_curl(pb, nullptr, url.c_str(), 10000, nullptr, nullptr, nullptr);
  }
  bool ok = false;
  // Failures are told apart from the outside in: the transfer, then the HTTP status, then whether
  // the body is JSON, then its "current" member. Each sets *err and leaves ok false.
  if (r != 0) {
    *err = url + ": " + curl_easy_strerror(trel_proxy_buffer_get_curl_error_code(pb));
  } else if (trel_proxy_buffer_get_httpcode(pb) != 200) {
    *err = url + ": status " + std::to_string(trel_proxy_buffer_get_httpcode(pb));
  } else {
    kest_json_object *j = trel_proxy_buffer_to_json_object(pb);
    kest_json_object *cur = j ? kest_json_object_object_get(j, "current") : nullptr;
    if (!j) {
      *err = url + ": answer is not JSON";
    } else if (!kest_json_object_is_type(cur, KEST_JSON_TYPE_STRING)) {
      *err = url + ": answer has no \"current\" string";
    } else {
      *current = kest_json_object_get_string(cur);
      ok = true;
    }
    // The assignment to *current copied the characters, so the signature outlives the JSON object
    // that is released here.
    kest_json_object_put(j);
  }
  // Comes last, as the messages above still take the curl error and the status from pb.
  trel_proxy_buffer_destroy(pb);
  return ok;
}

// Accepts exactly 64 lowercase hexadecimal digits; capitals are refused. It is applied to what a
// node answered before that is printed as a signature or put into a topology path.
bool is_signature(const std::string &s) {
  if (s.size() != 64) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

int run_state(const options &o) {
  if (o.args.size() != 1) return usage_error("cluster", "state takes one URL");
  if (int s = set_cacert(o)) return s;
  std::string current, err;
  if (!query_state(o.args[0], o, &current, &err)) return fail(err);
  // "-" is a valid answer, meaning no active topology, and is printed as it stands.
  if (current != "-" && !is_signature(current))
    return fail(with_scheme(o.args[0]) + "/state", "malformed topology signature " + mirvel::tool::excerpt(current));
  printf("current: %s\n", current.c_str());
  return 0;
}

// Lets client_ptr free the client on every way out of connect and of the verbs that use it.
struct client_deleter {
  void operator()(mirvel_client_t *c) const { mirvel_client_free(c); }
};
using client_ptr = std::unique_ptr<mirvel_client_t, client_deleter>;

// A client with the fetched topology, or the exit status of the failure
// (the first boot node's reason when it can be told).
client_ptr connect(const options &o, int *status) {
  if (o.boot.empty()) {
    *status = usage_error("cluster", "--boot URL[,URL...] is required");
    return nullptr;
  }
  // The assignment is intended: 0 means that the CA file is in order or none was given, and any
  // other value is the exit status.
  if ((*status = set_cacert(o))) return nullptr;
  std::vector<char *> v;
  // The client takes plain char pointers, so they are made from a local copy and not from the
  // const options. The copy is not changed after the pointers are taken, which keeps them valid
  // for the call below.
  std::vector<std::string> boot = o.boot;
  for (auto &b : boot) v.push_back(b.data());
  client_ptr c(mirvel_client_alloc(static_cast<int>(v.size()), v.data()));
  if (!c) {
    *status = fail("cannot make a client for the boot list");
    return nullptr;
  }
  // Set before the topology is asked for, as the fetch is what connects to the boot nodes.
  mirvel_client_set_connecttimeout(c.get(), static_cast<int>(o.connect_timeout_ms));
  topo_config *tc;
  {
    quiet_errors q;
    tc = mirvel_client_get_active_topo(c.get());
  }
  if (tc) return c;
  // A null topology carries no reason, so the first boot node is asked directly for its state. No
  // answer, no active topology and a malformed signature each get their own message; a well-formed
  // signature means that the topology behind it was the part that failed. Every branch sets
  // *status.
  std::string current, err;
  if (!query_state(o.boot[0], o, &current, &err))
    *status = fail(err);
  else if (current == "-")
    *status = fail(with_scheme(o.boot[0]), "the node has no active topology");
  else if (!is_signature(current))
    *status = fail(with_scheme(o.boot[0]) + "/state", "malformed topology signature " + mirvel::tool::excerpt(current));
  else
    *status = fail(with_scheme(o.boot[0]) + "/topology/xml/" + current,
                   "topology could not be fetched or does not match its signature");
  return nullptr;
}

const char *side_name(topo_host_ringside_t s) {
  return s == TOPO_RINGSIDE_A ? "a" : s == TOPO_RINGSIDE_B ? "b" : "-";
}

// Compares whole URL strings, one node after another. The result points into tc and is valid only
// as long as tc is; null means that no node has this URL.
const host_config *node_of(const topo_config *tc, const char *url) {
  for (int i = 0; i < tc->host_count; i++)
    if (!strcmp(topo_host_config_url_prefix(&tc->hc[i]), url)) return &tc->hc[i];
  return nullptr;
}

// Prints one line of a listing. A URL that is not found in the topology is still shown, with its
// index but without address, port and side. ntohs is needed because the port is kept in network
// byte order.
void print_owner(const topo_config *tc, int i, const char *url) {
  const host_config *hc = node_of(tc, url);
  if (hc)
    printf("%d  %s  %s:%d  %s\n", i, url, hc->hostname, ntohs(hc->net_apiport), side_name(hc->ringside));
  else
    printf("%d  %s\n", i, url);
}

int run_nodes(const options &o) {
  if (!o.args.empty()) return usage_error("cluster", "nodes takes no arguments besides its options");
  int status = 0;
  client_ptr c = connect(o, &status);
  if (!c) return status;
  topo_config *tc = mirvel_client_get_active_topo(c.get());
  // The call below is given no array length, so there is room for the largest cluster.
  std::vector<char *> urls(MAX_CLUSTER_SIZE, nullptr);
  int n = mirvel_client_get_all_nodes(c.get(), urls.data());
  printf("topology: %s\ncopies: %d\nnodes: %d\n", tc->hex_signature, tc->w_count, n);
  for (int i = 0; i < n; i++) {
    print_owner(tc, i, urls[static_cast<size_t>(i)]);
    // The client hands over each URL string; it is freed once its line is printed.
    free(urls[static_cast<size_t>(i)]);
  }
  return 0;
}

// Gives back a reference instead of freeing the locator outright.
struct locator_deleter {
  void operator()(mirvel_metric_locator_t *l) const { mirvel_metric_locator_deref(l); }
};

// Checks UUID and metric name before connecting, so a typing mistake is reported without any
// network traffic. Then it fetches the topology and has the client place the metric.
int run_find(const options &o) {
  if (o.args.size() != 2) return usage_error("cluster", "find takes UUID and NAME");
  unsigned char id[16];
  if (kest_uuid_parse(o.args[0], id) != 0) return usage_error("cluster", "not a UUID: " + escaped(o.args[0]));
  mem_reader_t nr;
  mem_reader_init_mem(&nr, o.args[1], strlen(o.args[1]));
  std::unique_ptr<mirvel_metric_locator_t, locator_deleter> ml;
  {
    quiet_errors q;
    ml.reset(mirvel_metric_locator_create(id, &nr, METRIC_TYPE_NUMERIC));
  }
  if (!ml) return fail("cluster find", "not a valid metric name: " + escaped(o.args[1]));
  int status = 0;
  client_ptr c = connect(o, &status);
  if (!c) return status;
  topo_config *tc = mirvel_client_get_active_topo(c.get());
  char *urls[MAX_W] = {};
  int n = mirvel_client_find(c.get(), urls, static_cast<int>(o.count), ml.get());
  // A negative count is a failure and must not be taken for an empty list of owners.
  if (n < 0) return fail("cluster find", "the cluster's topology was lost while placing the metric");
  for (int i = 0; i < n; i++) {
    print_owner(tc, i, urls[i]);
    free(urls[i]);
  }
  return 0;
}

// Options are parsed before the verb is compared, so a bad option is reported first even when the
// verb is unknown as well.
int run_cluster(int argc, char **argv) {
  if (argc < 2) return usage_error("cluster", "expected a verb: state, nodes or find");
  options o;
  if (int s = parse(argc, argv, o)) return s;
  const char *v = argv[1];
  if (!strcmp(v, "state")) return run_state(o);
  if (!strcmp(v, "nodes")) return run_nodes(o);
  if (!strcmp(v, "find")) return run_find(o);
  return usage_error("cluster", std::string("unknown verb ") + escaped(v));
}

}  // namespace

// The help states defaults and limits that live in options and parse: 2000 ms to connect and a
// count from 0 to 10, which parse takes from MAX_W. A change there has to be repeated here.
MIRVEL_COMMAND(
    cluster, "cluster", "state URL | nodes --boot URL[,URL] | find --boot URL UUID NAME, each [--cacert FILE]",
    "ask a running cluster: a node's active topology, the nodes, a metric's owners", run_cluster, nullptr,
    {{"state", "URL [--cacert FILE] [--connect-timeout MS]",
      "Asks the node at URL (\"host:port\" means http://host:port) for the signature of its active\n"
      "topology and prints it, or '-' when the node has none.\n"
      "\n"
      "  --cacert FILE          CA certificates for https URLs (default: the system's)\n"
      "  --connect-timeout MS   time allowed to connect (default 2000)\n"},
     {"nodes", "--boot URL[,URL...] [--cacert FILE] [--connect-timeout MS]",
      "Fetches the cluster's active topology from the first boot node that has one and lists\n"
      "its nodes in topology order: node URL (by UUID), real address and API port, side.\n"
      "\n"
      "  --boot URL[,URL...]    boot nodes, asked in order (required)\n"
      "  --cacert FILE          CA certificates for https URLs and TLS topologies (default: the system's)\n"
      "  --connect-timeout MS   time allowed to connect to each boot node (default 2000)\n"},
     {"find", "--boot URL[,URL...] UUID NAME [--count N] [--cacert FILE] [--connect-timeout MS]",
      "Shows which nodes own the metric NAME of the check UUID in the cluster's active topology,\n"
      "in placement order (the first is the primary): node URL, real address and API port, side.\n"
      "\n"
      "  --boot URL[,URL...]    boot nodes, asked in order (required)\n"
      "  --count N              owners to list, 0 to 10 (default 0: the topology's write copies)\n"
      "  --cacert FILE          CA certificates for https URLs and TLS topologies (default: the system's)\n"
      "  --connect-timeout MS   time allowed to connect to each boot node (default 2000)\n"}});
