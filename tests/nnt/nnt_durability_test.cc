// Files survive what real systems do to writers: a process killed while it
// creates a file, a file-size limit and a full file system cutting a write
// off part-way. Each fault is real (SIGKILL of a child, RLIMIT_FSIZE, a small
// tmpfs); what is left must open, hold every datum written before, and take
// the next write.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>

#include "nnt/nnt_sys.hh"
#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;
using mirvel::nnt::g_sys;
using mirvel::nnt::k_real_sys;

std::vector<nnt_multitype> series(int n, int from = 0) {
  std::vector<nnt_multitype> v;
  for (int i = 0; i < n; i++) v.push_back(int32_of(from + i, static_cast<uint32_t>(i + 1)));
  return v;
}

// Runs f in a child and returns its wait status.
int in_child(const std::function<int()> &f) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// Every slot of the file at p reads back as series(slots), and its size is
// exactly that many datums.
void expect_series(const std::string &p, uint64_t period, int slots) {
  EXPECT_EQ(std::filesystem::file_size(p), 16u + 32u * static_cast<size_t>(slots));
  char *err = nullptr;
  nnt_handle *h = nnt_open(p.c_str(), &err);
  ASSERT_NE(h, nullptr) << err;
  for (int i = 0; i < slots; i++) {
    nnt_multitype v{};
    ASSERT_EQ(nnt_get(h, static_cast<uint64_t>(i) * period, &v), 1) << "slot " << i;
    EXPECT_EQ(v.type, NNT_TYPE_INT32);
    EXPECT_EQ(v.value.v_int32, i) << "slot " << i;
  }
  nnt_close(h);
}

class nnt_create_range_test : public scratch {};

TEST_F(nnt_create_range_test, one_write_gives_the_bytes_of_create_and_put_range) {
  struct {
    const char *name;
    uint64_t epoch, whence;
    int cnt;
    int expect;  // datums written
  } cases[] = {
      {"header_only", 600, 600, 0, 0},
      {"values", 600, 600, 5, 5},
      {"inside_first_slot", 600, 659, 3, 3},  // slot 0 holds any time of its period
      {"leading_before_epoch", 600, 480, 5, 3},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto v = series(c.cnt);
    std::string ref = create(std::string(c.name) + ".ref", c.epoch, 60);
    if (c.cnt > 0) {
      nnt_handle *h = open(ref);
      ASSERT_EQ(nnt_put_range(h, c.whence, c.cnt, v.data()), c.expect);
      nnt_close(h);
    }
    std::string p = path(c.name);
    EXPECT_EQ(nnt_create_range(nullptr, p.c_str(), c.epoch, 60, 0640, c.whence, c.cnt, v.data()), c.expect);
    EXPECT_EQ(read_all(p), read_all(ref));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0640u & ~0022u);
  }
}

