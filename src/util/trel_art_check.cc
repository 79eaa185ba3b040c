// A full check of a tree, meant for images read from disk: every record
// reachable from the root is visited once and compared with what the tree's
// own operations would have written, so that damage which search alone
// cannot see (it trusts the stored path bytes and the leaf it lands on) is
// found and placed.
#include <cerrno>
#include <string>
#include <vector>

#include "util/trel_art_internal.hh"

using namespace mirvel::art;

namespace {

struct checker {
  const trel_art_tree *t;
  reader r;
  trel_art_check_result_t *res;
  std::vector<bool> used;  // 8-byte units of the image already taken by a record
  std::string path;        // key bytes that lead to the record being checked
  std::string prev;        // key of the previous leaf in key order
  bool have_prev = false;

  int bad(trel_art_pin p, const char *what) {
    res->bad_offset = p & ~trel_art_pin{1};
    res->what = what;
    errno = EINVAL;
    return TREL_ART_ERR_CORRUPT;
  }

  // Marks [at, at + len) of the image as one record's; false if any of it
  // belongs to another record already (shared, looping or overlapping).
  bool claim(uint64_t at, uint64_t len) {
    if (!r.checked) return true;
    uint64_t first = at / WRITEALIGN, end = (at + len + WRITEALIGN - 1) / WRITEALIGN;
    for (uint64_t u = first; u < end; u++)
      if (used[u]) return false;
    for (uint64_t u = first; u < end; u++) used[u] = true;
    return true;
  }

  static bool zero(const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (b[i]) return false;
    return true;
  }

  int leaf(trel_art_pin p, uint64_t depth) {
    const trel_art_leaf *l = r.leaf(p);
    if (!l) return bad(p, "leaf outside the image");
    uint64_t len = k_leaf_head + l->key_len;
    if (!claim(p - 1, len)) return bad(p, "leaf overlaps another record");
    if (r.checked) {
      uint64_t padded = (len + WRITEALIGN - 1) / WRITEALIGN * WRITEALIGN;
      if (padded > r.size - (p - 1) || !zero(l->key + l->key_len, padded - len))
        return bad(p, "leaf padding is not zero");
    }
    if (l->key_len < depth || std::memcmp(l->key, path.data(), depth) != 0)
      return bad(p, "leaf key does not match the path that leads to it");
    std::string_view key(reinterpret_cast<const char *>(l->key), l->key_len);
    if (have_prev) {
      if (key <= std::string_view(prev) ||
          (prev.size() <= key.size() && key.compare(0, prev.size(), prev) == 0))
        return bad(p, "leaf key out of order");
    }
    prev.assign(key);
    have_prev = true;
    res->counts[0]++;
    return 0;
  }

  int children(trel_art_pin p, const trel_art_node *n, uint64_t at, unsigned level) {
    unsigned count = 0;
    int last = -1;
    auto visit = [&](unsigned char b, trel_art_pin c) -> int {
      if (static_cast<int>(b) <= last) return bad(p, "child keys out of order");
      last = b;
      count++;
      path.resize(at + 1);
      path[at] = static_cast<char>(b);
      return node(c, at + 1, level + 1);
    };
    switch (n->type) {
      case NODE4:
      case NODE16: {
        bool four = n->type == NODE4;
        unsigned cap = four ? 4 : 16;
        const unsigned char *keys = four ? reinterpret_cast<const trel_art_node4 *>(n)->keys
                                         : reinterpret_cast<const trel_art_node16 *>(n)->keys;
        const trel_art_pin *ch = four ? reinterpret_cast<const trel_art_node4 *>(n)->children
                                      : reinterpret_cast<const trel_art_node16 *>(n)->children;
        if (n->num_children < 2 || n->num_children > cap) return bad(p, "child count out of range");
        if (four && !zero(reinterpret_cast<const trel_art_node4 *>(n)->pad_, 4))
          return bad(p, "node padding is not zero");
        for (unsigned i = n->num_children; i < cap; i++)
          if (ch[i]) return bad(p, "reference in an unused child slot");
        for (unsigned i = 0; i < n->num_children; i++) {
          if (!ch[i]) return bad(p, "missing child");
          if (int e = visit(keys[i], ch[i])) return e;
        }
        return 0;
      }
      case NODE48: {
        auto *q = reinterpret_cast<const trel_art_node48 *>(n);
        bool slot_used[48] = {};
        for (unsigned b = 0; b < 256; b++) {
          unsigned k = q->keys[b];
          if (!k) continue;
          if (k > 48 || slot_used[k - 1]) return bad(p, "bad child index");
          slot_used[k - 1] = true;
          if (!q->children[k - 1]) return bad(p, "missing child");
        }
        for (unsigned s = 0; s < 48; s++)
          if (!slot_used[s] && q->children[s]) return bad(p, "reference in an unused child slot");
        for (unsigned b = 0; b < 256; b++)
          if (unsigned k = q->keys[b])
            if (int e = visit(static_cast<unsigned char>(b), q->children[k - 1])) return e;
        if (count < 2 || count != n->num_children) return bad(p, "child count does not match the children");
        return 0;
      }
      case NODE256: {
        auto *q = reinterpret_cast<const trel_art_node256 *>(n);
        for (unsigned b = 0; b < 256; b++)
          if (q->children[b])
            if (int e = visit(static_cast<unsigned char>(b), q->children[b])) return e;
        if (count < 2 || (count & 0xff) != n->num_children)
          return bad(p, "child count does not match the children");
        return 0;
      }
      default:
        return bad(p, "unknown node type");
    }
  }

  int node(trel_art_pin p, uint64_t depth, unsigned level) {
    if (!p) return bad(p, "missing child");
    if (is_leaf(p)) return leaf(p, depth);
    if (level > k_max_image_levels) return bad(p, "tree too deep");
    if (r.checked && r.size >= sizeof(trel_art_node) && p <= r.size - sizeof(trel_art_node) && !(p & 7) &&
        p >= ART_DEFAULT_OFFSET && !node_size(reinterpret_cast<const trel_art_node *>(p + r.base)->type))
      return bad(p, "unknown node type");
    const trel_art_node *n = r.node(p);
    if (!n) return bad(p, "node outside the image");
    if (!claim(p, node_size(n->type))) return bad(p, "node overlaps another record");
    res->counts[n->type]++;
    uint64_t plen = n->partial_len;
    uint64_t stored = std::min<uint64_t>(plen, TREL_ART_MAX_PREFIX_LEN);
    if (!zero(n->partial + stored, TREL_ART_MAX_PREFIX_LEN - stored))
      return bad(p, "unused path bytes are not zero");
    // Path bytes beyond the stored ones are those of the smallest key below;
    // every other leaf must then agree with them.
    path.resize(depth + stored);
    std::memcpy(&path[depth], n->partial, stored);
    if (plen > stored) {
      const trel_art_leaf *min = edge_leaf(r, p, false);
      if (!min) return bad(p, "broken reference below the node");
      if (min->key_len < depth + plen + 1) return bad(p, "path longer than the keys below it");
      path.append(reinterpret_cast<const char *>(min->key) + depth + stored, plen - stored);
    }
    return children(p, n, depth + plen, level);
  }
};

}  // namespace

int trel_art_check(const trel_art_tree *t, trel_art_check_result_t *res) {
  *res = {};
  checker c{t, reader(t), res, {}, {}, {}};
  if (c.r.checked) c.used.assign(c.r.size / WRITEALIGN + 1, false);
  if (!t->root) return 0;
  return c.node(t->root, 0, 0);
}
