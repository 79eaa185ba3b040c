// The histogram keeper of the ingest engine: which lines it keeps, and its
// file writes under interruptions, short writes and failures.
#include "common/ingest_hist.hh"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hist_file.hh"
#include "common/hist_sys.hh"
#include "quantabins/quantabins.h"

namespace {

namespace fs = std::filesystem;
using mirvel::ingest::g_hist_sys;
using mirvel::ingest::hist_keeper;
using mirvel::ingest::k_real_hist_sys;

const std::string U = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

// Serializes a histogram holding c samples of the value v. The string is first sized to the
// library's estimate, then cut to the length hist_serialize_b64 returns, so no padding bytes end
// up in the test lines.
std::string b64(double v, uint64_t c) {
  histogram_t *h = hist_alloc();
  hist_insert(h, v, c);
  std::string s(hist_serialize_b64_estimate(h), '\0');
  s.resize(size_t(hist_serialize_b64(h, s.data(), s.size())));
  hist_free(h);
  return s;
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool add(hist_keeper &k, const std::string &line, bool bundled = false) {
  return k.add(line.c_str(), line.size(), 0, bundled);
}

TEST(HistKeeper, KeepsHistogramLinesAndHistogramValuesOnly) {
  const std::string h = b64(0.25, 3);
  struct {
    const char *name;
    std::string line;
    bool bundled, kept;
  } cases[] = {
      {"histogram_line", "H\t1\t1700000000\t" + U + "\tlat\t" + h, false, true},
      {"histogram_line_bundled", "H\t1700000000\t" + U + "\tlat\t" + h, true, true},
      {"m_line_h", "M\tsrc\t1700000000.5\t" + U + "\tlat\th\t" + h, false, true},
      {"m_line_cumulative", "M\tsrc\t1700000000\t" + U + "\tlat\tH\t" + h, false, true},
      {"m_line_h_bundled", "M\t1700000000\t" + U + "\tlat\th\t" + h, true, true},
      {"m_line_numeric", "M\tsrc\t1700000000\t" + U + "\tlat\tn\t1.5", false, false},
      {"m_line_two_letter_type", "M\tsrc\t1700000000\t" + U + "\tlat\thh\t" + h, false, false},
      {"m_line_without_value", "M\tsrc\t1700000000\t" + U + "\tlat\th", false, false},
      {"unreadable_histogram", "H\t1\t1700000000\t" + U + "\tlat\t!!!!", false, false},
      {"empty_histogram_text", "H\t1\t1700000000\t" + U + "\tlat\t", false, false},
      {"bad_uuid", "H\t1\t1700000000\t" + U.substr(0, 35) + "x\tlat\t" + h, false, false},
      {"refused_name", "H\t1\t1700000000\t" + U + "\tlat|ST[a:b]|ST[c:d]\t" + h, false, false},
  };
  for (auto &c : cases) {
    // A fresh keeper for each case, so samples() can only be 1 for a kept line and 0 for a refused
    // one.
    hist_keeper k;
    EXPECT_EQ(add(k, c.line, c.bundled), c.kept) << c.name;
    EXPECT_EQ(k.samples(), c.kept ? 1u : 0u) << c.name;
  }
}

// Injected failures; each counts down the calls it lets through first.
struct faults {
  static inline int write_eintr = 0, read_eintr = 0;
  static inline size_t write_max = 0;  // 0: no limit
  // For these three, -1 means off and 0 means fail. Only fail_write takes a positive number, the
  // count of writes that still succeed before the failure.
  static inline int fail_write = -1, fail_fsync = -1, fail_rename = -1, fail_errno = ENOSPC;

  static ssize_t write(int fd, const void *p, size_t n) {
    // The test for > 0 comes first so that the counter stops at 0 instead of going negative. An
    // interrupted call returns before fail_write is looked at, so it does not use up one of the
    // writes let through.
    if (write_eintr > 0 && write_eintr--) {
      errno = EINTR;
      return -1;
    }
    // The counter stays at 0, so later writes fail too until the test sets it back to -1.
    if (fail_write == 0) {
      errno = fail_errno;
      return -1;
    }
    if (fail_write > 0) fail_write--;
    // A capped call really writes its first write_max bytes and returns that smaller count, so the
    // caller has to carry on from there to get the rest out.
    return k_real_hist_sys.write(fd, p, write_max && n > write_max ? write_max : n);
  }
  static ssize_t read(int fd, void *p, size_t n) {
    if (read_eintr > 0 && read_eintr--) {
      errno = EINTR;
      return -1;
    }
    return k_real_hist_sys.read(fd, p, n);
  }
  static int fsync(int fd) {
    if (fail_fsync == 0) {
      errno = EIO;
      return -1;
    }
    return k_real_hist_sys.fsync(fd);
  }
  static int rename(const char *a, const char *b) {
    if (fail_rename == 0) {
      errno = EXDEV;
      return -1;
    }
    return k_real_hist_sys.rename(a, b);
  }
};

// Puts the fault functions into the global system call table for the length of one test. Table and
// counters are shared by the whole process, so SetUp and TearDown must leave nothing behind for
// the next test.
class HistKeeperFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = testing::TempDir() + "/hist_keeper_XXXXXX";
    dir_ = mkdtemp(t.data());
    // The counters are static and would otherwise keep what the previous test left in them.
    faults::write_eintr = faults::read_eintr = 0;
    faults::write_max = 0;
    faults::fail_write = faults::fail_fsync = faults::fail_rename = -1;
    // Starting from the real table keeps real calls in the entries that are not replaced below.
    g_hist_sys = k_real_hist_sys;
    g_hist_sys.write = faults::write;
    g_hist_sys.read = faults::read;
    g_hist_sys.fsync = faults::fsync;
    g_hist_sys.rename = faults::rename;
  }
  void TearDown() override {
    g_hist_sys = k_real_hist_sys;
    fs::remove_all(dir_);
  }
  std::string out() const { return (dir_ / "out").string(); }
  // The one file under out, by its bytes.
  std::string file_bytes() const {
    // Returns an empty string when out holds no regular file, which is why callers that need a
    // file check for that. A second file fails the expectation but does not stop the test.
    std::string bytes;
    int files = 0;
    for (auto &e : fs::recursive_directory_iterator(dir_ / "out"))
      if (e.is_regular_file()) {
        files++;
        bytes = slurp(e.path());
      }
    EXPECT_LE(files, 1) << "a temporary file was left behind";
    return bytes;
  }
  // Second s always gives the same line: timestamp 1700000000 + s, value 0.001 * (s + 1), count s
  // + 1. Two keepers filled with the same range therefore hold the same data, and overlapping
  // ranges share lines.
  void fill(hist_keeper &k, int from, int n) {
    for (int s = from; s < from + n; s++)
      ASSERT_TRUE(add(
          k, "H\t1\t" + std::to_string(1700000000 + s) + "\t" + U + "\tlat\t" + b64(0.001 * (s + 1), 1 + s)));
  }
  fs::path dir_;
};

