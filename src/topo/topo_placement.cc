// Placement of 32-byte keys on the ring: the fast lookup over the flat ring
// and its index, the reference lookup over the ordered ring, and the
// ownership questions and node lists built on them.
#include <cstdio>
#include <cstring>

#include "topo/topo_internal.hh"

// The locator module provides the key of a metric; weak so that topology code
// links (and answers "not mine") in programs without it.
extern "C" const unsigned char *mirvel_metric_locator_get_hash(const mirvel_metric_locator_t *)
    __attribute__((weak));

namespace {

constexpr size_t kNameKeyLen = 4134;  // 4096 name and tags + 37 UUID text + 1

int copies_wanted(const topo_config *tc, int count) {
  int n = (count > 0 && count < tc->w_count) ? count : tc->w_count;
  kestAssert(n >= 1);
  return n;
}

inline bool taken(host_config *const *loc, int i, const host_config *h) {
  for (int j = 0; j < i; j++)
    if (loc[j] == h) return true;
  return false;
}

inline uint64_t prefix_of(const uint8_t *k) {
  uint64_t v;
  memcpy(&v, k, 8);
  return __builtin_bswap64(v);
}

constexpr uint64_t kTop = uint64_t{1} << 63;

// Location at i against the key (its top bit flipped when `flip`; kp is the
// key's 7-byte prefix): the prefix decides unless equal, which is rare enough to pay for a copy.
inline int cmp_point(const topo_config *tc, const topo_fast_point *pts, int32_t i, uint64_t kp,
                     const uint8_t *key, bool flip) {
  const uint64_t pp = pts[i].prefix();
  if (pp != kp) return pp < kp ? -1 : 1;
  uint8_t k[32];
  memcpy(k, key, 32);
  if (flip) k[0] ^= 0x80;
  return memcmp(FLR(tc, i), k, 32);
}

// First index whose location is >= the key, through the bucket's hints.
inline uint32_t start_index(const topo_config *tc, const topo_fast_point *pts, const fast_search_hints_t &h,
                            uint64_t kp, const uint8_t *key, bool flip) {
  const uint32_t n = tc->ring_size;
  int32_t lo = h.lower;
  int32_t hi = h.upper;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = cmp_point(tc, pts, mid, kp, key, flip);
    if (c == 0) return static_cast<uint32_t>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  uint32_t s = static_cast<uint32_t>(lo);
  if (cmp_point(tc, pts, lo, kp, key, flip) < 0) s++;
  return s > n - 1 ? 0 : s;
}

// Taken nodes as a bit set over hc indexes (at most MAX_CLUSTER_SIZE).
struct node_bits {
  uint64_t w[MAX_CLUSTER_SIZE / 64] = {};
  bool has(uint32_t i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  void add(uint32_t i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
};

int place_fast(const topo_config *tc, const uint8_t *key, host_config **loc, int count) {
  const int n = copies_wanted(tc, count);
  const uint32_t size = tc->ring_size;
  const topo_fast_point *pts = tc->ring->fast.data();
  const fast_search_hints_t *hints = tc->fast_search_hints;
  for (int i = 0; i < n && i < MAX_W; i++) loc[i] = nullptr;
  // Both searched start points depend on the key only: find them together so
  // that their cache misses overlap. The working key is the original with its
  // top bit flipped after each copy.
  const uint64_t kp = prefix_of(key) & ~uint64_t{0xff};
  const unsigned b0 = static_cast<unsigned>(kp >> (64 - FAST_SIZE_BITS));
  const unsigned b1 = b0 ^ (1u << (FAST_SIZE_BITS - 1));
  const fast_search_hints_t h0 = hints[b0];
  uint32_t first[2] = {0, 0};
  if (n > 1) {
    const fast_search_hints_t h1 = hints[b1];
    __builtin_prefetch(&pts[h1.lower]);
    first[0] = start_index(tc, pts, h0, kp, key, false);
    first[1] = start_index(tc, pts, h1, kp ^ kTop, key, true);
  } else {
    first[0] = start_index(tc, pts, h0, kp, key, false);
  }
  uint32_t at[MAX_W];
  node_bits taken_set;
  const bool sided = tc->use_side;
  uint64_t want_bit = kp & kTop;
  for (int i = 0; i < n; i++) {
    uint32_t idx = i < 2 ? first[i] : (at[i - 2] + 1 == size ? 0 : at[i - 2] + 1);
    if (sided) {
      for (uint32_t steps = 0; steps < size - 1 && (pts[idx].word & kTop) != want_bit; steps++)
        idx = idx + 1 == size ? 0 : idx + 1;
    }
    uint32_t node = pts[idx].node();
    while (taken_set.has(node)) {
      // In a sided ring a point's top bit is its node's side.
      const uint32_t d = node;
      uint32_t steps = 0;
      do {
        idx = idx + 1 == size ? 0 : idx + 1;
        node = pts[idx].node();
        steps++;
      } while ((node == d || (sided && (pts[idx].word & kTop) != want_bit)) && steps < size - 1);
      kestAssert(node != d && (!sided || (pts[idx].word & kTop) == want_bit));
    }
    at[i] = idx;
    taken_set.add(node);
    loc[i] = &tc->hc[node];
    want_bit ^= kTop;
  }
  return n;
}

int place_slow(const topo_config *tc, const uint8_t *key32, host_config **loc, int count) {
  const int n = copies_wanted(tc, count);
  for (int i = 0; i < n && i < MAX_W; i++) loc[i] = nullptr;
  const auto &pts = tc->ring->points;
  host_config_slot probe{};
  memcpy(probe.location, key32, 32);
  for (int i = 0; i < n; i++) {
    auto it = pts.lower_bound(&probe);
    bool wrapped = false;
    for (;;) {
      if (it == pts.end()) {
        if (wrapped) break;
        wrapped = true;
        it = pts.begin();
        continue;
      }
      const host_config_slot *s = *it;
      bool side_ok = !tc->use_side || !((s->location[0] ^ probe.location[0]) & 0x80);
      if (side_ok && !taken(loc, i, s->node)) {
        loc[i] = s->node;
        break;
      }
      ++it;
    }
    kestAssert(loc[i]);
    probe.location[0] ^= 0x80;
  }
  return n;
}

const uint8_t *locator_key(const mirvel_metric_locator_t *ml) {
  if (!ml || !mirvel_metric_locator_get_hash) return nullptr;
  return mirvel_metric_locator_get_hash(ml);
}

// Formats "<a>-<b>" into buf; false when it does not fit.
bool name_key(char (&buf)[kNameKeyLen], const char *a, const char *b, size_t *len) {
  if (!a || !b) return false;
  int r = snprintf(buf, sizeof buf, "%s-%s", a, b);
  if (r < 0 || static_cast<size_t>(r) >= sizeof buf) return false;
  *len = static_cast<size_t>(r);
  return true;
}

bool owners_include(host_config *const *loc, int n, const unsigned char *id) {
  for (int i = 0; i < n; i++)
    if (loc[i] && memcmp(loc[i]->id, id, 16) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

int topo_find_insertion_point_key(const topo_config *tc, const uint8_t *key, host_config **loc, int count) {
  if (!tc || !key || !loc) return 0;
  return place_fast(tc, key, loc, count);
}

int topo_find_insertion_point_key_slow(const topo_config *tc, const uint8_t *key, host_config **loc,
                                       int count) {
  if (!tc || !key || !loc) return 0;
  return place_slow(tc, key, loc, count);
}

int topo_find_insertion_point_config(const topo_config *tc, const void *buf, size_t buflen, host_config **loc,
                                     int count) {
  uint8_t key[32];
  topo_hash(buf, buflen, key);
  return topo_find_insertion_point_key(tc, key, loc, count);
}

int topo_find_insertion_point_config_slow(topo_config *tc, const void *buf, size_t buflen, host_config **loc,
                                          int count) {
  uint8_t key[32];
  topo_hash(buf, buflen, key);
  return topo_find_insertion_point_key_slow(tc, key, loc, count);
}

int topo_find_insertion_point_config_locator(const topo_config *tc, const mirvel_metric_locator_t *ml,
                                             host_config **loc, int count) {
  return topo_find_insertion_point_key(tc, locator_key(ml), loc, count);
}

int topo_find_insertion_point_config_locator_slow(topo_config *tc, const mirvel_metric_locator_t *ml,
                                                  host_config **loc, int count) {
  return topo_find_insertion_point_key_slow(tc, locator_key(ml), loc, count);
}

int topo_find_insertion_point(const void *buf, size_t buflen, host_config **loc, int count) {
  const topo_config *tc = topo_active();
  if (!tc) return 0;
  return topo_find_insertion_point_config(tc, buf, buflen, loc, count);
}

int topo_find_insertion_point_uuidstr_name(const char *id_str, const char *metric_name, host_config **loc,
                                           int count) {
  char buf[kNameKeyLen];
  size_t len;
  if (!name_key(buf, id_str, metric_name, &len)) return 0;
  return topo_find_insertion_point(buf, len, loc, count);
}

int topo_find_insertion_point_name(unsigned char *id, const char *metric_name, host_config **loc, int count) {
  if (!id) return 0;
  char idstr[37];
  mirvel::topo::uuid_unparse_lower(id, idstr);
  return topo_find_insertion_point_uuidstr_name(idstr, metric_name, loc, count);
}

void topo_find_two(topo_config *tc, unsigned char *id, char *metric_name, host_config **h1,
                   host_config **h2) {
  host_config *loc[MAX_W] = {};
  if (tc && id && metric_name) {
    char idstr[37];
    mirvel::topo::uuid_unparse_lower(id, idstr);
    char buf[kNameKeyLen];
    int r = snprintf(buf, sizeof buf, "%s-%s", idstr, metric_name);
    if (r >= 0) {
      size_t len = static_cast<size_t>(r) < sizeof buf ? static_cast<size_t>(r) : sizeof buf - 1;
      topo_find_insertion_point_config(tc, buf, len, loc, 2);
    }
  }
  if (h1) *h1 = loc[0];
  if (h2) *h2 = loc[1];
}

kest_boolean topo_is_local_to_topology(const mirvel_metric_locator_t *ml, const topo_config *tc,
                                       unsigned char *me, host_config **hc) {
  if (!tc || !me || !hc) return false;
  int n = topo_find_insertion_point_config_locator(tc, ml, hc, 0);
  return owners_include(hc, n, me);
}

kest_boolean topo_is_mine(const mirvel_metric_locator_t *ml) {
  const topo_config *tc = topo_active();
  if (!tc) return false;
  unsigned char me[16];
  topo_me(me);
  host_config *loc[MAX_W];
  return topo_is_local_to_topology(ml, tc, me, loc);
}

bool topo_is_mine_uuid_name(const char *uuid_str, const char *metric_str) {
  if (!uuid_str || !metric_str) return false;
  if (strlen(uuid_str) + strlen(metric_str) + 2 >= kNameKeyLen) {
    kestL(kest_error, "topo_is_mine_uuid_name: skipping %s-%s, too long\n", uuid_str, metric_str);
    return false;
  }
  const topo_config *tc = topo_active();
  if (!tc) return false;
  char buf[kNameKeyLen];
  size_t len;
  if (!name_key(buf, uuid_str, metric_str, &len)) return false;
  host_config *loc[MAX_W];
  int n = topo_find_insertion_point_config(tc, buf, len, loc, 0);
  unsigned char me[16];
  topo_me(me);
  return owners_include(loc, n, me);
}

}  // extern "C"
