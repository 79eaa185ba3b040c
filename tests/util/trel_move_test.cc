/*
 * Runs file moves and copies, direct and as queued jobs, on real files and checks the return
 * value, the files left behind and often the exact log text. The fixture gives each test a fresh
 * directory, empty logs and the real system calls in g_sys. Fault tests then put their own
 * functions into g_sys, steered by the global g_fault, which has to be reset and armed before the
 * call. A failed attempt is expected to be followed by a second one, which is why many expected
 * errors appear twice.
 */
#include "util/trel_move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/trel_move_sys.hh"

namespace {

namespace fs = std::filesystem;
using mirvel::trel_move::g_sys;
using mirvel::trel_move::k_real_sys;

// A file that cannot be opened reads as an empty string, so a test that must tell empty from
// missing also needs exists().
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends only spit, not the test that called it.
void spit(const std::string &path, const std::string &data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  // open applies the umask to the mode and ignores it for a file that already exists; fchmod sets
  // the exact bits in both cases.
  fchmod(fd, mode);
  close(fd);
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char(rng());
  return s;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  // The failure value has bits outside 07777, so it cannot equal the mode of a real file.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The module's streams go to files, set up once before the module resolves
// them; every test starts them empty.
struct move_logs {
  std::string debug_path, error_path;
  static move_logs &get() {
    // The lambda runs on the first call only. The object is never deleted, so the returned
    // reference holds for the rest of the process.
    static move_logs *l = [] {
      auto *m = new move_logs;
      std::string base = testing::TempDir() + "/trel_move_" + std::to_string(getpid());
      m->debug_path = base + ".debug";
      m->error_path = base + ".error";
      for (auto *p : {&m->debug_path, &m->error_path}) spit(*p, "");
      kest_log_stream_configure("debug/trel_move", m->debug_path.c_str(), true);
      kest_log_stream_configure("error/trel_move", m->error_path.c_str(), true);
      trel_move_init();
      return m;
    }();
    return *l;
  }
  void clear() {
    // Truncating keeps the same file under the path. Removing it could leave an open stream
    // writing to a file that no path reaches.
    truncate(debug_path.c_str(), 0);
    truncate(error_path.c_str(), 0);
  }
  std::string debug() const { return slurp(debug_path); }
  std::string error() const { return slurp(error_path); }
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the position would never advance.
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size()) n++;
  return n;
}

// The debug lines of one attempt; `mapped` when the kernel could not copy
// between the two files and the source was mapped instead.
std::string move_debug(const std::string &s, const std::string &d, bool unlink_file, int rv, bool mapped = false) {
  // Tests compare this with the whole log or search for it as one block, so the order of the lines
  // matters as much as their wording.
  std::string out = "_cross_fs_rename: about to open source file " + s + "\n" +
                    "_cross_fs_rename: about to fstat source file " + s + "\n" +
                    "_cross_fs_rename: about to open destination file " + d + "\n" +
                    "_cross_fs_rename: about to copy source file to destination file: " + s + "->" + d + "\n";
  if (mapped)
    out += "_cross_fs_rename: about to mmap source file " + s + "\n" +
           "_cross_fs_rename: about to unmap memory for source file " + s + "\n";
  // Only a move syncs the destination, and it does so before the unlink; a copy keeps its source
  // and logs a single line instead.
  if (unlink_file) {
    out += "_cross_fs_rename: about to sync destination file " + d + "\n" +
           "_cross_fs_rename: about to unlink source file " + s + "\n" +
           "_cross_fs_rename: successfully unlinked source file " + s + "\n";
  } else {
    out += "_cross_fs_rename: copy move, not unlinking source file " + s + "\n";
  }
  out += "_cross_fs_rename: about to close src_fd for " + s + "\n" +
         "_cross_fs_rename: about to close dest_fd for " + d + "\n" +
         "_cross_fs_rename: done moving " + s + " to " + d + " - return value " + std::to_string(rv) + "\n";
  return out;
}

class TrelMove : public ::testing::Test {
 protected:
  std::string dir;
  // Binding the reference here sets up the logs while the fixture is constructed, before SetUp
  // clears them.
  move_logs &logs = move_logs::get();

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/trel_move_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logs.clear();
    g_sys = k_real_sys;
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT can leave a test before it restores the table itself.
    g_sys = k_real_sys;
    fs::remove_all(dir);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

TEST_F(TrelMove, WithinADirectory) {
  std::string data = random_bytes(300000, 1), s = path("src"), d = path("dest");
  // 0640 differs from the default mode of spit, so the check below shows that the destination took
  // its mode from the source.
  spit(s, data, 0640);
  ASSERT_EQ(trel_synch_move(s.c_str(), d.c_str()), 0);
  EXPECT_FALSE(exists(s));
  EXPECT_TRUE(slurp(d) == data);
  EXPECT_EQ(mode_of(d), 0640u);
  EXPECT_EQ(logs.debug(), move_debug(s, d, true, 0));
  EXPECT_EQ(logs.error(), "");
}

TEST_F(TrelMove, CopyKeepsTheSource) {
  std::string data = random_bytes(5000, 2), s = path("src"), d = path("copy");
  spit(s, data);
  ASSERT_EQ(trel_synch_copy(s.c_str(), d.c_str()), 0);
  EXPECT_TRUE(slurp(s) == data);
  EXPECT_TRUE(slurp(d) == data);
  EXPECT_EQ(logs.debug(), move_debug(s, d, false, 0));
  EXPECT_EQ(logs.error(), "");
}

TEST_F(TrelMove, IntoAMissingDirectory) {
  std::string data = "payload", s = path("src"), d = path("a/b/c/dest");
  spit(s, data);
  // The umask can only be read by setting it, so it is changed and put straight back.
  mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(trel_synch_move(s.c_str(), d.c_str()), 0);
  EXPECT_EQ(slurp(d), data);
  EXPECT_FALSE(exists(s));
  // Directories made on the way get 0777 less the umask; with a umask of 022 that is 0755.
  EXPECT_EQ(mode_of(path("a/b")), 0777u & ~mask);
  EXPECT_EQ(logs.error(),
            "_cross_fs_rename: error opening destination file (" + s + "->" + d + ") (No such file or directory)\n");
  // The first attempt stopped at the destination; the second went through.
  std::string dbg = logs.debug();
  EXPECT_EQ(count(dbg, "about to open source file"), 2u);
  EXPECT_NE(dbg.find(move_debug(s, d, true, 0)), std::string::npos);
}

TEST_F(TrelMove, AcrossFileSystems) {
  struct statfs a, b;
  // Equal file system ids mean both paths lie on one file system, and the test would then not
  // cross any border.
  if (statfs("/dev/shm", &a) != 0 || statfs(dir.c_str(), &b) != 0 ||
      memcmp(&a.f_fsid, &b.f_fsid, sizeof a.f_fsid) == 0)
    GTEST_SKIP() << "no /dev/shm on another file system";
  std::string s = "/dev/shm/trel_move_src_" + std::to_string(getpid()), d = path("dest");
  std::string data = random_bytes(1 << 20, 3);
  spit(s, data);
  ASSERT_EQ(trel_synch_move(s.c_str(), d.c_str()), 0);
  EXPECT_FALSE(exists(s));
  EXPECT_TRUE(slurp(d) == data);
  std::string dbg = logs.debug();
  // Whether the kernel can copy between these two file systems varies, so the log may show the
  // direct copy or the mapped one.
  EXPECT_TRUE(dbg == move_debug(s, d, true, 0) || dbg == move_debug(s, d, true, 0, true)) << dbg;
  // The source lies outside dir, so TearDown would not remove it if the move had left it behind.
  unlink(s.c_str());
}

TEST_F(TrelMove, OntoAnExistingDestinationKeepsItsMode) {
  std::string s = path("src"), d = path("dest");
  spit(s, "short", 0644);
  // Longer than the new content, so any old bytes left after the first five would show up in the
  // comparison.
  spit(d, std::string(10000, 'x'), 0600);
  ASSERT_EQ(trel_synch_move(s.c_str(), d.c_str()), 0);
  EXPECT_EQ(slurp(d), "short");  // truncated, then overwritten
  EXPECT_EQ(mode_of(d), 0600u);
  EXPECT_EQ(logs.error(), "");
}

struct missing_case {
  const char *name;
  bool move;
};
// googletest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const missing_case &c, std::ostream *os) { *os << c.name; }


class TrelMoveMissing : public TrelMove, public ::testing::WithParamInterface<missing_case> {};

TEST_P(TrelMoveMissing, SourceThatCannotBeOpened) {
  std::string s = path("nothing"), d = path("dest");
  int rc = GetParam().move ? trel_synch_move(s.c_str(), d.c_str()) : trel_synch_copy(s.c_str(), d.c_str());
  EXPECT_EQ(rc, -1);
  // The source is opened first, so a failure there must not leave an empty destination behind.
  EXPECT_FALSE(exists(d));
  std::string open_err = "_cross_fs_rename: error opening source file (" + s + "->" + d + ") (No such file or directory)\n";
  std::string last = std::string(GetParam().move ? "_trel_move(" : "_trel_copy(") + s + "," + d +
                     ") -> No such file or directory\n";
  // Each of the two attempts logs its own open error, and one last line then names the operation
  // that failed.
  EXPECT_EQ(logs.error(), open_err + open_err + last);
}

// The name function makes the tests end in /Move and /Copy instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Kinds, TrelMoveMissing, ::testing::Values(missing_case{"Move", true}, missing_case{"Copy", false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(TrelMove, EmptySourceBecomesAnEmptyFile) {
  std::string s = path("empty"), d = path("dest"), c = path("copy");
  spit(s, "");
  // The copy has to come first, because the move takes the source away.
  ASSERT_EQ(trel_synch_copy(s.c_str(), c.c_str()), 0);
  ASSERT_EQ(trel_synch_move(s.c_str(), d.c_str()), 0);
  EXPECT_TRUE(exists(c));
  EXPECT_TRUE(exists(d));
  EXPECT_EQ(fs::file_size(d), 0u);
  EXPECT_FALSE(exists(s));
  EXPECT_EQ(logs.error(), "");
}

TEST_F(TrelMove, OntoItselfChangesNothing) {
  std::string s = path("self"), data = random_bytes(1000, 4);
  spit(s, data);
  EXPECT_EQ(trel_synch_move(s.c_str(), s.c_str()), -1);
  EXPECT_EQ(trel_synch_copy(s.c_str(), s.c_str()), -1);
  EXPECT_TRUE(slurp(s) == data);
  // Two calls with two attempts each give four errors. The unchanged data shows that the file was
  // not truncated along the way.
  EXPECT_EQ(count(logs.error(), "error opening destination file"), 4u);
}

TEST_F(TrelMove, NullPathsFail) {
  EXPECT_EQ(trel_synch_move(nullptr, "x"), -1);
  EXPECT_EQ(trel_synch_copy("x", nullptr), -1);
}

// A file-size limit makes the write fail part way; run in a child so the
// limit stays there.
struct limit_case {
  const char *name;
  bool dest_exists;
};
void PrintTo(const limit_case &c, std::ostream *os) { *os << c.name; }


class TrelMoveLimit : public TrelMove, public ::testing::WithParamInterface<limit_case> {};

TEST_P(TrelMoveLimit, WriteFailingHalfWay) {
  std::string s = path("big"), d = path("dest"), data = random_bytes(1 << 20, 5);
  spit(s, data);
  if (GetParam().dest_exists) spit(d, "old contents", 0600);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails
    // with EFBIG and the move can handle it.
    signal(SIGXFSZ, SIG_IGN);
    // 256 << 10 is 262144 bytes, a quarter of the 1 MiB source, so the limit is met in the middle
    // of the copy.
    struct rlimit rl = {256 << 10, 256 << 10};
    setrlimit(RLIMIT_FSIZE, &rl);
    // _exit skips exit handlers and the stdio buffers inherited from the parent, so test output is
    // not flushed twice. Status 0 means the move failed as expected.
    _exit(trel_synch_move(s.c_str(), d.c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal, for which WEXITSTATUS would have no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(slurp(s) == data);  // the source is never lost
  if (GetParam().dest_exists) {
    EXPECT_TRUE(exists(d));  // truncated by us, so it stays as written
    EXPECT_EQ(mode_of(d), 0600u);
    // The file ends exactly at the limit: the part that fitted was written, and the next byte was
    // refused.
    EXPECT_EQ(fs::file_size(d), size_t(256 << 10));
  } else {
    EXPECT_FALSE(exists(d));  // made by the failed attempt, so removed
  }
  std::string werr = "_cross_fs_rename: error writing to destination file (" + s + "->" + d + ") (File too large)\n";
  // The child writes to the same log files, so its messages can be read here after it has ended.
  EXPECT_EQ(logs.error(), werr + werr + "_trel_move(" + s + "," + d + ") -> File too large\n");
  EXPECT_EQ(count(logs.debug(), "return value -1\n"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dest, TrelMoveLimit,
                         ::testing::Values(limit_case{"NewDestination", false}, limit_case{"ExistingDestination", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// Faults injected through the seam, on both ways of copying: the kernel's
// copy_file_range, and writes from the mapping (forced by a kernel that says
// it cannot copy between the files).
struct fault_state {
  // mmap, fdatasync and unlink add their names in call order, also when they are about to fail.
  std::vector<std::string> calls;
  // Makes copy_file_range refuse with EXDEV, which sends the copy through the mapping.
  bool mapped = false;
  // Counts all transfer steps over both attempts, interrupted ones included; fail_transfer_at is
  // compared with this number.
  int transfers = 0;
  int fail_transfer_at = -1;  // transfers from this one on fail (0-based)
  int transfer_errno = 0;
  int eintr_transfers = 0;
  // 0 means no cap on the size of a transfer.
  size_t max_chunk = 0;
  bool too_much = false;
  int mmap_errno = 0;
  int fstat_eintr = 0;
  int sync_errno = 0;
  int unlink_errno = 0;
  int close_errno_on_dest = 0;
  // Noted at each transfer so that fault_close can tell the destination from other descriptors; -1
  // until the first one.
  int dest_fd = -1;
} g_fault;

// One write or copy_file_range step, with the armed faults.
template <class Real>
ssize_t faulty_transfer(int out_fd, size_t n, Real real) {
  g_fault.dest_fd = out_fd;
  int i = g_fault.transfers++;
  // Interruptions are used up before the other faults apply: with eintr_transfers at 3, steps 0 to
  // 2 fail with EINTR and step 3 moves data.
  if (g_fault.eintr_transfers > 0) {
    g_fault.eintr_transfers--;
    errno = EINTR;
    return -1;
  }
  if (g_fault.fail_transfer_at >= 0 && i >= g_fault.fail_transfer_at) {
    errno = g_fault.transfer_errno;
    return -1;
  }
  // With a cap of 4096, the 200000 bytes of the seam test need at least 49 transfers, the last of
  // 3392 bytes.
  if (g_fault.max_chunk) n = std::min(n, g_fault.max_chunk);
  ssize_t r = real(n);
  // The data is really written and only the count is one too high. A result of 0 or -1 passes
  // through unchanged.
  if (g_fault.too_much && r > 0) return r + 1;
  return r;
}

ssize_t fault_write(int fd, const void *b, size_t n) {
  return faulty_transfer(fd, n, [&](size_t k) { return k_real_sys.write(fd, b, k); });
}
ssize_t fault_copy_range(int in, off_t *in_off, int out, off_t *out_off, size_t n, unsigned flags) {
  // Refusing before faulty_transfer leaves the step counter and the armed faults untouched, so
  // they strike the writes from the mapping instead.
  if (g_fault.mapped) {
    errno = EXDEV;
    return -1;
  }
  return faulty_transfer(out, n, [&](size_t k) { return k_real_sys.copy_file_range(in, in_off, out, out_off, k, flags); });
}
void *fault_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  g_fault.calls.push_back("mmap");
  if (g_fault.mmap_errno) {
    errno = g_fault.mmap_errno;
    return MAP_FAILED;
  }
  return k_real_sys.mmap(addr, len, prot, flags, fd, off);
}
int fault_fstat(int fd, struct stat *st) {
  // Counts down, so fstat fails this many times and then works.
  if (g_fault.fstat_eintr > 0) {
    g_fault.fstat_eintr--;
    errno = EINTR;
    return -1;
  }
  return k_real_sys.fstat(fd, st);
}
int fault_fdatasync(int fd) {
  g_fault.calls.push_back("fdatasync");
  if (g_fault.sync_errno) {
    errno = g_fault.sync_errno;
    return -1;
  }
  return k_real_sys.fdatasync(fd);
}
int fault_unlink(const char *p) {
  g_fault.calls.push_back("unlink");
  if (g_fault.unlink_errno) {
    errno = g_fault.unlink_errno;
    return -1;
  }
  return k_real_sys.unlink(p);
}
int fault_close(int fd) {
  // The real close comes first, so the descriptor is released even when an error is reported;
  // otherwise each injected failure would leak one.
  int r = k_real_sys.close(fd);
  if (fd == g_fault.dest_fd && g_fault.close_errno_on_dest) {
    errno = g_fault.close_errno_on_dest;
    return -1;
  }
  return r;
}

struct seam_case {
  const char *name;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*arm)(fault_state &);
  int rc;
  // What must be left after the move; dest_whole asks in addition that the destination equals the
  // source data.
  bool src_left, dest_left, dest_whole;
  const char *error_text;  // expected in the error log, "" for none
};
void PrintTo(const seam_case &c, std::ostream *os) { *os << c.name; }

class TrelMoveSeam : public TrelMove, public ::testing::WithParamInterface<std::tuple<seam_case, bool>> {};

TEST_P(TrelMoveSeam, FaultsGiveTheirResults) {
  const seam_case &c = std::get<0>(GetParam());
  bool mapped = std::get<1>(GetParam());
  // The reset has to precede arm, or it would wipe the faults just set and carry nothing but
  // defaults into the move.
  g_fault = fault_state{};
  g_fault.mapped = mapped;
  c.arm(g_fault);
  g_sys.write = fault_write;
  g_sys.copy_file_range = fault_copy_range;
  g_sys.mmap = fault_mmap;
  g_sys.fstat = fault_fstat;
  g_sys.fdatasync = fault_fdatasync;
  g_sys.unlink = fault_unlink;
  g_sys.close = fault_close;
  std::string s = path("src"), d = path("dest"), data = random_bytes(200000, 6);
  // spit calls open and write directly and not through g_sys, so the armed faults do not touch the
  // setup.
  spit(s, data);
  int rc = trel_synch_move(s.c_str(), d.c_str());
  g_sys = k_real_sys;
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(exists(s), c.src_left);
  if (c.src_left) {
    EXPECT_TRUE(slurp(s) == data);
  }
  EXPECT_EQ(exists(d), c.dest_left);
  if (c.dest_whole) {
    EXPECT_TRUE(slurp(d) == data);
  }
  std::string err = logs.error();
  if (*c.error_text) {
    EXPECT_NE(err.find(c.error_text), std::string::npos) << err;
  } else {
    // Cases without a text demand an empty error log, so retries and short transfers must pass
    // silently.
    EXPECT_EQ(err, "");
  }
  // Confirms that the copy took the path this run was meant to test.
  EXPECT_EQ(logs.debug().find("about to mmap source file") != std::string::npos, mapped);
  // The copy reaches the disk before the source is removed.
  auto sync = std::find(g_fault.calls.begin(), g_fault.calls.end(), "fdatasync");
  auto unl = std::find(g_fault.calls.begin(), g_fault.calls.end(), "unlink");
  if (unl != g_fault.calls.end()) {
    // If unlink was recorded but fdatasync was not, sync is the end iterator and this check fails
    // as well.
    EXPECT_LT(sync, unl);
  }
}

// A failed unlink is the one failing case that leaves a whole copy beside the source. A failed
// close is the one case that returns 0 and still logs an error.
const seam_case k_seam_cases[] = {
    {"InterruptedTransfersAreRepeated", [](fault_state &f) { f.eintr_transfers = 3; }, 0, false, true, true, ""},
    {"ShortTransfersContinue", [](fault_state &f) { f.max_chunk = 4096; }, 0, false, true, true, ""},
    {"InterruptedFstatIsRetried", [](fault_state &f) { f.fstat_eintr = 2; }, 0, false, true, true, ""},
    {"FullDiskFailsAndRemovesTheNewFile",
     [](fault_state &f) {
       // Step 0 moves at most 65536 of the 200000 bytes and step 1 fails. The counter is not reset
       // between attempts, so the second attempt fails on its first transfer.
       f.max_chunk = 65536;
       f.fail_transfer_at = 1;
       f.transfer_errno = ENOSPC;
     },
     -1, true, false, false, ") (No space left on device)\n"},
    {"WroteMoreThanAsked", [](fault_state &f) { f.too_much = true; }, -1, true, false, false,
     "_cross_fs_rename: got weird error, wrote more bytes than expected\n"},
    {"FailedSyncKeepsTheSource", [](fault_state &f) { f.sync_errno = EIO; }, -1, true, false, false,
     "_cross_fs_rename: error syncing destination file ("},
    {"FailedUnlinkKeepsTheWholeCopy", [](fault_state &f) { f.unlink_errno = EACCES; }, -1, true, true, true,
     "_cross_fs_rename: error unlinking source file ("},
    {"FailedCloseIsOnlyLogged", [](fault_state &f) { f.close_errno_on_dest = EIO; }, 0, false, true, true,
     "_cross_fs_rename: failed to close destination fd ("},
};

// Each of the eight cases runs twice, once per way of copying, which gives 16 tests.
INSTANTIATE_TEST_SUITE_P(Faults, TrelMoveSeam, ::testing::Combine(::testing::ValuesIn(k_seam_cases), ::testing::Bool()),
                         [](const auto &p) {
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "_Mapped" : "_Kernel");
                         });

TEST_F(TrelMove, FailedMappingFailsTheAttempt) {
  g_fault = fault_state{};
  g_fault.mapped = true;
  g_fault.mmap_errno = ENOMEM;
  // Without the refused kernel copy, mmap would not be reached and its fault would never fire.
  g_sys.copy_file_range = fault_copy_range;
  g_sys.mmap = fault_mmap;
  std::string s = path("src"), d = path("dest");
  spit(s, "data");
  EXPECT_EQ(trel_synch_move(s.c_str(), d.c_str()), -1);
  g_sys = k_real_sys;
  EXPECT_EQ(slurp(s), "data");
  EXPECT_FALSE(exists(d));
  std::string merr = "_cross_fs_rename: error on mmap (" + s + "->" + d + ") (Cannot allocate memory)\n";
  EXPECT_EQ(logs.error(), merr + merr + "_trel_move(" + s + "," + d + ") -> Cannot allocate memory\n");
}

TEST_F(TrelMove, SpecialFilesAreNotCopied) {
  std::string fifo = path("fifo"), d = path("dest");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // O_RDWR holds both ends of the FIFO, and Linux opens it that way without waiting for a peer.
  int keep = open(fifo.c_str(), O_RDWR);  // so opening it for reading does not block
  EXPECT_EQ(trel_synch_move(fifo.c_str(), d.c_str()), -1);
  close(keep);
  EXPECT_TRUE(exists(fifo));
  EXPECT_FALSE(exists(d));
  // One error for each attempt: a FIFO gets as far as the mapping step and is turned down there.
  EXPECT_EQ(count(logs.error(), "_cross_fs_rename: error on mmap ("), 2u);
}

// Job callbacks.
TEST_F(TrelMove, QueuedMoveAndUnlinkRunInTheWorkPhaseAndFreeTheirClosures) {
  // The lookup by name must give the very function that the code below passes directly.
  EXPECT_EQ(eventer_callback_for_name("trel_move_trel_asynch_move"), static_cast<eventer_func_t>(trel_asynch_move));
  EXPECT_EQ(eventer_callback_for_name("trel_move_trel_asynch_unlink"),
            static_cast<eventer_func_t>(trel_asynch_unlink));
  std::string s = path("src"), d = path("sub/dest"), u = path("gone"), missing = path("missing");
  spit(s, "moved");
  spit(u, "x");
  eventer_jobq_t *q = eventer_jobq_create("trel_move_test");
  // The struct and both strings come from malloc and strdup and are not freed in this test,
  // because they pass to the callback with the job.
  auto *m = static_cast<asynch_move_t *>(malloc(sizeof(asynch_move_t)));
  m->src = strdup(s.c_str());
  m->dest = strdup(d.c_str());
  eventer_add_asynch(q, eventer_alloc_asynch(trel_asynch_move, m));
  eventer_add_asynch(q, eventer_alloc_asynch(trel_asynch_unlink, strdup(u.c_str())));
  // A failing move frees its closure too.
  auto *bad = static_cast<asynch_move_t *>(malloc(sizeof(asynch_move_t)));
  // This path is never created, so the move fails. It shares the destination of the first move,
  // which must still read "moved" at the end.
  bad->src = strdup(missing.c_str());
  bad->dest = strdup(d.c_str());
  eventer_add_asynch(q, eventer_alloc_asynch(trel_asynch_move, bad));
  // Adding a job does not wait for it, so the files are checked only once the queue has drained.
  ASSERT_EQ(eventer_jobq_drain(q, 10000), 0);
  eventer_jobq_destroy(q);
  EXPECT_FALSE(exists(s));
  EXPECT_EQ(slurp(d), "moved");
  EXPECT_FALSE(exists(u));
}

TEST_F(TrelMove, JobCallbacksIgnoreOtherPhasesAndClearTheMask) {
  std::string u = path("kept");
  spit(u, "x");
  char *p = strdup(u.c_str());
  // The event is never queued; the test calls the callbacks by hand to choose the phase.
  eventer_t e = eventer_alloc_asynch(trel_asynch_unlink, p);
  for (int mask : {EVENTER_ASYNCH_CLEANUP, EVENTER_ASYNCH_COMPLETE}) {
    EXPECT_EQ(trel_asynch_unlink(e, mask, p, nullptr), 0);
    // The null closure shows that the move callback does not touch its closure in these phases.
    EXPECT_EQ(trel_asynch_move(e, mask, nullptr, nullptr), 0);
  }
  EXPECT_TRUE(exists(u));
  // The other phases leave the mask as it was allocated; only the work phase below sets it to 0.
  EXPECT_EQ(eventer_get_mask(e), EVENTER_ASYNCH);
  EXPECT_EQ(trel_asynch_unlink(e, EVENTER_ASYNCH_WORK, p, nullptr), 0);  // frees p
  EXPECT_FALSE(exists(u));
  EXPECT_EQ(eventer_get_mask(e), 0);
  eventer_free(e);
}

}  // namespace
