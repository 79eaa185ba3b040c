// `mirvel nnt` against real files: the summary, the dumps, verification, and
// one clear line for every file it cannot read.
#include "nnt/nnt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tool/tool_run.hh"

namespace {

using mirvel::test::run_tool;

// Runs `mirvel nnt` as a separate process on files in a fresh temporary directory and compares
// exit status, output and error text with what is expected. The fixture writes one four-slot file
// through the library; tests then damage it in place or write altered copies, relying on the
// layout of a 16-byte header followed by 32 bytes a slot. Status 1 stands for a file that fails
// and 2 for bad arguments. gtest builds a new fixture for each test, so damage does not carry
// over.
class tool_nnt : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl then
    // holds the real directory name.
    std::string tmpl = std::string(::testing::TempDir()) + "/tool_nnt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Slots at 600, 660, 720, 780: int32 -5, null, absent, double 2.5 with stddev.
    file_ = dir_ + "/m.nnt";
    ASSERT_EQ(nnt_create(nullptr, file_.c_str(), 600, 60, 0644), 0);
    nnt_handle *h = nnt_open(file_.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    // The zeroed array covers v[2], which is not set below: its slot at 720 is the absent one.
    nnt_multitype v[4] = {};
    v[0].type = NNT_TYPE_INT32;
    v[0].value.v_int32 = -5;
    v[0].count = 3;
    v[0].derivative = 0.5f;
    v[1].type = NNT_TYPE_NULL;
    v[1].count = 1;
    v[3].type = NNT_TYPE_DOUBLE;
    v[3].value.v_double = 2.5;
    v[3].count = 2;
    v[3].stddev_present = 1;
    v[3].stddev = 0.25f;
    ASSERT_EQ(nnt_put_range(h, 600, 4, v), 4);
    nnt_close(h);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A negative `at` replaces the whole file, while an offset overwrites bytes there and keeps the
  // rest. An ASSERT that fails returns from this helper alone, not from the test that called it.
  void write_bytes(const std::string &p, const std::string &b, off_t at = -1) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | (at < 0 ? O_TRUNC : 0), 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(at < 0 ? ::write(fd, b.data(), b.size()) : ::pwrite(fd, b.data(), b.size(), at),
              static_cast<ssize_t>(b.size()));
    ::close(fd);
  }
  // Flips one bit in byte 9 of a slot: slot 3 changes at offset 16 + 32 * 3 + 9 = 121. The change
  // is an XOR, so a second call on the same slot would undo it.
  void corrupt_slot(size_t slot) {
    char c;
    int fd = ::open(file_.c_str(), O_RDWR);
    ASSERT_EQ(::pread(fd, &c, 1, 16 + 32 * slot + 9), 1);
    c ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &c, 1, 16 + 32 * slot + 9), 1);
    ::close(fd);
  }

  std::string dir_, file_;
};

