// The radix tree core: insert, delete, search, minimum and maximum, and the
// node kinds growing and shrinking as children come and go.
#include <emmintrin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/trel_art_arena.hh"
#include "util/trel_art_internal.hh"

using namespace mirvel::art;

// Maps byte-string keys to opaque values in a radix tree whose inner nodes come in four sizes.
// Insert and delete build a writer, walk down from the root by path bytes and one branching byte
// per node, and carry a pointer to the slot that refers to the current node. A node that changes
// kind is copied to a new block, its slot is redirected and the old block is released. Search
// walks the same way through a reader, with reference checks only over a mapped image. The
// serializer and operation table in the tree decide how pins become addresses and where memory
// comes from, so they must be set while the tree is empty.
file_serializer_t self_image_ser = {-1, 0, 0, false};

void *trel_art_default_alloc(void *, const trel_art_tree *, size_t n) { return std::malloc(n); }
void trel_art_default_free(void *, const trel_art_tree *, void *p) { std::free(p); }

const trel_art_tree_interposition_t trel_art_tree_default_interposition = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, false};

namespace {

constexpr unsigned k_max = TREL_ART_MAX_PREFIX_LEN;

// Mutation works on trees in memory: pins are addresses less the base.
struct writer {
  trel_art_tree *t;
  uintptr_t base;

  bool own_arena;  // the default table: blocks come from the tree's arena

  // The allocator choice is recomputed for each operation from the tree's table and serializer.
  // Both must therefore stay the same while the tree holds blocks, or a block would be released by
  // a different allocator from the one that supplied it.
  explicit writer(trel_art_tree *tree)
      : t(tree),
        base(tree->ser ? tree->ser->base : 0),
        own_arena(tree->ops == &trel_art_tree_default_interposition && base == 0 &&
                  !(tree->ser && tree->ser->mapped)) {}

  template <class T = trel_art_node>
  T *node(trel_art_pin p) const {
    return reinterpret_cast<T *>(p + base);
  }
  // Subtracting 1 strips the leaf tag, so p must be a tagged leaf pin. Tagging relies on leaf
  // addresses being even.
  trel_art_leaf *leaf(trel_art_pin p) const { return reinterpret_cast<trel_art_leaf *>(p - 1 + base); }
  trel_art_pin pin(const void *a) const { return reinterpret_cast<uintptr_t>(a) - base; }
  trel_art_pin leaf_pin(const trel_art_leaf *l) const { return pin(l) | 1; }

  void *alloc(size_t n) const { return own_arena ? arena::alloc(t, n) : t->ops->alloc(t->ops_closure, t, n); }
  // n must equal the size the block was allocated with, because the arena gets no other hint of
  // it; a custom free callback never sees it.
  void release(void *p, size_t n) const {
    if (own_arena)
      arena::release(p, n);
    else
      t->ops->free(t->ops_closure, t, p);
  }
  void release_node(void *n) const { release(n, node_size(static_cast<trel_art_node *>(n)->type)); }
  // The size is rebuilt from key_len, so that field must stay unchanged for the life of the leaf.
  void release_leaf(trel_art_leaf *l) const { release(l, k_leaf_head + l->key_len); }

