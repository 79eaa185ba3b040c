// `mirvel ingest` end to end (the real binary) on generated journals of
// 1 000 000 lines over 10 000 metrics (100 checks x 100 names, 100 samples
// per metric per hour, 60 s period: 60 slots per file per hour), against
// baselines measured in the same run, in interleaved rounds. Every counter
// is the median of the rounds, with _min and _max beside it.
//
// SteadyVsFloors: the second hour into the files of the first, one thread,
//   against two floor programs run here: "append" opens each existing file,
//   appends the hour's slots with one write and closes it; "split_sha"
//   splits each line into fields and runs one SHA-256 over "uuid-name".
//   ratio = ingest / (append + split_sha). From scratch likewise against
//   "create" (each file made with one write of header and slots).
// Threads: steady state with 4 threads against 1 thread (speed-up).
// VsRrd: a lean C loader for RRDtool (samples grouped per metric by their
//   raw bytes, rrd_create_r plus one batched rrd_update_r per file, step 60,
//   1440 rows), one thread each; ratio = rrd time / ingest time.
// Pipe: `cat J | mirvel ingest --threads 8 -` against `mirvel ingest
//   --threads 1 J`; ratio = file time / pipe time (>= 1: the pipe is not
//   slower).
// Sync: the steady state with --sync against the same without it, one
//   thread (the cost of making everything durable).
// AppendPath: the per-file cost of extending 10 000 existing files by an
//   hour of slots, in the library: nnt_put_range_file and the handle path
//   (nnt_open_sync, nnt_put_range, nnt_close) against the append floor;
//   ratio = time / floor time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nnt/nnt.h>
#include <openssl/sha.h>
#include <rrd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;
constexpr int kAppendRounds = 9;  // cheap rounds: more of them
constexpr int kChecks = 100, kNames = 100, kSteps = 100;
constexpr uint64_t kT0 = 1699999980;  // a multiple of 60
constexpr size_t kSlotsPerHour = 60, kDatum = 32, kHeader = 16;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// Removed with everything in it when the program ends.
struct scratch {
  fs::path path = fs::temp_directory_path() / ("mirvel_ingest_bench_" + std::to_string(getpid()));
  ~scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path &scratch_dir() {
  static scratch s;
  return s.path;
}

// Hour h of the journal: every metric once per 36 s step.
const fs::path &journal(int hour) {
  static std::map<int, fs::path> made;
  auto it = made.find(hour);
  if (it != made.end()) return it->second;
  fs::create_directories(scratch_dir());
  fs::path f = scratch_dir() / ("hour" + std::to_string(hour) + ".txt");
  FILE *out = fopen(f.c_str(), "w");
  std::vector<std::string> checks, names;
  for (unsigned c = 0; c < kChecks; c++) checks.push_back(uuid_of(c));
  for (unsigned m = 0; m < kNames; m++) names.push_back(name_of(m));
  for (int step = 0; step < kSteps; step++)
    for (unsigned c = 0; c < kChecks; c++)
      for (unsigned m = 0; m < kNames; m++)
        fprintf(out, "M\t1\t%llu\t%s\t%s\tn\t%.3f\n",
                (unsigned long long)(kT0 + uint64_t(hour) * 3600 + uint64_t(step) * 36), checks[c].c_str(),
                names[m].c_str(), double((c * 131 + m * 17 + unsigned(step) * 7 + unsigned(hour)) % 1000) / 10.0);
  fclose(out);
  return made[hour] = f;
}

// Runs argv (argv[0] a path) with standard output to /dev/null; wall seconds,
// or -1 on failure.
double spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  double t0 = now_s();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  double t = now_s() - t0;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

double ingest(const fs::path &out, const std::vector<std::string> &inputs, unsigned threads,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {MIRVEL_TOOL_PATH, "ingest", "--threads", std::to_string(threads), "--out",
                                   out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), inputs.begin(), inputs.end());
  return spawn(args);
}

