// Ordered interval lists: put rules, lookups, copies, text forms, locking.
#include "util/oil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kest/kest_log.h"

namespace {

using ivs = std::vector<std::pair<uint32_t, uint32_t>>;

// Lets the tests hold lists in a unique_ptr, so a list is freed even when an ASSERT leaves the
// test early.
struct oil_deleter {
  void operator()(oil_list_t *o) const { oil_free(o); }
};
using oil_ptr = std::unique_ptr<oil_list_t, oil_deleter>;

// A list holding exactly these intervals, laid down without oil_put.
oil_ptr make(const ivs &v) {
  // Skipping oil_put matters twice over: it would join close intervals such as {10,20} and
  // {30,40}, and it would refuse the broken ones that some tests need. The write lock is held
  // around the expansion and the store that fills the new slot.
  oil_ptr o(oil_alloc());
  kest_plock_take_w(&o->lock);
  for (auto &[f, l] : v) {
    // Position -1 appends, so the new slot is the one at size - 1.
    PRV_oil_expand(o.get(), -1);
    o->entries[o->size - 1] = {f, l};
  }
  kest_plock_drop_w(&o->lock);
  return o;
}

// Reads the list through oil_iter, which passes the output vector back as its context pointer. A
// lambda without captures is needed to convert to a plain function pointer.
ivs contents(const oil_list_t *o) {
  ivs out;
  oil_iter(
      o,
      [](void *c, uint32_t, uint32_t, uint32_t f, uint32_t l) { static_cast<ivs *>(c)->emplace_back(f, l); },
      &out);
  return out;
}

// Log files for the module's streams, configured before it starts.
struct logs {
  // The process id in the path keeps test processes running at the same time out of each other's
  // logs.
  std::filesystem::path dir;
  logs() {
    dir = std::filesystem::temp_directory_path() / ("oil_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    kest_log_stream_configure("debug/oil", (dir / "debug").c_str(), true);
    kest_log_stream_configure("error/oil", (dir / "error").c_str(), true);
    oil_lib_init();
  }
  ~logs() { std::filesystem::remove_all(dir); }
  // Returns the whole file as it stands now, or an empty string if it can't be opened. Text logged
  // by earlier tests is still in it, so callers search for their message instead of comparing
  // everything.
  std::string read(const char *name) const {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};
// The static object is built on the first call, so the streams are set up and the module is
// started once per process. A test that reads the logs calls this before it triggers the message.
logs &log_files() {
  static logs l;
  return l;
}

// Two intervals are joined when the later start is at most 96 past the earlier end: after {10,20},
// 116 extends the tail (116 - 20 = 96) and 117 opens a new interval. A put between two intervals
// tries the same reach on both sides. With {10,20} and {100,110}, putting 30-40 extends the first,
// and as 100 is within reach of 40 the space is filled up to 99. Existing intervals are not fused;
// they are made adjacent, as in {10,20},{21,310}.
TEST(OilPut, Rules) {
  constexpr uint32_t kLimit = OIL_BOUND_LIMIT;
  struct row {
    const char *what;
    ivs before;
    uint32_t first, last;
    bool changed;
    ivs after;
  } rows[] = {
      {"into empty", {}, 10, 20, true, {{10, 20}}},
      {"same again", {{10, 20}}, 10, 20, false, {{10, 20}}},
      {"[0,0] refused", {{10, 20}}, 0, 0, false, {{10, 20}}},
      {"reversed refused", {{10, 20}}, 5, 4, false, {{10, 20}}},
      {"bound at the limit refused", {{10, 20}}, 30, kLimit, false, {{10, 20}}},
      {"bound below the limit", {}, kLimit - 1, kLimit - 1, true, {{kLimit - 1, kLimit - 1}}},
      {"window 0 with a later end", {}, 0, 5, true, {{0, 5}}},
      {"tail within the gap", {{10, 10}}, 50, 50, true, {{10, 50}}},
      {"tail beyond the gap", {{10, 50}}, 200, 210, true, {{10, 50}, {200, 210}}},
      {"tail exactly at the gap", {{10, 20}}, 116, 116, true, {{10, 116}}},
      {"tail one past the gap", {{10, 20}}, 117, 117, true, {{10, 20}, {117, 117}}},
      {"tail grows at its end", {{10, 20}}, 15, 30, true, {{10, 30}}},
      {"tail already covers", {{10, 20}, {40, 50}}, 41, 50, false, {{10, 20}, {40, 50}}},
      {"covered inside the middle",
       {{10, 20}, {300, 310}, {600, 610}},
       12,
       18,
       false,
       {{10, 20}, {300, 310}, {600, 610}}},
      {"gap: previous within reach", {{10, 20}, {300, 310}}, 30, 40, true, {{10, 40}, {300, 310}}},
      {"gap: filled up to the next", {{10, 20}, {100, 110}}, 30, 40, true, {{10, 99}, {100, 110}}},
      {"gap: next within reach", {{10, 20}, {300, 310}}, 250, 260, true, {{10, 20}, {250, 310}}},
      {"gap: separate interval", {{10, 20}, {300, 310}}, 150, 160, true, {{10, 20}, {150, 160}, {300, 310}}},
      {"reaching the next pulls it down", {{10, 20}, {300, 310}}, 15, 250, true, {{10, 20}, {21, 310}}},
      {"before the first, apart", {{300, 310}}, 100, 200, true, {{100, 200}, {300, 310}}},
      {"before the first, touching", {{300, 310}}, 100, 299, true, {{100, 310}}},
      {"before the first, overlapping", {{300, 310}, {600, 610}}, 290, 305, true, {{290, 310}, {600, 610}}},
      {"across everything",
       {{10, 20}, {300, 310}, {600, 610}},
       5,
       700,
       true,
       {{5, 20}, {21, 310}, {311, 700}}},
      {"from inside to beyond the end", {{10, 20}, {300, 310}}, 305, 400, true, {{10, 20}, {300, 400}}},
      {"into an adjacent pair", {{10, 20}, {21, 310}}, 15, 310, false, {{10, 20}, {21, 310}}},
  };
  // The return value tells whether the list changed, so refused and already covered puts both give
  // false and must leave the contents as they were.
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    oil_ptr o = make(r.before);
    EXPECT_EQ(oil_put(o.get(), r.first, r.last), r.changed);
    EXPECT_EQ(contents(o.get()), r.after);
    EXPECT_TRUE(oil_valid(o.get()));
  }
  EXPECT_FALSE(oil_put(nullptr, 1, 2));
}

// Whatever the order of puts, every put number is covered afterwards and
// the invariants hold.
TEST(OilPut, RandomPutsCoverEverything) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    oil_ptr o(oil_alloc());
    std::vector<std::pair<uint32_t, uint32_t>> puts;
    for (int k = 0; k < 200; k++) {
      // Starts begin at 1 because [0,0] is refused. Three puts in four are single numbers and the
      // rest span up to 400, which mixes small gaps with overlaps.
      uint32_t f = rng() % 20000 + 1, len = rng() % 4 == 0 ? rng() % 400 : 0;
      puts.emplace_back(f, f + len);
      oil_put(o.get(), f, f + len);
    }
    ASSERT_TRUE(oil_valid(o.get()));
    auto c = contents(o.get());
    // Strictly greater starts rule out shared numbers but allow adjacent intervals. The contents
    // can't be compared with the puts directly, since joining also covers the numbers between
    // them.
    for (size_t i = 1; i < c.size(); i++) ASSERT_GT(c[i].first, c[i - 1].second) << "overlap";
    for (auto &[f, l] : puts)
      for (uint32_t t : {f, (f + l) / 2, l}) ASSERT_TRUE(oil_find(o.get(), t, nullptr)) << t;
  }
}

