// Proxied requests on many threads at once: each body lands whole in a file
// of its own, the file numbers are all different, and every request carries
// its own thread's span and task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/http_peer.hh"
#include "kest/kest_task.h"
#include "util/trel_proxy_buffer.h"

namespace {

TEST(ProxyBufferThreads, ConcurrentRequestsGetDistinctFiles) {
  std::string dir = std::string(testing::TempDir()) + "/proxy_threads_" + std::to_string(getpid());
  trel_proxy_buffer_init(dir.c_str(), 2000);
  http_test::peer p([](const http_test::request &r) {
    // The body names the request, so a mix-up between threads shows.
    return http_test::reply{200, r.url + "|" + r.header("x-mirvel-taskid") + "|" + std::string(100000, 'b')};
  });
  ASSERT_PEER_UP(p);
  const int threads = 8, each = 6;
  std::mutex mu;
  std::set<unsigned long> numbers;
  std::set<std::string> trace_ids;
  std::vector<std::string> bad;
  std::vector<std::thread> th;
  for (int t = 0; t < threads; t++)
    th.emplace_back([&, t] {
      kest_task_set_current_task(nullptr, 1000 + static_cast<uint64_t>(t));
      for (int i = 0; i < each; i++) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
        int r = trel_proxy_buffer_perform_curl(pb, nullptr, (p.base() + path).c_str(), 5000, nullptr, nullptr,
                                               nullptr);
        std::string want = path + "|" + std::to_string(1000 + t) + "|" + std::string(100000, 'b');
        std::string got(pb->len, '\0');
        if (pb->fd >= 0) (void)!pread(pb->fd, got.data(), got.size(), 0);
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", pb->fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // By hand: std::regex is not safe to build on several threads at once.
        std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        size_t at = name.find("/proxy_tmp_files/proxy_data_");
        size_t hex_at = at == std::string::npos ? at : at + 28;
        size_t hex_end = hex_at == std::string::npos ? hex_at : name.find('_', hex_at);
        bool named = hex_end != std::string::npos && hex_end > hex_at &&
                     name.find_first_not_of("0123456789abcdef", hex_at) == hex_end;
        std::lock_guard<std::mutex> g(mu);
        if (r != 0 || got != want || !named) bad.push_back(path);
        if (named) numbers.insert(std::stoul(name.substr(hex_at, hex_end - hex_at), nullptr, 16));
        trel_proxy_buffer_destroy(pb);
      }
    });
  for (auto &x : th) x.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad, first " << bad[0];
  EXPECT_EQ(numbers.size(), static_cast<size_t>(threads * each));
  for (auto &r : p.requests()) trace_ids.insert(r.header("x-b3-traceid"));
  EXPECT_EQ(trace_ids.size(), static_cast<size_t>(threads * each));
}

}  // namespace
