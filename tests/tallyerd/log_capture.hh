// Routes the rollup module's streams into files so tests can count lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kest/kest_log.h"
#include "libmirvel_init.h"

namespace mirvel::test {

// Prepares the rollup module's two log files on the first get() and leaves them in place until the
// process ends. Leftovers of an earlier process with the same pid are unlinked first, so their
// lines can't be counted. Reading opens the file anew, so it returns what has been written so far,
// or an empty string if there is no file.
struct tallyer_logs {
  std::string debug_path, error_path;

  static tallyer_logs &get() {
    static tallyer_logs *l = [] {
      auto *t = new tallyer_logs;
      std::string base = testing::TempDir() + "/tallyer_" + std::to_string(getpid());
      t->debug_path = base + ".debug";
      t->error_path = base + ".error";
      unlink(t->debug_path.c_str());
      unlink(t->error_path.c_str());
      kest_log_stream_configure("debug/tallyer", t->debug_path.c_str(), true);
      kest_log_stream_configure("error/tallyer", t->error_path.c_str(), true);
      tallyerd_rollup_init();
      return t;
    }();
    return *l;
  }

  static std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string debug() const { return read(debug_path); }
  std::string error() const { return read(error_path); }
};

// Only ended lines count: "a\nb" gives 1.
inline size_t count_lines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace mirvel::test