// --- floors ----------------------------------------------------------------

std::vector<std::string> relative_files(const fs::path &dir) {
  std::vector<std::string> v;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) v.push_back(fs::relative(e.path(), dir).string());
  std::sort(v.begin(), v.end());
  return v;
}

// Each file made with one write of a header and an hour of slots.
double floor_create(const fs::path &dir, const std::vector<std::string> &rel) {
  std::vector<char> bytes(kHeader + kSlotsPerHour * kDatum, 0x5a);
  double t0 = now_s();
  std::string last_dir;
  for (auto &r : rel) {
    fs::path p = dir / r;
    std::string d = p.parent_path().string();
    if (d != last_dir) {
      mkdir(dir.c_str(), 0755);
      mkdir(d.c_str(), 0755);
      last_dir = d;
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    close(fd);
  }
  return now_s() - t0;
}

// Each existing file opened, an hour of slots appended with one write.
double floor_append(const fs::path &dir, const std::vector<std::string> &rel) {
  std::vector<char> bytes(kSlotsPerHour * kDatum, 0x33);
  double t0 = now_s();
  for (auto &r : rel) {
    int fd = open((dir / r).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    close(fd);
  }
  return now_s() - t0;
}

// Reads the journal in 4 MiB blocks; fn(line, end) for each line.
template <class Fn>
bool for_each_line(const fs::path &f, Fn &&fn) {
  int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(size_t{4} << 20);
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += size_t(n);
    char *p = buf.data(), *end = p + have;
    for (;;) {
      auto *nl = static_cast<char *>(memchr(p, '\n', size_t(end - p)));
      if (nl == nullptr) break;
      fn(p, nl);
      p = nl + 1;
    }
    have = size_t(end - p);
    memmove(buf.data(), p, have);
  }
  close(fd);
  return true;
}

// The 7 fields of a line: starts, with ends just before the next start.
int split(const char *p, const char *end, const char **f) {
  int n = 0;
  f[n++] = p;
  while (n < 7) {
    auto *t = static_cast<const char *>(memchr(p, '\t', size_t(end - p)));
    if (t == nullptr) break;
    p = t + 1;
    f[n++] = p;
  }
  return n;
}

double floor_split_sha(const fs::path &journal_file, unsigned *sink) {
  double t0 = now_s();
  unsigned acc = 0;
  bool ok = for_each_line(journal_file, [&](const char *p, const char *end) {
    const char *f[7];
    if (split(p, end, f) < 7) return;
    char key[512];
    size_t name_len = size_t(f[5] - 1 - f[4]);
    if (name_len > sizeof key - 40) return;
    memcpy(key, f[4] - 1 - 36, 36);
    key[36] = '-';
    memcpy(key + 37, f[4], name_len);
    unsigned char sig[32];
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, key, 37 + name_len);
    SHA256_Final(sig, &c);
    acc += sig[0];
  });
  *sink = acc;
  return ok ? now_s() - t0 : -1;
}

// --- the lean RRDtool loader ------------------------------------------------

struct rrd_metric {
  size_t key_off, key_len;  // check and name bytes, in `keys`
  uint64_t hash;
  std::vector<char> updates;  // "ts:value\0" strings
  std::vector<size_t> starts;
};