  trel_art_node *alloc_node(uint8_t type) const {
    size_t s = node_size(type);
    auto *n = static_cast<trel_art_node *>(alloc(s));
    // Zeroing carries meaning: a 0 child is a free slot, and a 0 key byte in a 48-node means no
    // child for that byte.
    std::memset(n, 0, s);
    n->type = type;
    return n;
  }
  trel_art_leaf *make_leaf(const unsigned char *key, int key_len, void *value) const {
    size_t s = k_leaf_head + static_cast<size_t>(key_len);
    auto *l = static_cast<trel_art_leaf *>(alloc(s));
    std::memset(l, 0, s);
    l->value = value;
    l->key_len = static_cast<uint32_t>(key_len);
    if (key_len) std::memcpy(l->key, key, key_len);
    return l;
  }
  const trel_art_leaf *minimum(trel_art_pin p) const { return edge_leaf(reader(t), p, false); }
};

// Leaves type alone, since source and destination are of different kinds. The child count is
// copied as it stands, so callers move exactly that many children.
void copy_header(trel_art_node *dest, const trel_art_node *src) {
  dest->num_children = src->num_children;
  dest->partial_len = src->partial_len;
  std::memcpy(dest->partial, src->partial, std::min<uint32_t>(src->partial_len, k_max));
}

// Position of the first key greater than c among the first num (unsigned).
unsigned insert_pos16(const unsigned char *keys, unsigned num, unsigned char c) {
  // SSE2 compares bytes as signed. Flipping the top bit maps unsigned order onto signed order:
  // with keys 10 and 200 and c = 128, the flipped values are -118, 72 and 0, so only 200 counts as
  // greater and the result is 1.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i k = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(keys)), flip);
  __m128i v = _mm_xor_si128(_mm_set1_epi8(static_cast<char>(c)), flip);
  // All 16 lanes are compared whatever num is, so the mask drops results from unused key bytes. No
  // bit left means c goes at the end, and also avoids calling ctz on 0, which is undefined.
  unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, k))) & ((1u << num) - 1);
  return bits ? static_cast<unsigned>(__builtin_ctz(bits)) : num;
}

void add_child(const writer &w, trel_art_node *n, trel_art_pin *ref, unsigned char c, trel_art_pin child);

// No capacity check is needed, as there is a slot for each byte value. The caller must have found
// slot c empty, or the count would drift.
void add_child256(trel_art_node256 *n, unsigned char c, trel_art_pin child) {
  n->n.num_children++;
  n->children[c] = child;
}

void add_child48(const writer &w, trel_art_node48 *n, trel_art_pin *ref, unsigned char c,
                 trel_art_pin child) {
  if (n->n.num_children < 48) {
    // Deletes leave holes, so the first free slot is searched for rather than taken from the
    // count. The scan ends because fewer than 48 slots are in use.
    unsigned pos = 0;
    while (n->children[pos]) pos++;
    n->children[pos] = child;
    n->keys[c] = static_cast<unsigned char>(pos + 1);
    n->n.num_children++;
    return;
  }
  // The 49th child forces growth. Children are re-indexed from slot number to byte value, and ref
  // lies outside n, in the parent or the tree root, so it stays valid after n is released.
  auto *nn = reinterpret_cast<trel_art_node256 *>(w.alloc_node(NODE256));
  for (unsigned b = 0; b < 256; b++)
    if (n->keys[b]) nn->children[b] = n->children[n->keys[b] - 1];
  copy_header(&nn->n, &n->n);
  *ref = w.pin(nn);
  w.release_node(n);
  add_child256(nn, c, child);
}

// Opens slot pos of a sorted key/child array holding num entries.
void insert_at(unsigned char *keys, trel_art_pin *children, unsigned num, unsigned pos, unsigned char c,
               trel_art_pin child) {
  // Source and destination overlap, hence memmove. The caller guarantees num is below the array's
  // capacity, otherwise the last entry would be pushed past the end.
  std::memmove(keys + pos + 1, keys + pos, num - pos);
  std::memmove(children + pos + 1, children + pos, (num - pos) * sizeof(trel_art_pin));
  keys[pos] = c;
  children[pos] = child;
}

void add_child16(const writer &w, trel_art_node16 *n, trel_art_pin *ref, unsigned char c,
                 trel_art_pin child) {
  unsigned num = n->n.num_children;
  if (num < 16) {
    insert_at(n->keys, n->children, num, insert_pos16(n->keys, num, c), c, child);
    n->n.num_children++;
    return;
  }
  auto *nn = reinterpret_cast<trel_art_node48 *>(w.alloc_node(NODE48));
  std::memcpy(nn->children, n->children, sizeof(n->children));
  // Children keep their positions 0 to 15, and each key byte becomes an index holding position +
  // 1. The key stored at position 2, for example, gets the entry 3.
  for (unsigned i = 0; i < 16; i++) nn->keys[n->keys[i]] = static_cast<unsigned char>(i + 1);
  copy_header(&nn->n, &n->n);
  *ref = w.pin(nn);
  w.release_node(n);
  add_child48(w, nn, ref, c, child);
}

