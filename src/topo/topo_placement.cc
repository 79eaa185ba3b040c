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

// Past the points of `pts` from i whose prefix equals kp but whose full
// location is below the key (top bit flipped when `flip`). Equal 5-byte
// prefixes are rare enough to pay for a copy of the key.
[[gnu::noinline]] uint32_t skip_equal_prefix(const topo_config *tc, const topo_fast_point *pts, uint32_t i,
                                             uint64_t kp, const uint8_t *key, bool flip) {
  uint8_t k[32];
  memcpy(k, key, 32);
  if (flip) k[0] ^= 0x80;
  while (i < tc->ring_size && pts[i].prefix() == kp && memcmp(FLR(tc, i), k, 32) < 0) i++;
  return i;
}

// First index whose location is >= the key, 0 past the last point. A bucket
// holds a point or none on average: the first step is taken without a
// branch, and the only branch that depends on the data is the rare one for a
// crowded bucket, whose bounds come from the index alone.
inline uint32_t start_index(const topo_config *tc, const topo_ring &r, uint64_t kp, const uint8_t *key,
                            bool flip) {
  const topo_fast_point *pts = r.fast.data();
  const uint32_t *first = r.first.data() + (kp >> r.first_shift);
  const uint32_t lo = first[0], end = first[1];
  uint32_t i = lo + (pts[lo].prefix() < kp);
  if (end - lo > 1) [[unlikely]]
    while (pts[i].prefix() < kp) i++;
  if (pts[i].prefix() == kp) [[unlikely]]
    i = skip_equal_prefix(tc, pts, i, kp, key, flip);
  return i == tc->ring_size ? 0 : i;
}

// Taken nodes as a bit set over hc indexes (below MAX_CLUSTER_SIZE), in two
// registers. The word is selected arithmetically: a branch would go either
// way, and a word array would put a store-to-load round trip between copies.
struct node_bits {
  uint64_t lo = 0, hi = 0;
  static uint64_t high(uint32_t i) { return uint64_t{0} - ((i >> 6) & 1); }
  bool has(uint32_t i) const { return (((lo & ~high(i)) | (hi & high(i))) >> (i & 63)) & 1; }
  void add(uint32_t i) {
    const uint64_t m = uint64_t{1} << (i & 63);
    lo |= m & ~high(i);
    hi |= m & high(i);
  }
};
static_assert(MAX_CLUSTER_SIZE <= 128);

// Forward from idx to the first point on the wanted side (in a sided ring a
// point's top bit is its side) whose node is not taken; returns its record.
inline uint64_t walk(const topo_fast_point *pts, uint32_t size, uint32_t &idx, uint64_t want,
                     uint64_t side_mask, const node_bits &taken) {
  uint64_t w = pts[idx].word;
  for (uint32_t steps = 0; ((w ^ want) & side_mask) || taken.has(static_cast<uint32_t>(w & 0xff));) {
    kestAssert(++steps < size);
    idx = idx + 1 == size ? 0 : idx + 1;
    w = pts[idx].word;
  }
  return w;
}

// Copies alternate between the key's half of the ring and the other; copy i
// of 2 or more resumes one past copy i - 2. The points that walk skips all
// belong to nodes taken before, so copy i is the first node not yet taken in
// the sequence of distinct nodes met from copy i % 2's start; each record
// carries the first three of that sequence, which settles up to three copies
// without walking.
int place_fast(const topo_config *tc, const uint8_t *key, host_config **loc, int count) {
  const int n = copies_wanted(tc, count);
  const uint32_t size = tc->ring_size;
  const topo_ring &r = *tc->ring;
  const topo_fast_point *pts = r.fast.data();
  host_config *const hc = tc->hc;
  const uint64_t kp = prefix_of(key) & ~topo_fast_point::kLow;
  const uint64_t side_mask = tc->use_side ? kTop : 0;
  const uint64_t want0 = kp & kTop, want1 = want0 ^ kTop;
  // Both searched starts depend on the key only: found together, their
  // cache misses overlap.
  uint32_t at[MAX_W];
  at[0] = start_index(tc, r, kp, key, false);
  if (n > 1) at[1] = start_index(tc, r, kp ^ kTop, key, true);
  node_bits taken;
  const topo_fast_point p0{walk(pts, size, at[0], want0, side_mask, taken)};
  loc[0] = hc + p0.node();
  if (n == 1) return 1;
  if (n <= 3) {
    // The start of copy 1 lies on the other side in a sided ring, so only
    // copy 0's node can be in its way; copy 2 needs the second distinct node
    // after copy 0 when the first is copy 1's.
    if (((pts[at[1]].word ^ want1) & side_mask) != 0) [[unlikely]]
      walk(pts, size, at[1], want1, side_mask, taken);
    const topo_fast_point p1 = pts[at[1]];
    const uint32_t n1 = p1.node() == p0.node() ? p1.next1() : p1.node();
    kestAssert(n1 != topo_fast_point::kNoNode);
    loc[1] = hc + n1;
    if (n == 2) return 2;
    const uint32_t n2 = p0.next1() == n1 ? p0.next2() : p0.next1();
    kestAssert(n2 != topo_fast_point::kNoNode);
    loc[2] = hc + n2;
    return 3;
  }
  taken.add(p0.node());
  uint32_t node = walk(pts, size, at[1], want1, side_mask, taken) & 0xff;
  taken.add(node);
  loc[1] = hc + node;
  for (int i = 2; i < n; i++) {
    at[i] = at[i - 2] + 1 == size ? 0 : at[i - 2] + 1;
    node = walk(pts, size, at[i], (i & 1) ? want1 : want0, side_mask, taken) & 0xff;
    taken.add(node);
    loc[i] = hc + node;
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
