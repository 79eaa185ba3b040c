// topo_compile: an XML topology document into a validated ring.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "topo/topo_internal.hh"

namespace {

using mirvel::topo::debug_stream;

// An attribute value, freed with xmlFree.
struct xml_attr {
  xmlChar *v = nullptr;
  xml_attr(xmlNodePtr n, const char *name) : v(xmlGetProp(n, reinterpret_cast<const xmlChar *>(name))) {}
  ~xml_attr() {
    if (v) xmlFree(v);
  }
  xml_attr(const xml_attr &) = delete;
  xml_attr &operator=(const xml_attr &) = delete;
  const char *c() const { return reinterpret_cast<const char *>(v); }
  explicit operator bool() const { return v != nullptr; }
};

struct xpath_result {
  xmlXPathContextPtr ctx = nullptr;
  xmlXPathObjectPtr obj = nullptr;
  xpath_result(xmlDocPtr doc, const char *expr) {
    ctx = xmlXPathNewContext(doc);
    if (ctx) obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr), ctx);
  }
  ~xpath_result() {
    if (obj) xmlXPathFreeObject(obj);
    if (ctx) xmlXPathFreeContext(ctx);
  }
  xpath_result(const xpath_result &) = delete;
  xpath_result &operator=(const xpath_result &) = delete;
  // A failed context, a failed evaluation and a result that is not a node set all count as 0. at()
  // does no check of its own and needs 0 <= i < count().
  int count() const {
    if (!obj || obj->type != XPATH_NODESET || !obj->nodesetval) return 0;
    return obj->nodesetval->nodeNr;
  }
  xmlNodePtr at(int i) const { return obj->nodesetval->nodeTab[i]; }
};

// Formats into the stack buffer first and again only if the text did not fit: 511 characters fit
// with their NUL, 512 take the second pass. The arguments are restarted because vsnprintf leaves
// ap unusable, and resize cuts off the byte added for the NUL. A formatting error gives an empty
// string.
[[gnu::format(printf, 1, 2)]] std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, f);
  vsnprintf(big.data(), big.size(), f, ap);
  va_end(ap);
  big.resize(n);
  return big;
}

// A leading decimal number as C's atoi reads it, saturated instead of
// undefined on overflow.
long long leading_number(const char *s) {
  errno = 0;
  long long v = strtoll(s, nullptr, 10);
  return v;
}

