// The three walks of the radix tree (in order, by prefix, level by level)
// and the record count. Over an image every step is bounded: a corrupt image
// ends the walk with TREL_ART_ERR_CORRUPT instead of reading past the mapping
// or looping.
#include <cerrno>
#include <string>

#include "util/trel_art_internal.hh"

using namespace mirvel::art;

namespace {

struct walk {
  const trel_art_tree *t;
  reader r;
  uint64_t budget;  // records an image walk may visit: each is visited once when valid
  bool corrupt = false;

  explicit walk(const trel_art_tree *tree)
      : t(tree), r(tree), budget(r.checked ? r.size / 16 + 1 : UINT64_MAX) {}

  int broken() {
    corrupt = true;
    errno = EINVAL;
    return TREL_ART_ERR_CORRUPT;
  }
  bool spend(unsigned level) {
    if (!r.checked) return true;
    if (!budget || level > k_max_image_levels) return false;
    budget--;
    return true;
  }
  const trel_art_leaf *leaf(trel_art_pin p, unsigned level) { return spend(level) ? r.leaf(p) : nullptr; }
  const trel_art_node *node(trel_art_pin p, unsigned level) { return spend(level) ? r.node(p) : nullptr; }

  template <class F>
  int with_value(const trel_art_leaf *l, F &&f) {
    const trel_art_tree_interposition_t *ops = t->ops;
    if (!ops || !ops->deserialize_tmp) return f(l->value);
    void *v = ops->deserialize_tmp(t->ops_closure, t, r.value(l));
    int res = f(v);
    trel_art_release_tmp(t, v);
    return res;
  }
  int report(const trel_art_leaf *l, trel_art_callback cb, void *data) {
    return with_value(l, [&](void *v) { return cb(data, l->key, l->key_len, v); });
  }
  int report(const trel_art_leaf *l, trel_art_partial_callback cb, void *data) {
    return with_value(l, [&](void *v) { return cb(data, l->key, l->key_len, false, v); });
  }

  int recursive_iter(trel_art_pin p, unsigned level, trel_art_callback cb, void *data) {
    if (!p) return 0;
    if (is_leaf(p)) {
      const trel_art_leaf *l = leaf(p, level);
      return l ? report(l, cb, data) : broken();
    }
    const trel_art_node *n = node(p, level);
    if (!n) return broken();
    // Children lie anywhere in the heap or the image: ask for all of them
    // before walking the first (a prefetch never faults).
    for_each_child(n, [&](unsigned char, trel_art_pin c) {
      auto *a = reinterpret_cast<const char *>((c & ~trel_art_pin{1}) + r.base);
      __builtin_prefetch(a);
      __builtin_prefetch(a + 56);  // a leaf's key, or a small node's children
      if (!is_leaf(c)) __builtin_prefetch(a + 120);
      return 0;
    });
    return for_each_child(
        n, [&](unsigned char, trel_art_pin c) { return recursive_iter(c, level + 1, cb, data); });
  }

  bool leaf_has_prefix(const trel_art_leaf *l, const unsigned char *key, uint64_t key_len) {
    return l->key_len >= key_len && (key_len == 0 || std::memcmp(l->key, key, key_len) == 0);
  }
};

// Where a prefix leads: to a leaf, to an inner node reached with the prefix
// used up (and the path length that leads to it), or nowhere.
struct prefix_spot {
  trel_art_pin pin = 0;
  uint64_t path_len = 0;  // bytes of the path before the node
  unsigned level = 0;
};

// Follows the prefix down; returns 0 and fills spot (pin 0: no match), or an error.
int descend(walk &w, const unsigned char *key, uint64_t key_len, prefix_spot &spot) {
  trel_art_pin p = w.t->root;
  uint64_t depth = 0;
  for (unsigned level = 0; p; level++) {
    if (is_leaf(p) || depth == key_len) {
      spot = {p, depth, level};
      return 0;
    }
    const trel_art_node *n = w.r.checked && level > k_max_image_levels ? nullptr : w.r.node(p);
    if (!n) return w.broken();
    if (n->partial_len) {
      uint64_t m = std::min<uint64_t>(prefix_mismatch(w.r, p, n, key, key_len, depth), n->partial_len);
      if (m < std::min<uint64_t>(n->partial_len, key_len - depth)) break;
      if (depth + m == key_len) {
        spot = {p, depth, level};
        return 0;
      }
      depth += n->partial_len;
    }
    const trel_art_pin *slot = find_child(n, key[depth]);
    if (!slot) break;
    p = *slot;
    depth++;
  }
  spot = {};
  return 0;
}

bool bad_key(const unsigned char *key, int key_len) { return key_len < 0 || (!key && key_len); }

// Builds the level buffer: the path so far, the node's whole compressed path
// and one byte for the branch. One buffer serves the whole walk: a level only
// writes past the bytes of the levels above it.
struct bfs {
  walk &w;
  trel_art_partial_callback cb;
  void *data;
  std::string buf;

