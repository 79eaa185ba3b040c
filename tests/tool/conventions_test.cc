// Rules every command keeps: each command and verb explains itself (the
// commands and verbs are taken from the tool's own listings, so commands
// added later are covered without edits here); no command loses a write error
// on standard output; "-" is standard input or output; an existing output is
// replaced only with --force.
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

std::vector<std::string> lines_after(const std::string &text, const std::string &heading) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == heading) {
      inside = true;
    } else if (inside) {
      if (line.rfind("  ", 0) != 0) break;
      out.push_back(line.substr(2));
    }
  }
  return out;
}

std::string first_word(const std::string &s) { return s.substr(0, s.find(' ')); }

std::vector<std::string> registered_commands() {
  std::vector<std::string> names;
  for (auto &l : lines_after(run_tool({"--help"}).out, "commands:")) names.push_back(first_word(l));
  return names;
}

// Options named in a synopsis: "--count" from "[--count N]".
std::set<std::string> options_in(const std::string &synopsis) {
  std::set<std::string> opts;
  for (size_t at = synopsis.find("--"); at != std::string::npos; at = synopsis.find("--", at + 2)) {
    size_t end = synopsis.find_first_of(" ]|.", at);
    opts.insert(synopsis.substr(at, end - at));
  }
  return opts;
}

TEST(ToolHelp, EveryCommandAndVerbAnswersHelpOnStandardOutput) {
  const auto commands = registered_commands();
  ASSERT_GE(commands.size(), 6u);
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd);
    for (const char *flag : {"--help", "-h"}) {
      auto r = run_tool({cmd, flag});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("usage: mirvel " + cmd + " ", 0), 0u) << r.out;
    }
    const auto help = run_tool({cmd, "--help"}).out;
    const auto verbs = lines_after(help, "verbs:");
    if (verbs.empty()) {
      // A command without verbs documents each option of its synopsis.
      const std::string usage = help.substr(0, help.find('\n'));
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
        ASSERT_EQ(r.out.rfind("usage: mirvel " + cmd + " " + verb, 0), 0u) << r.out;
        const std::string usage = r.out.substr(0, r.out.find('\n'));
        const std::string body = r.out.substr(usage.size());
        EXPECT_GT(body.size(), 20u) << "verb without a description:\n" << r.out;
        for (auto &opt : options_in(usage))
          EXPECT_NE(body.find("  " + opt), std::string::npos) << "option not described: " << opt << "\n"
                                                              << r.out;
      }
    }
  }
}

TEST(ToolHelp, ArgumentsAfterDoubleDashAreNotOptions) {
  auto r = run_tool({"hash", "--", "-h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
}

// Nothing from the command line or a file reaches the terminal as a raw
// control byte: usage errors, unknown commands and file errors alike.
TEST(ToolMessages, ControlBytesAreEscaped) {
  const std::string esc = "\x1b[31m";
  const std::vector<std::vector<std::string>> cases = {
      {"topo", "show", "--" + esc},  // unknown option
      {esc},                         // unknown command
      {"codec", "unpack", "/nonexistent/" + esc},
      {"art", "frob" + esc},
  };
  for (const auto &args : cases) {
    auto r = run_tool(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\x1b"), std::string::npos) << r.err;
  }
}

// Small real inputs for every file-reading command.
class ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(::testing::TempDir()) + "/tool_stdout_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    nnt_ = dir_ + "/m.nnt";
    ASSERT_EQ(nnt_create(nullptr, nnt_.c_str(), 600, 60, 0644), 0);
    nnt_handle *h = nnt_open(nnt_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<nnt_multitype> v(400);
    for (size_t i = 0; i < v.size(); i++) {
      v[i].type = NNT_TYPE_DOUBLE;
      v[i].value.v_double = double(i) / 3;
      v[i].count = 1;
    }
    ASSERT_EQ(nnt_put_range(h, 600, int(v.size()), v.data()), int(v.size()));
    nnt_close(h);
    std::ofstream(dir_ + "/points.csv") << "1,2.5\n2,3.5\n3,4.5\n";
    std::ofstream(dir_ + "/names.txt") << "cpu.user\ncpu.system\nmem.free\n";
    ASSERT_EQ(run_tool({"codec", "pack", dir_ + "/points.csv", dir_ + "/points.cfssz"}).status, 0);
    ASSERT_EQ(run_tool({"art", "build", dir_ + "/names.txt", dir_ + "/names.art"}).status, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, nnt_;
};

// Each command that prints, run once with standard output on /dev/full: a
// failed write is reported on one line and the exit status is 1.
TEST_F(ToolFiles, WriteErrorsOnStandardOutputFailTheCommand) {
  const std::string topo = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/three-node.xml";
  const std::string topo2 = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/four-node.xml";
  const std::string uuid = "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01";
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
    auto ok = run_tool(args, "", dir_ + "/out");
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_GT(std::filesystem::file_size(dir_ + "/out"), 0u) << "prints nothing: not a case of this test";
    auto full = run_tool(args, "", "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("mirvel: standard output: No space left on device\n"), std::string::npos)
        << full.err;
  }
}

// "-" as the input gives what the file gives, from a pipe-less redirection
// and through a pipe (where no input can be mapped or sought).
TEST_F(ToolFiles, DashReadsStandardInput) {
  const std::string topo = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/three-node.xml";
  struct row {
    std::vector<std::string> args;  // with "@" for the input
    std::string input;
  };
  const std::vector<row> rows = {
      {{"topo", "show", "@"}, topo},
      {{"topo", "place", "@", "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01", "cpu"}, topo},
      {{"topo", "diff", "--keys", "500", "@", topo}, topo},
      {{"nnt", "info", "@"}, nnt_},
      {{"nnt", "dump", "--json", "@"}, nnt_},
      {{"nnt", "verify", "@"}, nnt_},
      {{"codec", "unpack", "@"}, dir_ + "/points.cfssz"},
      {{"art", "ls", "@"}, dir_ + "/names.art"},
      {{"art", "find", "@", "cpu.system"}, dir_ + "/names.art"},
      {{"art", "stats", "@"}, dir_ + "/names.art"},
  };
  for (const auto &r : rows) {
    std::vector<std::string> with_file = r.args, with_dash = r.args;
    std::string line;
    for (size_t i = 0; i < r.args.size(); i++) {
      if (r.args[i] == "@") with_file[i] = r.input, with_dash[i] = "-";
      line += r.args[i] + " ";
    }
    SCOPED_TRACE(line);
    auto want = run_tool(with_file);
    ASSERT_EQ(want.status, 0) << want.err;
    auto redirected = run_tool(with_dash, r.input);
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    std::string cmd =
        "cat " + mirvel::test::shell_quote(r.input) + " | " + mirvel::test::shell_quote(MIRVEL_TOOL_PATH);
    for (auto &a : with_dash) cmd += " " + mirvel::test::shell_quote(a);
    cmd += " 2>/dev/null";
    std::string piped;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) piped.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    // Only the file's name may differ.
    auto unnamed = [&](std::string s, const std::string &name) {
      for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), "NAME");
      return s;
    };
    // A pipe carries no file times: the create time shown is that of the
    // copy the tool reads, whatever second that is.
    auto timeless = [](std::string s) {
      const size_t at = s.find("\ncreate_time: ");
      if (at != std::string::npos) s.erase(at + 14, s.find('\n', at + 1) - at - 14);
      return s;
    };
    const std::string expected = unnamed(want.out, r.input);
    EXPECT_EQ(unnamed(redirected.out, "standard input"), expected);
    EXPECT_EQ(timeless(unnamed(piped, "standard input")), timeless(expected));
  }
  // hash: "-" is all of standard input, any other TEXT is itself.
  auto h = run_tool({"hash", "-", "cpu.user\ncpu.system\nmem.free\n"}, dir_ + "/names.txt");
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out.substr(0, 64), h.out.substr(h.out.find('\n') + 1, 64)) << h.out;
}

