// Shared pieces of the radix tree: following pins (checked against the
// mapping for trees over an image), child lookup and minimum.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kest/kest_log.h"
#include "util/trel_art.h"

static_assert(sizeof(trel_art_node) == 16);
static_assert(sizeof(trel_art_node4) == 56 && offsetof(trel_art_node4, children) == 24);
static_assert(sizeof(trel_art_node16) == 160 && offsetof(trel_art_node16, children) == 32);
static_assert(sizeof(trel_art_node48) == 656 && offsetof(trel_art_node48, children) == 272);
static_assert(sizeof(trel_art_node256) == 2064);
static_assert(offsetof(trel_art_leaf, key) == 12);
static_assert(sizeof(trel_art_ser_hdr) == TREL_ART_SER_HDR_LEN);

namespace mirvel::art {

constexpr size_t k_leaf_head = offsetof(trel_art_leaf, key);
// Deepest nesting of inner nodes followed in an image; a valid image is far
// shallower (each level consumes a key byte), a corrupt one may loop.
constexpr unsigned k_max_image_levels = 8192;

inline bool is_leaf(trel_art_pin p) { return p & 1; }

inline size_t node_size(uint8_t type) {
  switch (type) {
    case NODE4:
      return sizeof(trel_art_node4);
    case NODE16:
      return sizeof(trel_art_node16);
    case NODE48:
      return sizeof(trel_art_node48);
    case NODE256:
      return sizeof(trel_art_node256);
    default:
      return 0;
  }
}

[[noreturn]] inline void bad_type() {
  kestAssert(!"node type in 1..4");
  __builtin_unreachable();
}

// How the pins of one tree are followed. For a tree over an image every
// reference is bounded by the mapping; a bad one yields null.
struct reader {
  uintptr_t base = 0;
  size_t size = 0;
  bool checked = false;

  explicit reader(const trel_art_tree *t)
      : base(t->ser ? t->ser->base : 0),
        size(t->ser ? t->ser->offset : 0),
        checked(t->ser && t->ser->mapped) {}

  const trel_art_node *node(trel_art_pin p) const {
    if (!checked) return reinterpret_cast<const trel_art_node *>(p + base);
    if ((p & 7) || p < ART_DEFAULT_OFFSET || size < sizeof(trel_art_node) || p > size - sizeof(trel_art_node))
      return nullptr;
    auto *n = reinterpret_cast<const trel_art_node *>(p + base);
    size_t s = node_size(n->type);
    if (!s || s > size || p > size - s) return nullptr;
    return n;
  }
  const trel_art_leaf *leaf(trel_art_pin p) const {
    uint64_t raw = p - 1;
    if (!checked) return reinterpret_cast<const trel_art_leaf *>(raw + base);
    if ((raw & 7) || raw < ART_DEFAULT_OFFSET || size < k_leaf_head || raw > size - k_leaf_head)
      return nullptr;
    auto *l = reinterpret_cast<const trel_art_leaf *>(raw + base);
    if (l->key_len > size - k_leaf_head - raw) return nullptr;
    return l;
  }
  const void *value(const trel_art_leaf *l) const {
    auto v = reinterpret_cast<uintptr_t>(l->value);
    return v ? reinterpret_cast<const void *>(v + base) : nullptr;
  }
};

// The slot of the child for byte c, or null. The 16-node uses one vector
// comparison masked to the used entries.
inline const trel_art_pin *find_child(const trel_art_node *n, unsigned char c) {
  switch (n->type) {
    case NODE4: {
      auto *p = reinterpret_cast<const trel_art_node4 *>(n);
      unsigned num = std::min<unsigned>(n->num_children, 4);
      for (unsigned i = 0; i < num; i++)
        if (p->keys[i] == c) return &p->children[i];
      return nullptr;
    }
    case NODE16: {
      auto *p = reinterpret_cast<const trel_art_node16 *>(n);
      __m128i cmp = _mm_cmpeq_epi8(_mm_set1_epi8(static_cast<char>(c)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p->keys)));
      unsigned mask = (1u << std::min<unsigned>(n->num_children, 16)) - 1;
      unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(cmp)) & mask;
      return bits ? &p->children[__builtin_ctz(bits)] : nullptr;
    }
    case NODE48: {
      auto *p = reinterpret_cast<const trel_art_node48 *>(n);
      unsigned k = p->keys[c];
      return k && k <= 48 ? &p->children[k - 1] : nullptr;
    }
    case NODE256: {
      auto *p = reinterpret_cast<const trel_art_node256 *>(n);
      return p->children[c] ? &p->children[c] : nullptr;
    }
    default:
      bad_type();
  }
}

