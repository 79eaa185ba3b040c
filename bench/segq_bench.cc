// The journal's write and read paths against the system calls beneath them,
// measured in alternating rounds in one run (best round of each kept; reads
// are short, so they get more rounds to see past a busy machine):
// - append: 1 000 000 messages of 200 bytes through segq_ctx_write with a
//   segq_ctx_sync every 1 000, against a raw write() of each message's bytes
//   and an fdatasync() every 1 000;
// - read: the same messages read back from the start through a reader,
//   against raw sequential read() of the data files in 256 KiB pieces.
// The "ratio" counter is subject time / floor time. SEGQ_BENCH_MESSAGES
// changes the message count.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "segq/segq.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr size_t k_len = 200;
constexpr int k_sync_every = 1000;
constexpr int k_rounds = 5;
constexpr int k_read_rounds = 15;

int64_t messages() {
  const char *e = getenv("SEGQ_BENCH_MESSAGES");
  int64_t n = e ? atoll(e) : 0;
  return n > 0 ? n : 1000000;
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct bench_dir {
  std::string path;
  bench_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "segq_bench_XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~bench_dir() { std::filesystem::remove_all(path); }
};

std::string payload(int64_t i) {
  std::string m(k_len, 'a');
  for (size_t j = 0; j < k_len; j++) m[j] = char('a' + (i * 31 + int64_t(j)) % 26);
  return m;
}

double segq_append(const std::string &dir, int64_t n) {
  std::filesystem::remove_all(dir);
  std::string m = payload(0);
  auto t0 = clock_type::now();
  segq_ctx *w = segq_new(dir.c_str());
  if (segq_ctx_open_writer(w) != 0) abort();
  for (int64_t i = 0; i < n; i++) {
    m[0] = char('a' + i % 26);
    if (segq_ctx_write(w, m.data(), m.size()) != 0) abort();
    if ((i + 1) % k_sync_every == 0 && segq_ctx_sync(w) != 0) abort();
  }
  if (segq_ctx_sync(w) != 0) abort();
  segq_ctx_close(w);
  return seconds_since(t0);
}

double raw_append(const std::string &dir, int64_t n) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string m = payload(0);
  auto t0 = clock_type::now();
  int fd = open((dir + "/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int64_t i = 0; i < n; i++) {
    m[0] = char('a' + i % 26);
    if (write(fd, m.data(), m.size()) != ssize_t(m.size())) abort();
    if ((i + 1) % k_sync_every == 0) fdatasync(fd);
  }
  fdatasync(fd);
  close(fd);
  return seconds_since(t0);
}

void BM_append_vs_write_fdatasync(benchmark::State &state) {
  bench_dir d;
  const int64_t n = messages();
  double best_segq = 1e300, best_raw = 1e300;
  for (auto _ : state) {
    for (int r = 0; r < k_rounds; r++) {
      best_raw = std::min(best_raw, raw_append(d.path + "/raw", n));
      best_segq = std::min(best_segq, segq_append(d.path + "/q", n));
    }
  }
  state.counters["ratio"] = best_segq / best_raw;
  state.counters["segq_s"] = best_segq;
  state.counters["raw_s"] = best_raw;
  state.SetItemsProcessed(n);
}

double segq_read(const std::string &dir, int64_t n) {
  auto t0 = clock_type::now();
  segq_ctx *r = segq_new(dir.c_str());
  if (segq_ctx_open_reader(r, "bench") != 0) abort();
  int64_t got = 0;
  uint64_t sum = 0;
  segq_id id;
  const void *data;
  size_t len;
  while (segq_ctx_read_message(r, &id, &data, &len) == 0) {
    sum += static_cast<const unsigned char *>(data)[len - 1];
    got++;
  }
  segq_ctx_close(r);
  benchmark::DoNotOptimize(sum);
  if (got != n) abort();
  return seconds_since(t0);
}

double raw_read(const std::string &dir) {
  std::vector<std::string> files;
  for (auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().size() == 8) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<char> buf(256 * 1024);
  auto t0 = clock_type::now();
  uint64_t sum = 0;
  for (auto &f : files) {
    int fd = open(f.c_str(), O_RDONLY);
    ssize_t k;
    while ((k = read(fd, buf.data(), buf.size())) > 0) sum += uint8_t(buf[size_t(k) - 1]);
    close(fd);
  }
  benchmark::DoNotOptimize(sum);
  return seconds_since(t0);
}

void BM_read_vs_sequential_read(benchmark::State &state) {
  bench_dir d;
  const int64_t n = messages();
  const std::string q = d.path + "/q";
  segq_append(q, n);
  segq_ctx *c = segq_new(q.c_str());
  segq_ctx_add_subscriber(c, "bench", SEGQ_BEGIN);
  segq_ctx_close(c);
  double best_segq = 1e300, best_raw = 1e300;
  for (auto _ : state) {
    for (int r = 0; r < k_read_rounds; r++) {
      best_raw = std::min(best_raw, raw_read(q));
      best_segq = std::min(best_segq, segq_read(q, n));
    }
  }
  state.counters["ratio"] = best_segq / best_raw;
  state.counters["segq_s"] = best_segq;
  state.counters["raw_s"] = best_raw;
  state.SetItemsProcessed(n);
}

}  // namespace

BENCHMARK(BM_append_vs_write_fdatasync)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_vs_sequential_read)->Iterations(1)->Unit(benchmark::kMillisecond);
