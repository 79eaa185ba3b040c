/*
 * Tests small helpers for making directories, searching memory and reading the clock, then a byte
 * buffer that moves from an inline array to larger storage as it fills. The file system tests work
 * inside a temporary directory that is removed when they end. The buffer tests follow a fixed
 * life: init, appends or direct writes, then destroy, which brings the buffer back to its inline
 * array.
 */
#include "kest/kest_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kest/kest_dyn_buffer.h"

namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for one test and deletes it with everything in it on destruction. The /
// operator gives the path of an entry without creating it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kest_util_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A path that does not exist counts as no directory, since stat fails on it.
bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(KestMkdirForFile, CreatesParentsButNotTheFile) {
  TempDir t;
  // The doubled slash must not produce an extra level or an error; the check below finds the
  // directory as a/b/c.
  ASSERT_EQ(mkdir_for_file((t / "a/b//c/file.txt").c_str(), 0755), 0);
  EXPECT_TRUE(is_dir(t / "a/b/c"));
  EXPECT_FALSE(fs::exists(t / "a/b/c/file.txt"));
  // Existing directories are fine; a trailing slash names a directory's child.
  EXPECT_EQ(mkdir_for_file((t / "a/b/c/other").c_str(), 0755), 0);
  EXPECT_EQ(mkdir_for_file((t / "x/y/").c_str(), 0755), 0);
  EXPECT_TRUE(is_dir(t / "x/y"));
  // A name without a slash has no parent to create, so this succeeds.
  EXPECT_EQ(mkdir_for_file("relative-file-in-cwd", 0755), 0);
}

