// mirvel topo: inspect topology files before a cluster uses them.
#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command.hh"
#include "kest/kest_uuid.h"
#include "topo/topo.h"
#include "util/mem_reader.h"
#include "util/metric_locator.h"

namespace {

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// Lets topo_ptr release a compiled topology on each return path with the library's own
// topo_free(). unique_ptr skips the call when it holds null, which is how load() reports failure.
struct topo_deleter {
  void operator()(topo_config *t) const { topo_free(t); }
};
using topo_ptr = std::unique_ptr<topo_config, topo_deleter>;

std::string json_str(const char *s) {
  std::string o = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (*p == '"' || *p == '\\') {
      o += '\\';
      o += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", *p);
      o += b;
    } else {
      o += static_cast<char>(*p);
    }
  }
  return o + "\"";
}

// Trailing newlines and spaces go first, so that the newline which usually ends a libxml2 message
// doesn't turn into a trailing space. Newlines inside the message then become spaces.
std::string one_line(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  std::replace(m.begin(), m.end(), '\n', ' ');
  return m;
}

// Library messages on the error stream would add lines to the tool's own
// one-line report of the same failure.
struct quiet_errors {
  // This initializer runs before the constructor body, so it records the state from before the
  // stream is disabled. If the stream was already off, the destructor leaves it off, which also
  // makes nested guards work.
  bool was_on = kest_log_stream_is_enabled(kest_error);
  quiet_errors() { kest_log_stream_disable(kest_error); }
  ~quiet_errors() {
    if (was_on) kest_log_stream_enable(kest_error);
  }
};

// libxml2 takes a null handler as a request for its default one, which prints to standard error,
// so silence needs a real function that does nothing.
void ignore_xml_message(void *, const char *, ...) {}

// Copies the value into a std::string and frees libxml2's allocation, so callers own nothing. A
// missing attribute and an empty one both give "". Where the difference matters, has_attr() must
// be asked as well.
std::string attr(xmlNodePtr n, const char *name) {
  xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
  std::string out = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return out;
}

bool has_attr(xmlNodePtr n, const char *name) {
  return xmlHasProp(n, reinterpret_cast<const xmlChar *>(name)) != nullptr;
}

