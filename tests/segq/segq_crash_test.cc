// Durability under SIGKILL: a child writes, syncs, checkpoints, cleans or
// repairs in a loop and is killed at a random moment; after each kill the
// journal must open, hold every synced message intact and in order, and
// verify clean. SEGQ_CRASH_TRIALS sets the number of kills (the soak script
// raises it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "segq_fixture.hh"

namespace segq_test {
namespace {

int trials() {
  const char *e = getenv("SEGQ_CRASH_TRIALS");
  int n = e ? atoi(e) : 0;
  return n > 0 ? n : 60;
}

uint64_t seed() {
  const char *e = getenv("SEGQ_CRASH_SEED");
  return e ? strtoull(e, nullptr, 10) : uint64_t(std::random_device{}());
}

// The writer's loop: batches of messages, each batch synced and then its
// last sequence number reported on fd; between batches a new segment, a
// checkpoint of subscriber "c" and a clean.
[[noreturn]] void writer_child(const std::string &dir, uint64_t next, int fd, uint64_t rs) {
  std::mt19937_64 rng(rs);
  segq_ctx *w = segq_new(dir.c_str());
  if (segq_ctx_open_writer(w) != 0) _exit(3);
  segq_ctx *r = segq_new(dir.c_str());
  if (segq_ctx_open_reader(r, "c") != 0) _exit(4);
  for (uint64_t round = 0;; round++) {
    const uint64_t k = 1 + rng() % 40;
    for (uint64_t i = 0; i < k; i++, next++) {
      std::string m = message(next, rng() % 4 == 0 ? 9 + rng() % 3000 : 0);
      if (segq_ctx_write(w, m.data(), m.size()) != 0) _exit(5);
    }
    if (segq_ctx_sync(w) != 0) _exit(6);
    if (write(fd, &next, sizeof next) != sizeof next) _exit(7);
    if (round % 3 == 2 && segq_ctx_next_segment(w) != 0) _exit(8);
    if (round % 2 == 1) {
      segq_id id, last{0, 0};
      const void *d;
      size_t n;
      bool any = false;
      for (uint64_t i = rng() % 60; i > 0 && segq_ctx_read_message(r, &id, &d, &n) == 0; i--)
        last = id, any = true;
      if (any && segq_ctx_read_checkpoint(r, &last) != 0) _exit(9);
    }
    if (round % 5 == 4 && segq_clean(dir.c_str()) < 0) _exit(10);
  }
}

struct check_result {
  uint64_t first = 0, end = 0;  // sequence numbers [first, end) present
};

// Opens the journal as a fresh subscriber and reads everything.
void read_back(const std::string &dir, check_result *out) {
  ctx_ptr c(dir);
  ASSERT_EQ(segq_ctx_add_subscriber(c, "check", SEGQ_BEGIN), 0) << segq_ctx_err_string(c);
  ctx_ptr r(dir);
  ASSERT_EQ(segq_ctx_open_reader(r, "check"), 0) << segq_ctx_err_string(r);
  bool first = true;
  segq_id prev{0, 0};
  for (;;) {
    segq_id id;
    const void *d;
    size_t n;
    int rc = segq_ctx_read_message(r, &id, &d, &n);
    if (rc == 1) break;
    ASSERT_EQ(rc, 0) << segq_ctx_err_string(r);
    int64_t s = seq_of(d, n);
    ASSERT_GE(s, 0) << "message " << id.log << ":" << id.marker << " is not intact";
    if (first)
      out->first = uint64_t(s);
    else {
      ASSERT_EQ(uint64_t(s), out->end) << "gap or reorder after " << prev.log << ":" << prev.marker;
      ASSERT_TRUE(prev.log < id.log || (prev.log == id.log && prev.marker < id.marker));
    }
    first = false;
    out->end = uint64_t(s) + 1;
    prev = id;
  }
  ASSERT_EQ(segq_ctx_remove_subscriber(c, "check"), 0);
}

// Every segment verifies; a torn tail is allowed only where the writer has
// not reopened yet.
void verify_all(const std::string &dir, bool allow_torn) {
  ctx_ptr c(dir);
  uint32_t *logs = nullptr;
  int n = segq_list_segments(c, &logs);
  ASSERT_GE(n, 0);
  for (int i = 0; i < n; i++) {
    struct counts {
      int damaged = 0, torn = 0;
    } k;
    int idx_state = -1;
    ASSERT_GE(segq_verify_segment(
                  c, logs[i],
                  [](uint64_t, uint32_t, int torn, void *a) {
                    auto *kk = static_cast<counts *>(a);
                    (torn ? kk->torn : kk->damaged)++;
                  },
                  &k, &idx_state),
              0);
    EXPECT_EQ(k.damaged, 0) << "segment " << logs[i];
    EXPECT_LE(k.torn, allow_torn && i == n - 1 ? 1 : 0) << "segment " << logs[i];
    EXPECT_NE(idx_state, 2) << "segment " << logs[i];
  }
  free(logs);
}

using crash = scratch;

TEST_F(crash, KilledWriterLosesNoSyncedMessage) {
  std::mt19937_64 rng(seed());
  uint64_t next = 0, synced = 0;
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    ASSERT_EQ(segq_ctx_add_subscriber(w, "c", SEGQ_BEGIN), 0);
  }
  for (int t = 0; t < trials(); t++) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const uint64_t child_seed = rng();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      writer_child(dir_, next, p[1], child_seed);
    }
    close(p[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child exited with " << WEXITSTATUS(st) << " in trial " << t;
    uint64_t v;
    while (read(p[0], &v, sizeof v) == sizeof v) synced = v;
    close(p[0]);

    verify_all(dir_, true);
    {
      // The next writer opens what the crash left.
      ctx_ptr w(dir_);
      ASSERT_EQ(segq_ctx_open_writer(w), 0) << "trial " << t << ": " << segq_ctx_err_string(w);
    }
    verify_all(dir_, false);
    check_result got;
    read_back(dir_, &got);
    ASSERT_GE(got.end, synced) << "trial " << t << ": a synced message is missing";
    segq_id cp;
    ctx_ptr c(dir_);
    ASSERT_EQ(segq_get_checkpoint(c, "c", &cp), 0) << segq_ctx_err_string(c);
    if (HasFatalFailure()) return;
    next = got.end;
  }
  RecordProperty("trials", trials());
}

// Offset of the record with this marker, found by walking the headers
// (u32 length, u32 marker) of a file whose records are all whole.
uint64_t offset_of(const std::vector<uint8_t> &f, uint32_t marker) {
  uint64_t off = 0;
  while (off + 20 <= f.size()) {
    uint32_t len, m;
    memcpy(&len, &f[off], 4);
    memcpy(&m, &f[off + 4], 4);
    if (m == marker) return off;
    off += 20 + len;
  }
  return UINT64_MAX;
}

TEST_F(crash, KilledRepairLeavesOldOrNewFile) {
  // Segment 1 is large enough that rewriting it takes a while.
  {
    ctx_ptr w(dir_);
    ASSERT_EQ(segq_ctx_open_writer(w), 0);
    append(w, 0, 10);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
    append(w, 10, 20000);
    ASSERT_EQ(segq_ctx_next_segment(w), 0);
    append(w, 20010, 10);
  }
  std::mt19937_64 rng(seed());
  std::set<int64_t> dropped;
  const int n = std::max(10, trials() / 3);
  for (int t = 0; t < n; t++) {
    // Damage one more record in the payload, then let a child repair it.
    uint32_t marker;
    do marker = 1 + uint32_t(rng() % 20000);
    while (dropped.count(10 + marker - 1));
    const uint64_t off = offset_of(bytes_of(seg(1)), marker);
    ASSERT_NE(off, UINT64_MAX);
    flip(seg(1), off + 25);
    dropped.insert(10 + marker - 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      segq_ctx *c = segq_new(dir_.c_str());
      segq_repair_datafile(c, 1);
      pause();
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Whichever file is there now, one more repair gives the whole rest.
    ctx_ptr c(dir_);
    ASSERT_GE(segq_repair_datafile(c, 1), 0) << segq_ctx_err_string(c);
    verify_all(dir_, false);
    ASSERT_EQ(segq_ctx_add_subscriber(c, "check", SEGQ_BEGIN), 0);
    ctx_ptr r(dir_);
    ASSERT_EQ(segq_ctx_open_reader(r, "check"), 0);
    int rc = 0;
    auto all = read_all(r, &rc);
    EXPECT_EQ(rc, 1) << segq_ctx_err_string(r);
    std::vector<int64_t> want, seqs;
    for (int64_t s = 0; s < 20020; s++)
      if (!dropped.count(s)) want.push_back(s);
    for (auto &g : all) seqs.push_back(seq_of(g.data.data(), g.data.size()));
    ASSERT_EQ(seqs, want) << "trial " << t;
    ASSERT_EQ(segq_ctx_remove_subscriber(c, "check"), 0);
  }
}

}  // namespace
}  // namespace segq_test
