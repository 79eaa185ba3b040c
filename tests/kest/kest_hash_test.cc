/*
 * Checks a hash table that keeps the caller's key and value pointers and compares keys by bytes
 * and explicit length. Blocks from heap_key are recorded in g_allocated, while count_free, passed
 * to the table as its release callback, only counts in g_freed. Tests can thus inspect which
 * pointers were released and how often while the memory is still valid. TearDown destroys the
 * table first and only then frees the blocks, since the table may still point into them.
 */
#include "kest/kest_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts releases per pointer so a double or missing release shows up. The
// memory itself is freed only at the end of each test, so no address is
// reused while it is being counted.
std::map<void *, int> g_freed;
std::vector<void *> g_allocated;
// The callback gets no context argument, so the counts are global. Null is skipped because entries
// may be stored without a value.
void count_free(void *p) {
  if (p) g_freed[p]++;
}

char *heap_key(const std::string &s) {
  char *k = static_cast<char *>(malloc(s.size() + 1));
  // Copies the terminator too, so strlen works on keys without inner NUL bytes and an empty string
  // still gets a block of its own.
  memcpy(k, s.data(), s.size() + 1);
  g_allocated.push_back(k);
  return k;
}

class KestHash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts are keyed by address, and malloc may hand out an address again in a later test.
    g_freed.clear();
    kest_hash_init(&h);
  }
  void TearDown() override {
    kest_hash_destroy(&h, count_free, count_free);
    for (void *p : g_allocated) free(p);
    g_allocated.clear();
  }
  kest_hash_table h;
};

TEST_F(KestHash, StoreRefusesDuplicatesAndKeepsFirstValue) {
  char *k1 = heap_key("alpha"), *k2 = heap_key("alpha");
  char *v1 = heap_key("one"), *v2 = heap_key("two");
  EXPECT_NE(kest_hash_store(&h, k1, 5, v1), 0);
  // A refused store leaves k2 and v2 with the caller; here g_allocated takes care of them.
  EXPECT_EQ(kest_hash_store(&h, k2, 5, v2), 0);  // equal bytes, other pointer
  void *got = nullptr;
  ASSERT_NE(kest_hash_retrieve(&h, "alpha", 5, &got), 0);
  EXPECT_EQ(got, v1);
  // A prefix and an extension of the stored key must both miss, so the length takes part in the
  // comparison.
  EXPECT_EQ(kest_hash_retrieve(&h, "alph", 4, &got), 0);
  EXPECT_EQ(kest_hash_retrieve(&h, "alphab", 6, &got), 0);
  EXPECT_EQ(kest_hash_size(&h), 1);
  // The table kept the first key pointer.
  kest_hash_iter it = KEST_HASH_ITER_ZERO;
  const char *k;
  int klen;
  ASSERT_NE(kest_hash_next(&h, &it, &k, &klen, &got), 0);
  EXPECT_EQ(k, k1);
}

TEST_F(KestHash, BinaryKeysWithNulBytesAreDistinct) {
  // Read as C strings the first three would all be "a". Only the explicit lengths keep them apart.
  const std::string keys[] = {std::string("a\0b", 3), std::string("a\0c", 3), std::string("a", 1),
                              std::string("\0", 1), std::string()};
  for (const auto &s : keys) ASSERT_NE(kest_hash_store(&h, heap_key(s), int(s.size()), heap_key(s)), 0);
  EXPECT_EQ(kest_hash_size(&h), 5);
  for (const auto &s : keys) {
    void *got = nullptr;
    ASSERT_NE(kest_hash_retrieve(&h, s.data(), int(s.size()), &got), 0);
    EXPECT_EQ(std::string(static_cast<char *>(got), s.size()), s);
  }
  EXPECT_EQ(kest_hash_store(&h, "x", -1, nullptr), 0);
}

TEST_F(KestHash, DestroyFreesEachKeyAndValueOnce) {
  std::vector<void *> owned;
  for (int i = 0; i < 1000; i++) {
    char *k = heap_key("key" + std::to_string(i));
    char *v = heap_key("val");
    owned.push_back(k);
    owned.push_back(v);
    ASSERT_NE(kest_hash_store(&h, k, int(strlen(k)), v), 0);
  }
  kest_hash_destroy(&h, count_free, count_free);
  // Compared before the loop below, because g_freed[p] would insert a zero entry for a missing
  // pointer and change the size.
  EXPECT_EQ(g_freed.size(), owned.size());
  for (void *p : owned) EXPECT_EQ(g_freed[p], 1);
  EXPECT_EQ(kest_hash_size(&h), 0);
  // Still usable after destroy.
  EXPECT_NE(kest_hash_store(&h, heap_key("again"), 5, nullptr), 0);
}