bool named(xmlNodePtr n, const char *name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The line of the <node> element with this id, or of the root.
long line_of(xmlDocPtr doc, const std::string &id) {
  // Looks only at direct children of the root and compares the id as text, exactly as written in
  // the file. The first match wins, and an id that matches no node falls back to the root's line.
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return 1;
  for (xmlNodePtr n = root->children; n; n = n->next)
    if (named(n, "node") && attr(n, "id") == id) return xmlGetLineNo(n);
  return xmlGetLineNo(root);
}

// The library's messages are kept as they are; this adds the line of the
// node they name and, for a message without details, what is wrong.
std::string explain(xmlDocPtr doc, const std::string &msg, long *line) {
  // Starts from the root's line and moves to a node's line once one is identified. The document
  // must still be alive here, since the line numbers and attribute values come from its tree and
  // not from the message.
  xmlNodePtr root = xmlDocGetRootElement(doc);
  *line = root ? xmlGetLineNo(root) : 1;
  const size_t q = msg.find("node '");
  // The id is cut out by position: "node '" is 6 characters long, so in "node 'ab': port must ..."
  // the closing quote is at 8 and the id is the 2 characters from 6. The match depends on the
  // library's exact wording, so a change there loses the extra detail.
  if (q == 0) {
    const size_t end = msg.find('\'', 6);
    const std::string id = msg.substr(6, end == std::string::npos ? 0 : end - 6);
    *line = line_of(doc, id);
    for (const char *a : {"weight", "port", "apiport"}) {
      // The search text includes the "': " before the attribute name. Without it, "port must"
      // would also match inside "apiport must" and the wrong attribute's value would be quoted.
      if (msg.find(std::string("': ") + a + " must") == std::string::npos) continue;
      for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next)
        if (named(n, "node") && attr(n, "id") == id)
          return msg + " (" + a + "=\"" + mirvel::tool::escaped(attr(n, a)) +
                 "\": it must be a whole number from 1 to 65535)";
    }
    return msg;
  }
  if (msg.rfind("bad id: ", 0) == 0) {
    *line = line_of(doc, msg.substr(8, 36));
    return msg;
  }
  // Only the bare "XML parse error" needs a cause to be worked out. The checks below look for one
  // in turn, root element first because the others read its attributes and children. If none
  // applies, the bare message is returned with the root's line.
  if (msg != "XML parse error") return msg;
  if (!root || !named(root, "nodes")) return msg + ": the root element must be <nodes>";
  const std::string tls = attr(root, "use_tls");
  // Presence is tested apart from the value, so use_tls="" is reported as wrong while a root
  // without the attribute passes.
  if (has_attr(root, "use_tls") && tls != "true" && tls != "false")
    return msg + ": use_tls=\"" + mirvel::tool::escaped(tls) + "\" must be \"true\" or \"false\"";
  std::map<std::string, long> first_line;
  int count = 0;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (!named(n, "node")) continue;
    count++;
    unsigned char id[16];
    const std::string text = attr(n, "id");
    // A node with an unreadable id still counts towards the cluster size but takes no part in the
    // search for duplicates.
    if (kest_uuid_parse(text.c_str(), id) != 0) continue;
    // Ids are compared as their 16 parsed bytes, so two spellings that parse to the same UUID are
    // duplicates. The length is passed explicitly because those bytes may include zeros.
    std::string key(reinterpret_cast<char *>(id), 16);
    auto [it, fresh] = first_line.emplace(key, xmlGetLineNo(n));
    if (!fresh) {
      *line = xmlGetLineNo(n);
      return msg + ": node id " + mirvel::tool::escaped(text) + " is also the id of the node on line " +
             std::to_string(it->second);
    }
  }
  if (count == 0) return msg + ": no <node> elements in <nodes>";
  if (count > MAX_CLUSTER_SIZE)
    return msg + ": " + std::to_string(count) + " nodes, at most " + std::to_string(MAX_CLUSTER_SIZE) +
           " are allowed";
  return msg;
}

// Loads and compiles FILE ("-": standard input); on failure prints one line
// and leaves *status.
topo_ptr load(const char *path, int *status) {
  const std::string name = mirvel::tool::shown_path(path);
  struct stat st;
  // Standard input skips these checks, so a pipe can be given as "-", while a named path must be a
  // regular file.
  if (!mirvel::tool::is_stdio(path)) {
    if (stat(path, &st) != 0) {
      *status = fail(name, strerror(errno));
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      *status = fail(name, "not a regular file");
      return nullptr;
    }
    // Refused before it is read: a huge file would take long to read only to be refused.
    if (st.st_size > INT_MAX) {
      *status = fail(name, "too large for a topology");
      return nullptr;
    }
  }
  // The file is read here, so that a read error is one line with its reason
  // and libxml2 only ever parses bytes.
  std::string text, err;
  if (!mirvel::tool::read_input(path, text, err)) {
    *status = fail(name, err);
    return nullptr;
  }
  if (text.empty()) {
    *status = fail(mirvel::tool::at_line(name, 1), "not XML: the file is empty");
    return nullptr;
  }
  // Checked again on the bytes actually read: standard input had no earlier size check, and a file
  // can grow after stat(). xmlReadMemory() takes its length as an int, so the cast below relies on
  // this limit.
  if (text.size() > INT_MAX) {
    *status = fail(name, "too large for a topology");
    return nullptr;
  }
  xmlSetGenericErrorFunc(nullptr, ignore_xml_message);
  // Clears any error left from an earlier parse in this process, such as the first file of a diff,
  // so that xmlGetLastError() below describes this document.
  xmlResetLastError();
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError *e = xmlGetLastError();
    std::string where = mirvel::tool::at_line(name, e && e->line > 0 ? e->line : 1);
    std::string msg = one_line(e && e->message ? e->message : "parse error");
    if (e && e->int2 > 0) msg += " (column " + std::to_string(e->int2) + ")";
    *status = fail(where, "not XML: " + msg);
    return nullptr;
  }
  char *cerr = nullptr;
  topo_ptr tc;
  {
    // The guard lives just for the compile call. The block ends before the failure is reported, so
    // the error stream is back in its former state by then.
    quiet_errors q;
    tc.reset(topo_compile(doc, nullptr, &cerr));
  }
  if (!tc) {
    long line = 1;
    // When the compile leaves no message, the fallback text is the same string that explain()
    // takes as its cue to search the document for a cause. The two must stay identical.
    const std::string msg = explain(doc, one_line(cerr ? cerr : "XML parse error"), &line);
    *status = fail(mirvel::tool::at_line(name, line), msg);
  }
  // The message and the document are freed only after explain() has used both. On success *status
  // is left untouched, so callers judge the result by the returned pointer.
  free(cerr);
  xmlFreeDoc(doc);
  return tc;
}

