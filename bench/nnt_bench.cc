// NNT reads and writes against their system-call floors, measured side by
// side in each benchmark so the "ratio" counter compares like with like:
// - get_fast (memory image) per read against nnt_get (one pread) per read;
// - nnt_put_range of 1 000 000 datums against its floor, one read of the
//   input plus one raw pwrite of as many bytes (the least any encoder of
//   64-byte values into one write can cost), and against the pwrite alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nnt/nnt.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ns_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

struct bench_dir {
  std::string path;
  bench_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "nnt_bench_XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~bench_dir() { std::filesystem::remove_all(path); }
};

std::vector<nnt_multitype> values(int n) {
  std::vector<nnt_multitype> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    v[i].type = NNT_TYPE_DOUBLE;
    v[i].count = 60;
    v[i].stddev_present = 1;
    v[i].stddev = 0.5f;
    v[i].value.v_double = i * 0.25;
    v[i].derivative = 0.1f;
    v[i].counter = 0.1f;
  }
  return v;
}

void BM_get_fast_vs_get(benchmark::State &state) {
  constexpr int slots = 4096;
  bench_dir d;
  std::string p = d.path + "/r.nnt";
  nnt_create(nullptr, p.c_str(), 0, 60, 0644);
  nnt_handle *h = nnt_open(p.c_str(), nullptr);
  auto v = values(slots);
  nnt_put_range(h, 0, slots, v.data());
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  double fast_ns = 0, get_ns = 0;
  int64_t reads = 0;
  nnt_multitype m;
  int64_t fast_reads = 0;
  for (auto _ : state) {
    // Repeated reads of one image are what readfast is for: the image is
    // warmed once, then the passes are timed.
    for (int i = 0; i < slots; i++) {
      nnt_get_fast(rf, static_cast<uint64_t>(i) * 60, &m);
      benchmark::DoNotOptimize(m);
    }
    auto t0 = clock_type::now();
    for (int pass = 0; pass < 8; pass++) {
      for (int i = 0; i < slots; i++) {
        nnt_get_fast(rf, static_cast<uint64_t>((i * 17) % slots) * 60, &m);
        benchmark::DoNotOptimize(m);
      }
    }
    fast_ns += ns_since(t0);
    fast_reads += 8 * slots;
    t0 = clock_type::now();
    for (int i = 0; i < slots; i++) {
      nnt_get(h, static_cast<uint64_t>((i * 17) % slots) * 60, &m);
      benchmark::DoNotOptimize(m);
    }
    get_ns += ns_since(t0);
    reads += slots;
  }
  state.counters["get_fast_ns"] = fast_ns / fast_reads;
  state.counters["get_ns"] = get_ns / reads;
  state.counters["ratio"] = (fast_ns / fast_reads) / (get_ns / reads);
  nnt_release_readfast(rf);
  nnt_close(h);
}
BENCHMARK(BM_get_fast_vs_get)->Unit(benchmark::kMillisecond);

void BM_put_range_vs_pwrite(benchmark::State &state) {
  constexpr int n = 1000000;
  bench_dir d;
  std::string p = d.path + "/w.nnt", raw = d.path + "/raw";
  nnt_create(nullptr, p.c_str(), 0, 60, 0644);
  nnt_handle *h = nnt_open_sync(p.c_str(), false, nullptr);
  int fd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  auto v = values(n);
  std::vector<char> bytes(static_cast<size_t>(n) * 32, 'x');
  // Both files already hold their full length, so neither run pays for growth.
  nnt_put_range(h, 0, n, v.data());
  benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), bytes.size(), 16));
  // The input is 64 bytes per value against 32 written: reading it once is
  // part of any encoder's cost, so the floor is that scan plus the pwrite.
  auto scan = [&] {
    uint64_t sum = 0;
    for (const auto &x : v) sum += x.type;
    benchmark::DoNotOptimize(sum);
  };
  // Subject, pwrite and scan in alternating rounds; the best round of each
  // is the least noisy estimate on a shared machine.
  double put_ns = 1e300, raw_ns = 1e300, scan_ns = 1e300;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    benchmark::DoNotOptimize(nnt_put_range(h, 0, n, v.data()));
    put_ns = std::min(put_ns, ns_since(t0));
    t0 = clock_type::now();
    benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), bytes.size(), 16));
    raw_ns = std::min(raw_ns, ns_since(t0));
    t0 = clock_type::now();
    scan();
    scan_ns = std::min(scan_ns, ns_since(t0));
  }
  state.counters["put_range_ms"] = put_ns / 1e6;
  state.counters["pwrite_ms"] = raw_ns / 1e6;
  state.counters["input_scan_ms"] = scan_ns / 1e6;
  state.counters["ratio"] = put_ns / (scan_ns + raw_ns);  // against the floor
  state.counters["pwrite_ratio"] = put_ns / raw_ns;
  state.counters["floor_pwrite_ratio"] = (scan_ns + raw_ns) / raw_ns;
  ::close(fd);
  nnt_close(h);
}
BENCHMARK(BM_put_range_vs_pwrite)->Unit(benchmark::kMillisecond);

// Creating rollup files from scratch, as an ingest of new metrics does: 1000
// files of 60 datums each (an hour at one-minute slots) per round, with
// nnt_create_range (one open, one write, one close) against the floor of a
// raw open, one write of as many bytes and close; and, for comparison, the
// older way of nnt_create, then nnt_open, nnt_put_range and nnt_close.
void BM_create_range_vs_raw(benchmark::State &state) {
  constexpr int files = 1000, slots = 60;
  auto v = values(slots);
  std::vector<char> bytes(16 + 32 * slots, 'x');
  double create_ns = 1e300, raw_ns = 1e300, open_put_ns = 1e300;
  int round = 0;
  for (auto _ : state) {
    bench_dir d;
    auto name = [&](const char *kind, int i) {
      return d.path + "/" + kind + std::to_string(round) + "_" + std::to_string(i) + ".nnt";
    };
    auto t0 = clock_type::now();
    for (int i = 0; i < files; i++)
      benchmark::DoNotOptimize(nnt_create_range(nullptr, name("c", i).c_str(), 0, 60, 0644, 0, slots, v.data()));
    create_ns = std::min(create_ns, ns_since(t0) / files);
    t0 = clock_type::now();
    for (int i = 0; i < files; i++) {
      const int fd = ::open(name("r", i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
      ::close(fd);
    }
    raw_ns = std::min(raw_ns, ns_since(t0) / files);
    t0 = clock_type::now();
    for (int i = 0; i < files; i++) {
      const std::string p = name("o", i);
      nnt_create(nullptr, p.c_str(), 0, 60, 0644);
      nnt_handle *h = nnt_open_sync(p.c_str(), false, nullptr);
      benchmark::DoNotOptimize(nnt_put_range(h, 0, slots, v.data()));
      nnt_close(h);
    }
    open_put_ns = std::min(open_put_ns, ns_since(t0) / files);
    round++;
  }
  state.counters["create_range_us"] = create_ns / 1e3;
  state.counters["raw_us"] = raw_ns / 1e3;
  state.counters["create_open_put_us"] = open_put_ns / 1e3;
  state.counters["ratio"] = create_ns / raw_ns;
  state.counters["create_open_put_ratio"] = open_put_ns / raw_ns;
}
BENCHMARK(BM_create_range_vs_raw)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