// Puts 1000 apart are beyond the joining reach, so each adds one entry and the size is known at
// every step. The capacity is recorded when it changes: 40 entries pass through 32 and end at 48.
TEST(OilCapacity, GrowthSequence) {
  oil_ptr o(oil_alloc());
  std::vector<uint32_t> caps{oil_capacity(o.get())};
  for (uint32_t i = 1; i <= 40; i++) {
    ASSERT_TRUE(oil_put(o.get(), i * 1000, i * 1000));
    if (oil_capacity(o.get()) != caps.back()) caps.push_back(oil_capacity(o.get()));
  }
  EXPECT_EQ(caps, (std::vector<uint32_t>{1, 2, 8, 16, 32, 48}));
  EXPECT_EQ(oil_size(o.get()), 40u);

  // start + 1 separate puts overfill the initial capacity by exactly one, forcing one growth. A
  // start of 8 gives 16, while 9 gives 25, which is 16 more.
  for (auto [start, grown] : {std::pair{0u, 16u}, {3u, 16u}, {8u, 16u}, {9u, 25u}}) {
    oil_ptr c(oil_alloc_cap(start));
    for (uint32_t i = 0; i <= start; i++) oil_put(c.get(), (i + 1) * 1000, (i + 1) * 1000);
    EXPECT_EQ(oil_capacity(c.get()), grown) << start;
  }
}

