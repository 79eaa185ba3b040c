// Readers share a tree: searches and walks from several threads over one
// tree in memory and one mapped image, while nobody changes either.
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

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

int count(void *d, const unsigned char *, uint32_t, void *v) {
  *static_cast<uint64_t *>(d) += reinterpret_cast<uintptr_t>(v);
  return 0;
}

TEST(TrelArtThreads, ReadersShareMemoryTreeAndImage) {
  std::vector<std::string> keys;
  char b[64];
  for (int h = 0; h < 400; h++)
    for (int c = 0; c < 20; c++) {
      snprintf(b, sizeof b, "host%05d.cpu%02d.some_metric_name", h * 7, c);
      keys.emplace_back(b);
    }
  trel_art_tree mem;
  trel_art_tree_init(&mem);
  uint64_t want_sum = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    trel_art_insert(&mem, u(keys[i]), static_cast<int>(keys[i].size()), reinterpret_cast<void *>(i + 1));
    want_sum += i + 1;
  }
  std::string path = testing::TempDir() + "/art_threads_" + std::to_string(getpid());
  unlink(path.c_str());
  file_serializer_t *w = trel_art_serializer_new(path.c_str(), 1, true);
  ASSERT_NE(w, nullptr);
  size_t root = 0;
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &mem, nullptr, nullptr, &root));
  ASSERT_TRUE(trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE));
  trel_art_serializer_destroy(w);
  file_serializer_t *r = trel_art_serializer_new(path.c_str(), 1, false);
  ASSERT_NE(r, nullptr);
  trel_art_tree img;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &img, root, &k_read_only, nullptr));

  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      const trel_art_tree *tree = t % 2 ? &img : &mem;
      for (int round = 0; round < 3; round++) {
        for (size_t i = t; i < keys.size(); i += 3)
          if (trel_art_search(tree, u(keys[i]), static_cast<int>(keys[i].size())) !=
              reinterpret_cast<void *>(i + 1))
            errors++;
        uint64_t sum = 0;
        if (trel_art_iter(tree, count, &sum) != 0 || sum != want_sum) errors++;
        uint64_t part = 0;
        trel_art_iter_prefix(tree, u(std::string("host0")), 5, count, &part);
        if (part == 0 || part > want_sum) errors++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  trel_art_serializer_destroy(r);
  unlink(path.c_str());
  trel_art_tree_destroy(&mem);
}

}  // namespace
