// Every registered command and verb explains itself, and no command loses a
// write error on standard output. The commands and verbs are taken from the
// tool's own listings, so commands added later are covered without edits here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nnt/nnt.h"
#include "tool/tool_run.hh"

namespace {

using mirvel::test::run_tool;

// Returns the indented block under a heading, with the two-space indent removed. The heading must
// be the whole line, and the block ends at the first line without the indent, a blank line
// included. If the heading is absent the result is empty, which the verb test reads as "this
// command has no verbs".
std::vector<std::string> lines_after(const std::string &text, const std::string &heading) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == heading) {
      inside = true;
    } else if (inside) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (line.rfind("  ", 0) != 0) break;
      out.push_back(line.substr(2));
    }
  }
  return out;
}

// Without a space, find gives npos and substr returns the whole string. A line indented by more
// than two spaces would give an empty word here, so listing entries must sit at exactly two.
std::string first_word(const std::string &s) { return s.substr(0, s.find(' ')); }

// The exit status is not looked at: a failed or reformatted listing shows up as too few names,
// which the caller must check.
std::vector<std::string> registered_commands() {
  std::vector<std::string> names;
  for (auto &l : lines_after(run_tool({"--help"}).out, "commands:")) names.push_back(first_word(l));
  return names;
}

// Options named in a synopsis: "--count" from "[--count N]".
std::set<std::string> options_in(const std::string &synopsis) {
  std::set<std::string> opts;
  // Resuming two characters on steps past the dashes just found, so "[--a|--b]" gives "--a" and
  // then "--b".
  for (size_t at = synopsis.find("--"); at != std::string::npos; at = synopsis.find("--", at + 2)) {
    // An option that ends the synopsis has no delimiter; end is then npos and substr stops at the
    // end of the string.
    size_t end = synopsis.find_first_of(" ]|.", at);
    opts.insert(synopsis.substr(at, end - at));
  }
  return opts;
}

TEST(ToolHelp, EveryCommandAndVerbAnswersHelpOnStandardOutput) {
  const auto commands = registered_commands();
  // A floor, so that an empty or misread listing fails here instead of letting the loop pass
  // without checking anything.
  ASSERT_GE(commands.size(), 6u);
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd);
    for (const char *flag : {"--help", "-h"}) {
      auto r = run_tool({cmd, flag});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // The space after the name keeps a longer command with the same beginning from matching.
      EXPECT_EQ(r.out.rfind("usage: mirvel " + cmd + " ", 0), 0u) << r.out;
    }
    const auto help = run_tool({cmd, "--help"}).out;
    const auto verbs = lines_after(help, "verbs:");
    if (verbs.empty()) {
      // A command without verbs documents each option of its synopsis.
      const std::string usage = help.substr(0, help.find('\n'));
      // The synopsis line is cut off first; otherwise each option would be found in the very line
      // it was taken from.
      const std::string body = help.substr(usage.size());
      for (auto &opt : options_in(usage)) EXPECT_NE(body.find(opt), std::string::npos) << opt << "\n" << help;
      continue;
    }
    for (const auto &line : verbs) {
      const std::string verb = first_word(line);
      SCOPED_TRACE(verb);
      // Also when other arguments come first, as when a user adds --help to a command line.
      for (const auto &args : std::vector<std::vector<std::string>>{
               {cmd, verb, "--help"}, {cmd, verb, "-h"}, {cmd, verb, "some-file", "--help"}}) {
        auto r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Fatal, because the split into synopsis and body below relies on this first line. No
        // space is required after the verb, so a synopsis may end with it.
        ASSERT_EQ(r.out.rfind("usage: mirvel " + cmd + " " + verb, 0), 0u) << r.out;
        const std::string usage = r.out.substr(0, r.out.find('\n'));
        const std::string body = r.out.substr(usage.size());
        EXPECT_GT(body.size(), 20u) << "verb without a description:\n" << r.out;
        for (auto &opt : options_in(usage))
          EXPECT_NE(body.find("  " + opt), std::string::npos) << "option not described: " << opt << "\n" << r.out;
      }
    }
  }
}