// Keeps the keys sorted, which the 16-node relies on when it takes over the array as it is. The
// fifth child triggers growth, and the new child is then added to the larger node through the same
// ref.
void add_child4(const writer &w, trel_art_node4 *n, trel_art_pin *ref, unsigned char c, trel_art_pin child) {
  unsigned num = n->n.num_children;
  if (num < 4) {
    unsigned pos = 0;
    while (pos < num && c >= n->keys[pos]) pos++;
    insert_at(n->keys, n->children, num, pos, c, child);
    n->n.num_children++;
    return;
  }
  auto *nn = reinterpret_cast<trel_art_node16 *>(w.alloc_node(NODE16));
  std::memcpy(nn->children, n->children, sizeof(n->children));
  std::memcpy(nn->keys, n->keys, sizeof(n->keys));
  copy_header(&nn->n, &n->n);
  *ref = w.pin(nn);
  w.release_node(n);
  add_child16(w, nn, ref, c, child);
}

void add_child(const writer &w, trel_art_node *n, trel_art_pin *ref, unsigned char c, trel_art_pin child) {
  switch (n->type) {
    case NODE4:
      return add_child4(w, reinterpret_cast<trel_art_node4 *>(n), ref, c, child);
    case NODE16:
      return add_child16(w, reinterpret_cast<trel_art_node16 *>(n), ref, c, child);
    case NODE48:
      return add_child48(w, reinterpret_cast<trel_art_node48 *>(n), ref, c, child);
    case NODE256:
      return add_child256(reinterpret_cast<trel_art_node256 *>(n), c, child);
    default:
      bad_type();
  }
}

// A stored value may itself be null, so old cannot tell a new key from an existing one; existed
// does that and decides whether the size grows.
struct insert_result {
  void *old = nullptr;
  bool existed = false;
  bool refused = false;  // the key would break the prefix-free rule
};