// Samples grouped per metric by FNV-1a over their raw check and name bytes
// (open addressing), each metric's file numbered by first appearance, so an
// hour later the same metric finds the same file.
double rrd_load(const fs::path &journal_file, const fs::path &dir, bool create) {
  double t0 = now_s();
  std::vector<rrd_metric> metrics;
  std::vector<int> table(1 << 15, -1);
  std::vector<char> keys;
  keys.reserve(size_t{4} << 20);
  bool ok = for_each_line(journal_file, [&](const char *p, const char *end) {
    const char *f[7];
    if (split(p, end, f) < 7) return;
    const char *k = f[3];
    size_t klen = size_t(f[5] - 1 - k);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < klen; i++) h = (h ^ uint8_t(k[i])) * 1099511628211ull;
    size_t mask = table.size() - 1;
    size_t at = h & mask;
    int idx;
    for (;; at = (at + 1) & mask) {
      idx = table[at];
      if (idx < 0) {
        idx = int(metrics.size());
        table[at] = idx;
        size_t off = keys.size();
        keys.insert(keys.end(), k, k + klen);
        metrics.push_back({off, klen, h, {}, {}});
        break;
      }
      rrd_metric &m = metrics[size_t(idx)];
      if (m.hash == h && m.key_len == klen &&
          memcmp(keys.data() + m.key_off, k, klen) == 0)
        break;
    }
    rrd_metric &m = metrics[size_t(idx)];
    m.starts.push_back(m.updates.size());
    m.updates.insert(m.updates.end(), f[2], f[3] - 1);
    m.updates.push_back(':');
    m.updates.insert(m.updates.end(), f[6], end);
    m.updates.push_back('\0');
  });
  if (!ok) return -1;
  mkdir(dir.c_str(), 0755);
  const char *create_args[] = {"DS:v:GAUGE:120:U:U", "RRA:AVERAGE:0.5:1:1440"};
  std::vector<const char *> argv;
  char file[4096];
  for (size_t i = 0; i < metrics.size(); i++) {
    snprintf(file, sizeof file, "%s/%zu.rrd", dir.c_str(), i);
    rrd_clear_error();
    if (create && rrd_create_r(file, 60, time_t(kT0 - 60), 2, create_args) != 0) return -1;
    argv.clear();
    for (size_t s : metrics[i].starts) argv.push_back(metrics[i].updates.data() + s);
    if (rrd_update_r(file, nullptr, int(argv.size()), argv.data()) != 0) return -1;
  }
  return now_s() - t0;
}

// --- reporting ---------------------------------------------------------------

struct series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
};

void report(benchmark::State &state, const std::string &name, series s) {
  std::sort(s.v.begin(), s.v.end());
  if (s.v.empty()) return;
  state.counters[name] = s.v[s.v.size() / 2];
  state.counters[name + "_min"] = s.v.front();
  state.counters[name + "_max"] = s.v.back();
}

bool check(benchmark::State &state, std::initializer_list<double> times) {
  for (double t : times)
    if (t < 0) {
      state.SkipWithError("a run failed");
      return false;
    }
  return true;
}

void SteadyVsFloors(benchmark::State &state) {
  const std::string h1 = journal(0).string(), h2 = journal(1).string();
  fs::path out = scratch_dir() / "floors_out", fl = scratch_dir() / "floors_files";
  series steady, scratch, append, split_sha, create, ratio, ratio_scratch;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      fs::remove_all(out);
      fs::remove_all(fl);
      double s0 = ingest(out, {h1}, 1);
      double s1 = ingest(out, {h2}, 1);
      if (!check(state, {s0, s1})) return;
      auto rel = relative_files(out);
      double c = floor_create(fl, rel);
      double a = floor_append(fl, rel);
      unsigned sink = 0;
      double sh = floor_split_sha(h2, &sink);
      benchmark::DoNotOptimize(sink);
      if (!check(state, {c, a, sh})) return;
      steady.add(s1);
      scratch.add(s0);
      append.add(a);
      create.add(c);
      split_sha.add(sh);
      ratio.add(s1 / (a + sh));
      ratio_scratch.add(s0 / (c + sh));
    }
  }
  fs::remove_all(out);
  fs::remove_all(fl);
  report(state, "steady_s", steady);
  report(state, "append_floor_s", append);
  report(state, "split_sha_floor_s", split_sha);
  report(state, "ratio_steady_vs_floors", ratio);
  report(state, "scratch_s", scratch);
  report(state, "create_floor_s", create);
  report(state, "ratio_scratch_vs_floors", ratio_scratch);
}
BENCHMARK(SteadyVsFloors)->Iterations(1)->Unit(benchmark::kMillisecond);