const char *side_name(topo_host_ringside_t s) {
  return s == TOPO_RINGSIDE_A ? "a" : s == TOPO_RINGSIDE_B ? "b" : "both";
}

// net_address is passed on in network byte order, as inet_ntop() expects. INET_ADDRSTRLEN covers
// the longest dotted IPv4 text with its terminator.
std::string addr_text(const host_config &h) {
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &h.net_address, b, sizeof b) ? b : "?";
}

// Each node's share of the key space: the arc that ends at each of its points.
std::vector<double> ring_shares(const topo_config *tc) {
  std::vector<double> share(tc->host_count, 0.0);
  const size_t n = topo_ring_size(tc);
  // Reads the 16 location bytes as one big-endian number and scales it by 2^128 to a fraction of
  // the ring. A first byte of 0x80 followed by zeros gives 0.5. The result is rounded to the
  // precision of long double, which is ample for percentages.
  auto pos = [&](size_t i) {
    const uint8_t *l = topo_ring_slot(tc, i)->location;
    long double v = 0;
    for (int j = 0; j < 16; j++) v = v * 256 + l[j];
    return v / powl(2.0L, 128);
  };
  for (size_t i = 0; i < n; i++) {
    // Slots must come in ascending order of location, or arcs would turn negative. The first
    // point's arc wraps past the end of the ring: with points at 0.1 and 0.7, the second owns 0.6,
    // or 60%, and the first owns 0.1 + 1 - 0.7 = 0.4, or 40%. A node's arcs add up in its entry,
    // and a node without points stays at 0.
    long double arc = i == 0 ? pos(0) + 1.0L - pos(n - 1) : pos(i) - pos(i - 1);
    // A lone point owns the whole ring. Setting it outright avoids any rounding in adding 1 and
    // subtracting the same position.
    if (n == 1) arc = 1.0L;
    share[topo_ring_slot(tc, i)->node - tc->hc] += static_cast<double>(arc * 100.0L);
  }
  return share;
}

struct options {
  bool json = false;
  long keys = 100000;
  long count = 0;
  std::vector<const char *> pos;
};