// Descends in a loop, with ref the slot holding the current subtree and depth the number of key
// bytes already consumed. Each refusal is decided before anything is allocated or changed, so a
// refused key leaves the tree as it was.
void recursive_insert(const writer &w, trel_art_pin *ref, const unsigned char *key, int key_len, void *value,
                      uint64_t depth, bool replace, insert_result &res) {
  const uint64_t klen = static_cast<uint64_t>(key_len);
  for (;;) {
    if (!*ref) {
      *ref = w.leaf_pin(w.make_leaf(key, key_len, value));
      return;
    }
    if (is_leaf(*ref)) {
      trel_art_leaf *l = w.leaf(*ref);
      if (leaf_matches(l, key, key_len)) {
        res.existed = true;
        res.old = l->value;
        if (replace) l->value = value;
        return;
      }
      // Longest common prefix of the two keys from depth.
      uint64_t max_cmp = std::min<uint64_t>(l->key_len, klen);
      uint64_t lcp = 0;
      while (depth + lcp < max_cmp && l->key[depth + lcp] == key[depth + lcp]) lcp++;
      // One key ran out before the two differed, so it is a prefix of the other and there is no
      // byte to branch on.
      if (depth + lcp >= max_cmp) {
        res.refused = true;
        return;
      }
      // Splits the leaf: with "abcd" stored and "abxy" inserted at depth 0, lcp is 2, the new node
      // gets path "ab", and the two leaves hang under 'c' and 'x'.
      auto *nn = reinterpret_cast<trel_art_node4 *>(w.alloc_node(NODE4));
      trel_art_leaf *l2 = w.make_leaf(key, key_len, value);
      nn->n.partial_len = static_cast<uint32_t>(lcp);
      std::memcpy(nn->n.partial, key + depth, std::min<uint64_t>(k_max, lcp));
      // The old pin must be saved first, because the next step overwrites the slot it sits in.
      trel_art_pin old = *ref;
      *ref = w.pin(nn);
      add_child4(w, nn, ref, l->key[depth + lcp], old);
      add_child4(w, nn, ref, l2->key[depth + lcp], w.leaf_pin(l2));
      return;
    }
    trel_art_node *n = w.node(*ref);
    if (n->partial_len) {
      // d counts the path bytes that agree with the key. If the key is already used up, d is 0 and
      // the check below refuses it.
      uint64_t d = depth < klen ? prefix_mismatch(reader(w.t), *ref, n, key, klen, depth) : 0;
      if (d < n->partial_len) {
        if (depth + d >= klen) {
          res.refused = true;
          return;
        }
        auto *nn = reinterpret_cast<trel_art_node4 *>(w.alloc_node(NODE4));
        nn->n.partial_len = static_cast<uint32_t>(d);
        std::memcpy(nn->n.partial, n->partial, std::min<uint64_t>(k_max, d));
        trel_art_pin old = *ref;
        *ref = w.pin(nn);
        // The whole path is stored here, so the split needs no leaf. With path "abcde" and d = 2,
        // the new node takes "ab", 'c' becomes the branching byte, and n keeps "de" with
        // partial_len 5 - 3 = 2.
        if (n->partial_len <= k_max) {
          unsigned char b = n->partial[d];
          n->partial_len -= static_cast<uint32_t>(d + 1);
          std::memmove(n->partial, n->partial + d + 1, std::min<uint32_t>(n->partial_len, k_max));
          add_child4(w, nn, ref, b, old);
        } else {
          n->partial_len -= static_cast<uint32_t>(d + 1);
          // Bytes of the path beyond the tenth are not in the node, but every leaf below shares
          // them, so they are read from the minimum leaf's key. With length 15 and d = 12, n keeps
          // length 2, taken from key offset depth + 13.
          const trel_art_leaf *l = w.minimum(old);
          add_child4(w, nn, ref, l->key[depth + d], old);
          std::memcpy(n->partial, l->key + depth + d + 1, std::min<uint32_t>(n->partial_len, k_max));
        }
        trel_art_leaf *l2 = w.make_leaf(key, key_len, value);
        add_child4(w, nn, ref, key[depth + d], w.leaf_pin(l2));
        return;
      }
      depth += n->partial_len;
    }
    // The key ends at an inner node, so it is a proper prefix of the keys stored below.
    if (depth >= klen) {
      res.refused = true;
      return;
    }
    // The slot is written through later when the child is replaced, so the const from the lookup
    // is cast away.
    auto *slot = const_cast<trel_art_pin *>(find_child(n, key[depth]));
    if (!slot) {
      // ref is the slot that refers to n, not the child slot, because adding a child may replace n
      // by a larger node.
      add_child(w, n, ref, key[depth], w.leaf_pin(w.make_leaf(key, key_len, value)));
      return;
    }
    ref = slot;
    depth++;
  }
}

// Null is returned for a new key as well as for a refusal; only the refusal sets errno. A null key
// is accepted when its length is 0.
void *do_insert(trel_art_tree *t, const unsigned char *key, int key_len, void *value, bool replace) {
  kestAssert(!t->ops || !t->ops->read_only);
  if (key_len < 0 || (!key && key_len)) {
    errno = EINVAL;
    return nullptr;
  }
  insert_result res;
  recursive_insert(writer(t), &t->root, key, key_len, value, 0, replace, res);
  if (res.refused) {
    errno = EINVAL;
    return nullptr;
  }
  if (!res.existed) t->size++;
  return res.old;
}

void remove_child256(const writer &w, trel_art_node256 *n, trel_art_pin *ref, unsigned char c) {
  n->children[c] = 0;
  n->n.num_children--;
  // The count is 8 bits wide: a full node holds 0, and the first removal wraps it to 255. Growth
  // happens at 49 children and shrinking at 37, so adding and removing around one boundary doesn't
  // convert the node each time.
  if (n->n.num_children != 37) return;
  auto *nn = reinterpret_cast<trel_art_node48 *>(w.alloc_node(NODE48));
  copy_header(&nn->n, &n->n);
  unsigned pos = 0;
  for (unsigned b = 0; b < 256; b++)
    if (n->children[b]) {
      nn->children[pos] = n->children[b];
      nn->keys[b] = static_cast<unsigned char>(pos + 1);
      pos++;
    }
  *ref = w.pin(nn);
  w.release_node(n);
}