int leading_int(const char *s) {
  long long v = leading_number(s);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// 1..65535: the number cut to 32 bits must equal its low 16 bits, not 0.
bool port_like(const char *s, uint16_t *out) {
  // For 70000, v32 is 70000 and v16 is 4464, so it is refused; -1 becomes 4294967295 against 65535
  // and is refused too. Text without a leading number reads as 0.
  uint32_t v32 = static_cast<uint32_t>(leading_number(s));
  uint16_t v16 = static_cast<uint16_t>(v32);
  if (v32 != v16 || v16 == 0) return false;
  *out = v16;
  return true;
}

bool resolve_ipv4(const char *text, struct in_addr *out) {
  if (inet_aton(text, out)) return true;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  if (res->ai_family == AF_INET && res->ai_addr) {
    *out = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    ok = true;
  }
  freeaddrinfo(res);
  return ok;
}

// One node as read from the document, before any topology object exists. Weight and ports are in
// host byte order; build converts the ports with htons. id_str holds the 36-character lower-case
// text and its NUL.
struct node_spec {
  unsigned char id[16];
  char id_str[37];
  uint16_t weight, port, apiport;
  struct in_addr addr;
  std::string hostname;
  topo_host_ringside_t side;
};

// The bucket is the top FAST_SIZE_BITS bits of the location, taken from its first two bytes, so
// buckets rise with the sort order and fill_hints can walk the ring once.
inline uint16_t bucket_of(const uint8_t *loc) {
  return static_cast<FAST_TYPE>((static_cast<unsigned>(loc[0]) << 8 | loc[1]) >> (16 - FAST_SIZE_BITS));
}

// Hashes one fixed-size record per node, in the order of the vector: 37 bytes of id text with its
// NUL, a zero byte, the weight in big-endian order and, if sided, the side in two bytes.
// Reordering different nodes therefore changes the signature, while addresses, ports and TLS do
// not enter it.
void compute_signature(const std::vector<node_spec> &nodes, bool sided, int w, uint8_t *sig) {
  const size_t rec = sided ? sizeof(host_config_sigpart_withside) : sizeof(host_config_sigpart);
  static_assert(sizeof(host_config_sigpart) == 40 && sizeof(host_config_sigpart_withside) == 42);
  std::vector<uint8_t> bytes((nodes.size() + 1) * rec, 0);
  uint8_t *p = bytes.data();
  for (const auto &n : nodes) {
    memcpy(p, n.id_str, 37);
    p[38] = static_cast<uint8_t>(n.weight >> 8);
    p[39] = static_cast<uint8_t>(n.weight);
    if (sided) {
      p[40] = 0;
      p[41] = static_cast<uint8_t>(n.side);
    }
    p += rec;
  }
  size_t len = nodes.size() * rec;
  // A write count other than 2 adds a record with a zero id and w in the weight's place. Three
  // unsided nodes hash 3 * 40 = 120 bytes with w = 2 and 160 bytes with w = 3.
  if (w != 2) {
    p[38] = static_cast<uint8_t>(w >> 8);
    p[39] = static_cast<uint8_t>(w);
    len += rec;
  }
  topo_hash(bytes.data(), len, sig);
}

void fill_hints(topo_config *tc) {
  const int32_t n = static_cast<int32_t>(tc->ring_size);
  int32_t pos = 0;
  // lower is the first point whose bucket is at least b and upper the first whose bucket is above
  // b, both held to n - 1; for an empty bucket they are equal. pos never moves back, so the ring
  // must already be sorted.
  for (int b = 0; b < FAST_SIZE; b++) {
    while (pos < n && bucket_of(FLR(tc, pos)) < b) pos++;
    tc->fast_search_hints[b].lower = pos < n ? pos : n - 1;
    int32_t up = pos;
    while (up < n && bucket_of(FLR(tc, up)) <= b) up++;
    tc->fast_search_hints[b].upper = up < n ? up : n - 1;
  }
}

// The next two distinct nodes after each point, walking forward with
// wrap-around over the points of its side (all points when unsided). Built
// backwards: a point's pair is the first two nodes of (next point's node,
// next point's pair) other than its own. Two turns around the cycle: the
// first ends with exact pairs at the ring's start, which the second carries
// over the wrap.
void fill_next_nodes(topo_ring *r, uint32_t n, bool sided) {
  constexpr uint32_t none = topo_fast_point::kNoNode;
  for (uint64_t side = 0; side < (sided ? 2u : 1u); side++) {
    std::vector<uint32_t> seq;
    for (uint32_t k = 0; k < n; k++)
      if (!sided || (r->fast[k].word >> 63) == side) seq.push_back(k);
    const size_t m = seq.size();
    if (m == 0) continue;
    uint32_t after1 = none, after2 = none;  // the pair of seq[(j + 1) % m]
    for (size_t turn = 0; turn < 2; turn++) {
      for (size_t j = m; j-- > 0;) {
        topo_fast_point &p = r->fast[seq[j]];
        const uint32_t nxt = r->fast[seq[(j + 1) % m]].node();
        // With own node 4, next node 7 and the next point's pair (4, 2), the candidates are 7, 4,
        // 2 and the result is 7, 2. With fewer than three nodes on the side, the places left over
        // stay kNoNode.
        const uint32_t cand[3] = {nxt, after1, after2};
        uint32_t d[2] = {none, none};
        int got = 0;
        for (uint32_t c : cand)
          if (got < 2 && c != none && c != p.node() && (got == 0 || d[0] != c)) d[got++] = c;
        if (turn == 0 && j + 1 == m) d[0] = d[1] = none;  // nothing known yet past the end
        // Bits 8 to 15 take the first following node and bits 16 to 23 the second; the location
        // prefix and the point's own node keep their bits.
        p.word = (p.word & ~uint64_t{0xffff00}) | uint64_t{d[0]} << 8 | uint64_t{d[1]} << 16;
        after1 = d[0];
        after2 = d[1];
      }
    }
  }
}

// Bucket index of the fast lookup: 2^bits buckets for N points with bits =
// ceil(log2 N) + 1, within [8, 22] (22 bits: 16 MiB of index for the largest
// rings, where the points themselves take 64 MiB).
void fill_first(topo_ring *r) {
  const uint32_t n = static_cast<uint32_t>(r->fast.size() - 1);
  unsigned bits = 1;
  while (bits < 32 && (uint64_t{1} << bits) < n) bits++;
  // For 1000 points the loop stops at 10, since 1024 >= 1000, so bits becomes 11: 2048 buckets, a
  // shift of 53 and 2049 entries.
  bits = std::clamp(bits + 1, 8u, 22u);
  r->first_shift = 64 - bits;
  // The extra last entry keeps the value n, so bucket b is the range from first[b] up to but not
  // including first[b + 1], even for the last bucket.
  r->first.assign((size_t{1} << bits) + 1, n);
  uint32_t pos = 0;
  for (uint32_t b = 0; b + 1 < r->first.size(); b++) {
    while (pos < n && (r->fast[pos].word >> r->first_shift) < b) pos++;
    r->first[b] = pos;
  }
}

// Largest number of points: every node at the largest weight. A point's
// number in node order then fits the 24 low bits of its ring record.
constexpr uint32_t kMaxPoints = uint32_t{MAX_CLUSTER_SIZE} * 65535u;
static_assert(kMaxPoints <= topo_fast_point::kLow + 1);

uint64_t prefix_of(const uint8_t *loc) {
  uint64_t v = 0;
  for (int b = 0; b < 8; b++) v = v << 8 | loc[b];
  return v & ~topo_fast_point::kLow;
}

// The ring: every node's points hashed into one flat array (node order), then
// put in location order by one sort of 8-byte records, the location's first
// five bytes above the point's number, so that equal locations keep the
// order of their nodes and numbers. Points whose first five bytes agree are
// ordered by their whole location afterwards. Fills the slots, both flat
// rings and the records of the fast lookup (with the node in the low byte).
void place_points(topo_config *tc, uint32_t total) {
  topo_ring *r = tc->ring;
  r->slots.reset(new host_config_slot[total]());
  std::vector<topo_fast_point> &fast = r->fast;
  // One record more than there are points; the sort leaves it out and build fills it afterwards.
  fast.resize(size_t{total} + 1);
  uint32_t k = 0;
  for (uint16_t i = 0; i < tc->host_count; i++) {
    host_config *h = &tc->hc[i];
    uint8_t point[38];
    memcpy(point, h->id_str, 36);
    for (uint32_t j = 0; j < h->weight; j++, k++) {
      host_config_slot *slot = &r->slots[k];
      // A point hashes the 36 id characters and its number in big-endian order, 38 bytes in all.
      // Positions thus depend only on the node's id, side and point number: raising a weight from
      // 100 to 101 adds one point without moving the others.
      point[36] = static_cast<uint8_t>(j >> 8);
      point[37] = static_cast<uint8_t>(j);
      topo_hash(point, sizeof point, slot->location);
      // Side a goes to the lower half of the ring and side b to the upper half; fill_next_nodes
      // reads the side back from this top bit.
      if (h->ringside == TOPO_RINGSIDE_A) slot->location[0] &= 0x7f;
      if (h->ringside == TOPO_RINGSIDE_B) slot->location[0] |= 0x80;
      slot->node = h;
      slot->idx = static_cast<uint16_t>(j);
      fast[k].word = prefix_of(slot->location) | k;
    }
  }
  auto by_word = [](const topo_fast_point &a, const topo_fast_point &b) { return a.word < b.word; };
  std::sort(fast.begin(), fast.begin() + total, by_word);
  const host_config_slot *slots = r->slots.get();
  auto whole = [slots](const topo_fast_point &a, const topo_fast_point &b) {
    const int c = memcmp(slots[a.word & topo_fast_point::kLow].location,
                         slots[b.word & topo_fast_point::kLow].location, 32);
    // Equal locations fall back to the point number, which gives std::sort a strict order and one
    // fixed result.
    return c != 0 ? c < 0 : a.word < b.word;
  };
  for (uint32_t a = 0; a < total;) {
    uint32_t b = a + 1;
    while (b < total && fast[b].prefix() == fast[a].prefix()) b++;
    if (b - a > 1) std::sort(fast.begin() + a, fast.begin() + b, whole);
    a = b;
  }
  for (uint32_t i = 0; i < total; i++) {
    // The slot must be found before the record is rewritten, because the node index replaces the
    // point number that leads to the slot.
    host_config_slot *slot = &r->slots[fast[i].word & topo_fast_point::kLow];
    memcpy(FLR(tc, i), slot->location, 32);
    tc->fast_slot_ring[i] = slot;
    fast[i].word = fast[i].prefix() | static_cast<uint64_t>(slot->node - tc->hc);
  }
  r->points.first = tc->fast_slot_ring;
  r->points.n = total;
}

struct topo_deleter {
  void operator()(topo_config *tc) const { topo_free(tc); }
};

// Steps 8 to 11: the object, addressing, ring, flat ring and index.
std::unique_ptr<topo_config, topo_deleter> build(const std::vector<node_spec> &nodes, int w, bool sided,
                                                 bool tls, const uint8_t *sig) {
  // calloc leaves the pointers null, so an early return can pass the partly filled object to
  // topo_free through topo_deleter.
  std::unique_ptr<topo_config, topo_deleter> tc(static_cast<topo_config *>(calloc(1, sizeof(topo_config))));
  if (!tc) return nullptr;
  memcpy(tc->signature, sig, 32);
  for (int i = 0; i < 32; i++) snprintf(tc->hex_signature + 2 * i, 3, "%02x", sig[i]);
  tc->w_count = static_cast<uint16_t>(w);
  tc->use_side = sided;
  tc->use_tls = tls;
  tc->hc = static_cast<host_config *>(calloc(nodes.size(), sizeof(host_config)));
  tc->ring = new topo_ring;
  tc->hostset = new topo_hostset;
  if (!tc->hc) return nullptr;
  tc->host_count = static_cast<uint16_t>(nodes.size());
  tc->hosts_unknown = tc->host_count;
  uint32_t total = 0;
  for (size_t i = 0; i < nodes.size(); i++) {
    const node_spec &s = nodes[i];
    host_config *h = &tc->hc[i];
    memcpy(h->id, s.id, 16);
    memcpy(h->id_str, s.id_str, 37);
    h->weight = s.weight;
    h->net_address = s.addr;
    h->net_port = htons(s.port);
    h->net_apiport = htons(s.apiport);
    h->active = TOPO_ACTIVE_UNKNOWN;
    h->ringside = s.side;
    h->topo = tc.get();
    h->hostname = strdup(s.hostname.c_str());
    std::string url = fmt("http%s://%s:%d", tls ? "s" : "", h->id_str, s.apiport);
    h->url_prefix = strdup(url.c_str());
    if (!h->hostname || !h->url_prefix) return nullptr;
    std::string ct = fmt("%s:%d:%s:%d", h->id_str, s.apiport, h->hostname, s.apiport);
    // On failure curl_slist_append returns null and leaves the old list intact, so connect_to
    // still holds the earlier entries when topo_free runs.
    struct curl_slist *l = curl_slist_append(tc->connect_to, ct.c_str());
    if (!l) return nullptr;
    tc->connect_to = l;
    total += s.weight;
  }
  for (size_t i = 0; i < nodes.size(); i++) {
    if (!tc->hostset->nodes.emplace(mirvel::topo::uuid_key(tc->hc[i].id), &tc->hc[i]).second) {
      kestL(kest_error, "Same uuid '%s' for different nodes.\n", tc->hc[i].id_str);
      return nullptr;
    }
  }
  tc->ring_size = total;
  tc->fast_loc_ring = static_cast<uint8_t *>(malloc(static_cast<size_t>(total) * 32));
  tc->fast_slot_ring = static_cast<host_config_slot **>(malloc(sizeof(host_config_slot *) * total));
  tc->fast_search_hints = static_cast<fast_search_hints_t *>(malloc(sizeof(fast_search_hints_t) * FAST_SIZE));
  if (!tc->fast_loc_ring || !tc->fast_slot_ring || !tc->fast_search_hints) return nullptr;
  place_points(tc.get(), total);
  kest_log_stream_t dbg = debug_stream();
  if (dbg) {
    for (uint32_t i = 0; i < total; i++) {
      const host_config_slot *slot = tc->fast_slot_ring[i];
      char hex[65];
      topo_hash_to_hex(slot->location, hex);
      kestL(dbg, "ring(%0.5f%%) %s: %s-%d\n", mirvel::topo::location_percent(slot->location), hex,
            slot->node->id_str, slot->idx);
    }
  }
  kestAssert(tc->ring->points.size() == total);
  // All ones is the largest word, so no point sorts after this end record. It is written after
  // place_points, which sizes the array.
  tc->ring->fast[total].word = ~uint64_t{0};
  fill_next_nodes(tc->ring, total, sided);
  fill_first(tc->ring);
  fill_hints(tc.get());
  return tc;
}

struct compile_failure {
  std::string msg;
};

topo_config *compile(xmlDocPtr doc, const char *hexhash, std::string &msg) {
  const char *expect = hexhash ? hexhash : "(null)";
  if (!doc) return nullptr;
  xpath_result root(doc, "/nodes");
  if (root.count() != 1 || root.at(0)->type != XML_ELEMENT_NODE) return nullptr;
  xmlNodePtr rn = root.at(0);

  bool tls = false;
  {
    // A missing attribute means no TLS, while a present one must be exactly "true" or "false";
    // "TRUE" or "1" rejects the document.
    xml_attr t(rn, "use_tls");
    if (t) {
      if (!strcmp(t.c(), "true")) {
        tls = true;
      } else if (strcmp(t.c(), "false") != 0) {
        kestL(kest_error, "topo \"%s\" has bad value for \"use_tls\"\n", expect);
        return nullptr;
      }
    }
  }

  int w = 2;
  bool defaulted = true;
  {
    xml_attr wc(rn, "write_copies");
    xml_attr n(rn, "n");
    const xml_attr *use = &wc;
    if (!wc && n) {
      kestL(kest_error, "topo \"%s\" using deprecated \"n\" instead of \"write_copies\"\n", expect);
      use = &n;
    }
    // A value below 1, or text that is not a number and so reads as 0, keeps the default of 2 and
    // leaves defaulted set. A write_copies that is present wins over n even then.
    if (*use) {
      int v = leading_int(use->c());
      if (v >= 1) {
        w = v;
        defaulted = false;
      }
    }
  }
  if (w > MAX_W) {
    msg = fmt("invalid topology: write_copies %d exceeds the max number of nodes %d", w, MAX_W);
    kestL(kest_error, "%s\n", msg.c_str());
    return nullptr;
  }

  xpath_result list(doc, "/nodes/node");
  const int count = list.count();
  if (count < 1) return nullptr;
  // One node cannot hold the default two copies, so w falls to 1. An explicit write_copies of 2
  // with one node is refused below instead.
  if (count == 1 && defaulted) {
    w = 1;
  } else if (w > count) {
    msg = fmt("invalid topology: write_copies %d > node count %d", w, count);
    kestL(kest_error, "%s\n", msg.c_str());
    return nullptr;
  }

  std::vector<node_spec> nodes;
  int side_a = 0, side_b = 0;
  for (int i = 0; i < count; i++) {
    xmlNodePtr nd = list.at(i);
    xml_attr id(nd, "id"), weight(nd, "weight"), address(nd, "address"), port(nd, "port"),
        apiport(nd, "apiport"), side(nd, "side");
    node_spec s{};
    if (!id) {
      msg = "bad id: (null)\n";
      return nullptr;
    }
    if (!mirvel::topo::uuid_parse(id.c(), s.id)) {
      msg = fmt("bad id: %s\n", id.c());
      return nullptr;
    }
    mirvel::topo::uuid_unparse_lower(s.id, s.id_str);
    // id_str is the lower-case form made from the parsed bytes, so an id with upper-case letters
    // differs here. The signature and the ring points hash id_str.
    if (strncmp(id.c(), s.id_str, 36) != 0) {
      msg = fmt("bad id: %s (should be all lower-case letters in uuid)\n", id.c());
      return nullptr;
    }
    if (!port || !address || !weight || !apiport) {
      msg = "port, apiport, address and weight must be specified.\n";
      return nullptr;
    }
    if (!port_like(weight.c(), &s.weight)) {
      msg = fmt("node '%s': weight must > 0 and <= 65535\n", id.c());
      return nullptr;
    }
    if (!port_like(port.c(), &s.port)) {
      msg = fmt("node '%s': port must > 0 and <= 65535\n", id.c());
      return nullptr;
    }
    if (!port_like(apiport.c(), &s.apiport)) {
      msg = fmt("node '%s': apiport must > 0 and <= 65535\n", id.c());
      return nullptr;
    }
    if (!resolve_ipv4(address.c(), &s.addr)) {
      msg = fmt("node '%s': can't interpret address %s\n", id.c(), address.c());
      return nullptr;
    }
    s.hostname = address.c();
    if (!side || !strcmp(side.c(), "both")) {
      s.side = TOPO_RINGSIDE_BOTH;
    } else if (!strcmp(side.c(), "a")) {
      s.side = TOPO_RINGSIDE_A;
      side_a++;
    } else if (!strcmp(side.c(), "b")) {
      s.side = TOPO_RINGSIDE_B;
      side_b++;
    } else {
      msg = fmt("node '%s': side must be a,b, or both\n", id.c());
      return nullptr;
    }
    nodes.push_back(std::move(s));
  }

  // Sides are all or nothing: once one node has side a or b, each node needs one, so a document
  // that mixes in "both" is refused.
  const bool sided = side_a + side_b > 0;
  if (sided) {
    if (w == 1) {
      msg = "write_copies < # sides";
      return nullptr;
    }
    if (side_a + side_b != count) {
      msg = "mixed sided/unsided config";
      return nullptr;
    }
    // Each side needs at least half of w, rounded up. With w = 3 that is 2, so 1 node on a and 4
    // on b is refused although there are 5 nodes in all.
    if ((w + 1) / 2 > std::min(side_a, side_b)) {
      msg = "|side| < write_copies";
      return nullptr;
    }
  }
  // The bound comes before build because the point count, at most 65535 per node, must stay within
  // kMaxPoints.
  if (count > MAX_CLUSTER_SIZE) return nullptr;

  uint8_t sig[32];
  compute_signature(nodes, sided, w, sig);
  auto tc = build(nodes, w, sided, tls, sig);
  if (!tc) return nullptr;
  // The comparison ignores letter case and needs hex_signature, which build writes. A null hexhash
  // accepts any signature.
  if (hexhash && strcasecmp(hexhash, tc->hex_signature) != 0) {
    msg = fmt("invalid topology signature, should be %s\n", tc->hex_signature);
    return nullptr;
  }
  if (kest_log_stream_t dbg = debug_stream()) kestL(dbg, "compile topo: %s\n", tc->hex_signature);
  return tc.release();
}

}  // namespace

// The catch keeps C++ exceptions, such as a failed allocation, from crossing into C callers. A
// failure that threw or left no message reports "XML parse error". The caller releases *err with
// free; it can be null even after a failure, if strdup finds no memory.
extern "C" topo_config *topo_compile(xmlDocPtr doc, const char *hexhash, char **err) {
  if (err) *err = nullptr;
  std::string msg;
  topo_config *tc = nullptr;
  try {
    tc = compile(doc, hexhash, msg);
  } catch (...) {
    tc = nullptr;
    msg.clear();
  }
  if (!tc && err) *err = strdup(msg.empty() ? "XML parse error" : msg.c_str());
  return tc;
}
