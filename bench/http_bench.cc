// Peer HTTP speed, each subject against a baseline timed in the same run in
// alternating rounds (best round of each kept); "ratio" is subject / baseline
// time, or for "threads8_speedup" the 8-thread total rate / 1-thread rate.
//   proxy_100MiB:   trel_proxy_buffer_perform_curl of a 100 MiB body from a
//                   loopback peer into its file, against `curl -s -o FILE`
//                   of the same URL (wall time; aim <= 1.1)
//   client_find:    mirvel_client_find on a fetched topology, against the
//                   placement on the same compiled topology with a heap copy
//                   of each owner's URL, the same answer (aim <= 1.2); also
//                   against the bare placement
//   client_find_threads8: 8 threads on one client (aim >= 6)
//   header_parse:   http_header_parse per line, against memcpy of the line
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "topo/topo_client.h"
#include "util/http_header.h"
#include "util/metric_locator.h"
#include "util/trel_proxy_buffer.h"

namespace {

using clk = std::chrono::steady_clock;

template <class F>
double seconds(F &&f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// Best of `rounds` alternating timings of subject and baseline.
template <class S, class B>
std::pair<double, double> interleaved(int rounds, S &&subject, B &&baseline) {
  double bs = 1e300, bb = 1e300;
  for (int r = 0; r < rounds; r++) {
    bb = std::min(bb, seconds(baseline));
    bs = std::min(bs, seconds(subject));
  }
  return {bs, bb};
}

void BM_proxy_100MiB(benchmark::State &state) {
  const size_t n = size_t{100} << 20;
  static std::string body(n, 'p');
  http_test::peer p([](const http_test::request &) {
    http_test::reply r;
    r.static_body = body.data();
    r.static_len = body.size();
    return r;
  });
  std::string dir = "/tmp/mirvel_http_bench_" + std::to_string(getpid());
  static bool inited = false;
  if (!inited) {
    trel_proxy_buffer_init(dir.c_str(), 2000);
    inited = true;
  }
  std::string url = p.base() + "/body";
  std::string file = dir + "/curl_out";
  std::string cmd = "curl -s -o '" + file + "' '" + url + "'";
  bool ok = true;
  auto subject = [&] {
    trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
    ok &= trel_proxy_buffer_perform_curl(pb, nullptr, url.c_str(), 0, nullptr, nullptr, nullptr) == 0 &&
          pb->len == n;
    trel_proxy_buffer_destroy(pb);  // closing the unlinked file is part of the job
  };
  auto baseline = [&] {
    ok &= system(cmd.c_str()) == 0;
    unlink(file.c_str());
  };
  for (auto _ : state) {
    auto [s, b] = interleaved(5, subject, baseline);
    state.counters["ratio"] = s / b;
    state.counters["subject_ms"] = s * 1e3;
    state.counters["curl_ms"] = b * 1e3;
  }
  if (!ok) state.SkipWithError("a transfer failed");
  rmdir((dir + "/proxy_tmp_files").c_str());
  rmdir(dir.c_str());
}

struct served_client {
  http_test::cluster_answers ans;
  http_test::peer p{[this](const http_test::request &r) { return ans(r); }};
  http_test::topo_ptr tc;
  mirvel_client_t *c = nullptr;
  std::vector<mirvel_metric_locator_t *> keys;
  served_client() {
    ans.xml = http_test::retarget(http_test::read_file(http_test::example_path("four-node.xml")), "127.0.0.1",
                                  {p.port()});
    tc = http_test::compile_xml(ans.xml);
    ans.sig = ans.current = tc->hex_signature;
    std::string boot = p.base();
    char *b = boot.data();
    c = mirvel_client_alloc(1, &b);
    mirvel_client_node_count(c);
    unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
    for (int i = 0; i < 4096; i++) {
      std::string name = "bench.metric." + std::to_string(i);
      mem_reader_t m;
      mem_reader_init_mem(&m, name.data(), name.size());
      keys.push_back(mirvel_metric_locator_create(uuid, &m, METRIC_TYPE_NUMERIC));
    }
  }
  ~served_client() {
    for (auto *k : keys) mirvel_metric_locator_deref(k);
    mirvel_client_free(c);
  }
  void finds(size_t start, size_t count) {
    char *hosts[MAX_W];
    for (size_t i = 0; i < count; i++) {
      int n = mirvel_client_find(c, hosts, 0, keys[(start + i) & 4095]);
      for (int j = 0; j < n; j++) free(hosts[j]);
    }
  }
};

void BM_client_find(benchmark::State &state) {
  served_client s;
  topo_config *tc = mirvel_client_get_active_topo(s.c);
  const size_t n = 200000;
  auto subject = [&] { s.finds(0, n); };
  // The same answer without the client: placement, then a heap copy of each
  // owner's URL prefix for the caller, who frees it.
  auto baseline = [&] {
    host_config *loc[MAX_W];
    for (size_t i = 0; i < n; i++) {
      int k = topo_find_insertion_point_config_locator(tc, s.keys[i & 4095], loc, 0);
      for (int j = 0; j < k; j++) {
        char *u = strdup(loc[j]->url_prefix);
        benchmark::DoNotOptimize(u);
        free(u);
      }
    }
  };
  auto placement = [&] {
    host_config *loc[MAX_W];
    for (size_t i = 0; i < n; i++) {
      benchmark::DoNotOptimize(topo_find_insertion_point_config_locator(tc, s.keys[i & 4095], loc, 0));
      benchmark::DoNotOptimize(loc);
    }
  };
  for (auto _ : state) {
    auto [sub, base] = interleaved(7, subject, baseline);
    auto [sub2, bare] = interleaved(3, subject, placement);
    state.counters["ratio"] = sub / base;
    state.counters["ratio_vs_bare_placement"] = sub2 / bare;
    state.counters["find_ns"] = sub / n * 1e9;
    state.counters["placement_and_copies_ns"] = base / n * 1e9;
  }
}

void BM_client_find_threads8(benchmark::State &state) {
  served_client s;
  const size_t per = 1000000;
  const int nt = 8;
  auto one = [&] { s.finds(0, per); };
  auto eight = [&] {
    std::barrier start(nt);
    std::vector<std::thread> th;
    for (int t = 0; t < nt; t++)
      th.emplace_back([&, t] {
        start.arrive_and_wait();
        s.finds(static_cast<size_t>(t) * 512, per);
      });
    for (auto &x : th) x.join();
  };
  for (auto _ : state) {
    auto [t8, t1] = interleaved(5, eight, one);
    state.counters["speedup"] = (nt * per / t8) / (per / t1);
    state.counters["one_thread_ns"] = t1 / per * 1e9;
  }
}

void BM_header_parse(benchmark::State &state) {
  static auto *ctx = new http_header_parse_ctx_t;
  int calls = 0;
  http_header_parse_ctx_init(ctx, [](const char *, const char *, void *c) { ++*static_cast<int *>(c); }, &calls);
  const std::vector<std::string> lines = {"Content-Type: application/json\r\n", "X-Mirvel-TaskId:   42\r\n",
                                          "Content-Length: 1048576\r\n",
                                          "X-B3-TraceId: 0123456789abcdef\r\n",
                                          "Date: Fri, 18 Dec 2026 22:45:10 GMT\r\n", "HTTP/1.1 200 OK\r\n",
                                          "\r\n"};
  static char sink[256];
  const int reps = 200000;
  auto subject = [&] {
    for (int r = 0; r < reps; r++)
      for (auto &l : lines) benchmark::DoNotOptimize(http_header_parse(const_cast<char *>(l.data()), 1, l.size(), ctx));
  };
  auto baseline = [&] {
    for (int r = 0; r < reps; r++)
      for (auto &l : lines) {
        memcpy(sink, l.data(), l.size());
        benchmark::ClobberMemory();
      }
  };
  for (auto _ : state) {
    auto [sub, base] = interleaved(7, subject, baseline);
    state.counters["ratio"] = sub / base;
    state.counters["line_ns"] = sub / (reps * lines.size()) * 1e9;
    state.counters["memcpy_ns"] = base / (reps * lines.size()) * 1e9;
  }
}

}  // namespace

BENCHMARK(BM_proxy_100MiB)->Name("proxy_100MiB")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_find)->Name("client_find")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_find_threads8)->Name("client_find_threads8")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_header_parse)->Name("header_parse")->Iterations(1)->Unit(benchmark::kMillisecond);