// Inserting must shift the later entries up and clear the opened slot. The list goes from two
// entries to three at position 1, four at position 0 and five at the end, which is why the last
// store is to index 4.
TEST(OilCapacity, ExpandOpensAZeroedSlot) {
  oil_ptr o = make({{10, 20}, {30, 40}});
  kest_plock_take_w(&o->lock);
  PRV_oil_expand(o.get(), 1);
  EXPECT_EQ(o->entries[1].first, 0u);
  EXPECT_EQ(o->entries[1].last, 0u);
  o->entries[1] = {25, 26};
  PRV_oil_expand(o.get(), 0);
  o->entries[0] = {1, 2};
  PRV_oil_expand(o.get(), 99);  // past the end: appended
  o->entries[4] = {50, 60};
  kest_plock_drop_w(&o->lock);
  EXPECT_EQ(contents(o.get()), (ivs{{1, 2}, {10, 20}, {25, 26}, {30, 40}, {50, 60}}));
}

// The position is the index of the last interval that starts at or before the target, so 25 gives
// 0 although it lies in the gap. It is -1 before the first interval, and the list size past the
// end of the last one: 50 gives 2. An empty list gives 0.
TEST(OilFind, PositionRule) {
  oil_ptr o = make({{10, 20}, {30, 40}});
  struct row {
    uint32_t target;
    bool found;
    int32_t pos;
  } rows[] = {{5, false, -1}, {10, true, 0}, {20, true, 0}, {25, false, 0},
              {30, true, 1},  {35, true, 1}, {40, true, 1}, {50, false, 2}};
  for (auto &r : rows) {
    // 99 is no valid answer here, so a position that was never written shows up as a mismatch.
    int32_t pos = 99;
    EXPECT_EQ(oil_find(o.get(), r.target, &pos), r.found) << r.target;
    EXPECT_EQ(pos, r.pos) << r.target;
  }
  oil_ptr empty(oil_alloc());
  int32_t pos = 99;
  EXPECT_FALSE(oil_find(empty.get(), 5, &pos));
  EXPECT_EQ(pos, 0);
  oil_ptr one = make({{10, 20}});
  EXPECT_FALSE(oil_find(one.get(), 21, &pos));
  EXPECT_EQ(pos, 1);
  EXPECT_FALSE(oil_find(nullptr, 5, &pos));
}

// The bisection over the interior must agree with a linear scan.
TEST(OilFind, AgreesWithLinearScan) {
  // The lengths cover lists with no interior, very short ones, and odd and even larger ones, where
  // a bisection is most likely to slip at its edges.
  for (int n : {1, 2, 3, 4, 5, 8, 33, 100}) {
    ivs v;
    // The intervals are 5-7, 15-18, 25-27 and so on, alternating in width. They are closer
    // together than the joining reach, so they have to be laid down by make().
    for (int i = 0; i < n; i++) v.emplace_back(i * 10 + 5, i * 10 + 7 + (i % 2));
    oil_ptr o = make(v);
    // The targets run from 0, before the first interval, to well past the last, so both special
    // positions are covered.
    for (uint32_t t = 0; t < uint32_t(n) * 10 + 20; t++) {
      int32_t want = -1;
      bool in = false;
      for (int i = 0; i < n; i++) {
        if (t >= v[i].first) want = i;
        if (t >= v[i].first && t <= v[i].second) in = true;
      }
      // Past the end of the last interval the position is n, not n - 1. With n = 1 and the
      // interval 5-7, target 7 expects 0 and target 8 expects 1.
      if (!in && want == n - 1 && t > v[n - 1].second) want = n;
      int32_t pos;
      ASSERT_EQ(oil_find(o.get(), t, &pos), in) << n << " " << t;
      ASSERT_EQ(pos, want) << n << " " << t;
    }
  }
}

