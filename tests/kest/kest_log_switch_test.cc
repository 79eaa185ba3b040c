// kestL decides inline whether a message can be seen; every way a stream
// gains or loses its output or its switch must reach that decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_log.h"

namespace {

// The process id keeps test runs going on at the same time from sharing a file, and the tag keeps
// the tests within one run apart.
std::string temp_path(const std::string &tag) {
  return testing::TempDir() + "/kest_log_switch_" + std::to_string(getpid()) + "_" + tag;
}

// Reads the whole file. A file that does not exist gives an empty string, so a comparison with ""
// holds whether nothing was written or no file was made.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Arguments are evaluated only when kestL decides to log.
int g_evaluated = 0;
// Passes v through and leaves a trace in g_evaluated, which shows whether kestL evaluated its
// arguments at all.
int counted(int v) {
  ++g_evaluated;
  return v;
}

TEST(KestLogSwitch, EnableDisableAndOutputReachTheInlineCheck) {
  std::string path = temp_path("toggle");
  // The file is compared as a whole later, so leftovers from an earlier run must go first.
  unlink(path.c_str());
  kest_log_stream_t ls = kest_log_stream_configure("test/switch", path.c_str(), false);
  ASSERT_NE(ls, nullptr);
  // Each step starts from the state the one before left, so their order matters: every false after
  // the first follows a true and proves a real switch-off. The last two steps go through
  // kest_log_stream_configure with a null path, which changes the switch but keeps the output
  // file.
  struct step {
    void (*change)(kest_log_stream_t);
    bool seen;
  } steps[] = {
      {[](kest_log_stream_t) {}, false},
      {kest_log_stream_enable, true},
      {kest_log_stream_disable, false},
      {[](kest_log_stream_t s) { kest_log_stream_configure(kest_log_stream_get_name(s), nullptr, true); },
       true},
      {[](kest_log_stream_t s) { kest_log_stream_configure(kest_log_stream_get_name(s), nullptr, false); },
       false},
  };
  std::string expected;
  for (size_t i = 0; i < std::size(steps); i++) {
    steps[i].change(ls);
    g_evaluated = 0;
    kestL(ls, "step %d\n", counted(int(i)));
    EXPECT_EQ(g_evaluated, steps[i].seen ? 1 : 0) << "step " << i;
    EXPECT_EQ(kest_log_has_material_output(ls), steps[i].seen) << "step " << i;
    // Only steps 1 and 3 are seen, so the file must end up as "step 1" and "step 3", each on its
    // own line.
    if (steps[i].seen) expected += "step " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(slurp(path), expected);
}

TEST(KestLogSwitch, StreamsWithoutOutputAndNullStayQuiet) {
  kest_log_stream_t bare = kest_log_stream_find("test/switch-no-output");
  kest_log_stream_enable(bare);  // enabled, but nowhere to write
  g_evaluated = 0;
  kestL(bare, "%d\n", counted(1));
  kestL(static_cast<kest_log_stream_t>(nullptr), "%d\n", counted(2));
  EXPECT_EQ(g_evaluated, 0);
  EXPECT_FALSE(kest_log_has_material_output(bare));
  EXPECT_FALSE(kest_log_has_material_output(nullptr));
}

TEST(KestLogSwitch, GlobalSwitchFormatsEveryMessageButWritesOnlyMaterialStreams) {
  std::string path = temp_path("global");
  unlink(path.c_str());
  kest_log_stream_t off = kest_log_stream_configure("test/switch-global", path.c_str(), false);
  // With the global switch on, kestL evaluates the arguments even for a disabled stream, hence the
  // count of 1, yet nothing reaches that stream's file.
  kest_log_set_global_enabled(true);
  g_evaluated = 0;
  kestL(off, "%d\n", counted(1));
  // The switch is shared by the whole process; left on, it would upset the evaluation counts of
  // other tests.
  kest_log_set_global_enabled(false);
  kestL(off, "%d\n", counted(2));
  EXPECT_EQ(g_evaluated, 1);
  EXPECT_EQ(slurp(path), "");
}

// Toggling while other threads log: each message is whole, and once the
// toggling ends the last state holds for everyone.
TEST(KestLogSwitch, TogglesRacingWithLoggersSettleOnTheLastState) {
  std::string path = temp_path("race");
  unlink(path.c_str());
  kest_log_stream_t ls = kest_log_stream_configure("test/switch-race", path.c_str(), false);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; t++)
    loggers.emplace_back([&, t] {
      while (!stop.load()) kestL(ls, "thread %d message\n", t);
    });
  // Even rounds enable and odd rounds disable. The last round is 1999, so the stream must end up
  // disabled.
  for (int i = 0; i < 2000; i++) (i % 2 ? kest_log_stream_disable : kest_log_stream_enable)(ls);
  // Stopping only after the last toggle keeps the loggers running through all of them. The joins
  // then make sure nobody is still writing when the file is read.
  stop = true;
  for (auto &th : loggers) th.join();
  EXPECT_FALSE(kest_log_has_material_output(ls));
  std::istringstream lines(slurp(path));
  // Calling rfind with position 0 tests for a prefix, so a line that starts in the middle of
  // another message fails.
  for (std::string line; std::getline(lines, line);) ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
  size_t before = slurp(path).size();
  kestL(ls, "after\n");
  EXPECT_EQ(slurp(path).size(), before);
}

}  // namespace
