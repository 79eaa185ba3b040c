// Containers behind a compiled topology and helpers shared by the topology
// sources. Not installed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "kest/kest_log.h"
#include "topo/topo.h"

struct topo_ring_less {
  bool operator()(const host_config_slot *a, const host_config_slot *b) const {
    return memcmp(a->location, b->location, 32) < 0;
  }
};

// Ring points in location order, as an ordered container would show them: a
// view of the flat slot ring (`fast_slot_ring`), searched by bisection.
struct topo_ring_view {
  using iterator = host_config_slot *const *;
  host_config_slot *const *first = nullptr;
  size_t n = 0;
  iterator begin() const { return first; }
  iterator end() const { return first + n; }
  size_t size() const { return n; }
  iterator lower_bound(const host_config_slot *probe) const {
    return std::lower_bound(begin(), end(), probe, topo_ring_less{});
  }
  iterator find(const host_config_slot *probe) const {
    iterator it = lower_bound(probe);
    return it != end() && !topo_ring_less{}(probe, *it) ? it : end();
  }
};

// One ring point as the fast lookup reads it, in 8 bytes: the first 5
// location bytes as a number (so most comparisons need no memcmp) above three
// hc indexes (below MAX_CLUSTER_SIZE, one byte each): the point's node, then
// the next two distinct nodes met walking forward over the points of the same
// side (kNoNode when the ring has fewer).
struct topo_fast_point {
  static constexpr uint64_t kLow = 0xffffff;
  static constexpr uint32_t kNoNode = 0xff;
  uint64_t word;
  uint64_t prefix() const { return word & ~kLow; }
  uint32_t node() const { return static_cast<uint32_t>(word & 0xff); }
  uint32_t next1() const { return static_cast<uint32_t>(word >> 8 & 0xff); }
  uint32_t next2() const { return static_cast<uint32_t>(word >> 16 & 0xff); }
};
static_assert(MAX_CLUSTER_SIZE < topo_fast_point::kNoNode);

struct topo_ring {
  // Every point, grouped by node in document order, then by point number.
  std::unique_ptr<host_config_slot[]> slots;
  topo_ring_view points;
  // In ring order, parallel to fast_loc_ring, plus one sentinel whose prefix
  // is the largest possible, so that forward scans stop without a bound check.
  std::vector<topo_fast_point> fast;
  // first[b]: index of the first point whose location's top bits are >= b
  // (ring size when none), and one more entry (the ring size) that closes the
  // last bucket. Sized to the ring, about two buckets per point, so a search
  // is usually one load here and one in `fast`.
  std::vector<uint32_t> first;
  unsigned first_shift = 64;  // bucket of a prefix: prefix >> first_shift
};

struct topo_hostset {
  std::map<std::array<unsigned char, 16>, host_config *> nodes;
};

namespace mirvel::topo {

// The topology debug stream (NULL: no debug output).
kest_log_stream_t debug_stream();

// Strict UUID text: 36 characters, hyphens at 8, 13, 18, 23, hex elsewhere.
bool uuid_parse(const char *text, unsigned char out[16]);
void uuid_unparse_lower(const unsigned char id[16], char out[37]);

inline std::array<unsigned char, 16> uuid_key(const unsigned char *id) {
  std::array<unsigned char, 16> k;
  memcpy(k.data(), id, 16);
  return k;
}

// Share of the ring before a location, in percent.
double location_percent(const uint8_t *location);

}  // namespace mirvel::topo