TEST_F(nnt_create_range_test, refusals_create_nothing) {
  auto v = series(3);
  nnt_multitype str = int32_of(1);
  str.type = NNT_TYPE_STRING;
  nnt_multitype with_string[2] = {int32_of(1), str};
  nnt_multitype absent{};
  struct {
    const char *name;
    const char *version;
    uint64_t epoch, period, whence;
    int cnt;
    const nnt_multitype *values;
  } cases[] = {
      {"misaligned_epoch", nullptr, 61, 60, 61, 3, v.data()},
      {"zero_period", nullptr, 0, 0, 0, 3, v.data()},
      {"gap_before_first", nullptr, 600, 60, 720, 3, v.data()},
      {"string", nullptr, 0, 60, 0, 2, with_string},
      {"single_absent", nullptr, 0, 60, 0, 1, &absent},
      {"other_version", "NNT2", 0, 60, 0, 3, v.data()},
      {"negative_count", nullptr, 0, 60, 0, -1, v.data()},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    errno = 0;
    EXPECT_EQ(nnt_create_range(c.version, p.c_str(), c.epoch, c.period, 0644, c.whence, c.cnt, c.values), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

TEST_F(nnt_create_range_test, existing_files_are_left_to_open_unless_a_crash_left_them) {
  auto v = series(4);
  std::string clean = path("clean");
  ASSERT_EQ(nnt_create_range(nullptr, clean.c_str(), 0, 60, 0644, 0, 4, v.data()), 4);
  const bytes good = read_all(clean);
  bytes torn = good;
  torn.resize(16 + 32 * 2 + 11);
  bytes torn_cut = good;
  torn_cut.resize(16 + 32 * 2);
  struct {
    const char *name;
    bytes before;
    int expect;
    bytes after;
  } cases[] = {
      {"empty", {}, 4, good},
      {"part_of_a_header", bytes(good.begin(), good.begin() + 7), 4, good},
      {"whole_file", good, -1, good},
      {"header_only", bytes(good.begin(), good.begin() + 16), -1, bytes(good.begin(), good.begin() + 16)},
      {"torn_datum", torn, -1, torn_cut},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    write_all(p, c.before);
    errno = 0;
    EXPECT_EQ(nnt_create_range(nullptr, p.c_str(), 0, 60, 0644, 0, 4, v.data()), c.expect);
    if (c.expect < 0) {
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(read_all(p), c.after);
  }
}

// A creation killed at each point where a crash can stop it: the next
// creation of the same file gives exactly what a clean run gives.
TEST_F(nnt_create_range_test, a_creation_killed_part_way_is_redone_by_the_next) {
  auto v = series(6);
  std::string clean = path("clean");
  ASSERT_EQ(nnt_create_range(nullptr, clean.c_str(), 0, 60, 0644, 0, 6, v.data()), 6);
  struct {
    const char *name;
    ssize_t before_kill;  // bytes the write moves before the process dies
  } cases[] = {{"before_the_write", 0}, {"inside_the_header", 9}, {"inside_a_datum", 16 + 32 + 20}};
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    static ssize_t limit;
    limit = c.before_kill;
    const int st = in_child([&] {
      g_sys.write = [](int fd, const void *b, size_t n) -> ssize_t {
        if (limit > 0) (void)k_real_sys.write(fd, b, static_cast<size_t>(limit));
        raise(SIGKILL);
        return -1;
      };
      return nnt_create_range(nullptr, p.c_str(), 0, 60, 0644, 0, 6, v.data()) == 6 ? 0 : 1;
    });
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    ASSERT_EQ(read_all(p).size(), static_cast<size_t>(c.before_kill));
    int got = nnt_create_range(nullptr, p.c_str(), 0, 60, 0644, 0, 6, v.data());
    if (got == -1 && errno == EEXIST) {
      // The header made it: the file is opened and the rest written.
      nnt_handle *h = open(p);
      ASSERT_NE(h, nullptr);
      got = nnt_put_range(h, 0, 6, v.data());
      nnt_close(h);
    }
    EXPECT_EQ(got, 6);
    EXPECT_EQ(read_all(p), read_all(clean));
  }
}

// RLIMIT_FSIZE cuts writes at a byte the test chooses: inside the header,
// inside the first datums, between datums or inside a later one. The child
// creates the file and extends it in batches until the limit stops it.
TEST_F(nnt_create_range_test, file_size_limit_keeps_every_whole_datum) {
  struct {
    const char *name;
    rlim_t limit;
    int created;     // what the creation reports (-1: nothing created)
    int slots_left;  // whole datums on disk afterwards
  } cases[] = {
      {"inside_header", 10, -1, 0},
      {"inside_first_datums", 16 + 32 * 3 + 5, 3, 3},
      {"between_datums", 16 + 32 * 12, 8, 12},
      {"inside_a_later_datum", 16 + 32 * 17 + 31, 8, 17},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    const int st = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {c.limit, c.limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 100;
      auto v = series(40);
      const int created = nnt_create_range(nullptr, p.c_str(), 0, 60, 0644, 0, 8, v.data());
      if (created == 8) {
        nnt_handle *h = nnt_open_sync(p.c_str(), false, nullptr);
        if (!h) return 101;
        // Batches of five until the limit refuses one.
        for (int at = 8; nnt_put_range(h, static_cast<uint64_t>(at) * 60, 5, v.data() + at) == 5; at += 5) {
        }
        nnt_close(h);
      }
      return created + 1;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), c.created + 1);
    if (c.created < 0) {
      EXPECT_FALSE(std::filesystem::exists(p));
      continue;
    }
    expect_series(p, 60, c.slots_left);
    // Without the limit the next run carries on where the last one stopped.
    auto v = series(40);
    nnt_handle *h = open(p);
    ASSERT_NE(h, nullptr);
    const int rest = 40 - c.slots_left;
    EXPECT_EQ(nnt_put_range(h, static_cast<uint64_t>(c.slots_left) * 60, rest, v.data() + c.slots_left), rest);
    nnt_close(h);
    expect_series(p, 60, 40);
  }
}

// A full file system: 30 files of up to 600 datums on a 64 KiB tmpfs, each
// extended in batches until the space runs out. Pages are 4 KiB and a page boundary falls inside a datum,
// so the last write of each file is cut in the middle of one.
TEST_F(nnt_create_range_test, full_tmpfs_leaves_every_file_readable) {
  std::string mnt = path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int st = in_child([&] {
    close(pipefd[0]);
    auto report = [&](const std::string &msg) {
      (void)!write(pipefd[1], msg.data(), msg.size());
      return 1;
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nnt_test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 77;
    auto v = series(600);
    int full = 0;
    std::vector<int> slots(30, 0);
    for (int f = 0; f < 30; f++) {
      std::string p = mnt + "/f" + std::to_string(f);
      const int n = nnt_create_range(nullptr, p.c_str(), 0, 60, 0644, 0, 10, v.data());
      if (n < 0) {
        if (errno != ENOSPC) return report(p + ": create: " + strerror(errno));
        slots[f] = -1;
        continue;
      }
      slots[f] = n;
      if (n < 10) {
        full++;
        continue;
      }
      nnt_handle *h = nnt_open_sync(p.c_str(), false, nullptr);
      if (!h) return report(p + ": cannot open after creation");
      while (slots[f] + 40 <= 600) {
        const int w = nnt_put_range(h, static_cast<uint64_t>(slots[f]) * 60, 40, v.data() + slots[f]);
        if (w > 0) slots[f] += w;
        if (w != 40) {
          full++;
          break;
        }
      }
      nnt_close(h);
    }
    if (full == 0) {
      std::string seen;
      for (int n : slots) seen += " " + std::to_string(n);
      return report("the file system never filled up:" + seen);
    }
    for (int f = 0; f < 30; f++) {
      if (slots[f] < 0) continue;
      std::string p = mnt + "/f" + std::to_string(f);
      nnt_handle *h = nnt_open(p.c_str(), nullptr);
      if (!h) return report(p + ": cannot be opened");
      uint64_t apo = 0;
      nnt_get_apocalypse(h, &apo);
      // A write cut inside a datum reports failure but keeps the whole
      // datums before the cut: at least what was reported is there.
      const int held = static_cast<int>(apo / 60);
      if (held < slots[f])
        return report(p + ": holds " + std::to_string(held) + " slots, " + std::to_string(slots[f]) +
                      " written");
      for (int i = 0; i < held; i++) {
        nnt_multitype m{};
        if (nnt_get(h, static_cast<uint64_t>(i) * 60, &m) != 1 || m.value.v_int32 != i)
          return report(p + ": slot " + std::to_string(i) + " lost");
      }
      nnt_close(h);
    }
    return 0;
  });
  close(pipefd[1]);
  char msg[512] = {};
  (void)!read(pipefd[0], msg, sizeof msg - 1);
  close(pipefd[0]);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << msg;
}

}  // namespace
