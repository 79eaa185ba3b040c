/*
 * Keeps data pointers in an ordered skip list without duplicates. A search runs down from the
 * highest used level and notes the last node before the target on each one; insert and remove
 * splice the forward pointers there, while level-0 back links and a tail pointer allow walking
 * backwards. Nothing here locks, so callers must serialise changes with other use. Comparators
 * must be set before the first insert, since existing nodes are not reordered, and both must agree
 * on one order.
 */
#include "kest/kest_skiplist.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr int kMaxLevel = 24;  // 4^24 elements before the top level crowds

// Compares as integers because < on unrelated pointers has no specified result.
int pointer_cmp(const void *a, const void *b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y;
}

}  // namespace

struct kest_skiplist_node {
  void *data;
  kest_skiplist_node *prev;  // level 0 only; NULL for the first node
  int height;
  // `height` forward pointers follow the node in the same allocation.
  kest_skiplist_node **next() { return reinterpret_cast<kest_skiplist_node **>(this + 1); }
};

struct kest_skiplist {
  kest_skiplist_comparator_t node_cmp = pointer_cmp;
  kest_skiplist_comparator_t key_cmp = pointer_cmp;
  kest_skiplist_node *head = nullptr;  // sentinel with kMaxLevel forward pointers
  kest_skiplist_node *tail = nullptr;
  int level = 1;
  int size = 0;
  // The fixed seed makes each list draw the same sequence of heights. The state must not be zero,
  // as this generator would then stay at zero.
  uint64_t rng = 0x9E3779B97F4A7C15ull;
};

namespace {

kest_skiplist_node *new_node(void *data, int height) {
  void *mem = malloc(sizeof(kest_skiplist_node) + sizeof(kest_skiplist_node *) * size_t(height));
  if (!mem) return nullptr;
  auto *n = new (mem) kest_skiplist_node{data, nullptr, height};
  for (int i = 0; i < height; i++) n->next()[i] = nullptr;
  return n;
}

int random_height(kest_skiplist *sl) {
  // xorshift64*; two bits per level give a branching factor of 4.
  sl->rng ^= sl->rng >> 12;
  sl->rng ^= sl->rng << 25;
  sl->rng ^= sl->rng >> 27;
  uint64_t r = sl->rng * 0x2545F4914F6CDD1Dull;
  int h = 1;
  // Each 00 pair at the low end adds a level: r ending in binary 010000 gives height 3, since two
  // pairs are 00 and the third is 01.
  while (h < kMaxLevel && (r & 3) == 0) {
    h++;
    r >>= 2;
  }
  return h;
}

// Fills update[] with the last node before `key` at each level (the head if
// none) and returns the level-0 successor of update[0].
template <typename Less>
kest_skiplist_node *search(kest_skiplist *sl, Less before, kest_skiplist_node **update) {
  kest_skiplist_node *x = sl->head;
  for (int lvl = sl->level - 1; lvl >= 0; lvl--) {
    while (x->next()[lvl] && before(x->next()[lvl]->data)) x = x->next()[lvl];
    if (update) update[lvl] = x;
  }
  // Levels not yet in use start at the head, so a node taller than the list can be linked without
  // a special case.
  if (update)
    for (int lvl = sl->level; lvl < kMaxLevel; lvl++) update[lvl] = sl->head;
  return x->next()[0];
}

kest_skiplist_node *search_key(kest_skiplist *sl, const void *key, kest_skiplist_node **update) {
  auto cmp = sl->key_cmp;
  return search(
      sl, [&](const void *d) { return cmp(key, d) > 0; }, update);
}

// update[] must come from a search for n, so that its entries point at n on each of n's levels.
// The node itself is left for the caller to free.
void unlink(kest_skiplist *sl, kest_skiplist_node *n, kest_skiplist_node **update) {
  for (int lvl = 0; lvl < n->height; lvl++) update[lvl]->next()[lvl] = n->next()[lvl];
  kest_skiplist_node *after = n->next()[0];
  if (after)
    after->prev = n->prev;
  else
    sl->tail = n->prev;
  while (sl->level > 1 && !sl->head->next()[sl->level - 1]) sl->level--;
  sl->size--;
}

}  // namespace