void Threads(benchmark::State &state) {
  const std::string h1 = journal(0).string(), h2 = journal(1).string();
  fs::path out1 = scratch_dir() / "threads1", out4 = scratch_dir() / "threads4";
  series one, four, speedup, speedup_scratch;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      fs::remove_all(out1);
      fs::remove_all(out4);
      double a0 = ingest(out1, {h1}, 1), a1 = ingest(out1, {h2}, 1);
      double b0 = ingest(out4, {h1}, 4), b1 = ingest(out4, {h2}, 4);
      if (!check(state, {a0, a1, b0, b1})) return;
      one.add(a1);
      four.add(b1);
      speedup.add(a1 / b1);
      speedup_scratch.add(a0 / b0);
    }
  }
  fs::remove_all(out1);
  fs::remove_all(out4);
  report(state, "steady_1_thread_s", one);
  report(state, "steady_4_threads_s", four);
  report(state, "speedup_steady", speedup);
  report(state, "speedup_scratch", speedup_scratch);
}
BENCHMARK(Threads)->Iterations(1)->Unit(benchmark::kMillisecond);

void VsRrd(benchmark::State &state) {
  const std::string h1 = journal(0).string(), h2 = journal(1).string();
  fs::path out = scratch_dir() / "rrd_ours", rrd = scratch_dir() / "rrd_peer";
  series steady, scratch, rrd_steady, rrd_scratch;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      fs::remove_all(out);
      fs::remove_all(rrd);
      double s0 = ingest(out, {h1}, 1), s1 = ingest(out, {h2}, 1);
      double r0 = rrd_load(h1, rrd, true), r1 = rrd_load(h2, rrd, false);
      if (r0 < 0 || r1 < 0) {
        state.SkipWithError(rrd_get_error());
        return;
      }
      if (!check(state, {s0, s1})) return;
      scratch.add(r0 / s0);
      steady.add(r1 / s1);
      rrd_scratch.add(r0);
      rrd_steady.add(r1);
    }
  }
  fs::remove_all(out);
  fs::remove_all(rrd);
  report(state, "rrd_scratch_s", rrd_scratch);
  report(state, "rrd_steady_s", rrd_steady);
  report(state, "ratio_vs_rrd_scratch", scratch);
  report(state, "ratio_vs_rrd_steady", steady);
}
BENCHMARK(VsRrd)->Iterations(1)->Unit(benchmark::kMillisecond);

void Pipe(benchmark::State &state) {
  const std::string h1 = journal(0).string();
  fs::path out1 = scratch_dir() / "pipe_file", out8 = scratch_dir() / "pipe_8";
  series file, pipe, ratio;
  std::string cmd = "cat '" + h1 + "' | '" MIRVEL_TOOL_PATH "' ingest --threads 8 --out '" + out8.string() + "' -";
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      fs::remove_all(out1);
      fs::remove_all(out8);
      double f = ingest(out1, {h1}, 1);
      double p = spawn({"/bin/sh", "-c", cmd});
      if (!check(state, {f, p})) return;
      file.add(f);
      pipe.add(p);
      ratio.add(f / p);
    }
  }
  fs::remove_all(out1);
  fs::remove_all(out8);
  report(state, "file_1_thread_s", file);
  report(state, "pipe_8_threads_s", pipe);
  report(state, "ratio_file_vs_pipe", ratio);
}
BENCHMARK(Pipe)->Iterations(1)->Unit(benchmark::kMillisecond);

