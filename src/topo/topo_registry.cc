// The registry of known topologies, the current and next topology, this
// node's identity and the per-node activation states.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "topo/topo_internal.hh"

namespace {

// Keeps topologies by signature in a mutex-guarded map and publishes the current and next one
// through atomics, which readers load without the mutex. topo_retain enters a topology in the map;
// topo_initialize or topo_activate_next publishes it, and topo_transition moves next to current.
// These steps also move this node's state through host_activate, whose counters decide when reads
// are allowed and topo_wait_on_readwrite_barrier returns. topo_set_node takes this node's record
// from a published topology, so it can succeed only after one has been published.
struct registry {
  std::mutex mu;
  std::map<std::array<uint8_t, 32>, topo_config *> by_sig;
};

// Never destroyed: registered topologies live until the process ends.
registry *g_registry = nullptr;
std::once_flag g_registry_once;

// Creates the registry on first use, so callers need not run registry_init before.
registry &reg() {
  std::call_once(g_registry_once, [] { g_registry = new registry; });
  return *g_registry;
}

// Written by the one activating thread, read by any; atomics keep the reads
// whole without a lock.
std::atomic<topo_config *> g_current{nullptr};
std::atomic<topo_config *> g_next{nullptr};
// Points into a topology, which must therefore outlive it. Null until topo_set_node finds this
// node.
std::atomic<host_config *> g_self{nullptr};
std::atomic<kest_log_stream_t> g_debug{nullptr};
unsigned char g_my_id[16];
std::atomic<bool> g_ephemeral{false};
// Holds an id only once topo_set_i_am_ephemeral has been given one.
unsigned char g_ephemeral_id[16];

// An ephemeral id must not belong to a configured node; a match ends the process.
void ephemeral_conflict_check(topo_config *tc, const unsigned char *me) {
  if (g_ephemeral.load() && topo_contains(tc, me)) {
    kest_log_go_synch();
    kestL(kest_error, "Dangerous ephemeral node id conflict.\n");
    exit(-1);
  }
}

// Returns the address so that host_activate can lower one count and raise another. A value outside
// the four states gives null, and no count moves.
int *counter_of(topo_config *tc, topo_host_state_t s) {
  switch (s) {
    case TOPO_ACTIVE_UNKNOWN:
      return &tc->hosts_unknown;
    case TOPO_ACTIVE_NEW:
      return &tc->hosts_new;
    case TOPO_ACTIVE_TRANSITIONING:
      return &tc->hosts_transitioning;
    case TOPO_ACTIVE_TRANSITIONED:
      return &tc->hosts_transitioned;
  }
  return nullptr;
}

// Upper case is refused, unlike in uuid_parse, so a signature has just one accepted spelling.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

namespace mirvel::topo {

void registry_init() { reg(); }
kest_log_stream_t debug_stream() { return g_debug.load(std::memory_order_relaxed); }
host_config *self_node() { return g_self.load(); }

// The length check makes every read of t[i + 1] stay inside the text. On failure out may already
// hold some of the bytes.
bool uuid_parse(const char *t, unsigned char out[16]) {
  if (!t || strlen(t) != 36) return false;
  int o = 0;
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
      i++;
      continue;
    }
    auto hv = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = hv(t[i]), l = hv(t[i + 1]);
    if (h < 0 || l < 0 || i + 1 == 8 || i + 1 == 13 || i + 1 == 18 || i + 1 == 23) return false;
    out[o++] = static_cast<unsigned char>(h << 4 | l);
    i += 2;
  }
  return o == 16;
}

void uuid_unparse_lower(const unsigned char id[16], char out[37]) {
  static const char hex[] = "0123456789abcdef";
  int p = 0;
  for (int i = 0; i < 16; i++) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // uuid_parse expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[p++] = '-';
    out[p++] = hex[id[i] >> 4];
    out[p++] = hex[id[i] & 15];
  }
  out[p] = '\0';
}

// Takes the first 8 bytes as a big-endian fraction of 2^64: 0x80 followed by zeros is 2^63, which
// gives 50. Later bytes do not count, and values close to 2^64 can round to exactly 100.
double location_percent(const uint8_t *loc) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | loc[i];
  return static_cast<double>(v) * 100.0 * 0x1p-64;
}

}  // namespace mirvel::topo