TEST_F(HistKeeperFiles, InterruptionsAndShortWritesStillWriteTheWholeFile) {
  // The reference file is written with all faults off, then removed so that the next keeper starts
  // from nothing.
  hist_keeper plain;
  fill(plain, 0, 300);
  ASSERT_EQ(plain.flush(out(), true), 0);
  std::string expected = file_bytes();
  ASSERT_FALSE(expected.empty());
  fs::remove_all(dir_ / "out");

  // The first three writes are interrupted, and after that no call takes more than 7 bytes, so the
  // file is put together from many partial writes.
  faults::write_eintr = 3;
  faults::write_max = 7;
  hist_keeper k;
  fill(k, 0, 300);
  ASSERT_EQ(k.flush(out(), true), 0);
  EXPECT_EQ(file_bytes(), expected);
  // Reading the file back for the next run is retried as well.
  faults::read_eintr = 2;
  hist_keeper again;
  fill(again, 0, 300);
  ASSERT_EQ(again.flush(out(), true), 0);
  EXPECT_EQ(file_bytes(), expected);
  EXPECT_EQ(again.files_written(), 0u) << "unchanged bytes are not rewritten";
}

TEST_F(HistKeeperFiles, AFailedWriteLeavesThePreviousFileWhole) {
  // The file on disk covers seconds 0 to 49. The failing keepers below hold seconds 40 to 89, so a
  // write that got through would change its bytes.
  hist_keeper first;
  fill(first, 0, 50);
  ASSERT_EQ(first.flush(out(), true), 0);
  const std::string before = file_bytes();
  struct {
    const char *name;
    // Points at the static counter, so the loop can arm one fault per case and switch it off again
    // afterwards.
    int *counter;
    int after;
  } cases[] = {
      {"no_space_at_once", &faults::fail_write, 0},
      {"no_space_midway", &faults::fail_write, 2},
      {"fsync_fails", &faults::fail_fsync, 0},
      {"rename_fails", &faults::fail_rename, 0},
  };
  for (auto &c : cases) {
    // Splits the output into pieces of at most 64 bytes. The midway case needs this: two pieces
    // are written and the third fails.
    faults::write_max = 64;
    *c.counter = c.after;
    std::vector<std::string> errors;
    hist_keeper k;
    k.set_error_handler(
        [&](const std::string &where, const std::string &what) { errors.push_back(where + ": " + what); });
    fill(k, 40, 50);
    EXPECT_EQ(k.flush(out(), true), -1) << c.name;
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_NE(errors[0].find(".3600.hist"), std::string::npos) << errors[0];
    // This also checks that no second file, such as a partly written one, remains beside the old
    // one.
    EXPECT_EQ(file_bytes(), before) << c.name;
    *c.counter = -1;
  }
}