void remove_child48(const writer &w, trel_art_node48 *n, trel_art_pin *ref, unsigned char c) {
  // Entries hold slot + 1, so the child sits at pos - 1. The caller has already found c in this
  // node, so pos isn't 0 here.
  unsigned pos = n->keys[c];
  n->keys[c] = 0;
  n->children[pos - 1] = 0;
  n->n.num_children--;
  if (n->n.num_children != 12) return;
  auto *nn = reinterpret_cast<trel_art_node16 *>(w.alloc_node(NODE16));
  copy_header(&nn->n, &n->n);
  unsigned child = 0;
  // Walking the byte values upward yields the sorted key array that the 16-node needs.
  for (unsigned b = 0; b < 256; b++)
    if (n->keys[b]) {
      nn->keys[child] = static_cast<unsigned char>(b);
      nn->children[child] = n->children[n->keys[b] - 1];
      child++;
    }
  *ref = w.pin(nn);
  w.release_node(n);
}

// Removes entry pos of a 4- or 16-node's sorted arrays. Stale key bytes past
// the count stay as they are (the image copies them unchanged); the freed
// child slot is cleared.
void remove_sorted(unsigned char *keys, trel_art_pin *children, unsigned num, unsigned pos) {
  // Closes the gap by shifting later entries down one: removing position 1 of 4 moves two entries.
  std::memmove(keys + pos, keys + pos + 1, num - 1 - pos);
  std::memmove(children + pos, children + pos + 1, (num - 1 - pos) * sizeof(trel_art_pin));
  children[num - 1] = 0;
}

void remove_child16(const writer &w, trel_art_node16 *n, trel_art_pin *ref, const trel_art_pin *slot) {
  // slot points into this node's child array, so the difference is the index, and it must be taken
  // before the arrays shift.
  unsigned pos = static_cast<unsigned>(slot - n->children);
  remove_sorted(n->keys, n->children, n->n.num_children, pos);
  n->n.num_children--;
  if (n->n.num_children != 3) return;
  auto *nn = reinterpret_cast<trel_art_node4 *>(w.alloc_node(NODE4));
  copy_header(&nn->n, &n->n);
  std::memcpy(nn->keys, n->keys, 4);
  // Three children remain, yet four entries are copied; the fourth child is 0 because the removal
  // above has just cleared it.
  std::memcpy(nn->children, n->children, 4 * sizeof(trel_art_pin));
  *ref = w.pin(nn);
  w.release_node(n);
}

void remove_child4(const writer &w, trel_art_node4 *n, trel_art_pin *ref, const trel_art_pin *slot) {
  unsigned pos = static_cast<unsigned>(slot - n->children);
  remove_sorted(n->keys, n->children, n->n.num_children, pos);
  n->n.num_children--;
  if (n->n.num_children != 1) return;
  // A node with one child has nothing to branch on, so it is dropped and its slot points straight
  // at the child. A leaf needs no adjustment, since it holds its full key.
  trel_art_pin child = n->children[0];
  if (!is_leaf(child)) {
    trel_art_node *c = w.node(child);
    uint32_t p = n->n.partial_len;
    // The child's new path is this node's path, then the branching byte, then the child's own
    // path, cut at 10 stored bytes. "ab", 'c' and "de" give "abcde".
    if (p < k_max) {
      n->n.partial[p] = n->keys[0];
      p++;
    }
    if (p < k_max) {
      uint32_t sub = std::min<uint32_t>(c->partial_len, k_max - p);
      std::memcpy(n->n.partial + p, c->partial, sub);
      p += sub;
    }
    std::memcpy(c->partial, n->n.partial, std::min<uint32_t>(p, k_max));
    // The length grows by the full lengths, not by the stored bytes in p, so it stays right for
    // paths longer than 10: here 2 + 2 + 1 = 5.
    c->partial_len += n->n.partial_len + 1;
  }
  *ref = child;
  w.release_node(n);
}

void remove_child(const writer &w, trel_art_node *n, trel_art_pin *ref, unsigned char c,
                  const trel_art_pin *slot) {
  switch (n->type) {
    case NODE4:
      return remove_child4(w, reinterpret_cast<trel_art_node4 *>(n), ref, slot);
    case NODE16:
      return remove_child16(w, reinterpret_cast<trel_art_node16 *>(n), ref, slot);
    case NODE48:
      return remove_child48(w, reinterpret_cast<trel_art_node48 *>(n), ref, c);
    case NODE256:
      return remove_child256(w, reinterpret_cast<trel_art_node256 *>(n), ref, c);
    default:
      bad_type();
  }
}