TEST_F(KestHash, DeleteAndReplaceReleaseWhatTheyDrop) {
  char *k = heap_key("k"), *v = heap_key("v");
  ASSERT_NE(kest_hash_store(&h, k, 1, v), 0);
  EXPECT_EQ(kest_hash_delete(&h, "nope", 4, count_free, count_free), 0);
  EXPECT_TRUE(g_freed.empty());
  // Replace with a new key pointer: old key and value go, the new key stays.
  char *k2 = heap_key("k"), *v2 = heap_key("w");
  ASSERT_NE(kest_hash_replace(&h, k2, 1, v2, count_free, count_free), 0);
  EXPECT_EQ(g_freed[k], 1);
  EXPECT_EQ(g_freed[v], 1);
  // Replacing with the same key pointer frees only the value.
  char *v3 = heap_key("z");
  ASSERT_NE(kest_hash_replace(&h, k2, 1, v3, count_free, count_free), 0);
  // Uses count so that the check itself adds no entry. Releasing k2 here would leave the table
  // holding a dead key.
  EXPECT_EQ(g_freed.count(k2), 0u);
  EXPECT_EQ(g_freed[v2], 1);
  void *got;
  ASSERT_NE(kest_hash_retrieve(&h, "k", 1, &got), 0);
  EXPECT_EQ(got, v3);
  ASSERT_NE(kest_hash_delete(&h, "k", 1, count_free, count_free), 0);
  EXPECT_EQ(g_freed[k2], 1);
  EXPECT_EQ(g_freed[v3], 1);
  EXPECT_EQ(kest_hash_size(&h), 0);
  EXPECT_EQ(kest_hash_retrieve(&h, "k", 1, &got), 0);
}

TEST_F(KestHash, NextVisitsEveryEntryOnceAndToleratesDeletingTheCurrent) {
  std::map<std::string, void *> want;
  for (int i = 0; i < 300; i++) {
    std::string s = std::to_string(i);
    char *v = heap_key(s);
    want[s] = v;
    ASSERT_NE(kest_hash_store(&h, heap_key(s), int(s.size()), v), 0);
  }
  std::map<std::string, int> seen;
  kest_hash_iter it = KEST_HASH_ITER_ZERO;
  const char *k;
  int klen;
  void *v;
  while (kest_hash_next(&h, &it, &k, &klen, &v)) {
    // Copied before the delete below, after which k must be treated as released.
    std::string s(k, size_t(klen));
    seen[s]++;
    EXPECT_EQ(v, want[s]);
    if (std::stoi(s) % 2 == 0) {
      ASSERT_NE(kest_hash_delete(&h, k, klen, count_free, count_free), 0);
    }
  }
  EXPECT_EQ(kest_hash_next(&h, &it, &k, &klen, &v), 0);  // stays finished
  EXPECT_EQ(seen.size(), want.size());
  for (auto &[s, n] : seen) EXPECT_EQ(n, 1) << s;
  // The even numbers 0 to 298 were deleted during the walk, which leaves 150 of 300.
  EXPECT_EQ(kest_hash_size(&h), 150);
}

TEST_F(KestHash, ZeroedTableIsEmpty) {
  // Never passed to kest_hash_init: zeroed memory alone must act as an empty table.
  kest_hash_table z{};
  kest_hash_iter it = KEST_HASH_ITER_ZERO;
  EXPECT_EQ(kest_hash_size(&z), 0);
  EXPECT_EQ(kest_hash_retrieve(&z, "a", 1, nullptr), 0);
  EXPECT_EQ(kest_hash_next(&z, &it, nullptr, nullptr, nullptr), 0);
  kest_hash_destroy(&z, nullptr, nullptr);
}

TEST_F(KestHash, ConcurrentReadersWithoutWriter) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; i++) keys.push_back("metric." + std::to_string(i));
  // The table points into the strings, so keys must be complete first. A later push_back could
  // move them and leave stored pointers dangling.
  for (auto &s : keys) ASSERT_NE(kest_hash_store(&h, s.data(), int(s.size()), &s), 0);
  std::vector<std::thread> ts;
  // One slot per thread, so the counters need no lock.
  std::vector<int> misses(4, 0);
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int r = 0; r < 20; r++)
        for (auto &s : keys) {
          void *got = nullptr;
          if (!kest_hash_retrieve(&h, s.data(), int(s.size()), &got) || got != &s) misses[size_t(t)]++;
        }
    });
  for (auto &t : ts) t.join();
  for (int m : misses) EXPECT_EQ(m, 0);
  // Null callbacks, as keys owns everything. It runs here so that the table is empty before keys
  // is destroyed and TearDown follows.
  kest_hash_destroy(&h, nullptr, nullptr);
}

}  // namespace