// After "--" the "-h" is text to hash, so the run succeeds without printing the usage that "hash
// -h" gives.
TEST(ToolHelp, ArgumentsAfterDoubleDashAreNotOptions) {
  auto r = run_tool({"hash", "--", "-h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
}

// Each command that prints, run once with standard output on /dev/full: a
// failed write is reported on one line and the exit status is 1.
class ToolStdout : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(::testing::TempDir()) + "/tool_stdout_XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    nnt_ = dir_ + "/m.nnt";
    ASSERT_EQ(nnt_create(nullptr, nnt_.c_str(), 600, 60, 0644), 0);
    nnt_handle *h = nnt_open(nnt_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<nnt_multitype> v(400);
    for (size_t i = 0; i < v.size(); i++) {
      v[i].type = NNT_TYPE_DOUBLE;
      // The cast comes first: i / 3 in integers would repeat each value three times.
      v[i].value.v_double = double(i) / 3;
      v[i].count = 1;
    }
    ASSERT_EQ(nnt_put_range(h, 600, int(v.size()), v.data()), int(v.size()));
    nnt_close(h);
    // Each temporary stream closes at the end of its statement, so the text is on disk before the
    // tool reads it below.
    std::ofstream(dir_ + "/points.csv") << "1,2.5\n2,3.5\n3,4.5\n";
    std::ofstream(dir_ + "/names.txt") << "cpu.user\ncpu.system\nmem.free\n";
    // The packed and built files are inputs of later cases. A fatal failure in SetUp keeps the
    // test body from running without them.
    ASSERT_EQ(run_tool({"codec", "pack", dir_ + "/points.csv", dir_ + "/points.cfssz"}).status, 0);
    ASSERT_EQ(run_tool({"art", "build", dir_ + "/names.txt", dir_ + "/names.art"}).status, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, nnt_;
};

TEST_F(ToolStdout, WriteErrorsOnStandardOutputFailTheCommand) {
  const std::string topo = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/three-node.xml";
  const std::string topo2 = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/four-node.xml";
  const std::string uuid = "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01";
  // Each case runs twice in the same directory, so a case that names an output file needs --force:
  // its second run finds the file of the first.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"--version"},
      {"hash", "abc"},
      {"locator", uuid, "cpu.user"},
      {"topo", "show", topo},
      {"topo", "show", "--json", topo},
      {"topo", "place", topo, uuid, "cpu.user"},
      {"topo", "balance", "--keys", "1000", topo},
      {"topo", "diff", "--keys", "1000", topo, topo2},
      {"nnt", "info", nnt_},
      {"nnt", "dump", nnt_},
      {"nnt", "dump", "--json", nnt_},
      {"nnt", "verify", nnt_},
      {"codec", "unpack", dir_ + "/points.cfssz"},
      {"codec", "pack", "--force", dir_ + "/points.csv", dir_ + "/again.cfssz"},
      {"codec", "pack", dir_ + "/points.csv", "-"},
      {"art", "find", dir_ + "/names.art", "mem.free"},
      {"art", "ls", dir_ + "/names.art"},
      {"art", "stats", dir_ + "/names.art"},
      {"art", "build", "--force", dir_ + "/names.txt", "-"},
      {"topo", "show", "--help"},
  };
  for (const auto &args : cases) {
    std::string line;
    for (auto &a : args) line += a + " ";
    SCOPED_TRACE(line);
    // A control run with standard output in an ordinary file shows that the command works and
    // prints something, so the failure below can come only from the changed output.
    auto ok = run_tool(args, "", dir_ + "/out");
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_GT(std::filesystem::file_size(dir_ + "/out"), 0u) << "prints nothing: not a case of this test";
    // Writes to /dev/full fail with ENOSPC. Buffered output may meet the error only when it is
    // flushed, so the exit status has to take in the last flush too.
    auto full = run_tool(args, "", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("mirvel: standard output: No space left on device\n"), std::string::npos)
        << full.err;
  }
}

}  // namespace
