/*
 * Checks the codec command by packing CSV series into binary streams and unpacking them again.
 * Inputs and outputs live in a temporary directory made by the fixture for each test, and the tool
 * is run on them through run_tool. Good series must come back with equal timestamps and values in
 * the same order. Bad CSV, damaged streams and wrong arguments must fail with a fixed status and a
 * message that says where or what the trouble is.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool/tool_run.hh"

namespace {
namespace fs = std::filesystem;
using mirvel::test::run_tool;

class CodecTool : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(testing::TempDir()) + "/codec_tool_XXXXXX";
    // mkdtemp creates the directory and replaces the X characters in place, so tmpl must be
    // writable and holds the real name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const std::string &name, const std::string &content) const {
    // The temporary stream closes at the end of this statement, so the tool sees the complete
    // file. An existing file is truncated, which lets loops reuse one name.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  std::string read(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

int lines(const std::string &s) { return int(std::count(s.begin(), s.end(), '\n')); }

TEST_F(CodecTool, PackAndUnpackRoundTrip) {
  // The eight lines hold six records: the comment and the blank line do not count. The others
  // bring a space after the comma, a CRLF ending, surrounding spaces, a timestamp that goes
  // backwards, both ends of the 64-bit range and an infinity.
  std::string csv = write("in.csv",
                          "# ts,value\n"
                          "1000,1.5\n"
                          "\n"
                          "1010, 1.5\r\n"
                          "  1020 ,2.25\n"
                          "1015,-0.1\n"
                          "-9223372036854775808,1e300\n"
                          "9223372036854775807,-inf\n");
  auto packed = run_tool({"codec", "pack", csv, path("s.bin")});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out.rfind("packed 6 records into ", 0), 0u) << packed.out;
  EXPECT_NE(packed.out.find("bytes per record"), std::string::npos);
  std::string stream = read("s.bin");
  ASSERT_GE(stream.size(), 6u);
  // A stream opens with "tv" and a four-byte record count, highest byte first, so six records end
  // the header with 0 0 0 6. The length is passed explicitly because the literal contains zero
  // bytes.
  EXPECT_EQ(stream.substr(0, 6), std::string("tv\0\0\0\6", 6));
  EXPECT_NE(packed.out.find(" " + std::to_string(stream.size()) + " bytes"), std::string::npos);

  auto unpacked = run_tool({"codec", "unpack", path("s.bin")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // Records keep their input order: 1015 still follows 1020. Numbers are written anew, so 1e300
  // comes back as 1e+300.
  EXPECT_EQ(
      unpacked.out,
      "1000,1.5\n1010,1.5\n1020,2.25\n1015,-0.1\n-9223372036854775808,1e+300\n9223372036854775807,-inf\n");
  EXPECT_NE(unpacked.err.find("unpacked 6 records"), std::string::npos);

  // Standard input works too, and the empty series is a 6-byte stream.
  auto from_stdin = run_tool({"codec", "pack", "-", path("t.bin")}, csv);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  // Packing from standard input gives the same bytes as packing the file, so the stream cannot
  // depend on where its input came from.
  EXPECT_EQ(read("t.bin"), stream);
  ASSERT_EQ(run_tool({"codec", "pack", write("empty.csv", ""), path("e.bin")}).status, 0);
  EXPECT_EQ(read("e.bin"), std::string("tv\0\0\0\0", 6));
  auto empty = run_tool({"codec", "unpack", path("e.bin")});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

TEST_F(CodecTool, RandomSeriesComesBackExactly) {
  // A fixed seed gives the same series in every run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  std::string csv;
  long long ts = 1700000000000;
  double v = 100;
  for (int i = 0; i < 2000; i++) {
    // Steps are 9999, 10000 or 10001, a nearly regular series with a little jitter. The remainder
    // is cast to a signed type before 1 is taken away, so 0 becomes -1 and does not wrap.
    ts += 10000 + static_cast<long long>(rng() % 3) - 1;
    // The value moves by -1.00 to 1.00 in hundredths.
    v += double(static_cast<long long>(rng() % 201) - 100) / 100;
    char line[80];
    // Records 0, 97, 194 and so on get an unrelated huge number that breaks the smooth walk.
    // Seventeen significant digits are enough to restore a double exactly.
    snprintf(line, sizeof line, "%lld,%.17g\n", ts, i % 97 == 0 ? double(rng()) : v);
    csv += line;
  }
  auto packed = run_tool({"codec", "pack", write("r.csv", csv), path("r.bin")});
  ASSERT_EQ(packed.status, 0) << packed.err;
  auto unpacked = run_tool({"codec", "unpack", path("r.bin")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // The count has to be checked first, because the loop below stops at the shorter text and would
  // not notice lost records.
  ASSERT_EQ(lines(unpacked.out), 2000);
  // Shortest round-trip text: parse both sides and compare the numbers.
  std::istringstream a(csv), b(unpacked.out);
  std::string la, lb;
  while (std::getline(a, la) && std::getline(b, lb)) {
    auto ca = la.find(','), cb = lb.find(',');
    ASSERT_EQ(la.substr(0, ca), lb.substr(0, cb));
    ASSERT_EQ(std::stod(la.substr(ca + 1)), std::stod(lb.substr(cb + 1))) << la << " / " << lb;
  }
  // A raw record would take 16 bytes, 8 for the timestamp and 8 for the value, so the stream must
  // stay under 32000 bytes.
  EXPECT_LT(read("r.bin").size(), 2000u * 16) << "smaller than the raw records";
}

TEST_F(CodecTool, MalformedCsvNamesFileAndLine) {
  struct bad {
    std::string content;
    const char *where;  // file:line suffix
    const char *what;
  };
  const bad cases[] = {
      {"1,2\n3\n", ":2:", "expected TIMESTAMP,VALUE"},
      {"1,2\n\n# x\nabc,1\n", ":4:", "timestamp 'abc'"},
      {"1,2\n2,\n", ":2:", "value ''"},
      {"1,two\n", ":1:", "value 'two'"},
      {"1,2,3\n", ":1:", "two fields"},
      {"9223372036854775808,1\n", ":1:", "64-bit integer"},
      {"1.5,1\n", ":1:", "timestamp '1.5'"},
      {"1,1e999\n", ":1:", "value '1e999'"},
      {std::string("1,\x01\x02\n"), ":1:", "value '\\x01\\x02'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    std::string csv = write("bad.csv", c.content);
    auto r = run_tool({"codec", "pack", csv, path("out.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(csv + c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    // The output name is the same in each round, so a stream left by one bad file would also show
    // up in the next.
    EXPECT_FALSE(fs::exists(path("out.bin"))) << "no stream for a bad CSV";
  }
  auto missing = run_tool({"codec", "pack", path("none.csv"), path("out.bin")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.csv"), std::string::npos);
}

TEST_F(CodecTool, CorruptStreamIsOneLineWithOffset) {
  ASSERT_EQ(run_tool({"codec", "pack", write("in.csv", "10,1\n20,2\n30,4\n"), path("s.bin")}).status, 0);
  std::string good = read("s.bin");
  struct bad {
    const char *name;
    std::string bytes;
    const char *what;
  };
  std::string wrong_sig = good;
  // The signature is reported in hex: "x" and "v" are 78 and 76, hence 7876.
  wrong_sig[0] = 'x';
  std::string more_records = good;
  // Byte 5 is the lowest byte of the record count. Raising it from 3 to 9 makes the decoder look
  // for records that the stream does not hold.
  more_records[5] = 9;
  const bad cases[] = {
      {"short", good.substr(0, 5), ": byte 0: too short"},
      {"signature", wrong_sig, ": byte 0: signature 7876"},
      {"count", more_records, " of 9 (from bit "},
      {"trailing", good + "z", "1 bytes after the last record"},
      {"cut", good.substr(0, good.size() - 1), "is truncated or corrupt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = write("bad.bin", c.bytes);
    auto r = run_tool({"codec", "unpack", file});
    EXPECT_EQ(r.status, 1);
    // With the count raised to 9 the three real records are still intact, yet they must not be
    // printed, so a reader of standard output does not take part of a series for the whole.
    EXPECT_EQ(r.out, "") << "nothing printed from a bad stream";
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(file + ":"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
  }
  // Every cut of the stream fails cleanly.
  for (size_t len = 0; len < good.size(); len++) {
    auto r = run_tool({"codec", "unpack", write("cut.bin", good.substr(0, len))});
    EXPECT_EQ(r.status, 1) << "cut at " << len;
  }
}

TEST_F(CodecTool, UsageErrors) {
  // Wrong usage gives status 2, where bad data gives 1. The test creates none of the files named
  // here; the number of arguments or the verb alone must decide.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"codec"},
                                                                             {"codec", "zip"},
                                                                             {"codec", "pack", "a.csv"},
                                                                             {"codec", "unpack"},
                                                                             {"codec", "unpack", "a", "b"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_NE(r.err.find("codec"), std::string::npos);
  }
}

}  // namespace