// One shared number is a hit: 0-10 touches {10,20} at 10. On a hit the position is that of the
// first interval touched, so 0-90 gives 0. On a miss it is what oil_find gives for the start of
// the range: -1 for 0-5 and 2 for 41-90.
TEST(OilRange, Contains) {
  oil_ptr o = make({{10, 20}, {30, 40}});
  struct row {
    uint32_t first, last;
    bool hit;
    int32_t pos;
  } rows[] = {{21, 29, false, 0}, {0, 10, true, 0},  {25, 50, true, 1}, {0, 5, false, -1},
              {41, 90, false, 2}, {15, 15, true, 0}, {0, 90, true, 0},  {35, 25, false, 1}};
  for (auto &r : rows) {
    int32_t pos = 99;
    EXPECT_EQ(oil_range_contains(o.get(), r.first, r.last, &pos), r.hit) << r.first << "-" << r.last;
    // A reversed range must miss even though 35 itself is covered, and its position is not
    // compared.
    if (r.first <= r.last) {
      EXPECT_EQ(pos, r.pos) << r.first << "-" << r.last;
    }
  }
  EXPECT_TRUE(oil_range_contains(o.get(), 12, 13, nullptr));
  EXPECT_FALSE(oil_range_contains(nullptr, 0, 100, nullptr));
}

TEST(OilQueries, EpochApocAndExactMatch) {
  oil_ptr o = make({{10, 20}, {30, 40}});
  uint32_t f = 0, l = 0;
  // The answer is the start of the first interval and the end of the last, 10 and 40, whatever
  // gaps lie between. A null or empty list has no such bounds and gives false.
  EXPECT_TRUE(oil_epoch_apoc(o.get(), &f, &l));
  EXPECT_EQ(f, 10u);
  EXPECT_EQ(l, 40u);
  oil_ptr empty(oil_alloc());
  EXPECT_FALSE(oil_epoch_apoc(empty.get(), &f, &l));
  EXPECT_FALSE(oil_epoch_apoc(nullptr, &f, &l));

  // These differ from the first list in as little as possible: one by a single bound in the last
  // entry, one by a missing entry. The shorter list is tried on both sides, so that a comparison
  // limited to the entries of one side would be noticed.
  oil_ptr same = make({{10, 20}, {30, 40}}), other = make({{10, 20}, {30, 41}}), shorter = make({{10, 20}});
  struct row {
    const oil_list_t *a, *b;
    bool eq;
  } rows[] = {
      {nullptr, nullptr, true},      {nullptr, empty.get(), true},    {empty.get(), nullptr, true},
      {nullptr, o.get(), false},     {o.get(), o.get(), true},        {o.get(), same.get(), true},
      {o.get(), other.get(), false}, {o.get(), shorter.get(), false}, {shorter.get(), o.get(), false}};
  for (size_t i = 0; i < std::size(rows); i++)
    EXPECT_EQ(oil_exact_match(rows[i].a, rows[i].b), rows[i].eq) << i;
}