extern "C" {

kest_skiplist *kest_skiplist_alloc(void) {
  auto *sl = new (std::nothrow) kest_skiplist;
  if (!sl) return nullptr;
  sl->head = new_node(nullptr, kMaxLevel);
  if (!sl->head) {
    delete sl;
    return nullptr;
  }
  return sl;
}

void kest_skiplist_set_compare(kest_skiplist *sl, kest_skiplist_comparator_t node_cmp,
                               kest_skiplist_comparator_t key_cmp) {
  sl->node_cmp = node_cmp ? node_cmp : pointer_cmp;
  // Without a key comparator, keys go to node_cmp and must have the form it expects of data.
  sl->key_cmp = key_cmp ? key_cmp : sl->node_cmp;
}

kest_skiplist_node *kest_skiplist_insert(kest_skiplist *sl, void *data) {
  kest_skiplist_node *update[kMaxLevel];
  auto cmp = sl->node_cmp;
  kest_skiplist_node *at = search(
      sl, [&](const void *d) { return cmp(data, d) > 0; }, update);
  // at is the first element not below data, so one comparison settles whether data is a duplicate.
  // Null also reports a failed allocation; neither case changes the links.
  if (at && cmp(data, at->data) == 0) return nullptr;
  int h = random_height(sl);
  kest_skiplist_node *n = new_node(data, h);
  if (!n) return nullptr;
  if (h > sl->level) sl->level = h;
  for (int lvl = 0; lvl < h; lvl++) {
    n->next()[lvl] = update[lvl]->next()[lvl];
    update[lvl]->next()[lvl] = n;
  }
  n->prev = update[0] == sl->head ? nullptr : update[0];
  if (at)
    at->prev = n;
  else
    sl->tail = n;
  sl->size++;
  return n;
}

void *kest_skiplist_find(kest_skiplist *sl, const void *key, kest_skiplist_node **iter) {
  return kest_skiplist_find_neighbors(sl, key, iter, nullptr, nullptr);
}

void *kest_skiplist_find_neighbors(kest_skiplist *sl, const void *key, kest_skiplist_node **iter,
                                   kest_skiplist_node **prev, kest_skiplist_node **next) {
  kest_skiplist_node *update[kMaxLevel];
  kest_skiplist_node *at = search_key(sl, key, prev ? update : nullptr);
  bool equal = at && sl->key_cmp(key, at->data) == 0;
  if (iter) *iter = equal ? at : nullptr;
  if (prev) *prev = update[0] == sl->head ? nullptr : update[0];
  // With 10, 20 and 30 stored, key 20 gives prev 10 and next 30; key 25 gives prev 20, next 30 and
  // a null result.
  if (next) *next = equal ? at->next()[0] : at;
  return equal ? at->data : nullptr;
}

kest_skiplist_node *kest_skiplist_getlist(kest_skiplist *sl) { return sl->head->next()[0]; }
kest_skiplist_node *kest_skiplist_getlast(kest_skiplist *sl) { return sl->tail; }

kest_skiplist_node *kest_skiplist_next(kest_skiplist *, kest_skiplist_node **iter) {
  if (!iter || !*iter) return nullptr;
  *iter = (*iter)->next()[0];
  return *iter;
}

kest_skiplist_node *kest_skiplist_prev(kest_skiplist *, kest_skiplist_node **iter) {
  if (!iter || !*iter) return nullptr;
  *iter = (*iter)->prev;
  return *iter;
}

void *kest_skiplist_data(kest_skiplist_node *n) { return n ? n->data : nullptr; }
int kest_skiplist_size(kest_skiplist *sl) { return sl->size; }

int kest_skiplist_remove(kest_skiplist *sl, const void *key, void (*datafree)(void *)) {
  kest_skiplist_node *update[kMaxLevel];
  kest_skiplist_node *at = search_key(sl, key, update);
  if (!at || sl->key_cmp(key, at->data) != 0) return 0;
  unlink(sl, at, update);
  void *data = at->data;
  free(at);
  if (datafree) datafree(data);
  return 1;
}

void kest_skiplist_destroy(kest_skiplist *sl, void (*datafree)(void *)) {
  kest_skiplist_node *n = sl->head->next()[0];
  // The list is emptied before the first datafree call, so a callback that looks at it meets no
  // freed node. The head stays, so the list can be filled again.
  for (int lvl = 0; lvl < kMaxLevel; lvl++) sl->head->next()[lvl] = nullptr;
  sl->tail = nullptr;
  sl->level = 1;
  sl->size = 0;
  while (n) {
    kest_skiplist_node *after = n->next()[0];
    void *data = n->data;
    free(n);
    if (datafree) datafree(data);
    n = after;
  }
}

// Frees the nodes but not the data they point to. If the list owns its data, call
// kest_skiplist_destroy with a datafree first.
void kest_skiplist_free(kest_skiplist *sl) {
  if (!sl) return;
  kest_skiplist_destroy(sl, nullptr);
  free(sl->head);
  delete sl;
}

}  // extern "C"
