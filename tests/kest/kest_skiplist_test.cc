/*
 * Checks an ordered list of unique elements against std::map, which serves as the model for order,
 * neighbours and refused duplicates. The list stores caller-supplied pointers and orders them with
 * one comparator for two elements and another for a key against an element. Both are set before
 * anything is inserted. Removing or emptying takes a callback that frees the elements, and a
 * shared counter records how often it ran.
 */
#include "kest/kest_skiplist.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

// Elements are heap ints; keys are plain ints passed by address.
int node_cmp(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  // Comparing rather than subtracting avoids signed overflow for ints that lie far apart.
  return x < y ? -1 : x > y;
}
int key_cmp(const void *k, const void *d) { return node_cmp(k, d); }

// Counts calls of free_int. It is global because the callback gets nothing but the element; SetUp
// resets it for each test.
int g_frees = 0;
void free_int(void *p) {
  g_frees++;
  delete static_cast<int *>(p);
}

// Reads a node's int, with -1 standing for no node. This works because the elements in these tests
// are never negative.
int value(kest_skiplist_node *n) { return n ? *static_cast<int *>(kest_skiplist_data(n)) : -1; }

class KestSkiplist : public ::testing::Test {
 protected:
  void SetUp() override {
    sl = kest_skiplist_alloc();
    ASSERT_NE(sl, nullptr);
    kest_skiplist_set_compare(sl, node_cmp, key_cmp);
    g_frees = 0;
  }
  void TearDown() override {
    // The elements are freed first, then the list itself. A test may already have emptied the
    // list, so this also runs on an empty one.
    kest_skiplist_destroy(sl, free_int);
    kest_skiplist_free(sl);
  }
  // On success the list holds p, and it is freed through free_int later. A refused duplicate stays
  // with the caller and is deleted here, so it does not add to g_frees.
  bool insert(int v) {
    int *p = new int(v);
    if (kest_skiplist_insert(sl, p)) return true;
    delete p;
    return false;
  }
  // Checks the list against the model: size, forward and backward order.
  void expect_matches(const std::map<int, bool> &model) {
    ASSERT_EQ(kest_skiplist_size(sl), int(model.size()));
    std::vector<int> fwd, back;
    kest_skiplist_node *it = kest_skiplist_getlist(sl);
    // kest_skiplist_next moves the iterator itself and sets it to null past the last element,
    // which ends the loop.
    for (; it; kest_skiplist_next(sl, &it)) fwd.push_back(value(it));
    // Each value met on the way back is put at the front, so back ends up ascending and can be
    // compared with the same list as fwd.
    for (it = kest_skiplist_getlast(sl); it; kest_skiplist_prev(sl, &it))
      back.insert(back.begin(), value(it));
    std::vector<int> want;
    for (auto &[k, _] : model) want.push_back(k);
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
  }
  kest_skiplist *sl = nullptr;
};

TEST_F(KestSkiplist, MatchesOrderedMapUnderRandomInsertsAndRemoves) {
  // A fixed seed makes every run use the same sequence.
  std::mt19937 rng(42);
  std::map<int, bool> model;
  for (int i = 0; i < 3000; i++) {
    int v = int(rng() % 4000) * 2;  // even, so odd keys fall between elements
    // The second member of emplace's result is false when the key was already there, which is just
    // when the list must refuse the value too.
    EXPECT_EQ(insert(v), model.emplace(v, true).second) << v;
  }
  expect_matches(model);
  for (int i = 0; i < 1500; i++) {
    int v = int(rng() % 4000) * 2;
    // Taking the difference per round ties each free to its removal: one when the key was present,
    // none when it was not.
    int frees = g_frees;
    int erased = int(model.erase(v));
    EXPECT_EQ(kest_skiplist_remove(sl, &v, free_int), erased) << v;
    EXPECT_EQ(g_frees - frees, erased) << v;
  }
  expect_matches(model);
}