TEST(OilCopy, CloneIsExactAndIndependent) {
  oil_ptr o = make({{10, 20}, {300, 310}, {600, 610}});
  oil_ptr c(oil_clone(o.get()));
  EXPECT_TRUE(oil_exact_match(o.get(), c.get()));
  // A clone gets just the room it needs: three entries, capacity 3.
  EXPECT_EQ(oil_capacity(c.get()), 3u);
  // Each list is changed in its own way, so shared storage would show up in the other. The first
  // put must also grow the full clone, and the second joins at the front because 10 follows 9.
  oil_put(c.get(), 1000, 1000);
  oil_put(o.get(), 5, 9);
  EXPECT_EQ(contents(o.get()), (ivs{{5, 20}, {300, 310}, {600, 610}}));
  EXPECT_EQ(contents(c.get()), (ivs{{10, 20}, {300, 310}, {600, 610}, {1000, 1000}}));
  oil_ptr n(oil_clone(nullptr));
  EXPECT_EQ(oil_size(n.get()), 0u);
  EXPECT_EQ(oil_capacity(n.get()), 1u);
  // Cloning null gives a fresh list of capacity 1, but cloning an empty list gives capacity 0. The
  // put that follows checks that growth works from zero.
  oil_ptr e(oil_clone(n.get()));
  EXPECT_EQ(oil_capacity(e.get()), 0u);
  EXPECT_TRUE(oil_put(e.get(), 5, 6));
  EXPECT_EQ(oil_capacity(e.get()), 16u);
}

TEST(OilMerge, IntoExistingAndNew) {
  oil_ptr src = make({{0, 0}, {10, 20}, {9, 5}, {300, 310}});  // two unusable entries are skipped
  // Plain pointers are used because the merge takes the address of the destination and may fill it
  // in.
  oil_list_t *dst = nullptr;
  EXPECT_TRUE(oil_merge_inplace(&dst, src.get()));
  ASSERT_NE(dst, nullptr);
  EXPECT_EQ(contents(dst), (ivs{{10, 20}, {300, 310}}));
  // The result reports a change in the destination, so repeating the same merge gives false.
  EXPECT_FALSE(oil_merge_inplace(&dst, src.get())) << "nothing new";
  // Merged intervals follow the rules of a put: 25-30 is within reach of {10,20} and extends it to
  // {10,30}, while 1000-1001 stays apart.
  oil_ptr more = make({{25, 30}, {1000, 1001}});
  EXPECT_TRUE(oil_merge_inplace(&dst, more.get()));
  EXPECT_EQ(contents(dst), (ivs{{10, 30}, {300, 310}, {1000, 1001}}));
  oil_ptr empty(oil_alloc());
  EXPECT_FALSE(oil_merge_inplace(&dst, empty.get()));
  EXPECT_FALSE(oil_merge_inplace(&dst, nullptr));
  oil_free(dst);

  oil_list_t *fresh = nullptr;
  EXPECT_FALSE(oil_merge_inplace(&fresh, empty.get()));
  EXPECT_NE(fresh, nullptr) << "a NULL destination is created even for an empty source";
  oil_free(fresh);
}

TEST(OilMerge, IntoItselfIsRefusedWithAWarning) {
  auto &lf = log_files();
  // The smart pointer gives up the list because the merge needs the address of a plain pointer.
  // The list is freed by hand at the end.
  oil_list_t *o = make({{10, 20}}).release();
  EXPECT_FALSE(oil_merge_inplace(&o, o));
  char want[160];
  // The message names both addresses, which makes it specific to this list in a log shared with
  // other tests.
  snprintf(want, sizeof want, "warning: oil_merge_inplace - src (%p) == dst (%p) - size 1\n",
           static_cast<void *>(o), static_cast<void *>(o));
  EXPECT_NE(lf.read("error").find(want), std::string::npos) << lf.read("error");
  oil_free(o);
}

// Adjacent intervals are valid, while a reversed interval or a start that goes backwards is not.
// The broken lists can exist here because make() does no checking.
TEST(OilValid, DetectsBrokenLists) {
  struct row {
    ivs v;
    bool ok;
  } rows[] = {{{}, true},
              {{{10, 20}, {21, 30}}, true},
              {{{10, 9}}, false},
              {{{10, 20}, {30, 15}}, false},
              {{{10, 20}, {5, 25}}, false}};
  for (auto &r : rows) {
    oil_ptr o = make(r.v);
    EXPECT_EQ(oil_valid(o.get()), r.ok) << testing::PrintToString(r.v);
  }
  oil_ptr o = make({{10, 20}});
  // One entry with capacity 0 breaks the rule that the size fits the capacity. The true value is
  // put back before the list is freed.
  o->capacity = 0;
  EXPECT_FALSE(oil_valid(o.get()));
  o->capacity = 1;
  EXPECT_TRUE(oil_valid(nullptr));
}

