// Journal lines and rollup buckets.
//
// ParseMline: per line, ratio against one SHA-256 of the line's key text
//   (the hash the locator must compute anyway).
// AddDataToBucket: per sample, ratio against one nnt_multitype_accum_counts
//   (the merge it is built on).
// Ingest: `mirvel ingest` end to end on a generated journal of 1 000 000
//   lines over 10 000 metrics (the real binary; lines per wall second and
//   per CPU second, peak RSS), with one thread and with the default, against
//   the same samples written with RRDtool's library (rrd_update_r with all
//   of a metric's values in one call, one file per metric).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rrd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "topo/topo_hash.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

template <class F>
double ns_per_call(F &&f, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
}

std::string uuid_of(unsigned i) {
  char b[37];
  snprintf(b, sizeof b, "%08x-%04x-4%03x-8%03x-%012x", 0x1000u + i * 2654435761u, i & 0xffff, i & 0xfff,
           (i * 7) & 0xfff, 0xabc000u + i);
  return b;
}

std::string name_of(unsigned i) {
  return "metric." + std::to_string(i) + "|ST[host:h" + std::to_string(i % 17) + "]";
}

struct journal_line {
  std::string text, key;
};

std::vector<journal_line> sample_lines(int n) {
  std::vector<journal_line> v;
  for (int i = 0; i < n; i++) {
    std::string u = uuid_of(unsigned(i % 37)), name = name_of(unsigned(i));
    v.push_back(
        {"M\t1\t1700000000.250\t" + u + "\t" + name + "\tn\t" + std::to_string(i * 0.5), u + "-" + name});
  }
  return v;
}

void ParseMline(benchmark::State &state) {
  libmirvel_init();
  auto lines = sample_lines(1000);
  size_t n = lines.size();
  double sha_ns = ns_per_call(
      [&](int i) {
        uint8_t sig[32];
        auto &k = lines[size_t(i) % n].key;
        topo_hash(k.data(), k.size(), sig);
        benchmark::DoNotOptimize(sig);
      },
      200000);
  auto parse_one = [&](int i) {
    uint64_t ts;
    mirvel_metric_locator_t *ml = nullptr;
    metric_value_t v{};
    int rc = parse_Mline(lines[size_t(i) % n].text.c_str(), &ts, &ml, &v, false);
    benchmark::DoNotOptimize(rc);
    mirvel_metric_locator_deref(ml);
  };
  int i = 0;
  for (auto _ : state) parse_one(i++);
  double parse_ns = ns_per_call(parse_one, 200000);
  state.counters["sha256_ns"] = sha_ns;
  state.counters["parse_ns"] = parse_ns;
  state.counters["ratio_vs_sha256"] = parse_ns / sha_ns;
}
BENCHMARK(ParseMline);

void AddDataToBucket(benchmark::State &state) {
  std::vector<metric_value_t> samples(4096);
  for (size_t i = 0; i < samples.size(); i++) {
    samples[i].whence_ms = i * 1000;
    samples[i].type = i % 2 ? MIRVEL_METRIC_DOUBLE : MIRVEL_METRIC_INT64;
    if (i % 2)
      samples[i].storage.v_double = double(i % 97) * 1.5;
    else
      samples[i].storage.v_int64 = int64_t(i * 3 % 1000) - 500;
  }
  nnt_multitype one{};
  one.type = NNT_TYPE_DOUBLE;
  one.count = 1;
  one.stddev_present = 1;
  one.value.v_double = 2.5;
  one.derivative = one.counter = 1.0f;
  nnt_multitype acc{};
  double merge_ns = ns_per_call(
      [&](int i) {
        if ((i & 1023) == 0) acc = nnt_multitype{};
        nnt_multitype_accum_counts(&acc, int(acc.count), 1000, 1000, &one, 1, 1000, 1000);
        acc.count++;
        benchmark::DoNotOptimize(acc);
      },
      1000000);
  metric_value_t *last = nullptr;
  nnt_multitype bucket{};
  int drun = 0, crun = 0;
  auto add_one = [&](int i) {
    size_t k = size_t(i) & 4095;
    if (k == 0) {  // a new period every 4096 samples; last carries over
      bucket = nnt_multitype{};
      drun = crun = 0;
    }
    metric_value_t v = samples[k];
    v.whence_ms += uint64_t(i / 4096) * 4096000u;
    add_data_to_bucket(&v, &last, &bucket, &drun, &crun);
    benchmark::DoNotOptimize(bucket);
  };
  int i = 0;
  for (auto _ : state) add_one(i++);
  double add_ns = ns_per_call(add_one, 1000000);
  free(last);
  state.counters["merge_ns"] = merge_ns;
  state.counters["add_ns"] = add_ns;
  state.counters["ratio_vs_merge"] = add_ns / merge_ns;
}
BENCHMARK(AddDataToBucket);

