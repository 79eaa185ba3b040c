/*
 * Checks fs_get_avail against statfs on real mounts, and the ZFS query against fake libraries
 * picked through LD_LIBRARY_PATH. The ZFS part runs in a child process, so the loader starts fresh
 * for each case and the test sees just the child's merged output. Each row of the case table names
 * a library variant and the text expected from it; the fixture runs the probe, counts substrings
 * in what it printed and compares the counts.
 */
#include "fs_helpers/fs_helpers.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

namespace {

TEST(FsGetAvail, MatchesStatfs) {
  for (std::string path : {testing::TempDir(), std::string("/"), std::string("/proc")}) {
    struct statfs sfs;
    ASSERT_EQ(statfs(path.c_str(), &sfs), 0);
    uint64_t fsid = 0, total = 0, avail = 0;
    double ratio = 0;
    ASSERT_EQ(fs_get_avail(path.c_str(), &fsid, &total, &avail, &ratio), 0.0) << path;
    uint64_t want_id;
    memcpy(&want_id, &sfs.f_fsid, sizeof want_id);
    EXPECT_EQ(fsid, want_id);
    EXPECT_EQ(total, uint64_t(sfs.f_blocks) * sfs.f_bsize);
    // Free space moves while the test runs; allow a little drift.
    uint64_t want_avail = uint64_t(sfs.f_bavail) * sfs.f_bsize;
    EXPECT_NEAR(double(avail), double(want_avail), 64.0 * 1024 * 1024) << path;
    EXPECT_EQ(ratio, 1.0);
  }
}

TEST(FsGetAvail, MissingPathLeavesOutputsAlone) {
  uint64_t fsid = 7, total = 8, avail = 9;
  double ratio = 0;
  EXPECT_EQ(fs_get_avail("/no/such/path/anywhere", &fsid, &total, &avail, &ratio), -1.0);
  // The ratio is set to 1.0 even though the query fails, while the other three outputs keep their
  // starting values.
  EXPECT_EQ(ratio, 1.0);
  EXPECT_EQ(fsid, 7u);
  EXPECT_EQ(total, 8u);
  EXPECT_EQ(avail, 9u);
  EXPECT_EQ(fs_get_avail(nullptr, &fsid, &total, &avail, &ratio), -1.0);
  EXPECT_EQ(fs_get_avail("/", nullptr, nullptr, nullptr, nullptr), 0.0);
}

// The ZFS loader, in a child process whose LD_LIBRARY_PATH holds one fake
// libzfs: 8 threads make the first query at once, then one more follows.
struct zfs_case {
  const char *variant;
  const char *answer;  // every query's line
  const char *notice;  // expected once, or "" for no notice at all
  bool counters;       // the fake was loaded and left no handle open
};
void PrintTo(const zfs_case &c, std::ostream *os) { *os << c.variant; }


std::string run_probe(const std::string &variant) {
  // Stderr is merged in so that loader notices and sanitizer reports reach the counts in the test.
  std::string cmd = "LD_LIBRARY_PATH=" + std::string(FAKEZFS_DIR) + "/" + variant + " " + ZFS_PROBE + " / 8 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose gives the raw wait status, so a child that exits with 1 shows up here as 256.
  if (rc != 0) out += "exit status " + std::to_string(rc) + "\n";
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, or the position would never
// advance; the check of c.notice in the test keeps "" out.
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) n++;
  return n;
}

class ZfsLoader : public ::testing::TestWithParam<zfs_case> {};

TEST_P(ZfsLoader, AnswersWithWhatTheLibraryProvides) {
  const zfs_case &c = GetParam();
  // This case expects the probe to find no library, which cannot hold on a host that has a real
  // one.
  if (std::string(c.variant) == "none") {
    void *real = dlopen("libzfs.so.2", RTLD_LAZY);
    if (!real) real = dlopen("libzfs.so", RTLD_LAZY);
    if (real) GTEST_SKIP() << "this host has a libzfs";
  }
  std::string out = run_probe(c.variant);
  // Eight threads plus the final query give nine identical lines.
  EXPECT_EQ(count(out, c.answer), 9u) << out;
  if (*c.notice) {
    EXPECT_EQ(count(out, "Cannot locate"), 1u) << out;
    EXPECT_EQ(count(out, c.notice), 1u) << out;
  } else {
    EXPECT_EQ(count(out, "Cannot locate"), 0u) << out;
  }
  if (c.counters) {
    EXPECT_EQ(count(out, "handles=0 datasets=0\n"), 1u) << out;
  }
  EXPECT_EQ(count(out, "ThreadSanitizer"), 0u) << out;
  EXPECT_EQ(count(out, "exit status"), 0u) << out;
}

// With the full fake, used 500 plus available 1000 gives total 1500, and 150 hundredths give ratio
// 1.50. With availfails the ratio is still stored although the space query fails, so 1.50 stands
// beside the untouched 111 and 222.
const zfs_case k_zfs_cases[] = {
    {"none", "total=111 avail=222 ratio=1.00\n", "", false},
    {"full", "total=1500 avail=1000 ratio=1.50\n", "", true},
    {"soonly", "total=1500 avail=1000 ratio=1.50\n", "", true},
    {"noclose", "total=111 avail=222 ratio=1.00\n", "Cannot locate zfs_close function: ", false},
    {"availfails", "total=111 avail=222 ratio=1.50\n", "", true},
    {"initnull", "total=111 avail=222 ratio=1.00\n", "", true},
    {"nohandle", "total=111 avail=222 ratio=1.00\n", "", true},
};

INSTANTIATE_TEST_SUITE_P(Fakes, ZfsLoader, ::testing::ValuesIn(k_zfs_cases),
                         [](const auto &p) { return std::string(p.param.variant); });

}  // namespace