void Sync(benchmark::State &state) {
  const std::string h1 = journal(0).string(), h2 = journal(1).string();
  fs::path plain = scratch_dir() / "sync_plain", synced = scratch_dir() / "sync_on";
  series without, with, ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; r++) {
      fs::remove_all(plain);
      fs::remove_all(synced);
      double a0 = ingest(plain, {h1}, 1), a1 = ingest(plain, {h2}, 1);
      double b0 = ingest(synced, {h1}, 1), b1 = ingest(synced, {h2}, 1, {"--sync"});
      if (!check(state, {a0, a1, b0, b1})) return;
      without.add(a1);
      with.add(b1);
      ratio.add(b1 / a1);
    }
  }
  fs::remove_all(plain);
  fs::remove_all(synced);
  report(state, "steady_s", without);
  report(state, "steady_sync_s", with);
  report(state, "ratio_sync_vs_plain", ratio);
}
BENCHMARK(Sync)->Iterations(1)->Unit(benchmark::kMillisecond);

// Rounds of 10 000 files of 60 slots (one hour: the first extension stays
// within a page, which the one-read check covers) and of 1380 slots (larger
// than a page). Each way has its own copy of the files, so every one
// extends files of the same size; the three take turns at going first.
void AppendPath(benchmark::State &state) {
  constexpr int kFiles = 10000;
  const size_t start_slots = size_t(state.range(0));
  const fs::path root = scratch_dir() / "append_path";
  std::vector<std::string> rel;
  for (int i = 0; i < kFiles; i++) rel.push_back("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".60.nnt");
  std::vector<nnt_multitype> hour(kSlotsPerHour);
  for (size_t k = 0; k < hour.size(); k++) {
    hour[k].type = NNT_TYPE_DOUBLE;
    hour[k].value.v_double = double(k);
    hour[k].count = 3;
  }
  const std::vector<nnt_multitype> first(start_slots, hour[0]);
  const fs::path dirs[3] = {root / "floor", root / "handle", root / "file"};
  auto make = [&] {
    fs::remove_all(root);
    for (const fs::path &d : dirs)
      for (auto &r : rel) {
        fs::path p = d / r;
        fs::create_directories(p.parent_path());
        if (nnt_create_range(nullptr, p.c_str(), kT0, 60, 0644, kT0, int(first.size()), first.data()) < 0)
          return false;
      }
    return true;
  };
  std::vector<std::string> paths[3];
  for (int k = 0; k < 3; k++)
    for (auto &r : rel) paths[k].push_back((dirs[k] / r).string());
  const uint64_t at = kT0 + start_slots * 60;
  series floor, handle, file, r_handle, r_file;
  for (auto _ : state) {
    for (int r = 0; r < kAppendRounds; r++) {
      if (!make()) return state.SkipWithError("cannot make the files");
      double t[3] = {};
      for (int k = 0; k < 3; k++) {
        const int which = (r + k) % 3;
        double t0 = now_s();
        if (which == 0) {
          if (floor_append(dirs[0], rel) < 0) return state.SkipWithError("floor failed");
        } else if (which == 1) {
          for (auto &p : paths[1]) {
            nnt_handle *h = nnt_open_sync(p.c_str(), false, nullptr);
            if (h == nullptr || nnt_put_range(h, at, int(hour.size()), hour.data()) != int(hour.size()))
              return state.SkipWithError("handle path failed");
            nnt_close(h);
          }
        } else {
          for (auto &p : paths[2])
            if (nnt_put_range_file(p.c_str(), 60, at, int(hour.size()), hour.data(), nullptr, nullptr) !=
                int(hour.size()))
              return state.SkipWithError("handle-less path failed");
        }
        t[which] = now_s() - t0;
      }
      floor.add(t[0]);
      handle.add(t[1]);
      file.add(t[2]);
      r_handle.add(t[1] / t[0]);
      r_file.add(t[2] / t[0]);
    }
  }
  fs::remove_all(root);
  report(state, "floor_s", floor);
  report(state, "handle_s", handle);
  report(state, "put_range_file_s", file);
  report(state, "ratio_handle_vs_floor", r_handle);
  report(state, "ratio_put_range_file_vs_floor", r_file);
}
BENCHMARK(AppendPath)->Arg(60)->Arg(1380)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