TEST(KestMkdirForFile, FailsWithErrnoOnAFileInThePath) {
  TempDir t;
  ASSERT_EQ(mkdir_for_file((t / "plain").c_str(), 0755), 0);
  FILE *f = fopen((t / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Clearing errno first makes sure the value checked below was set by this call and is not left
  // from an earlier one.
  errno = 0;
  EXPECT_EQ(mkdir_for_file((t / "plain/sub/file").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(mkdir_for_file("", 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mkdir_for_file(nullptr, 0755), -1);
}

TEST(KestMemmem, FindsFirstOccurrence) {
  const char hay[] = "abc\0abcabd";
  // Subtracting 1 drops the NUL that ends the literal but keeps the one inside, which leaves 10
  // bytes.
  const size_t n = sizeof hay - 1;
  // The needle "abd" is found at 7, after near matches at 0 and 4, and "abc" must give 0 rather
  // than 4. An empty needle matches at the start, and one of 11 bytes cannot fit into the 10
  // searched.
  struct Case {
    const char *needle;
    size_t len;
    long want;  // offset, -1 for none
  } cases[] = {{"abd", 3, 7},  {"abc", 3, 0}, {"\0a", 2, 3},
               {"abe", 3, -1}, {"", 0, 0},    {"abc\0abcabdX", 11, -1}};
  for (const auto &c : cases) {
    void *p = kest_memmem(hay, n, c.needle, c.len);
    long got = p ? static_cast<const char *>(p) - hay : -1;
    EXPECT_EQ(got, c.want) << c.needle;
  }
}

TEST(KestClock, NowMsAgreesWithGettimeofday) {
  struct timeval tv;
  // This reading is taken first, and its microseconds are cut down to milliseconds, so the later
  // kest_now_ms should not be smaller. The 5000 ms bound leaves room for a slow machine.
  ASSERT_EQ(kest_gettimeofday(&tv, nullptr), 0);
  uint64_t ms = kest_now_ms();
  uint64_t tv_ms = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
  EXPECT_GE(ms, tv_ms);
  EXPECT_LT(ms - tv_ms, 5000u);
  EXPECT_GT(ms, 1600000000000ull);  // after 2020
}

TEST(KestDynBuffer, GrowsPastTheInlineArrayKeepingContents) {
  kest_dyn_buffer_t b;
  kest_dyn_buffer_init(&b);
  EXPECT_EQ(kest_dyn_buffer_data(&b), b.static_buffer);
  EXPECT_EQ(kest_dyn_buffer_size(&b), sizeof b.static_buffer);
  std::string want;
  // The pieces add up to 23890 bytes, and the formatted tail brings the total to 23896.
  for (int i = 0; i < 5000; i++) {
    std::string piece = std::to_string(i) + ",";
    kest_dyn_buffer_add(&b, piece.data(), piece.size());
    want += piece;
  }
  kest_dyn_buffer_add_printf(&b, "%s-%d", "end", 42);
  want += "end-42";
  ASSERT_EQ(kest_dyn_buffer_used(&b), want.size());
  EXPECT_NE(kest_dyn_buffer_data(&b), b.static_buffer);
  EXPECT_GE(kest_dyn_buffer_size(&b), want.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(kest_dyn_buffer_data(&b)), want.size()), want);
  EXPECT_EQ(kest_dyn_buffer_data(&b)[want.size()], '\0');  // printf leaves a NUL after the bytes
  // Reset only sets the used count back to 0; it is the destroy that returns the buffer to its
  // inline array.
  kest_dyn_buffer_reset(&b);
  EXPECT_EQ(kest_dyn_buffer_used(&b), 0u);
  kest_dyn_buffer_destroy(&b);
  EXPECT_EQ(kest_dyn_buffer_data(&b), b.static_buffer);
}

TEST(KestDynBuffer, PrintfLongerThanTheRoomLeft) {
  kest_dyn_buffer_t b;
  kest_dyn_buffer_init(&b);
  // Leaves three bytes free in the inline array, so the 10002 formatted bytes cannot fit and the
  // buffer must grow during the printf without losing the fill.
  std::string fill(sizeof b.static_buffer - 3, 'f');
  kest_dyn_buffer_add(&b, fill.data(), fill.size());
  std::string big(10000, 'x');
  kest_dyn_buffer_add_printf(&b, "<%s>", big.c_str());
  ASSERT_EQ(kest_dyn_buffer_used(&b), fill.size() + big.size() + 2);
  std::string got(reinterpret_cast<char *>(kest_dyn_buffer_data(&b)), kest_dyn_buffer_used(&b));
  EXPECT_EQ(got, fill + "<" + big + ">");
  kest_dyn_buffer_destroy(&b);
}

TEST(KestDynBuffer, EnsureWritePointerAdvance) {
  kest_dyn_buffer_t b;
  kest_dyn_buffer_init(&b);
  kest_dyn_buffer_add(&b, "ab", 2);
  kest_dyn_buffer_ensure(&b, 100000);
  ASSERT_GE(kest_dyn_buffer_size(&b) - kest_dyn_buffer_used(&b), 100000u);
  // The write pointer is taken after the ensure, because growing can move the data and leave an
  // older pointer stale.
  unsigned char *w = kest_dyn_buffer_write_pointer(&b);
  memset(w, 'z', 100000);
  // Bytes written through the pointer count only once they are advanced over: 2 + 100000 gives
  // 100002.
  kest_dyn_buffer_advance(&b, 100000);
  ASSERT_EQ(kest_dyn_buffer_used(&b), 100002u);
  EXPECT_EQ(memcmp(kest_dyn_buffer_data(&b), "abzz", 4), 0);
  EXPECT_EQ(kest_dyn_buffer_data(&b)[100001], 'z');
  kest_dyn_buffer_destroy(&b);
}

TEST(KestDynBufferDeathTest, AdvancePastCapacityIsFatal) {
  kest_dyn_buffer_t b;
  kest_dyn_buffer_init(&b);
  // EXPECT_DEATH runs the statement in a child process and looks for "assertion" in its error
  // output. One byte past the capacity is enough to trigger it.
  EXPECT_DEATH(kest_dyn_buffer_advance(&b, sizeof b.static_buffer + 1), "assertion");
}

}  // namespace