// Parses --json, --keys N, --count N; returns false after a usage error.
bool parse(int argc, char **argv, const char *name, options *o, int *status) {
  // argv[0] is the command name and argv[1] the verb, so options and positional arguments start at
  // 2. They may be mixed in any order.
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--json") {
      o->json = true;
    } else if (a == "--keys" || a == "--count") {
      if (i + 1 >= argc) {
        *status = usage_error(name, a + " needs a number");
        return false;
      }
      char *end = nullptr;
      // strtol() reports overflow through errno but never clears it, so a value left by an earlier
      // call would reject a good number.
      errno = 0;
      long v = strtol(argv[++i], &end, 10);
      long max = a == "--keys" ? 100000000L : MAX_W;
      // end == argv[i] catches text with no digits and *end catches trailing text, as in "12x".
      // --keys starts at 1 because balance and diff divide by it, while --count 0 means the
      // topology's own copy count. The upper limit on --count also keeps place() within its owner
      // array.
      if (errno || !end || end == argv[i] || *end || v < (a == "--keys" ? 1 : 0) || v > max) {
        *status = usage_error(
            name, a + " must be a number from " + (a == "--keys" ? "1" : "0") + " to " + std::to_string(max));
        return false;
      }
      (a == "--keys" ? o->keys : o->count) = v;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      *status = usage_error(name, "unknown option " + a);
      return false;
    } else {
      // A lone "-" arrives here too, since it names standard input. The pointers refer to argv,
      // which outlives the options.
      o->pos.push_back(argv[i]);
    }
  }
  return true;
}

int show(const options &o, const char *path) {
  int status = 1;
  topo_ptr tc = load(path, &status);
  if (!tc) return status;
  auto share = ring_shares(tc.get());
  if (o.json) {
    printf("{\"signature\":\"%s\",\"write_copies\":%d,\"sided\":%s,\"use_tls\":%s,\"points\":%zu,\"nodes\":[",
           tc->hex_signature, tc->w_count, tc->use_side ? "true" : "false", tc->use_tls ? "true" : "false",
           topo_ring_size(tc.get()));
    for (int i = 0; i < tc->host_count; i++) {
      const host_config &h = tc->hc[i];
      // The comma is printed before each node but the first, which keeps the array valid for any
      // node count. Ports are stored in network byte order and converted for display. Hostname and
      // URL prefix go through json_str(), which supplies their quotes, so their %s has none.
      printf(
          "%s{\"id\":\"%s\",\"hostname\":%s,\"address\":\"%s\",\"port\":%d,\"apiport\":%d,\"weight\":%d,"
          "\"side\":\"%s\",\"ring_share_percent\":%.4f,\"url_prefix\":%s}",
          i ? "," : "", h.id_str, json_str(h.hostname).c_str(), addr_text(h).c_str(), ntohs(h.net_port),
          ntohs(h.net_apiport), h.weight, side_name(h.ringside), share[i], json_str(h.url_prefix).c_str());
    }
    printf("]}\n");
    return 0;
  }
  printf("signature: %s\nwrite_copies: %d\nnodes: %d\npoints: %zu\nsided: %s\ntls: %s\n", tc->hex_signature,
         tc->w_count, tc->host_count, topo_ring_size(tc.get()), tc->use_side ? "yes" : "no",
         tc->use_tls ? "yes" : "no");
  printf("%-36s  %-15s  %5s  %7s  %6s  %4s  %8s\n", "id", "address", "port", "apiport", "weight", "side",
         "ring%");
  for (int i = 0; i < tc->host_count; i++) {
    const host_config &h = tc->hc[i];
    printf("%-36s  %-15s  %5d  %7d  %6d  %4s  %8.3f\n", h.id_str, addr_text(h).c_str(), ntohs(h.net_port),
           ntohs(h.net_apiport), h.weight, side_name(h.ringside), share[i]);
  }
  return 0;
}

struct locator_deleter {
  void operator()(mirvel_metric_locator_t *ml) const { mirvel_metric_locator_deref(ml); }
};