// The slot states add up to the slot count, 1 + 1 + 2 + 0 = 4, and the apocalypse is the end of
// the last slot, 600 + 4 * 60 = 840.
TEST_F(tool_nnt, info_summarises_the_header_and_slots) {
  auto r = run_tool({"nnt", "info", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {"version: NNT1\n", "period: 60\n", "epoch: 600\n", "slots: 4\n",
                           "apocalypse: 840\n", "absent: 1\n", "null: 1\n", "valued: 2\n", "corrupt: 0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // Slot 3 held the double, so it moves from valued to corrupt. The status stays 0: info counts
  // damage, whereas dump and verify fail on it.
  corrupt_slot(3);
  r = run_tool({"nnt", "info", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("valued: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("corrupt: 1\n"), std::string::npos) << r.out;
}

TEST_F(tool_nnt, dump_prints_present_slots_within_the_window) {
  const std::string head =
      "# time[s] type value count stddev derivative[/s] derivative_stddev[/s] counter[/s] counter_stddev[/s]\n";
  // A dash marks a null value or a stddev not flagged as present, while unset rates print as 0.
  // The absent slot at 720 gets no row.
  auto r = run_tool({"nnt", "dump", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head +
                       "600 int32 -5 3 - 0.5 0 0 0\n"
                       "660 null - 1 - 0 0 0 0\n"
                       "780 double 2.5 2 0.25 0 0 0 0\n");
  r = run_tool({"nnt", "dump", file_, "--from", "601", "--to", "780"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Slots starting in [601, 780): 660 (null) and 720 (absent, not printed).
  EXPECT_EQ(r.out, head + "660 null - 1 - 0 0 0 0\n");
  r = run_tool({"nnt", "dump", file_, "--from", "5000"});
  EXPECT_EQ(r.out, head);
}

TEST_F(tool_nnt, dump_iso_times_are_utc) {
  // 1700000040 is 2023-11-14T22:14:00Z.
  std::string p = dir_ + "/iso.nnt";
  nnt_multitype v{};
  v.type = NNT_TYPE_UINT64;
  v.value.v_uint64 = 15;
  v.count = 2;
  ASSERT_EQ(nnt_create_range(nullptr, p.c_str(), 1700000040, 60, 0644, 1700000040, 1, &v), 1);
  auto r = run_tool({"nnt", "dump", "--iso", p});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# time[UTC] type value count stddev derivative[/s] derivative_stddev[/s] counter[/s] "
            "counter_stddev[/s]\n"
            "2023-11-14T22:14:00Z uint64 15 2 - 0 0 0 0\n");
  // With JSON, --iso adds a field and leaves the numeric time in place.
  r = run_tool({"nnt", "dump", "--iso", "--json", p});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"time\": 1700000040, \"iso_time\": \"2023-11-14T22:14:00Z\", \"type\""),
            std::string::npos)
      << r.out;
}

// The bound 661 need not fall on a slot boundary: slot 1 starts at 660, below it, and is included,
// while slot 3 at 780 is not.
TEST_F(tool_nnt, dump_json_is_one_array) {
  auto r = run_tool({"nnt", "dump", "--json", file_, "--to", "661"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "[\n"
      "  {\"slot\": 0, \"time\": 600, \"type\": \"int32\", \"value\": -5, \"count\": 3, \"stddev\": null, "
      "\"derivative\": 0.5, \"derivative_stddev\": 0, \"counter\": 0, \"counter_stddev\": 0},\n"
      "  {\"slot\": 1, \"time\": 660, \"type\": \"null\", \"value\": null, \"count\": 1, \"stddev\": null, "
      "\"derivative\": 0, \"derivative_stddev\": 0, \"counter\": 0, \"counter_stddev\": 0}\n"
      "]\n");
  // No matching slot still gives valid JSON, an empty array instead of empty output.
  r = run_tool({"nnt", "dump", "--json", file_, "--from", "5000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(tool_nnt, verify_names_the_corrupt_slots) {
  auto r = run_tool({"nnt", "verify", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("4 slots"), std::string::npos);
  // Two bad slots show that the scan goes on after the first and that the message counts and lists
  // both.
  corrupt_slot(0);
  corrupt_slot(3);
  r = run_tool({"nnt", "verify", file_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvel: " + file_ + ": 2 corrupt datums at slot 0, 3\n");
  EXPECT_EQ(r.out, "");
  r = run_tool({"nnt", "dump", file_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("660 null"), std::string::npos);  // the good slots still print
  EXPECT_NE(r.err.find("slot 0, 3"), std::string::npos) << r.err;
}

// The header has no checksum: a flipped bit must still be caught, by the
// fields against each other, the size, or the period in an ingest name.
TEST_F(tool_nnt, verify_checks_the_header) {
  // An epoch that is a multiple of both 60 and 28, as ingest files have.
  std::string p = dir_ + "/cpu.60.nnt";
  auto v = std::vector<nnt_multitype>(3);
  for (auto &m : v) {
    m.type = NNT_TYPE_INT32;
    m.count = 1;
  }
  // 1699999980 is 60 * 28333333 and also 28 * 60714285, so the epoch stays aligned when the period
  // becomes 28.
  ASSERT_EQ(nnt_create_range(nullptr, p.c_str(), 1699999980, 60, 0644, 1699999980, 3, v.data()), 3);
  auto r = run_tool({"nnt", "verify", p});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, p + ": 3 slots, header consistent, all datums valid\n");
  // Each row flips one bit of one header byte. The period starts at byte 4, low byte first, and
  // the epoch at byte 8: 0x3c ^ 0x20 = 0x1c turns period 60 into 28, 0x80 in byte 7 adds 2^31 to
  // it, and 0x04 in byte 8 takes 4 from the epoch, which 60 then no longer divides.
  struct {
    const char *name;
    off_t byte;
    uint8_t mask;
    const char *message;
  } flips[] = {
      {"period_60_to_28", 4, 0x20, "header: period 28, but the file name says 60"},
      {"period_high_bit", 7, 0x80, "epoch misaligned"},
      {"epoch_low_bit", 8, 0x04, "epoch misaligned"},
      {"version", 2, 0x01, "unknown version"},
  };
  // Read once, so each row flips its bit in the intact bytes and not on top of an earlier flip.
  const std::string good = [&] {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const auto &f : flips) {
    SCOPED_TRACE(f.name);
    std::string b = good;
    b[f.byte] = static_cast<char>(b[f.byte] ^ f.mask);
    // The name must keep its .60.nnt ending: with period 28 the header agrees with itself, and
    // just the name contradicts it.
    std::string q = dir_ + "/" + f.name + ".60.nnt";
    write_bytes(q, b);
    r = run_tool({"nnt", "verify", q});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirvel: " + q + ": " + f.message + "\n");
  }
}

TEST_F(tool_nnt, info_shows_what_a_truncated_file_holds) {
  std::string p = dir_ + "/cut.nnt";
  std::ifstream in(file_, std::ios::binary);
  std::string b(std::istreambuf_iterator<char>(in), {});
  // Keeps the header, two whole slots and 9 bytes of the third, 16 + 64 + 9 = 89 bytes. The counts
  // then cover the whole slots alone, and the apocalypse becomes 600 + 2 * 60 = 720. info prints
  // this much and still exits 1.
  write_bytes(p, b.substr(0, 16 + 32 * 2 + 9));
  auto r = run_tool({"nnt", "info", p});
  EXPECT_EQ(r.status, 1);
  for (const char *line : {"period: 60\n", "epoch: 600\n", "slots: 2\n", "apocalypse: 720\n", "null: 1\n",
                           "valued: 1\n", "incomplete: 1 slot (9 of its 32 bytes)\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.err, "mirvel: " + p + ": truncated inside slot 2: 1 slot incomplete, 2 whole\n");
}

TEST_F(tool_nnt, unreadable_files_get_one_line_and_a_failure) {
  // A header with period 60 and epoch 0 is the base of two cases: "version" changes its fourth
  // character, and "torn" adds 40 bytes, one 32-byte slot and 8 bytes of another. "short" stops
  // after 5 of the 16 header bytes.
  std::string hdr(16, '\0');
  std::memcpy(hdr.data(), "NNT1", 4);
  hdr[4] = 60;
  std::string bad_version = hdr;
  bad_version[3] = '9';
  struct {
    const char *name;
    std::string content;
    const char *message;
  } cases[] = {
      {"short", std::string("NNT1\x3c", 5), "could not read header"},
      {"version", bad_version, "unknown version"},
      {"torn", hdr + std::string(40, '\0'), "initialization failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir_ + "/" + c.name;
    write_bytes(p, c.content);
    for (const char *action : {"info", "dump", "verify"}) {
      if (c.name == std::string("torn") && action == std::string("info")) continue;  // shown in part
      auto r = run_tool({"nnt", action, p});
      EXPECT_EQ(r.status, 1);
      // rfind at position 0 tests for a prefix, so the tool may add detail after the message, but
      // the newline count holds it to one line.
      EXPECT_EQ(r.err.rfind("mirvel: " + p + ": " + c.message, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // tool that opened it that way would hang this test.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string &p : {fifo, dir_}) {
    auto r = run_tool({"nnt", "verify", p});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mirvel: " + p + ": not a regular file\n");
  }
  auto r = run_tool({"nnt", "info", dir_ + "/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvel: " + dir_ + "/missing: " + strerror(ENOENT) + "\n");
}

// Rows that name a file use the good one, so the arguments alone are at fault: -3 is negative, 12x
// has text after the number, and the first --from lacks its value.
TEST_F(tool_nnt, usage_errors_exit_2) {
  const std::vector<std::vector<std::string>> bad = {{"nnt"},
                                                     {"nnt", "frobnicate", file_},
                                                     {"nnt", "info"},
                                                     {"nnt", "info", file_, file_},
                                                     {"nnt", "dump"},
                                                     {"nnt", "dump", file_, "--from"},
                                                     {"nnt", "dump", file_, "--to", "-3"},
                                                     {"nnt", "dump", file_, "--from", "12x"},
                                                     {"nnt", "dump", file_, "--bogus"}};
  for (const auto &args : bad) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.size() << " " << r.err;
  }
}

}  // namespace
