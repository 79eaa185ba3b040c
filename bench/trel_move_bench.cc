// trel_synch_copy against cp(1) on the same files: one 1 GiB file, and
// 10 000 files of 4 KiB (one cp process for the whole directory against one
// trel_synch_copy per file). Rounds alternate; the best wall time of each is
// kept; "ratio" is ours over cp's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/trel_move.h"

// Copies the same sources with trel_synch_copy and with a spawned cp, timing both on the monotonic
// clock. fill writes the sources into a scratch directory, the two copiers take turns within each
// round, and their outputs are deleted afterwards so that both start with no destination. Leaving
// a benchmark removes the whole directory.
extern char **environ;

namespace {

namespace fs = std::filesystem;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// True only when cp exits with status 0; a failed spawn or death by signal gives false. argv
// borrows the strings of args and cp, which live until waitpid returns. Callers time the process
// start along with the copy.
bool run_cp(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string cp = "cp";
  argv.push_back(cp.data());
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void fill(const std::string &path, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(1 << 20, '\0');
  // Bits 24 to 31 of the product give varied bytes (0, 0x9e, 0x3c, ...) rather than runs of zeros
  // that a copier could turn into holes.
  for (size_t i = 0; i < block.size(); i++) block[i] = char(i * 2654435761u >> 24);
  for (size_t done = 0; done < size;) {
    size_t n = std::min(block.size(), size - done);
    // A short write aborts, since a truncated source would distort the comparison. A failed open
    // also ends here, because fd is then -1.
    if (write(fd, block.data(), n) != ssize_t(n)) abort();
    done += n;
  }
  close(fd);
}

struct scratch {
  std::string dir;
  scratch() {
    char tmpl[] = "/tmp/trel_move_bench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~scratch() { fs::remove_all(dir); }
};

void BM_copy_one_big_file(benchmark::State &state) {
  size_t size = size_t(state.range(0)) << 20;
  scratch s;
  std::string src = s.dir + "/src", ours = s.dir + "/ours", theirs = s.dir + "/theirs";
  fill(src, size);
  double best_ours = 1e300, best_cp = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 4; round++) {
      // Each goes first in every other round; neither pays for the other's
      // write-back.
      for (int turn = 0; turn < 2; turn++) {
        // Flushes what fill or the preceding turn left dirty before the clock starts. Round 0 runs
        // ours first, round 1 runs cp first.
        sync();
        auto t0 = std::chrono::steady_clock::now();
        if ((round + turn) % 2 == 0) {
          if (trel_synch_copy(src.c_str(), ours.c_str()) != 0) state.SkipWithError("copy failed");
          best_ours = std::min(best_ours, seconds(t0));
        } else {
          if (!run_cp({src, theirs})) state.SkipWithError("cp failed");
          best_cp = std::min(best_cp, seconds(t0));
        }
      }
      unlink(ours.c_str());
      unlink(theirs.c_str());
    }
  }
  state.counters["ours_s"] = best_ours;
  state.counters["cp_s"] = best_cp;
  state.counters["ratio"] = best_ours / best_cp;
}
// One iteration already holds eight copies. Real time is used because cp works in another process,
// whose CPU time is not this one's.
BENCHMARK(BM_copy_one_big_file)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_copy_many_small_files(benchmark::State &state) {
  int files = int(state.range(0));
  scratch s;
  std::string src = s.dir + "/src";
  fs::create_directory(src);
  std::vector<std::string> names;
  for (int i = 0; i < files; i++) {
    names.push_back("f" + std::to_string(i));
    fill(src + "/" + names.back(), 4096);
  }
  double best_ours = 1e300, best_cp = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 4; round++) {
      std::string ours = s.dir + "/ours", theirs = s.dir + "/theirs";
      for (int turn = 0; turn < 2; turn++) {
        sync();
        auto t0 = std::chrono::steady_clock::now();
        if ((round + turn) % 2 == 0) {
          // Creating the directory is inside the timed span because cp -r has to create its own.
          mkdir(ours.c_str(), 0755);
          for (auto &n : names) {
            std::string a = src + "/" + n, b = ours + "/" + n;
            if (trel_synch_copy(a.c_str(), b.c_str()) != 0) state.SkipWithError("copy failed");
          }
          best_ours = std::min(best_ours, seconds(t0));
        } else {
          if (!run_cp({"-r", src, theirs})) state.SkipWithError("cp failed");
          best_cp = std::min(best_cp, seconds(t0));
        }
      }
      fs::remove_all(ours);
      // Must be gone before the next round: given an existing directory, cp -r would copy into
      // theirs/src instead.
      fs::remove_all(theirs);
    }
  }
  state.counters["ours_s"] = best_ours;
  state.counters["cp_s"] = best_cp;
  state.counters["ratio"] = best_ours / best_cp;
}
BENCHMARK(BM_copy_many_small_files)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