// The metric's key as every process computes it: the canonical name through
// a locator, so that "place" answers what the cluster does.
int place(const options &o, const char *path, const char *uuid, const char *name) {
  unsigned char id[16];
  // The UUID and the metric name are checked before the topology is loaded, so a mistyped argument
  // is reported without reading the file. A bad UUID is a usage error with status 2, a bad name a
  // failure with status 1.
  if (kest_uuid_parse(uuid, id) != 0) return usage_error("topo", std::string("not a UUID: ") + uuid);
  mem_reader_t nr;
  mem_reader_init_mem(&nr, name, strlen(name));
  std::unique_ptr<mirvel_metric_locator_t, locator_deleter> ml;
  {
    quiet_errors q;
    ml.reset(mirvel_metric_locator_create(id, &nr, METRIC_TYPE_NUMERIC));
  }
  if (!ml) return fail("topo place", std::string("not a valid metric name: ") + name);
  int status = 1;
  topo_ptr tc = load(path, &status);
  if (!tc) return status;
  // The buffer is sized from the locator's own name length plus room to spare. It has to live as
  // long as key, which may point into it.
  std::vector<char> keybuf(mirvel_metric_locator_get_name_len_with_tags(ml.get()) + 64);
  const char *key = mirvel_metric_locator_get_key(ml.get(), keybuf.data(), keybuf.size());
  host_config *loc[MAX_W];
  // loc has MAX_W entries and parse() limits count to the same number, so the cast to int loses
  // nothing. n is the number of entries filled in. They belong to tc, which must stay alive while
  // they are printed.
  int n = topo_find_insertion_point_config_locator(tc.get(), ml.get(), loc, static_cast<int>(o.count));
  // Room for the 64 hex digits of a 32-byte hash and the terminator.
  char hex[65];
  topo_hash_to_hex(mirvel_metric_locator_get_hash(ml.get()), hex);
  if (o.json) {
    printf("{\"key\":%s,\"hash\":\"%s\",\"owners\":[", json_str(key ? key : "").c_str(), hex);
    for (int i = 0; i < n; i++)
      printf("%s{\"id\":\"%s\",\"side\":\"%s\",\"url_prefix\":%s}", i ? "," : "", loc[i]->id_str,
             side_name(loc[i]->ringside), json_str(loc[i]->url_prefix).c_str());
    printf("]}\n");
    return 0;
  }
  printf("key: %s\nhash: %s\n", key ? key : "", hex);
  for (int i = 0; i < n; i++)
    printf("%d  %s  %-4s  %s\n", i, loc[i]->id_str, side_name(loc[i]->ringside), loc[i]->url_prefix);
  return 0;
}

// Random keys stand for metric key hashes; a fixed seed keeps runs comparable.
struct key_source {
  std::mt19937_64 rng{0x6d697276656cULL};
  void next(uint8_t *k) {
    // Four 8-byte draws fill the 32-byte key. Each balance or diff starts a fresh source, so both
    // see the same sequence, and a run with fewer keys uses the first part of a longer one.
    for (int j = 0; j < 32; j += 8) {
      uint64_t v = rng();
      memcpy(k + j, &v, 8);
    }
  }
};