extern "C" {

int topo_locator(const void *a, const void *b) {
  return memcmp(static_cast<const host_config_slot *>(a)->location,
                static_cast<const host_config_slot *>(b)->location, 32);
}

// The key is a bare 32-byte location, not a slot, in the argument order bsearch uses.
int topo_locator_k(const void *key, const void *b) {
  return memcmp(key, static_cast<const host_config_slot *>(b)->location, 32);
}

size_t topo_ring_size(const topo_config *tc) { return tc ? tc->ring_size : 0; }

const host_config_slot *topo_ring_slot(const topo_config *tc, size_t i) {
  if (!tc || i >= tc->ring_size) return nullptr;
  return tc->fast_slot_ring[i];
}

// Matches an exact location only. A key between two points gives null, where placement would go on
// to the next point.
const host_config_slot *topo_ring_find(const topo_config *tc, const uint8_t *loc) {
  if (!tc || !loc || !tc->ring) return nullptr;
  host_config_slot probe{};
  memcpy(probe.location, loc, 32);
  auto it = tc->ring->points.find(&probe);
  return it == tc->ring->points.end() ? nullptr : *it;
}

// The map keeps the pointer, not a copy. Retaining a signature that is already present aborts,
// even for the same pointer, so look it up with topo_retrieve first.
void topo_retain(topo_config *tc) {
  if (!tc) return;
  registry &r = reg();
  std::array<uint8_t, 32> k;
  memcpy(k.data(), tc->signature, 32);
  std::lock_guard<std::mutex> g(r.mu);
  if (!r.by_sig.emplace(k, tc).second) {
    kest_log_go_synch();
    kestL(kest_error, "[FATAL] hash collision %s in topology config?!\n", tc->hex_signature);
    abort();
  }
}

topo_config *topo_retrieve(const uint8_t *hash) {
  if (!hash) return nullptr;
  registry &r = reg();
  std::array<uint8_t, 32> k;
  memcpy(k.data(), hash, 32);
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.by_sig.find(k);
  return it == r.by_sig.end() ? nullptr : it->second;
}

topo_config *topo_retrieve_hex(const char *hexhash) {
  if (!hexhash || strlen(hexhash) != 64) return nullptr;
  uint8_t sig[32];
  for (int i = 0; i < 32; i++) {
    int h = hexval(hexhash[2 * i]), l = hexval(hexhash[2 * i + 1]);
    if (h < 0 || l < 0) return nullptr;
    sig[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return topo_retrieve(sig);
}

// Neither the map nor g_current, g_next or g_self is updated here, so tc must not be held by any
// of them. A partly built topology is accepted, since null members are skipped or harmless to
// free, but host_count must not exceed the initialized entries of hc.
void topo_free(topo_config *tc) {
  if (!tc) return;
  if (tc->hc)
    for (int i = 0; i < tc->host_count; i++) {
      free(tc->hc[i].hostname);
      free(tc->hc[i].url_prefix);
    }
  free(tc->hc);
  delete tc->hostset;
  delete tc->ring;
  free(tc->fast_loc_ring);
  free(tc->fast_slot_ring);
  free(tc->fast_search_hints);
  if (tc->connect_to) curl_slist_free_all(tc->connect_to);
  free(tc->ca_chain);
  free(tc);
}

// A non-null buff needs room for 32 raw bytes. The returned text belongs to tc; a null tc gives
// "-", so the result can go straight into a log line, as in topo_transition.
const char *topo_signature(topo_config *tc, void *buff) {
  if (!tc) {
    if (buff) memset(buff, 0, 32);
    return "-";
  }
  if (buff) memcpy(buff, tc->signature, 32);
  return tc->hex_signature;
}

host_config *topo_contains(topo_config *conf, const unsigned char *hostid) {
  if (!conf || !hostid || !conf->hostset) return nullptr;
  auto it = conf->hostset->nodes.find(mirvel::topo::uuid_key(hostid));
  return it == conf->hostset->nodes.end() ? nullptr : it->second;
}

int topo_size(topo_config *tc) { return tc ? tc->host_count : 0; }
int topo_n(topo_config *tc) { return tc ? tc->w_count : 0; }
int topo_w(topo_config *tc) { return tc ? tc->w_count : 0; }
kest_boolean topo_sided(topo_config *tc) { return tc ? tc->use_side : false; }
topo_config *topo_active(void) { return g_current.load(std::memory_order_acquire); }
topo_config *topo_next_active(void) { return g_next.load(std::memory_order_acquire); }
topo_config *topo_target(void) {
  topo_config *n = topo_next_active();
  return n ? n : topo_active();
}
void topo_set_debug(kest_log_stream_public_t ndebug) { g_debug.store(ndebug); }

const char *topo_host_state_name(topo_host_state_t s) {
  switch (s) {
    case TOPO_ACTIVE_UNKNOWN:
      return "unknown";
    case TOPO_ACTIVE_NEW:
      return "new";
    case TOPO_ACTIVE_TRANSITIONING:
      return "transitioning";
    case TOPO_ACTIVE_TRANSITIONED:
      return "transitioned";
  }
  return "error";
}

// Adds up the callback results and does not stop at a failure. With a callback that returns 1 on
// success, such as topo_write_entry, a sum equal to host_count means that every node succeeded.
int topo_apply(topo_config *tc, void *thunk, int (*f)(topo_config *, host_config *, void *)) {
  if (!tc || !f) return 0;
  int sum = 0;
  for (int i = 0; i < tc->host_count; i++) sum += f(tc, &tc->hc[i], thunk);
  return sum;
}

// Goes by ring point in location order, so a node is passed once for each of its points.
int ring_apply(topo_config *tc, void *thunk,
               int (*f)(topo_config *, host_config *, unsigned short, uint8_t *, double, void *)) {
  if (!tc || !f || !tc->ring) return 0;
  int sum = 0;
  for (host_config_slot *s : tc->ring->points)
    sum += f(tc, s->node, s->idx, s->location, mirvel::topo::location_percent(s->location), thunk);
  return sum;
}

// Compares instead of subtracting, which could overflow for ints of opposite sign.
int sorter_tmp_sort(const void *a, const void *b) {
  int x = static_cast<const sorter_tmp_struct *>(a)->rand,
      y = static_cast<const sorter_tmp_struct *>(b)->rand;
  return x < y ? -1 : x > y;
}

// Sorts all host indexes by random keys and takes the first m, so no host repeats. With 5 hosts,
// cnt 3 gives 3 of them and cnt 8 gives 5.
int topo_randomize_hosts(topo_config *tc, host_config **h, int cnt) {
  if (!tc || !h || cnt <= 0) return 0;
  int m = std::min(cnt, static_cast<int>(tc->host_count));
  std::vector<sorter_tmp_struct> keys(tc->host_count);
  for (int i = 0; i < tc->host_count; i++) keys[i] = {i, static_cast<int>(random())};
  qsort(keys.data(), keys.size(), sizeof(sorter_tmp_struct), sorter_tmp_sort);
  for (int i = 0; i < m; i++) h[i] = &tc->hc[keys[i].idx];
  return m;
}

void topo_set_i_am_ephemeral(unsigned char *v) {
  // The id is copied before the flag is set, so a reader that sees the flag finds the id in place.
  if (v) memcpy(g_ephemeral_id, v, 16);
  g_ephemeral.store(true);
}

kest_boolean topo_i_am_ephemeral(void) { return g_ephemeral.load(); }

// Prefers the ephemeral id, then the record found by topo_set_node, then the id last passed to it,
// which is all zero before the first call.
void topo_me(unsigned char *me) {
  if (!me) return;
  if (g_ephemeral.load()) {
    memcpy(me, g_ephemeral_id, 16);
  } else if (host_config *self = g_self.load()) {
    memcpy(me, self->id, 16);
  } else {
    memcpy(me, g_my_id, 16);
  }
}

int topo_set_node(unsigned char *id) {
  if (!id) return -1;
  char idstr[37];
  mirvel::topo::uuid_unparse_lower(id, idstr);
  // All 38 bytes are hashed, including the two zero bytes after the text. The lookup below needs
  // an exact location, so this layout must agree with the one the ring points are built from.
  uint8_t point[38] = {};
  memcpy(point, idstr, 36);
  uint8_t base[32];
  topo_hash(point, sizeof point, base);
  // Stored before the search, so topo_me can fall back on it even when no topology has the node
  // and -1 is returned.
  memcpy(g_my_id, id, 16);
  // Next comes first, so a node present in both topologies gets its record from the coming one.
  for (topo_config *tc : {topo_next_active(), topo_active()}) {
    if (!tc) continue;
    uint8_t loc[32];
    memcpy(loc, base, 32);
    if (tc->use_side) {
      host_config *h = topo_contains(tc, id);
      if (!h) continue;
      // In a sided ring the top bit of a location is its side: 0xc3 becomes 0x43 on A, and 0x43
      // becomes 0xc3 on B.
      if (h->ringside == TOPO_RINGSIDE_A) loc[0] &= 0x7f;
      if (h->ringside == TOPO_RINGSIDE_B) loc[0] |= 0x80;
    }
    const host_config_slot *s = topo_ring_find(tc, loc);
    if (!s) continue;
    g_self.store(s->node);
    if (g_ephemeral.load()) kestL(kest_error, "Dangerous ephemeral node id conflict: %s\n", idstr);
    return 0;
  }
  return -1;
}

int topo_update_ip(topo_config *conf, char *node_id, char *ip_address, char *port, char *apiport) {
  unsigned char id[16];
  if (!conf || !node_id || !mirvel::topo::uuid_parse(node_id, id)) return -1;
  host_config *h = topo_contains(conf, id);
  if (!h) return -1;
  // Parsed into a local, so a bad address returns -1 with the node unchanged. A null argument
  // keeps the present value.
  struct in_addr a = h->net_address;
  if (ip_address && !inet_aton(ip_address, &a)) return -1;
  h->net_address = a;
  if (port) h->net_port = htons(static_cast<uint16_t>(strtol(port, nullptr, 10)));
  if (apiport) h->net_apiport = htons(static_cast<uint16_t>(strtol(apiport, nullptr, 10)));
  return 0;
}

void host_activate(topo_config *conf, host_config *hc, topo_host_state_t state) {
  // A null hc is accepted, so callers can pass a failed topo_contains directly. An unchanged state
  // returns before the counters move.
  if (!conf || !hc || hc->active == state) return;
  if (int *old = counter_of(conf, hc->active)) (*old)--;
  if (int *nw = counter_of(conf, state)) (*nw)++;
  hc->active = state;
  // New nodes do not hold reads back. If the last unknown node becomes transitioning, the counts
  // are 0 and 1 and reads stay closed; once it is transitioned both are 0 and reads open. Nothing
  // here closes them again.
  if (conf->hosts_unknown == 0 && conf->hosts_transitioning == 0) conf->reads_allowed = 1;
}

int topo_initialize(topo_config *conf, topo_config *next, unsigned char *me) {
  g_current.store(conf, std::memory_order_release);
  if (conf && me) host_activate(conf, topo_contains(conf, me), TOPO_ACTIVE_TRANSITIONED);
  g_next.store(next, std::memory_order_release);
  if (next && me) {
    ephemeral_conflict_check(next, me);
    // With no current topology this node enters as new, which does not delay reads; otherwise it
    // is transitioning and does.
    host_activate(next, topo_contains(next, me), conf ? TOPO_ACTIVE_TRANSITIONING : TOPO_ACTIVE_NEW);
  }
  return 0;
}

int topo_activate_next(topo_config *conf) {
  // Only one change can be pending: a second is refused until topo_transition clears g_next or
  // topo_initialize replaces it.
  if (topo_next_active()) return -1;
  g_next.store(conf, std::memory_order_release);
  unsigned char me[16];
  topo_me(me);
  ephemeral_conflict_check(conf, me);
  host_activate(conf, topo_contains(conf, me), TOPO_ACTIVE_TRANSITIONING);
  return 0;
}

int topo_transition(void) {
  unsigned char me[16];
  topo_me(me);
  topo_config *next = topo_next_active();
  if (!next) return -1;
  // Current is set before next is cleared. topo_target loads them in the opposite order, so during
  // the switch it finds this topology through one or the other, never the old one.
  g_current.store(next, std::memory_order_release);
  g_next.store(nullptr, std::memory_order_release);
  ephemeral_conflict_check(next, me);
  host_activate(next, topo_contains(next, me), TOPO_ACTIVE_TRANSITIONED);
  kestL(kest_error, "TOPO(0): %s\n", topo_signature(topo_active(), nullptr));
  kestL(kest_error, "TOPO(1): %s\n", topo_signature(topo_next_active(), nullptr));
  return 0;
}

// Polls once a second, so it can return up to about a second late, and it blocks for as long as
// host_activate has not opened reads.
int topo_wait_on_readwrite_barrier(topo_config *conf) {
  if (!conf) return 0;
  while (!__atomic_load_n(&conf->reads_allowed, __ATOMIC_ACQUIRE)) sleep(1);
  return 0;
}

}  // extern "C"