  int leaf_or_broken(trel_art_pin p, unsigned level) {
    const trel_art_leaf *l = w.leaf(p, level);
    return l ? w.report(l, cb, data) : w.broken();
  }

  int run(uint64_t n, trel_art_pin p, unsigned level) {
    if (!p) return 0;
    if (is_leaf(p)) return leaf_or_broken(p, level);
    const trel_art_node *node = w.node(p, level);
    if (!node) return w.broken();
    uint64_t plen = node->partial_len;
    uint64_t stored = std::min<uint64_t>(plen, TREL_ART_MAX_PREFIX_LEN);
    const unsigned char *rest = nullptr;
    if (plen > stored) {
      const trel_art_leaf *l = edge_leaf(w.r, p, false);
      if (!l || l->key_len < n + plen) return w.broken();
      rest = l->key + n + stored;
    }
    buf.resize(n + plen + 1);
    std::memcpy(&buf[n], node->partial, stored);
    if (rest) std::memcpy(&buf[n + stored], rest, plen - stored);
    const uint64_t at = n + plen;
    auto *key = reinterpret_cast<const unsigned char *>(buf.data());
    int r = for_each_child(node, [&](unsigned char b, trel_art_pin c) {
      buf[at] = static_cast<char>(b);
      if (is_leaf(c)) return leaf_or_broken(c, level + 1);
      return cb(data, key, static_cast<uint32_t>(at + 1), true, nullptr);
    });
    if (r) return r;
    return for_each_child(node, [&](unsigned char b, trel_art_pin c) {
      if (is_leaf(c)) return 0;
      buf.resize(at + 1);
      buf[at] = static_cast<char>(b);
      key = reinterpret_cast<const unsigned char *>(buf.data());
      return run(at + 1, c, level + 1);
    });
  }
};

}  // namespace

int trel_art_iter(const trel_art_tree *t, trel_art_callback cb, void *data) {
  walk w(t);
  return w.recursive_iter(t->root, 0, cb, data);
}

int trel_art_iter_prefix(const trel_art_tree *t, const unsigned char *key, int key_len, trel_art_callback cb,
                         void *data) {
  if (bad_key(key, key_len)) return 0;
  walk w(t);
  prefix_spot s;
  if (int r = descend(w, key, static_cast<uint64_t>(key_len), s)) return r;
  if (!s.pin) return 0;
  if (is_leaf(s.pin)) {
    const trel_art_leaf *l = w.leaf(s.pin, s.level);
    if (!l) return w.broken();
    return w.leaf_has_prefix(l, key, key_len) ? w.report(l, cb, data) : 0;
  }
  // The optimistic descent may have passed path bytes it could not see.
  const trel_art_leaf *min = edge_leaf(w.r, s.pin, false);
  if (!min) return w.broken();
  if (!w.leaf_has_prefix(min, key, key_len)) return 0;
  return w.recursive_iter(s.pin, s.level, cb, data);
}

int trel_art_iter_bfsp_prefix(const trel_art_tree *t, const unsigned char *key, int key_len,
                              trel_art_partial_callback cb, void *data) {
  if (bad_key(key, key_len)) return 0;
  walk w(t);
  prefix_spot s;
  if (int r = descend(w, key, static_cast<uint64_t>(key_len), s)) return r;
  if (!s.pin) return 0;
  bfs b{w, cb, data, {}};
  if (is_leaf(s.pin)) {
    const trel_art_leaf *l = w.leaf(s.pin, s.level);
    if (!l) return w.broken();
    return w.leaf_has_prefix(l, key, key_len) ? w.report(l, cb, data) : 0;
  }
  b.buf.reserve(256);
  b.buf.assign(reinterpret_cast<const char *>(key), s.path_len);
  return b.run(s.path_len, s.pin, s.level);
}

int trel_art_node_counts(const trel_art_tree *t, uint64_t counts[5]) {
  for (int i = 0; i < 5; i++) counts[i] = 0;
  walk w(t);
  auto count = [&](auto &self, trel_art_pin p, unsigned level) -> int {
    if (!p) return 0;
    if (is_leaf(p)) {
      if (!w.leaf(p, level)) return w.broken();
      counts[0]++;
      return 0;
    }
    const trel_art_node *n = w.node(p, level);
    if (!n) return w.broken();
    counts[n->type]++;
    return for_each_child(n, [&](unsigned char, trel_art_pin c) { return self(self, c, level + 1); });
  };
  return count(count, t->root, 0);
}