int balance(const options &o, const char *path) {
  int status = 1;
  topo_ptr tc = load(path, &status);
  if (!tc) return status;
  const int nodes = tc->host_count;
  std::vector<long> primary(nodes, 0), any(nodes, 0);
  key_source ks;
  for (long k = 0; k < o.keys; k++) {
    uint8_t key[32];
    ks.next(key);
    host_config *loc[MAX_W];
    int n = topo_find_insertion_point_key(tc.get(), key, loc, 0);
    // An owner's index is its distance from the start of tc->hc, so the returned pointers must be
    // elements of that array. The primary is the first owner and is counted again in any, which
    // covers all copies.
    primary[loc[0] - tc->hc]++;
    for (int i = 0; i < n; i++) any[loc[i] - tc->hc]++;
  }
  // Load relative to what the node's weight asks for; 1.0 is a perfect share.
  long total_w = 0;
  for (int i = 0; i < nodes; i++) total_w += tc->hc[i].weight;
  double max_rel = 0, sum_rel = 0, max_any = 0, sum_any = 0;
  for (int i = 0; i < nodes; i++) {
    // fair is the node's part of the total weight, and rel is its actual part divided by that.
    // With weights 1 and 3 and 1000 keys, 300 primaries on the first give 0.3 / 0.25 = 1.2, and
    // 700 on the second give 0.7 / 0.75 = 0.933. For any copy the total is keys times write
    // copies.
    double fair = static_cast<double>(tc->hc[i].weight) / static_cast<double>(total_w);
    double rel = static_cast<double>(primary[i]) / static_cast<double>(o.keys) / fair;
    double rel_any = static_cast<double>(any[i]) / static_cast<double>(o.keys * tc->w_count) / fair;
    max_rel = std::max(max_rel, rel);
    sum_rel += rel;
    max_any = std::max(max_any, rel_any);
    sum_any += rel_any;
  }
  // Divides the worst node by the plain mean over nodes, in which each node counts once whatever
  // its weight. In the example above the mean is 1.0667, so the ratio is 1.2 / 1.0667 = 1.125.
  double ratio = max_rel / (sum_rel / nodes), ratio_any = max_any / (sum_any / nodes);
  if (o.json) {
    printf(
        "{\"signature\":\"%s\",\"keys\":%ld,\"write_copies\":%d,\"max_mean_primary\":%.4f,"
        "\"max_mean_any\":%.4f,\"nodes\":[",
        tc->hex_signature, o.keys, tc->w_count, ratio, ratio_any);
    // Both percentages are taken of the number of keys, not of the copies. The any-copy column can
    // therefore add up to more than 100: with two owners for each key it totals 200.
    for (int i = 0; i < nodes; i++)
      printf("%s{\"id\":\"%s\",\"weight\":%d,\"primary_percent\":%.4f,\"any_copy_percent\":%.4f}",
             i ? "," : "", tc->hc[i].id_str, tc->hc[i].weight, 100.0 * primary[i] / o.keys,
             100.0 * any[i] / o.keys);
    printf("]}\n");
    return 0;
  }
  printf("keys: %ld\nwrite_copies: %d\n", o.keys, tc->w_count);
  printf("%-36s  %6s  %9s  %9s\n", "id", "weight", "primary%", "any-copy%");
  for (int i = 0; i < nodes; i++)
    printf("%-36s  %6d  %9.3f  %9.3f\n", tc->hc[i].id_str, tc->hc[i].weight, 100.0 * primary[i] / o.keys,
           100.0 * any[i] / o.keys);
  printf("max/mean (primary, per weight): %.4f\nmax/mean (any copy, per weight): %.4f\n", ratio, ratio_any);
  return 0;
}

int diff(const options &o, const char *old_path, const char *new_path) {
  int status = 1;
  // Checked before either load, because the first one would read standard input to its end and
  // leave nothing for the second.
  if (mirvel::tool::is_stdio(old_path) && mirvel::tool::is_stdio(new_path))
    return usage_error("topo", "only one of OLD and NEW can be standard input");
  topo_ptr a = load(old_path, &status);
  if (!a) return status;
  topo_ptr b = load(new_path, &status);
  if (!b) return status;
  long primary_moved = 0, set_changed = 0;
  key_source ks;
  for (long k = 0; k < o.keys; k++) {
    uint8_t key[32];
    ks.next(key);
    host_config *la[MAX_W], *lb[MAX_W];
    int na = topo_find_insertion_point_key(a.get(), key, la, 0);
    int nb = topo_find_insertion_point_key(b.get(), key, lb, 0);
    // Owners are compared by id, since the two topologies are separate objects and their pointers
    // and node positions say nothing about each other.
    if (memcmp(la[0]->id, lb[0]->id, 16) != 0) primary_moved++;
    std::vector<std::string> sa, sb;
    for (int i = 0; i < na; i++) sa.emplace_back(la[i]->id_str);
    for (int i = 0; i < nb; i++) sb.emplace_back(lb[i]->id_str);
    // Sorting removes placement order, so only membership counts. Owners A,B becoming B,A is a
    // moved primary with an unchanged set, and A,B becoming A,C is the reverse. If the copy counts
    // differ, the lists differ in length and the key counts as changed.
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    if (sa != sb) set_changed++;
  }
  double fp = static_cast<double>(primary_moved) / o.keys, fs = static_cast<double>(set_changed) / o.keys;
  if (o.json) {
    // JSON carries fractions from 0 to 1, while the text form below prints the same values as
    // percentages: 0.25 here is 25.0000% there.
    printf("{\"old\":\"%s\",\"new\":\"%s\",\"keys\":%ld,\"primary_changed\":%.6f,\"owners_changed\":%.6f}\n",
           a->hex_signature, b->hex_signature, o.keys, fp, fs);
    return 0;
  }
  printf("old: %s (%d nodes, %d copies)\nnew: %s (%d nodes, %d copies)\nkeys: %ld\n", a->hex_signature,
         a->host_count, a->w_count, b->hex_signature, b->host_count, b->w_count, o.keys);
  printf("primary changed: %.4f%%\nowner set changed: %.4f%%\n", 100 * fp, 100 * fs);
  return 0;
}

