// Readfast handles are read from many threads at once, temporary names stay
// distinct when many threads create them, and large writes from many threads
// (which share the encoder's kept buffer) each write their own values.
#include <atomic>
#include <set>
#include <thread>

#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;

class nnt_threads : public scratch {};

TEST_F(nnt_threads, one_readfast_handle_serves_many_readers) {
  constexpr int slots = 4096;
  nnt_handle *h = open(create("many", 0, 10));
  std::vector<nnt_multitype> v;
  // The value is the slot's own index, so a reader that lands on a neighbouring slot gets a value
  // it can tell is wrong.
  for (int i = 0; i < slots; i++) v.push_back(int32_of(i, 1 + i % 7));
  ASSERT_EQ(nnt_put_range(h, 0, slots, v.data()), slots);
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  ASSERT_NE(rf, nullptr);
  nnt_close(h);  // the image stays valid on its own

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        for (int i = 0; i < slots; i++) {
          // The step 7 shares no factor with 4096, so each round visits every slot once, and t *
          // 131 starts the threads apart. With t = 1 and i = 0 the slot is 131: time 1313 lies
          // inside 1310 to 1319, and the reader expects value 131 and count 6.
          const int s = (i * 7 + t * 131) % slots;
          nnt_multitype m;
          if (nnt_get_fast(rf, static_cast<uint64_t>(s) * 10 + 3, &m) != 1 || m.type != NNT_TYPE_INT32 ||
              m.value.v_int32 != s || m.count != static_cast<uint32_t>(1 + s % 7))
            wrong++;
        }
      }
    });
  }
  // The readers use rf by reference, so they must all end before it is released.
  for (auto &r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  nnt_release_readfast(rf);
}

TEST_F(nnt_threads, concurrent_temporary_files_get_distinct_names) {
  constexpr int threads = 8, per = 16;
  std::string base = path("tmp");
  std::vector<std::vector<std::string>> names(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; i++) {
        int fd = nnt_create_tmp(nullptr, base.c_str(), 0, 60, 0600);
        // A failed creation is not counted here; it shows later as a total below 128.
        if (fd < 0) continue;
        // readlink writes no terminating NUL; the zeroed buffer and the size less one supply it.
        char link[4096] = {};
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(proc.c_str(), link, sizeof link - 1) > 0) {
          std::string n(link);
          // Each thread appends to its own vector, so no lock is needed.
          names[t].push_back(n.substr(0, n.find('_', base.size() + 1)));  // base and counter
        }
        close(fd);
      }
    });
  }
  for (auto &t : ts) t.join();
  std::set<std::string> all;
  size_t total = 0;
  for (auto &n : names) {
    total += n.size();
    all.insert(n.begin(), n.end());
  }
  EXPECT_EQ(total, static_cast<size_t>(threads * per));
  EXPECT_EQ(all.size(), total);
}

TEST_F(nnt_threads, large_writes_from_many_threads_keep_their_own_values) {
  constexpr int threads = 6, slots = 50000;  // 1.6 MB a write: the kept buffer
  std::vector<std::string> paths;
  for (int t = 0; t < threads; t++) paths.push_back(create("big" + std::to_string(t), 0, 10));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++) {
    writers.emplace_back([&, t] {
      char *err = nullptr;
      nnt_handle *h = nnt_open_sync(paths[t].c_str(), false, &err);
      if (!h) {
        failures++;
        return;
      }
      std::vector<nnt_multitype> v;
      for (int round = 0; round < 4; round++) {
        v.clear();
        // The rounds fill 0 to 199999 above t * 1000000, so no two threads share a value: thread
        // 2, round 1, i = 5 writes 2050005. A value from another thread's buffer therefore shows
        // in the read back.
        for (int i = 0; i < slots; i++) v.push_back(int32_of(t * 1000000 + round * slots + i));
        // The cast comes first so that the time is computed in 64 bits; round 1 starts at time
        // 500000, slot 50000.
        if (nnt_put_range(h, static_cast<uint64_t>(round) * slots * 10, slots, v.data()) != slots) failures++;
      }
      nnt_close(h);
    });
  }
  for (auto &w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);
  for (int t = 0; t < threads; t++) {
    nnt_handle *h = open(paths[t]);
    std::vector<nnt_multitype> back(4 * slots);
    ASSERT_EQ(nnt_get_range(h, 0, 4 * slots, back.data()), 4 * slots);
    for (int i = 0; i < 4 * slots; i++) ASSERT_EQ(back[i].value.v_int32, t * 1000000 + i) << t << " " << i;
    nnt_close(h);
  }
}

}  // namespace