// Calls f(byte, pin) for each non-null child in ascending byte order; stops
// at the first non-zero result of f and returns it.
template <class F>
int for_each_child(const trel_art_node *n, F &&f) {
  switch (n->type) {
    case NODE4:
    case NODE16: {
      const unsigned char *keys;
      const trel_art_pin *ch;
      unsigned cap;
      if (n->type == NODE4) {
        auto *p = reinterpret_cast<const trel_art_node4 *>(n);
        keys = p->keys, ch = p->children, cap = 4;
      } else {
        auto *p = reinterpret_cast<const trel_art_node16 *>(n);
        keys = p->keys, ch = p->children, cap = 16;
      }
      unsigned num = std::min<unsigned>(n->num_children, cap);
      for (unsigned i = 0; i < num; i++)
        if (ch[i])
          if (int r = f(keys[i], ch[i])) return r;
      return 0;
    }
    case NODE48: {
      auto *p = reinterpret_cast<const trel_art_node48 *>(n);
      for (unsigned b = 0; b < 256; b++) {
        unsigned k = p->keys[b];
        if (k && k <= 48 && p->children[k - 1])
          if (int r = f(static_cast<unsigned char>(b), p->children[k - 1])) return r;
      }
      return 0;
    }
    case NODE256: {
      auto *p = reinterpret_cast<const trel_art_node256 *>(n);
      for (unsigned b = 0; b < 256; b++)
        if (p->children[b])
          if (int r = f(static_cast<unsigned char>(b), p->children[b])) return r;
      return 0;
    }
    default:
      bad_type();
  }
}

// First (or last) non-null child pin of an inner node, 0 for none.
inline trel_art_pin edge_child(const trel_art_node *n, bool last) {
  switch (n->type) {
    case NODE4:
    case NODE16: {
      const trel_art_pin *ch = n->type == NODE4 ? reinterpret_cast<const trel_art_node4 *>(n)->children
                                                : reinterpret_cast<const trel_art_node16 *>(n)->children;
      unsigned num = std::min<unsigned>(n->num_children, n->type == NODE4 ? 4 : 16);
      if (!num) return 0;
      return last ? ch[num - 1] : ch[0];
    }
    case NODE48: {
      auto *p = reinterpret_cast<const trel_art_node48 *>(n);
      for (unsigned i = 0; i < 256; i++) {
        unsigned k = p->keys[last ? 255 - i : i];
        if (k) return k <= 48 ? p->children[k - 1] : 0;
      }
      return 0;
    }
    case NODE256: {
      auto *p = reinterpret_cast<const trel_art_node256 *>(n);
      for (unsigned i = 0; i < 256; i++)
        if (trel_art_pin c = p->children[last ? 255 - i : i]) return c;
      return 0;
    }
    default:
      bad_type();
  }
}

// The smallest (largest) leaf below pin p, or null (empty, or a broken image).
inline const trel_art_leaf *edge_leaf(const reader &r, trel_art_pin p, bool last) {
  for (unsigned level = 0; p; level++) {
    if (is_leaf(p)) return r.leaf(p);
    if (r.checked && level > k_max_image_levels) return nullptr;
    const trel_art_node *n = r.node(p);
    if (!n) return nullptr;
    p = edge_child(n, last);
  }
  return nullptr;
}

inline bool leaf_matches(const trel_art_leaf *l, const unsigned char *key, int key_len) {
  return l->key_len == static_cast<uint32_t>(key_len) &&
         (key_len == 0 || std::memcmp(l->key, key, key_len) == 0);
}

// Exact count of equal bytes between the node's whole path and key[depth..];
// bytes beyond the stored 10 come from the smallest leaf below.
inline uint64_t prefix_mismatch(const reader &r, trel_art_pin np, const trel_art_node *n,
                                const unsigned char *key, uint64_t key_len, uint64_t depth) {
  uint64_t max_cmp = std::min<uint64_t>({n->partial_len, TREL_ART_MAX_PREFIX_LEN, key_len - depth});
  uint64_t idx = 0;
  for (; idx < max_cmp; idx++)
    if (n->partial[idx] != key[depth + idx]) return idx;
  if (n->partial_len > TREL_ART_MAX_PREFIX_LEN) {
    const trel_art_leaf *l = edge_leaf(r, np, false);
    if (!l) return idx;
    uint64_t lim = std::min<uint64_t>(l->key_len, key_len);
    max_cmp = lim > depth ? lim - depth : 0;
    for (; idx < max_cmp; idx++)
      if (l->key[depth + idx] != key[depth + idx]) return idx;
  }
  return idx;
}

}  // namespace mirvel::art