// "-" as the output writes the stream or image to standard output, byte for
// byte what the file gets, with the report on standard error.
TEST_F(ToolFiles, DashWritesStandardOutput) {
  auto codec = run_tool({"codec", "pack", "-", "-"}, dir_ + "/points.csv");
  ASSERT_EQ(codec.status, 0) << codec.err;
  EXPECT_EQ(codec.out, read(dir_ + "/points.cfssz"));
  EXPECT_NE(codec.err.find("packed 3 records"), std::string::npos) << codec.err;
  auto art = run_tool({"art", "build", "-", "-"}, dir_ + "/names.txt");
  ASSERT_EQ(art.status, 0) << art.err;
  EXPECT_EQ(art.out, read(dir_ + "/names.art"));
  EXPECT_NE(art.err.find("3 names written to standard output"), std::string::npos) << art.err;
  // Nothing is left behind in the temporary directory.
  auto tmp = dir_ + "/tmp";
  std::filesystem::create_directory(tmp);
  std::string cmd = "TMPDIR=" + tmp + " " + mirvel::test::shell_quote(MIRVEL_TOOL_PATH) + " art build - - <" +
                    dir_ + "/names.txt >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // A named output: errors name the position in the input, never "-".
  auto bad = run_tool({"codec", "pack", "-", dir_ + "/x.cfssz"}, dir_ + "/names.txt");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("mirvel: standard input:1: ", 0), 0u) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.cfssz"));
}

// Both commands that write a file refuse an existing one and leave it as it
// was; --force replaces it whole.
TEST_F(ToolFiles, ExistingOutputsAreReplacedOnlyWithForce) {
  struct row {
    std::string verb_cmd, verb, input, output;
  };
  const std::vector<row> rows = {
      {"codec", "pack", dir_ + "/points.csv", dir_ + "/points.cfssz"},
      {"art", "build", dir_ + "/names.txt", dir_ + "/names.art"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.verb_cmd);
    const std::string fresh = read(r.output);
    std::ofstream(r.output, std::ios::trunc) << "keep me";
    auto refused = run_tool({r.verb_cmd, r.verb, r.input, r.output});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "mirvel: " + r.output + ": already exists (--force replaces it)\n");
    EXPECT_EQ(read(r.output), "keep me");
    auto forced = run_tool({r.verb_cmd, r.verb, "--force", r.input, r.output});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read(r.output), fresh);
    // Nothing but the output is left in the directory.
    size_t entries = 0;
    for (auto &e : std::filesystem::directory_iterator(dir_))
      entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u) << "temporary file left behind";
  }
}

}  // namespace
