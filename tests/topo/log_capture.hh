// Sends the framework's default error stream to a file for one scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kest/kest_log.h"

namespace topo_test {

// Points the error stream at a new file on construction and back at "stderr" on destruction, while
// text() reads what has arrived so far. Captures must not overlap, as they redirect the same
// stream.
class error_log_capture {
 public:
  error_log_capture() {
    path_ = std::string(testing::TempDir()) + "/topo_err_" + std::to_string(getpid()) + "_" +
            std::to_string(seq_++) + ".log";
    unlink(path_.c_str());
    kest_log_stream_configure(kest_log_stream_get_name(kest_error), path_.c_str(), true);
  }
  ~error_log_capture() {
    kest_log_stream_configure(kest_log_stream_get_name(kest_error), "stderr", true);
    unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  // Together with the pid, gives each capture its own file.
  static inline int seq_ = 0;
  std::string path_;
};

}  // namespace topo_test