// Optimistic: compares only the stored path bytes; the leaf decides the rest.
bool check_prefix(const trel_art_node *n, const unsigned char *key, uint64_t key_len, uint64_t depth) {
  uint64_t want = std::min<uint64_t>(n->partial_len, k_max);
  // Both values are unsigned, so callers must ensure depth does not exceed key_len, or the
  // subtraction would wrap.
  if (key_len - depth < want) return false;
  // At most 10 bytes: a plain loop beats a library call.
  for (uint64_t i = 0; i < want; i++)
    if (n->partial[i] != key[depth + i]) return false;
  return true;
}

// Unlinks the matching leaf and returns it without releasing it, so the caller can still read its
// value. Returns null with the tree unchanged when the key is absent.
trel_art_leaf *recursive_delete(const writer &w, trel_art_pin *ref, const unsigned char *key, int key_len) {
  const uint64_t klen = static_cast<uint64_t>(key_len);
  uint64_t depth = 0;
  if (!*ref) return nullptr;
  // A leaf at the root has no parent node to shrink, so clearing the root is enough.
  if (is_leaf(*ref)) {
    trel_art_leaf *l = w.leaf(*ref);
    if (!leaf_matches(l, key, key_len)) return nullptr;
    *ref = 0;
    return l;
  }
  for (;;) {
    trel_art_node *n = w.node(*ref);
    if (n->partial_len) {
      if (depth > klen || !check_prefix(n, key, klen, depth)) return nullptr;
      depth += n->partial_len;
    }
    if (depth >= klen) return nullptr;
    auto *slot = const_cast<trel_art_pin *>(find_child(n, key[depth]));
    if (!slot || !*slot) return nullptr;
    if (is_leaf(*slot)) {
      trel_art_leaf *l = w.leaf(*slot);
      // The descent skips path bytes past the tenth, so the full key is compared before anything
      // is removed.
      if (!leaf_matches(l, key, key_len)) return nullptr;
      remove_child(w, n, ref, key[depth], slot);
      return l;
    }
    ref = slot;
    depth++;
  }
}

// The flag is a template parameter so that in-memory trees pay nothing for the null test on nodes.
// With checks on, a reference that fails resolves to null and the key is reported absent.
template <bool Checked>
const trel_art_leaf *search_leaf(const trel_art_tree *t, const unsigned char *key, uint64_t key_len) {
  reader r(t);
  if constexpr (!Checked) r.checked = false;
  trel_art_pin p = t->root;
  uint64_t depth = 0;
  while (p) {
    if (is_leaf(p)) {
      const trel_art_leaf *l = r.leaf(p);
      return l && leaf_matches(l, key, static_cast<int>(key_len)) ? l : nullptr;
    }
    const trel_art_node *n = r.node(p);
    if (Checked && !n) return nullptr;
    if (n->partial_len) {
      if (!check_prefix(n, key, key_len, depth)) return nullptr;
      depth += n->partial_len;
    }
    if (depth >= key_len) return nullptr;
    const trel_art_pin *slot = find_child(n, key[depth]);
    if (!slot) return nullptr;
    p = *slot;
    depth++;
  }
  return nullptr;
}

// Children go before their node, because their pins are read from it. Recursion depth is bounded
// by the longest key, as each level consumes at least one byte.
void destroy_node(const writer &w, trel_art_pin p) {
  if (!p) return;
  if (is_leaf(p)) return w.release_leaf(w.leaf(p));
  trel_art_node *n = w.node(p);
  for_each_child(n, [&](unsigned char, trel_art_pin c) {
    destroy_node(w, c);
    return 0;
  });
  w.release_node(n);
}

}  // namespace

// Must run before interpose, which reads the size. Allocates nothing.
int trel_art_tree_init(trel_art_tree *t) {
  t->root = 0;
  t->size = 0;
  t->ser = &self_image_ser;
  t->ops = &trel_art_tree_default_interposition;
  t->ops_closure = nullptr;
  return 0;
}