int run_topo(int argc, char **argv) {
  if (argc < 2) return usage_error("topo", "expected show, place, balance or diff");
  std::string sub = argv[1];
  options o;
  // Matches the exit status of a usage error, the one kind of failure parse() reports.
  int status = 2;
  if (!parse(argc, argv, "topo", &o, &status)) return status;
  // The verb and its number of positional arguments are matched together, so an unknown verb and a
  // wrong argument count both reach the usage error at the end. Options are parsed before this, so
  // a bad option is reported first.
  if (sub == "show" && o.pos.size() == 1) return show(o, o.pos[0]);
  if (sub == "place" && o.pos.size() == 3) return place(o, o.pos[0], o.pos[1], o.pos[2]);
  if (sub == "balance" && o.pos.size() == 1) return balance(o, o.pos[0]);
  if (sub == "diff" && o.pos.size() == 2) return diff(o, o.pos[0], o.pos[1]);
  return usage_error("topo", "bad arguments for '" + sub + "'");
}

}  // namespace

// Registration runs in the initializer of a static variable, so no other code has to name
// run_topo. The verbs listed here must be kept in step with the comparisons in run_topo(), and the
// limits and defaults in the help texts repeat those in parse() and options, so change them
// together.
MIRVEL_COMMAND(topo, "topo", "show FILE | place FILE UUID NAME | balance FILE | diff OLD NEW, each [--json]",
               "inspect topology files: nodes and ring shares, placement, balance, change impact", run_topo,
               nullptr,
               {{"show", "FILE [--json]",
                 "Compiles the topology FILE ('-': standard input) and shows its signature, copy count,\n"
                 "nodes and the share of the ring that ends at each node's points.\n"
                 "\n"
                 "  --json      one JSON object instead of the table\n"},
                {"place", "FILE UUID NAME [--count N] [--json]",
                 "Shows where the metric NAME of the check UUID is stored: its key and SHA-256, then the\n"
                 "owners in placement order (the first is the primary) with their URL prefixes.\n"
                 "\n"
                 "  --count N   owners to list, 0 to 128 (default 0: the topology's write copies)\n"
                 "  --json      one JSON object instead of the list\n"},
                {"balance", "FILE [--keys N] [--json]",
                 "Places N random keys and shows each node's share as primary and as any copy, and the\n"
                 "largest share per weight against the mean (1.0 is a perfect balance).\n"
                 "\n"
                 "  --keys N    keys to place, 1 to 100000000 (default 100000); the keys are the same\n"
                 "              in every run\n"
                 "  --json      one JSON object instead of the table\n"},
                {"diff", "OLD NEW [--keys N] [--json]",
                 "Places N random keys in both topologies and shows the fraction whose primary moves\n"
                 "and the fraction whose set of owners changes.\n"
                 "\n"
                 "  --keys N    keys to place, 1 to 100000000 (default 100000)\n"
                 "  --json      one JSON object instead of the text\n"}});
