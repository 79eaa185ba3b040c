// mirvel art: images built from name lists, found, listed level by level,
// and bad input reported in one line with a non-zero exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tool/tool_run.hh"

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

// Each test gets a directory of its own, named from the process id and the test name, so test
// processes running side by side in one temporary directory do not see each other's images. SetUp
// must run before file() or path() gives a usable name.
class ToolArt : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("tool_art_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed may have left a directory of this name. A
    // stale image in it would make a build fail with "already exists".
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode keeps newlines and zero bytes as given. The unnamed stream is destroyed at the end
  // of its statement, which flushes and closes the file before the returned path reaches the tool.
  std::string file(const char *name, const std::string &content) const {
    std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const char *name) const { return (dir / name).string(); }
  static int lines(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }
  fs::path dir;
};

TEST_F(ToolArt, BuildFindListAndStats) {
  std::string names = file("names", "abc.def1\nabc.def2\nabc.xyz\nabc\nzz.top\n");
  std::string img = path("img");
  auto b = run_tool({"art", "build", names, img});
  ASSERT_EQ(b.status, 0) << b.err;

  struct want {
    const char *key;
    const char *out;
  };
  // The value found is the 1-based line of the name in the input: "abc.xyz" is on the third line,
  // so find prints 3. "abc" is a name and also a prefix of other names.
  for (auto &w :
       {want{"abc.def1", "1\n"}, want{"abc.xyz", "3\n"}, want{"abc", "4\n"}, want{"zz.top", "5\n"}}) {
    auto r = run_tool({"art", "find", img, w.key});
    EXPECT_EQ(r.status, 0) << w.key << r.err;
    EXPECT_EQ(r.out, w.out) << w.key;
  }
  // These stop short of a stored name, run past one, or are empty. "abc.def" is the shared stem of
  // two names but was not itself a line of the input.
  for (auto miss : {"abc.def", "ab", "abc.def12", ""}) {
    auto r = run_tool({"art", "find", img, miss});
    EXPECT_EQ(r.status, 1) << miss;
    EXPECT_NE(r.err.find("not found"), std::string::npos);
    EXPECT_EQ(lines(r.err), 1);
  }

  struct listing {
    const char *prefix;
    const char *out;
  };
  // A listing goes to the next point where names part and marks a group with "*". After "abc." two
  // names go on with "d" and one with "x", so the group prints as "abc.d*" and the single name in
  // full. Under "abc.d" the shared "ef" is passed over, as there is no choice in it. A prefix
  // without names prints nothing and still exits with 0.
  for (auto &l :
       {listing{"abc.", "abc.d*\nabc.xyz\n"}, listing{"abc", "abc\nabc.*\n"}, listing{"", "a*\nzz.top\n"},
        listing{"abc.d", "abc.def1\nabc.def2\n"}, listing{"abc.x", "abc.xyz\n"}, listing{"q", ""}}) {
    auto r = run_tool({"art", "ls", img, l.prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, l.out) << "prefix '" << l.prefix << "'";
  }

  auto s = run_tool({"art", "stats", img});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("keys 5\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("bytes_per_key "), std::string::npos);
  EXPECT_NE(s.out.find("node4 "), std::string::npos);
}

TEST_F(ToolArt, VersionMustMatch) {
  std::string img = path("img");
  ASSERT_EQ(run_tool({"art", "build", "--version", "7", file("n", "a.b\n"), img}).status, 0);
  EXPECT_EQ(run_tool({"art", "find", "--version", "7", img, "a.b"}).out, "1\n");
  // Without --version the tool expects 1, so the image built as 7 is refused, though the name is
  // in it.
  auto r = run_tool({"art", "find", img, "a.b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("image version 7, expected 1"), std::string::npos) << r.err;
  // A version that is not a number is a usage error with status 2, unlike the mismatch above,
  // which gives 1.
  EXPECT_EQ(run_tool({"art", "ls", "--version", "x", img}).status, 2);
}

TEST_F(ToolArt, BadInputIsOneLineAndNonZero) {
  std::string img = path("img");
  ASSERT_EQ(run_tool({"art", "build", file("n", "x.one\nx.two\n"), img}).status, 0);
  std::string good;
  {
    std::ifstream f(img, std::ios::binary);
    // The empty braces make a default istreambuf_iterator, which is the end-of-stream mark.
    good.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Each copy of the valid image is spoiled in one place, so that each reaches a different check.
  std::string unfinished = good, magic = good, trailer = good, corrupt = good;
  unfinished[6] = 0;
  magic[0] = 'X';
  trailer[trailer.size() - 24] = '?';
  // The trailer's root reference, pointed past the tree records.
  corrupt[corrupt.size() - 16] = static_cast<char>(corrupt.size() - 40 - 8);

  struct bad {
    std::vector<std::string> args;
    const char *message;
  };
  // The build cases write to separate outputs, so "already exists" can come up just where img is
  // named. The zero-byte name needs an explicit length of 4, or the string would end at "a". The
  // last case has an empty message, which matches whatever is printed: it asks for a failure
  // without a crash and at most one line.
  std::vector<bad> cases = {
      {{"art", "build", file("dup", "a\nb\na\n"), path("o1")}, ":3: duplicate of line 1"},
      {{"art", "build", file("empty", "a\n\nb\n"), path("o2")}, ":2: empty name"},
      {{"art", "build", file("zero", std::string("a\0b\n", 4)), path("o3")}, ":1: name contains a zero byte"},
      {{"art", "build", path("missing"), path("o4")}, "No such file"},
      {{"art", "build", file("n2", "a\n"), img}, "already exists (--force replaces it)"},
      {{"art", "find", file("unfinished", unfinished), "x.one"}, "never finalized"},
      {{"art", "ls", file("magic", magic)}, "bad header"},
      {{"art", "stats", file("short", "ART")}, "bad header"},
      {{"art", "stats", file("trailer", trailer)}, "no name index trailer"},
      {{"art", "stats", file("corrupt", corrupt)}, "corrupt image"},
      {{"art", "ls", file("corrupt2", corrupt), "x"}, ""},
  };
  for (auto &c : cases) {
    auto r = run_tool(c.args);
    EXPECT_NE(r.status, 0) << c.args[1] << " " << c.args[2];
    // By shell convention a process killed by signal N has status 128 + N, such as 139 for
    // SIGSEGV, so a smaller value means the tool ended by its own exit.
    EXPECT_LT(r.status, 128) << "crashed: " << c.args[2];
    EXPECT_LE(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(run_tool({"art", "frobnicate"}).status, 2);
  EXPECT_EQ(run_tool({"art", "find", img}).status, 2);
}

}  // namespace