TEST(OilText, Print) {
  oil_ptr o = make({{10, 20}, {30, 40}});
  char buf[64];
  // The return value is the length of the full text, 17, even when less is stored. A buffer of 5
  // holds four characters and the NUL, and with size 0 nothing is written, so a caller can detect
  // truncation by comparing the result with the buffer size.
  EXPECT_EQ(oil_print(o.get(), buf, sizeof buf), 17u);
  EXPECT_STREQ(buf, "[(10,20),(30,40)]");
  EXPECT_EQ(oil_print(o.get(), buf, 5), 17u);
  EXPECT_STREQ(buf, "[(10");
  buf[0] = 'x';
  EXPECT_EQ(oil_print(o.get(), buf, 0), 17u);
  EXPECT_EQ(buf[0], 'x');
  oil_ptr empty(oil_alloc());
  EXPECT_EQ(oil_print(empty.get(), buf, sizeof buf), 2u);
  EXPECT_STREQ(buf, "[]");
  // A null list gives an empty string, unlike an empty list, which prints as "[]".
  EXPECT_EQ(oil_print(nullptr, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(OilText, DebugAndDump) {
  auto &lf = log_files();
  oil_ptr o = make({{10, 20}, {30, 40}});
  char head[160];
  // The header is built from the live list because its addresses and capacity vary between runs.
  snprintf(head, sizeof head, "OIL [%p] size[2] cap[%u] entries[%p][", static_cast<void *>(o.get()),
           o->capacity, static_cast<void *>(o->entries));
  // oil_debug writes to stderr, where the capture allows an exact comparison. oil_dump writes the
  // same text to the debug stream, which may hold other lines as well.
  testing::internal::CaptureStderr();
  oil_debug(o.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(head) + "(10,20),(30,40)]\n");
  oil_dump(o.get());
  EXPECT_NE(lf.read("debug").find(std::string(head) + "(10,20),(30,40)]\n"), std::string::npos)
      << lf.read("debug");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A list that claims to be full at 2^31 - 8 slots needs 16 GiB more, which
// the address-space limit cannot give.
void grow_beyond_memory() {
  oil_interval_t one{10, 20};
  oil_list_t fake{};
  // With size equal to capacity, the next append has to allocate. One real entry on the stack is
  // enough, as the list only pretends to hold the rest.
  fake.size = fake.capacity = 0x7ffffff8u;
  fake.entries = &one;
  rlimit lim{};
  getrlimit(RLIMIT_AS, &lim);
  // Lowers the soft limit to 4 GiB, well under the 16 GiB requested, so the failure doesn't depend
  // on the memory of the machine.
  lim.rlim_cur = 4ull << 30;
  setrlimit(RLIMIT_AS, &lim);
  kest_plock_take_w(&fake.lock);
  PRV_oil_expand(&fake, -1);
}
#endif

// No memory for a bigger array is fatal, with the module's message.
TEST(OilCapacity, AllocationFailureIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
  // The streams must be set up before the death test, since the message is read back from the log
  // file.
  auto &lf = log_files();
  // The call runs in a child process, so neither the abort nor the lowered limit reaches this one.
  // The empty pattern accepts any stderr output; the message is checked in the log below, where
  // 2147483640 is 0x7ffffff8 in decimal.
  EXPECT_DEATH(grow_beyond_memory(), "");
  EXPECT_NE(lf.read("error").find("[FATAL] Couldn't get oil_last_locked in oil_append_after_locked - "
                                  "oil->size = 2147483640\n"),
            std::string::npos)
      << lf.read("error");
#endif
}

// One writer per list at a time, readers all along: every number already put
// must be found at every moment, and the result must be a valid list.
TEST(OilConcurrency, PutsWithConcurrentFinds) {
  oil_ptr o(oil_alloc());
  constexpr int kWriters = 3, kPerWriter = 3000;
  std::vector<std::vector<uint32_t>> windows(kWriters);
  // All numbers are drawn before the threads start, so the threads share these vectors without a
  // lock. They begin at 1 because 0-0 would be refused.
  std::mt19937 rng(11);
  for (auto &w : windows)
    for (int k = 0; k < kPerWriter; k++) w.push_back(rng() % 1000000 + 1);
  // done[w] is the number of leading entries of windows[w] that are already in the list.
  std::vector<std::atomic<int>> done(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> misses{0};

  std::vector<std::thread> ts;
  for (int r = 0; r < 3; r++)
    ts.emplace_back([&, r] {
      std::mt19937 local(r);
      // Readers run for as long as a writer is active, so lookups overlap with growth and
      // insertions.
      while (writers_left.load() > 0) {
        int w = local() % kWriters, n = done[w].load(std::memory_order_acquire);
        // Nothing has been put by this writer yet, and the modulo below would divide by zero.
        if (n == 0) continue;
        // An index below n names a finished put, so a miss on it is an error and not a matter of
        // timing.
        uint32_t t = windows[w][local() % n];
        if (!oil_find(o.get(), t, nullptr)) misses++;
        if (!oil_range_contains(o.get(), t, t + 5, nullptr)) misses++;
        // About one pass in 64 also checks the whole list and a clone of it. The clone must be
        // valid too, which it wouldn't be if it were copied halfway through a change.
        if (local() % 64 == 0) {
          EXPECT_TRUE(oil_valid(o.get()));
          oil_ptr c(oil_clone(o.get()));
          EXPECT_TRUE(oil_valid(c.get()));
        }
      }
    });
  for (int w = 0; w < kWriters; w++)
    ts.emplace_back([&, w] {
      for (int k = 0; k < kPerWriter; k++) {
        oil_put(o.get(), windows[w][k], windows[w][k]);
        // The count is stored after the put has returned. The release pairs with the acquire in
        // the readers, so a reader that sees k + 1 may rely on entry k being in the list.
        done[w].store(k + 1, std::memory_order_release);
      }
      writers_left--;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(oil_valid(o.get()));
  for (auto &w : windows)
    for (uint32_t t : w) ASSERT_TRUE(oil_find(o.get(), t, nullptr)) << t;
}

// Merges in opposite directions must not wait on each other.
TEST(OilConcurrency, OppositeMergesDoNotDeadlock) {
  // Both lists exist before the threads start, because a merge creates the destination when it is
  // NULL.
  oil_list_t *a = oil_alloc(), *b = oil_alloc();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (uint32_t i = 1; i < 3000; i++) {
      // The first list gets 200, 400, 600 and the second 300, 500, 700. Even combined they are 100
      // apart, just beyond the joining reach of 96, so the numbers stay separate intervals.
      oil_put(a, i * 200, i * 200);
      oil_put(b, i * 200 + 100, i * 200 + 100);
    }
    stop = true;
  });
  std::thread ab([&] {
    while (!stop.load()) oil_merge_inplace(&b, a);
  });
  std::thread ba([&] {
    while (!stop.load()) oil_merge_inplace(&a, b);
  });
  // A deadlock between the merges would show up as a join that never returns.
  feeder.join();
  ab.join();
  ba.join();
  // The threads may stop before the last puts have been carried over. One more merge each way, now
  // with no other thread running, brings both lists up to date.
  oil_merge_inplace(&b, a);
  oil_merge_inplace(&a, b);
  EXPECT_TRUE(oil_valid(a));
  EXPECT_TRUE(oil_exact_match(a, b) || oil_size(a) == oil_size(b));
  // These numbers were put into b, so finding them in a shows that the merges carried them across.
  for (uint32_t i = 1; i < 3000; i++) ASSERT_TRUE(oil_find(a, i * 200 + 100, nullptr)) << i;
  oil_free(a);
  oil_free(b);
}

}  // namespace