// 100 checks x 100 names = 10 000 metrics, 100 samples each, 10 s apart.
const fs::path &big_journal() {
  static fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("mirvel_bench_journal_" + std::to_string(getpid()) + ".txt");
    std::ofstream out(f);
    std::vector<std::string> checks, names;
    for (unsigned c = 0; c < 100; c++) checks.push_back(uuid_of(c));
    for (unsigned m = 0; m < 100; m++) names.push_back(name_of(m));
    char val[64];
    for (int step = 0; step < 100; step++)
      for (unsigned c = 0; c < 100; c++)
        for (unsigned m = 0; m < 100; m++) {
          snprintf(val, sizeof val, "%.3f", double((c * 131 + m * 17 + unsigned(step) * 7) % 1000) / 10.0);
          out << "M\t1\t" << 1700000000 + step * 10 << "\t" << checks[c] << "\t" << names[m] << "\tn\t" << val
              << "\n";
        }
    return f;
  }();
  return p;
}

constexpr double kLines = 1000000;

// Runs the tool; wall seconds, CPU seconds (user + system) and the child's
// peak RSS in MiB.
bool run_tool(const std::vector<std::string> &args, double *secs, double *cpu_secs, double *rss_mib) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(MIRVEL_TOOL_PATH));
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, MIRVEL_TOOL_PATH, &fa, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *rss_mib = double(ru.ru_maxrss) / 1024.0;
  *cpu_secs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&fa);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The peer: the same lines split into fields, each metric's samples batched
// into one rrd_update_r call on its own RRD file (60 s step, averages).
double rrd_ingest(const fs::path &journal, const fs::path &dir) {
  auto t0 = std::chrono::steady_clock::now();
  std::ifstream in(journal);
  std::unordered_map<std::string, std::vector<std::string>> updates;
  std::string line;
  while (std::getline(in, line)) {
    size_t f[7], n = 0, pos = 0;
    while (n < 7 && pos <= line.size()) {
      f[n++] = pos;
      size_t t = line.find('\t', pos);
      if (t == std::string::npos) break;
      pos = t + 1;
    }
    if (n < 7) continue;
    std::string key = line.substr(f[3], f[5] - f[3] - 1);
    std::string ts = line.substr(f[2], f[3] - f[2] - 1);
    updates[key].push_back(ts + ":" + line.substr(f[6]));
  }
  fs::create_directories(dir);
  const char *create_args[] = {"DS:v:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:2000"};
  int i = 0;
  for (auto &[key, ups] : updates) {
    std::string file = (dir / (std::to_string(i++) + ".rrd")).string();
    rrd_clear_error();
    if (rrd_create_r(file.c_str(), 60, 1700000000 - 60, 2, create_args) != 0) return -1;
    std::vector<const char *> argv;
    for (auto &u : ups) argv.push_back(u.c_str());
    if (rrd_update_r(file.c_str(), nullptr, int(argv.size()), argv.data()) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Ingest(benchmark::State &state) {
  const fs::path &journal = big_journal();
  fs::path out = fs::temp_directory_path() / ("mirvel_bench_out_" + std::to_string(getpid()));
  double secs = 0, cpu = 0, rss = 0;
  std::vector<std::string> args = {"ingest", "--out", out.string(), journal.string()};
  if (state.range(0) > 0) args.insert(args.begin() + 1, {"--threads", std::to_string(state.range(0))});
  for (auto _ : state) {
    fs::remove_all(out);
    if (!run_tool(args, &secs, &cpu, &rss)) {
      state.SkipWithError("mirvel ingest failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  fs::path rrd_dir = out.string() + "_rrd";
  fs::remove_all(rrd_dir);
  double rrd_secs = rrd_ingest(journal, rrd_dir);
  fs::remove_all(out);
  fs::remove_all(rrd_dir);
  if (rrd_secs < 0) {
    state.SkipWithError(rrd_get_error());
    return;
  }
  state.counters["lines_per_s"] = kLines / secs;
  state.counters["lines_per_cpu_s"] = kLines / cpu;
  state.counters["peak_rss_MiB"] = rss;
  state.counters["rrd_lines_per_s"] = kLines / rrd_secs;
  state.counters["ratio_vs_rrd"] = rrd_secs / secs;  // > 1: faster than the peer
}
// Arg: worker threads (0: the tool's default, up to 8).
BENCHMARK(Ingest)->Arg(1)->Arg(0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