TEST_F(KestSkiplist, FindNeighborsAtBetweenBelowAndAboveEveryElement) {
  std::map<int, bool> model;
  std::mt19937 rng(3);
  for (int i = 0; i < 500; i++) {
    int v = int(rng() % 2000) * 2;
    insert(v);
    model.emplace(v, true);
  }
  int lo = model.begin()->first - 1, hi = model.rbegin()->first + 1;
  // The range starts three below the smallest element and ends three above the largest, so it
  // covers hits, the odd gaps and both outer sides.
  for (int key = lo - 2; key <= hi + 2; key++) {
    // iter starts as a non-null dummy that is never followed, so finding null after a miss proves
    // the call wrote it.
    kest_skiplist_node *iter = reinterpret_cast<kest_skiplist_node *>(1), *prev = nullptr, *next = nullptr;
    void *found = kest_skiplist_find_neighbors(sl, &key, &iter, &prev, &next);
    auto eq = model.find(key);
    auto above = model.upper_bound(key);
    auto at_or_above = model.lower_bound(key);
    // The neighbours are strictly below and strictly above the key, even on a hit. With elements
    // 4, 8 and 10, key 8 gives 4 and 10, while key 9 gives 8 and 10.
    int want_prev = at_or_above == model.begin() ? -1 : std::prev(at_or_above)->first;
    int want_next = above == model.end() ? -1 : above->first;
    if (eq != model.end()) {
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(*static_cast<int *>(found), key);
      EXPECT_EQ(value(iter), key);
    } else {
      EXPECT_EQ(found, nullptr) << key;
      EXPECT_EQ(iter, nullptr) << key;
    }
    EXPECT_EQ(value(prev), want_prev) << key;
    EXPECT_EQ(value(next), want_next) << key;
    EXPECT_EQ(kest_skiplist_find(sl, &key, nullptr), found);
  }
  // Out pointers are optional.
  int k = model.begin()->first;
  EXPECT_NE(kest_skiplist_find_neighbors(sl, &k, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(KestSkiplist, DuplicatesRefusedAndNextWalksToTheEnd) {
  EXPECT_TRUE(insert(5));
  EXPECT_FALSE(insert(5));
  EXPECT_TRUE(insert(1));
  kest_skiplist_node *it = kest_skiplist_getlist(sl);
  EXPECT_EQ(value(it), 1);
  // The call both advances it and returns the new node.
  EXPECT_EQ(value(kest_skiplist_next(sl, &it)), 5);
  EXPECT_EQ(kest_skiplist_next(sl, &it), nullptr);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(kest_skiplist_next(sl, &it), nullptr);  // stays at the end
  it = kest_skiplist_getlist(sl);
  EXPECT_EQ(kest_skiplist_prev(sl, &it), nullptr);
}

TEST_F(KestSkiplist, DestroyFreesEveryElementOnceAndListStaysUsable) {
  for (int i = 0; i < 1000; i++) insert(i);
  // Destroying drops the elements but keeps the list and its comparators, so the insert and find
  // below work without setting it up again.
  kest_skiplist_destroy(sl, free_int);
  EXPECT_EQ(g_frees, 1000);
  EXPECT_EQ(kest_skiplist_size(sl), 0);
  EXPECT_EQ(kest_skiplist_getlist(sl), nullptr);
  EXPECT_EQ(kest_skiplist_getlast(sl), nullptr);
  int k = 3;
  EXPECT_EQ(kest_skiplist_find(sl, &k, nullptr), nullptr);
  EXPECT_TRUE(insert(3));
  EXPECT_NE(kest_skiplist_find(sl, &k, nullptr), nullptr);
  EXPECT_EQ(kest_skiplist_remove(sl, &k, free_int), 1);
  EXPECT_EQ(kest_skiplist_remove(sl, &k, free_int), 0);
  // The 1000 frees from the destroy plus one for the element added afterwards; the second remove
  // found nothing to free.
  EXPECT_EQ(g_frees, 1001);
}

// The key comparator may take a different type than the elements, as a ring
// of structs searched by a bare location does.
struct slot {
  unsigned char loc[4];
  int idx;
};
int slot_cmp(const void *a, const void *b) {
  // memcmp compares bytes as unsigned, so a location starting with 0x80 sorts after one starting
  // with 0x7f.
  return memcmp(static_cast<const slot *>(a)->loc, static_cast<const slot *>(b)->loc, 4);
}
int loc_cmp(const void *k, const void *b) { return memcmp(k, static_cast<const slot *>(b)->loc, 4); }

TEST(KestSkiplistKeys, KeyComparatorWithDifferentType) {
  kest_skiplist *sl = kest_skiplist_alloc();
  kest_skiplist_set_compare(sl, slot_cmp, loc_cmp);
  // By location the order is s[0], s[2], s[1], which differs from both the insertion order and
  // idx. The slots live on the stack, so the list is later destroyed with no free callback.
  slot s[3] = {{{0, 0, 0, 9}, 0}, {{0x80, 0, 0, 0}, 1}, {{0x7f, 0xff, 0xff, 0xff}, 2}};
  for (auto &x : s) ASSERT_NE(kest_skiplist_insert(sl, &x), nullptr);
  unsigned char key[4] = {0x7f, 0xff, 0xff, 0xff};
  EXPECT_EQ(kest_skiplist_find(sl, key, nullptr), &s[2]);
  // 7f 00 00 00 lies above 00 00 00 09 and below 7f ff ff ff, so its neighbours are s[0] and s[2].
  unsigned char between[4] = {0x7f, 0, 0, 0};
  kest_skiplist_node *prev, *next;
  EXPECT_EQ(kest_skiplist_find_neighbors(sl, between, nullptr, &prev, &next), nullptr);
  EXPECT_EQ(kest_skiplist_data(prev), &s[0]);
  EXPECT_EQ(kest_skiplist_data(next), &s[2]);
  kest_skiplist_destroy(sl, nullptr);
  kest_skiplist_free(sl);
}

}  // namespace