void trel_art_tree_interpose(trel_art_tree *t, file_serializer_t *ser,
                             const trel_art_tree_interposition_t *ops, void *c) {
  // Existing nodes hold pins relative to the old base and blocks from the old allocator, so
  // neither may change under a filled tree.
  kestAssert(t->size == 0);
  t->ser = ser ? ser : &self_image_ser;
  t->ops = ops;
  t->ops_closure = c;
}

// The serializer must still be alive here, since its base is needed to resolve pins. The tree's
// fields are not reset, so initialise it again before reuse.
int trel_art_tree_destroy(trel_art_tree *t) {
  if (t->ser && t->ser->mapped) {
    // Over an image: the records are inside the mapping; walk them checked.
    reader r(t);
    uint64_t budget = t->ser->offset / 8 + 1;
    // A lambda cannot name itself, so it receives itself as the first argument in order to
    // recurse.
    auto walk = [&](auto &self, trel_art_pin p, unsigned level) -> void {
      if (!p || !budget--) return;
      if (is_leaf(p)) {
        if (auto *l = r.leaf(p)) t->ops->free(t->ops_closure, t, const_cast<trel_art_leaf *>(l));
        return;
      }
      const trel_art_node *n = r.node(p);
      // The level limit stops the recursion when references in the image form a cycle.
      if (!n || level > k_max_image_levels) return;
      for_each_child(n, [&](unsigned char, trel_art_pin c) {
        self(self, c, level + 1);
        return 0;
      });
      t->ops->free(t->ops_closure, t, const_cast<trel_art_node *>(n));
    };
    walk(walk, t->root, 0);
    return 0;
  }
  destroy_node(writer(t), t->root);
  return 0;
}

uint64_t trel_art_size(trel_art_tree *t) { return t->size; }

void *trel_art_insert(trel_art_tree *t, const unsigned char *key, int key_len, void *value) {
  return do_insert(t, key, key_len, value, true);
}

void *trel_art_insert_no_replace(trel_art_tree *t, const unsigned char *key, int key_len, void *value) {
  return do_insert(t, key, key_len, value, false);
}

void *trel_art_delete(trel_art_tree *t, const unsigned char *key, int key_len) {
  kestAssert(!t->ops || !t->ops->read_only);
  if (key_len < 0 || (!key && key_len)) return nullptr;
  writer w(t);
  trel_art_leaf *l = recursive_delete(w, &t->root, key, key_len);
  if (!l) return nullptr;
  t->size--;
  // The value has to be read before the leaf holding it is released.
  void *v = l->value;
  w.release_leaf(l);
  return v;
}

void *trel_art_search(const trel_art_tree *t, const unsigned char *key, int key_len) {
  if (key_len < 0 || (!key && key_len)) return nullptr;
  // Only a mapped image pays for reference checks; trees built in memory take the unchecked walk.
  const bool checked = t->ser && t->ser->mapped;
  const trel_art_leaf *l = checked ? search_leaf<true>(t, key, static_cast<uint64_t>(key_len))
                                   : search_leaf<false>(t, key, static_cast<uint64_t>(key_len));
  if (!l) return nullptr;
  if (t->ops && t->ops->deserialize) return t->ops->deserialize(t->ops_closure, t, reader(t).value(l));
  return l->value;
}

// The result points into the tree itself, so it is valid only until that leaf is deleted or the
// tree destroyed.
const trel_art_leaf *trel_art_minimum(const trel_art_tree *t) { return edge_leaf(reader(t), t->root, false); }
const trel_art_leaf *trel_art_maximum(const trel_art_tree *t) { return edge_leaf(reader(t), t->root, true); }

// Does nothing when the table has no release callback, so callers can pair it with each successful
// search regardless of the table in use.
void trel_art_release(const trel_art_tree *t, void *v) {
  if (t->ops && t->ops->release) t->ops->release(t->ops_closure, t, v);
}

void trel_art_release_tmp(const trel_art_tree *t, void *v) {
  if (t->ops && t->ops->release_tmp) t->ops->release_tmp(t->ops_closure, t, v);
}