TEST_F(HistKeeperFiles, FlushingAgainRewritesTheSameBytesUntilTheFinalFlush) {
  hist_keeper k;
  fill(k, 0, 10);
  ASSERT_EQ(k.flush(out(), false), 0);
  std::string once = file_bytes();
  // A flush that is not final keeps the entries in the keeper, so the second one meets its own
  // earlier output in the file.
  ASSERT_EQ(k.flush(out(), false), 0);
  EXPECT_EQ(file_bytes(), once) << "replacing its own entries changes nothing";
  fill(k, 10, 5);
  ASSERT_EQ(k.flush(out(), true), 0);
  std::string all = file_bytes();
  std::vector<mirvel::histfile::record> records;
  std::string err;
  uint64_t at = 0;
  ASSERT_TRUE(mirvel::histfile::parse(all, records, err, at)) << err;
  ASSERT_EQ(records.size(), 1u);
  // 10 + 5 entries: the ten lines flushed twice are counted once. All 15 seconds lie in the same
  // hour, hence the single record.
  EXPECT_EQ(records[0].entries, 15u);
  ASSERT_EQ(k.flush(out(), true), 0) << "nothing left to write";
  EXPECT_EQ(file_bytes(), all);
}

TEST_F(HistKeeperFiles, PackingWindowsInMemoryDoesNotChangeTheFiles) {
  // Lines in two passes over three windows, the second pass falling into
  // windows already packed, with histograms that carry zero buckets.
  std::vector<std::string> lines;
  for (int pass = 0; pass < 2; pass++)
    for (int s = 0; s < 3 * 3600; s += 97) {
      histogram_t *h = hist_alloc();
      // The count includes the pass number, so the second pass never repeats a histogram of the
      // first at the same s.
      hist_insert(h, 0.001 * (s % 50 + 1), uint64_t(s + pass + 1));
      hist_insert(h, 2.5, 0);
      std::string t(hist_serialize_b64_estimate(h), '\0');
      t.resize(size_t(hist_serialize_b64(h, t.data(), t.size())));
      hist_free(h);
      lines.push_back("H\t1\t" + std::to_string(1700000000 + s) + "." + std::to_string(pass) + "\t" + U +
                      "\tlat\t" + t);
    }
  std::string expected;
  // The first budget's file becomes the expected one, and the runs with 0 and 5 must reproduce it
  // byte for byte.
  for (uint64_t budget : {uint64_t(8) << 20, uint64_t(0), uint64_t(5)}) {
    // Without this the next run would read back and merge with the file of the previous budget.
    fs::remove_all(dir_ / "out");
    hist_keeper k(3600, budget);
    for (auto &l : lines) ASSERT_TRUE(add(k, l));
    ASSERT_EQ(k.flush(out(), true), 0);
    std::string got = file_bytes();
    if (expected.empty()) {
      expected = got;
      std::vector<mirvel::histfile::record> records;
      std::string err;
      uint64_t at = 0;
      ASSERT_TRUE(mirvel::histfile::parse(got, records, err, at)) << err;
      // The data runs from 800 s to 800 + 10767 = 11567 s after the start of an hour, which
      // touches four windows of 3600 s.
      EXPECT_EQ(records.size(), 4u) << "1700000000 s is 800 s into its hour";
    }
    EXPECT_EQ(got, expected) << "budget " << budget;
  }
}

}  // namespace
