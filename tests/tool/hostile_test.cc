// Inputs a careless or hostile user gives the tool: devices that never end,
// outputs that are not files, an output directory that is a file, numbers
// that do not fit, and a peer that answers garbage. Each gets one line
// "mirvel: ..." and a non-zero exit, and nothing is replaced or lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_peer.hh"
#include "tool/tool_run.hh"

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

size_t line_count(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (auto &a : args) s += a + " ";
  return s;
}

class ToolHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = std::string(::testing::TempDir()) + "/tool_hostile_XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    std::ofstream(dir_ + "/points.csv") << "1,2.5\n2,3.5\n";
    std::ofstream(dir_ + "/names.txt") << "cpu.user\nmem.free\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A named device is refused before it is read: /dev/zero would otherwise be
// read into memory until the machine runs out of it.
TEST_F(ToolHostile, DevicesAreRefusedAsNamedInputs) {
  const std::vector<std::vector<std::string>> cases = {
      {"codec", "unpack", "/dev/zero"},    {"codec", "pack", "/dev/zero", dir_ + "/o.cfssz"},
      {"hist", "dump", "/dev/zero"},       {"hist", "verify", "/dev/zero"},
      {"hist", "stats", "/dev/zero"},      {"art", "build", "/dev/zero", dir_ + "/o.art"},
      {"hist", "verify", "/dev/null"},     {"codec", "unpack", "/dev/null"},
      {"topo", "show", "/dev/zero"},       {"nnt", "info", "/dev/zero"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(": not a regular file\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/o.cfssz"));
  EXPECT_FALSE(fs::exists(dir_ + "/o.art"));
  // Standard input is whatever it is, a device included.
  auto empty = run_tool({"art", "build", "-", dir_ + "/empty.art"}, "/dev/null");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(fs::exists(dir_ + "/empty.art"));
}

// --force replaces a file; a FIFO or a directory in its place stays.
TEST_F(ToolHostile, ForceReplacesOnlyRegularFiles) {
  const std::string fifo = dir_ + "/fifo", sub = dir_ + "/sub", file = dir_ + "/file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_directory(sub);
  for (const std::string &target : {fifo, sub}) {
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"codec", "pack", "--force", dir_ + "/points.csv", target},
             {"art", "build", "--force", dir_ + "/names.txt", target}}) {
      SCOPED_TRACE(joined(args));
      auto r = run_tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mirvel: " + target + ": not a regular file; only a file is replaced\n");
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(fs::is_empty(sub));
  std::ofstream(file) << "old";
  auto r = run_tool({"codec", "pack", "--force", dir_ + "/points.csv", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(fs::file_size(file), 3u);
}

// An --out that is a file fails once, for the rollups and the histograms
// alike, not once per directory under it.
TEST_F(ToolHostile, OutputDirectoryThatIsAFileIsOneLine) {
  const std::string journal = std::string(MIRVEL_SOURCE_DIR) + "/examples/journal.txt";
  const std::string out = dir_ + "/names.txt";
  auto r = run_tool({"ingest", "--out", out, journal});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvel: " + out + ": cannot make the output directory: Not a directory\n");
  EXPECT_NE(r.out.find("histograms"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(out), 18u) << "the file given as --out is left as it was";
}

TEST(ToolHostileArgs, NumbersThatDoNotFitAreUsageErrors) {
  const std::string topo = std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/three-node.xml";
  const std::string uuid = "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01";
  const std::vector<std::vector<std::string>> cases = {
      {"put", "--boot", "http://127.0.0.1:1", "f", "--batch-bytes", "-1"},
      {"put", "--boot", "http://127.0.0.1:1", "f", "--batch-bytes", "99999999999999999999"},
      {"put", "--boot", "http://127.0.0.1:1", "f", "--block-bytes", "18446744073709551615"},
      {"put", "--boot", "http://127.0.0.1:1", "f", "--block-bytes", ""},
      {"topo", "place", topo, uuid, "cpu", "--count", ""},
      {"topo", "balance", topo, "--keys", ""},
      {"get", "--boot", "http://127.0.0.1:1", uuid, "cpu", "--from", "99999999999999999999"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(joined(args));
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("mirvel " + args[0] + ": ", 0), 0u) << r.err;
  }
}

// A loopback peer whose every answer is the given status and body.
struct garbage_peer {
  http_test::reply answer;
  std::unique_ptr<http_test::peer> p;
  garbage_peer(int status, std::string body) : answer{status, std::move(body)} {
    p = std::make_unique<http_test::peer>([this](const http_test::request &) { return answer; });
  }
};

TEST(ToolHostilePeer, GarbageAnswersAreOneLineErrors) {
  const std::string uuid = "3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01";
  std::string binary;
  for (int i = 0; i < 512; i++) binary += char(i);
  struct row {
    const char *what;
    std::string body;
  };
  const std::vector<row> rows = {
      {"not JSON", "{\"current\": "}, {"HTML", "<html>hi</html>"}, {"binary", binary},
      {"empty", ""},                  {"an object", "{\"current\": \"-\"}"},
  };
  const std::string journal = std::string(MIRVEL_SOURCE_DIR) + "/examples/journal.txt";
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    garbage_peer g(200, r.body);
    const std::string url = g.p->base();
    auto get = run_tool({"get", "--boot", url, uuid, "cpu"});
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.out, "") << "garbage is never printed as datums";
    EXPECT_EQ(get.err, "mirvel: " + url + ": answer is not a JSON list of datums\n");
    auto put = run_tool({"put", "--boot", url, journal});
    EXPECT_EQ(put.status, 1);
    EXPECT_EQ(put.err, "mirvel: " + url + ": no boot node gave an active topology\n");
  }
  // A signature of any length is shown cut, on one short line.
  garbage_peer big(200, "{\"current\": \"" + std::string(1 << 20, 'a') + "\"}");
  auto st = run_tool({"cluster", "state", big.p->base()});
  EXPECT_EQ(st.status, 1);
  EXPECT_EQ(line_count(st.err), 1u);
  EXPECT_LT(st.err.size(), 300u);
  EXPECT_NE(st.err.find("malformed topology signature aaaa"), std::string::npos) << st.err.substr(0, 200);
}

}  // namespace
