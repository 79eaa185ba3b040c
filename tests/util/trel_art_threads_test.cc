// Readers share a tree: searches and walks from several threads over one
// tree in memory and one mapped image, while nobody changes either. Writers
// of separate trees on separate threads: each tree's memory is its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/trel_art.h"

namespace {

const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Handed to the serializer when the mapped image is opened as a tree below; the tree in memory is
// set up by trel_art_tree_init instead.
const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

// Values are small integers kept in the pointer itself, so the walk can add them up. One leaf
// missed or visited twice shifts the sum.
int count(void *d, const unsigned char *, uint32_t, void *v) {
  *static_cast<uint64_t *>(d) += reinterpret_cast<uintptr_t>(v);
  return 0;
}

TEST(TrelArtThreads, ReadersShareMemoryTreeAndImage) {
  std::vector<std::string> keys;
  char b[64];
  // Makes 8000 distinct keys; h * 7 runs from 0 to 2793, so each key begins with "host0".
  for (int h = 0; h < 400; h++)
    for (int c = 0; c < 20; c++) {
      snprintf(b, sizeof b, "host%05d.cpu%02d.some_metric_name", h * 7, c);
      keys.emplace_back(b);
    }
  trel_art_tree mem;
  trel_art_tree_init(&mem);
  uint64_t want_sum = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    // Values start at 1, so no key holds a null pointer. The 8000 values add up to 32004000.
    trel_art_insert(&mem, u(keys[i]), static_cast<int>(keys[i].size()), reinterpret_cast<void *>(i + 1));
    want_sum += i + 1;
  }
  std::string path = testing::TempDir() + "/art_threads_" + std::to_string(getpid());
  unlink(path.c_str());
  file_serializer_t *w = trel_art_serializer_new(path.c_str(), 1, true);
  ASSERT_NE(w, nullptr);
  size_t root = 0;
  // root receives the offset of the written tree, which the reader needs to open it. The writer is
  // finalized and destroyed before the reader is made.
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &mem, nullptr, nullptr, &root));
  ASSERT_TRUE(trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE));
  trel_art_serializer_destroy(w);
  file_serializer_t *r = trel_art_serializer_new(path.c_str(), 1, false);
  ASSERT_NE(r, nullptr);
  trel_art_tree img;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &img, root, &k_read_only, nullptr));

  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads run. The rest is captured by
  // reference and outlives them, as they are joined in this scope.
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      const trel_art_tree *tree = t % 2 ? &img : &mem;
      for (int round = 0; round < 3; round++) {
        // Thread 0 looks up keys 0, 3, 6 and thread 4 looks up 4, 7, 10. The four threads on each
        // tree cover all three remainders between them.
        for (size_t i = t; i < keys.size(); i += 3)
          if (trel_art_search(tree, u(keys[i]), static_cast<int>(keys[i].size())) !=
              reinterpret_cast<void *>(i + 1))
            errors++;
        uint64_t sum = 0;
        if (trel_art_iter(tree, count, &sum) != 0 || sum != want_sum) errors++;
        uint64_t part = 0;
        // The temporary string lives until the call returns, so the pointer stays valid for the
        // walk.
        trel_art_iter_prefix(tree, u(std::string("host0")), 5, count, &part);
        if (part == 0 || part > want_sum) errors++;
      }
    });
  // Both trees may be torn down only after this, since the threads read them without any lock.
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  trel_art_serializer_destroy(r);
  unlink(path.c_str());
  trel_art_tree_destroy(&mem);
}

// Each thread grows, shrinks, empties and refills trees of its own, some
// with keys too long for the tree's arena; the arenas are made and unmapped
// on all threads at once.
TEST(TrelArtThreads, WritersOfSeparateTreesOnEachThread) {
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; round++) {
        trel_art_tree tr[3];
        std::vector<std::string> keys;
        for (auto &x : tr) trel_art_tree_init(&x);
        // 3001 is prime, so i * 7919 % 3001 gives 3000 different numbers in scattered order: 0,
        // 1917, 833 and so on.
        for (int i = 0; i < 3000; i++) {
          std::string k =
              "t" + std::to_string(t) + ".r" + std::to_string(round) + ".k" + std::to_string(i * 7919 % 3001);
          if (i % 500 == 0) k += std::string(5000, static_cast<char>('a' + i % 26));
          // The closing zero byte keeps one key from being a prefix of another, as "k1" would be
          // of "k19".
          k += '\0';
          keys.push_back(k);
          trel_art_insert(&tr[i % 3], u(k), static_cast<int>(k.size()),
                          reinterpret_cast<void *>(uintptr_t(i + 1)));
        }
        // i % 3 picks the same tree as at insertion, and a delete must hand back the stored value.
        for (size_t i = 0; i < keys.size(); i += 2)
          if (trel_art_delete(&tr[i % 3], u(keys[i]), static_cast<int>(keys[i].size())) !=
              reinterpret_cast<void *>(uintptr_t(i + 1)))
            errors++;
        for (size_t i = 1; i < keys.size(); i += 2)
          if (trel_art_search(&tr[i % 3], u(keys[i]), static_cast<int>(keys[i].size())) !=
              reinterpret_cast<void *>(uintptr_t(i + 1)))
            errors++;
        // Tree 0 is emptied by deletes and used again; the others destroyed whole.
        for (size_t i = 3; i < keys.size(); i += 6)
          trel_art_delete(&tr[0], u(keys[i]), static_cast<int>(keys[i].size()));
        // Tree 0 got the indices divisible by 3. The first pass deleted the even ones and the last
        // pass 3, 9, 15 and so on, so nothing may remain.
        if (trel_art_size(&tr[0]) != 0 || tr[0].root != 0) errors++;
        trel_art_insert(&tr[0], u(keys[0]), static_cast<int>(keys[0].size()),
                        reinterpret_cast<void *>(uintptr_t(1)));
        if (trel_art_search(&tr[0], u(keys[0]), static_cast<int>(keys[0].size())) !=
            reinterpret_cast<void *>(uintptr_t(1)))
          errors++;
        for (auto &x : tr) trel_art_tree_destroy(&x);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
