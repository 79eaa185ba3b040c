// The histogram library: bucketing, order, arithmetic, codecs and estimates.
#include "quantabins/quantabins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kest/kest_b64.h"

namespace {

struct hist_deleter {
  void operator()(histogram_t *h) const { hist_free(h); }
};
using hist_ptr = std::unique_ptr<histogram_t, hist_deleter>;

// A bucket with its count, in plain ints so that the tables need no casts. The bucket stands for
// val / 10 * 10^exp: {12, 2} is 120 and {-25, -1} is -0.25. A valid val is 10 to 99 with either
// sign, or 0 with exp 0.
struct bc {
  int val, exp;
  uint64_t count;
  bool operator==(const bc &) const = default;
};

// Walks the buckets by index until hist_bucket_idx_bucket returns 0, which gives them in ascending
// order. The number found must match hist_bucket_count, so each use checks the two against each
// other.
std::vector<bc> contents(const histogram_t *h) {
  std::vector<bc> out;
  hist_bucket_t b;
  uint64_t c;
  for (int i = 0; hist_bucket_idx_bucket(h, i, &b, &c); i++) out.push_back({b.val, b.exp, c});
  EXPECT_EQ(static_cast<int>(out.size()), hist_bucket_count(h));
  return out;
}

// Uses hist_insert_bucket, which finds the place itself, so the rows may come in any order;
// hist_insert_raw_end would refuse a row below the last.
hist_ptr make(std::initializer_list<bc> buckets) {
  hist_ptr h(hist_alloc());
  for (auto &x : buckets)
    EXPECT_EQ(hist_insert_bucket(h.get(), {static_cast<int8_t>(x.val), static_cast<int8_t>(x.exp)}, x.count),
              0);
  return h;
}

// Counts are stored unsigned, and the int64 calls read the same bits as signed: neg(-3) is 2^64 -
// 3.
uint64_t neg(int64_t v) { return static_cast<uint64_t>(v); }

// The buffer has one byte more than the encoded length, and the string is then cut to the length
// the encoder returned.
std::string b64(const std::vector<uint8_t> &bytes) {
  std::string s(kest_b64_encode_len(bytes.size()) + 1, '\0');
  size_t n = kest_b64_encode(bytes.data(), bytes.size(), s.data(), s.size());
  s.resize(n);
  return s;
}

// The value is cut toward zero to two digits: 1.09 goes to {10, 0} and 9.99 to {99, 0}. The cut
// must not suffer from binary rounding: 0.29 * 100 is just under 29 in a double, and the double
// for 1e23 is just under 1e23, yet they belong to {29, -1} and {10, 23}. Values too small for
// exponent -128 fall into the zero bucket.
TEST(QuantabinsBucket, FromDouble) {
  struct row {
    double v;
    int val, exp;
  } rows[] = {
      {0.0, 0, 0},        {1.0, 10, 0},   {1.09, 10, 0},   {1.1, 11, 0},       {0.3, 30, -1},
      {0.29, 29, -1},     {9.99, 99, 0},  {10.0, 10, 1},   {123.0, 12, 2},     {-123.0, -12, 2},
      {-0.25, -25, -1},   {1e-129, 0, 0}, {-1e-200, 0, 0}, {1e-128, 10, -128}, {1e127, 10, 127},
      {9.9e127, 99, 127}, {1e22, 10, 22}, {1e23, 10, 23},  {0.7, 70, -1},      {5e-5, 50, -5},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.v);
    // The start value is not a valid bucket, so a result that was not written shows.
    hist_bucket_t b{1, 1};
    ASSERT_EQ(hist_bucket_from_double(r.v, &b), 0);
    EXPECT_EQ(b.val, r.val);
    EXPECT_EQ(b.exp, r.exp);
    EXPECT_TRUE(hist_bucket_is_valid(b));
  }
  // Too large is refused, unlike too small; 1e128 is the first power of ten without a bucket.
  for (double bad :
       {1e128, -1e200, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    hist_bucket_t b{1, 1};
    EXPECT_EQ(hist_bucket_from_double(bad, &b), -1) << bad;
    EXPECT_EQ(b.val, 1) << "refused value touched the bucket";
  }
}

// Each row is v * 10^scale, inserted with count 3. 12345 gives {12, 4}, and 19 at scale -1 is 1.9,
// so {19, 0}. The least int64 has no positive counterpart, so a plain negation would overflow. 1
// at scale 128 is past the largest exponent and is refused, while 1 at scale -129 becomes zero.
TEST(QuantabinsBucket, IntScaleIsExactDecimal) {
  struct row {
    int64_t v;
    int scale;
    int rc, val, exp;
  } rows[] = {
      {12345, 0, 0, 12, 4},
      {5, 0, 0, 50, 0},
      {-7, -3, 0, -70, -3},
      {19, -1, 0, 19, -0},
      {99, 0, 0, 99, 1},
      {100, 0, 0, 10, 2},
      {std::numeric_limits<int64_t>::min(), 0, 0, -92, 18},
      {1, 127, 0, 10, 127},
      {1, 128, -1, 0, 0},
      {1, -129, 0, 0, 0},
      {0, 50, 0, 0, 0},
      {30, -2, 0, 30, -1},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.v) + "e" + std::to_string(r.scale));
    hist_ptr h(hist_alloc());
    ASSERT_EQ(hist_insert_intscale(h.get(), r.v, r.scale, 3), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(contents(h.get()), (std::vector<bc>{{r.val, r.exp, 3}}));
    } else {
      EXPECT_EQ(hist_bucket_count(h.get()), 0);
    }
  }
}

TEST(QuantabinsBucket, ToDoubleAndValidity) {
  EXPECT_DOUBLE_EQ(hist_bucket_to_double({12, 2}), 120.0);
  EXPECT_DOUBLE_EQ(hist_bucket_to_double({-25, -1}), -0.25);
  EXPECT_EQ(hist_bucket_to_double({0, 0}), 0.0);
  // Refused are a val under 10 or over 99 in size and a zero with an exponent. -128 is listed
  // because it has no positive counterpart in int8_t.
  for (hist_bucket_t bad : {hist_bucket_t{5, 0}, hist_bucket_t{-9, 0}, hist_bucket_t{100, 0},
                            hist_bucket_t{-128, 0}, hist_bucket_t{0, 3}}) {
    EXPECT_FALSE(hist_bucket_is_valid(bad)) << int{bad.val} << "," << int{bad.exp};
    EXPECT_TRUE(std::isnan(hist_bucket_to_double(bad)));
  }
}

TEST(QuantabinsOrder, EnumerationAscendsByValue) {
  hist_ptr h(hist_alloc());
  // Nine inserts make eight buckets, since 5.0 comes twice. Among negative values a larger
  // exponent sorts first: -300 before -3.
  for (double v : {5.0, -3.0, 0.0, 100.0, -300.0, 0.5, 5.0, -0.001, 1e-50})
    ASSERT_EQ(hist_insert(h.get(), v, 1), 0);
  EXPECT_EQ(contents(h.get()), (std::vector<bc>{{-30, 2, 1},
                                                {-30, 0, 1},
                                                {-10, -3, 1},
                                                {0, 0, 1},
                                                {10, -50, 1},
                                                {50, -1, 1},
                                                {50, 0, 2},
                                                {10, 2, 1}}));
  hist_bucket_t prev, b;
  ASSERT_TRUE(hist_bucket_idx_bucket(h.get(), 0, &prev, nullptr));
  // hist_bucket_cmp must agree with the order of the values themselves.
  for (int i = 1; hist_bucket_idx_bucket(h.get(), i, &b, nullptr); i++) {
    EXPECT_LT(hist_bucket_to_double(prev), hist_bucket_to_double(b));
    EXPECT_LT(hist_bucket_cmp(prev, b), 0);
    prev = b;
  }
  EXPECT_FALSE(hist_bucket_idx_bucket(h.get(), -1, &b, nullptr));
  EXPECT_FALSE(hist_bucket_idx_bucket(h.get(), 8, &b, nullptr));
}

TEST(QuantabinsOrder, RawEndAcceptsOnlyAscendingValidBuckets) {
  // Each append must lie above the last bucket: -9900, -1000, 0, then 0.01. After that {99, -3},
  // which is 0.0099, is too low. A zero count is kept, and refused calls change nothing, so the
  // duplicate's 9 is not added to the 4.
  hist_ptr h(hist_alloc_nbins(4));
  EXPECT_EQ(hist_insert_raw_end(h.get(), {-99, 3}, 1), 0);
  EXPECT_EQ(hist_insert_raw_end(h.get(), {-10, 3}, 2), 0);
  EXPECT_EQ(hist_insert_raw_end(h.get(), {0, 0}, 0), 0);
  EXPECT_EQ(hist_insert_raw_end(h.get(), {10, -2}, 4), 0);
  EXPECT_EQ(hist_insert_raw_end(h.get(), {10, -2}, 9), -1) << "duplicate";
  EXPECT_EQ(hist_insert_raw_end(h.get(), {99, -3}, 9), -1) << "below the last";
  EXPECT_EQ(hist_insert_raw_end(h.get(), {7, 5}, 9), -1) << "invalid";
  EXPECT_EQ(hist_insert_raw_end(nullptr, {10, 5}, 9), -1);
  EXPECT_EQ(contents(h.get()), (std::vector<bc>{{-99, 3, 1}, {-10, 3, 2}, {0, 0, 0}, {10, -2, 4}}));
}

TEST(QuantabinsOps, CloneIsIndependent) {
  hist_ptr a = make({{10, 0, 1}, {20, 0, 2}});
  hist_ptr c(hist_clone(a.get()));
  ASSERT_TRUE(c);
  // Both sides are changed, so storage shared by the two would show in either direction.
  hist_insert_bucket(a.get(), {10, 0}, 5);
  hist_insert_bucket(c.get(), {30, 0}, 7);
  EXPECT_EQ(contents(a.get()), (std::vector<bc>{{10, 0, 6}, {20, 0, 2}}));
  EXPECT_EQ(contents(c.get()), (std::vector<bc>{{10, 0, 1}, {20, 0, 2}, {30, 0, 7}}));
  EXPECT_EQ(hist_clone(nullptr), nullptr);
}

TEST(QuantabinsOps, Accumulate) {
  hist_ptr dst = make({{10, 0, 1}, {30, 0, 1}});
  hist_ptr s1 = make({{20, 0, 5}, {30, 0, 2}});
  hist_ptr s2 = make({{-10, 0, 1}, {30, 0, UINT64_MAX}});
  // A null source is skipped, not refused.
  const histogram_t *srcs[] = {s1.get(), nullptr, s2.get()};
  ASSERT_EQ(hist_accumulate(dst.get(), srcs, 3), 0);
  // Sums wrap modulo 2^64: 1 + 2 + (2^64 - 1) = 2.
  EXPECT_EQ(contents(dst.get()), (std::vector<bc>{{-10, 0, 1}, {10, 0, 1}, {20, 0, 5}, {30, 0, 2}}));
  // The destination may be its own source; each count then doubles.
  const histogram_t *self[] = {dst.get()};
  ASSERT_EQ(hist_accumulate(dst.get(), self, 1), 0);
  EXPECT_EQ(contents(dst.get()), (std::vector<bc>{{-10, 0, 2}, {10, 0, 2}, {20, 0, 10}, {30, 0, 4}}));
  // A null array is accepted with a count of 0 and refused with 1.
  EXPECT_EQ(hist_accumulate(dst.get(), nullptr, 0), 0);
  EXPECT_EQ(hist_accumulate(dst.get(), nullptr, 1), -1);
  EXPECT_EQ(hist_accumulate(dst.get(), srcs, -1), -1);
  EXPECT_EQ(hist_accumulate(nullptr, srcs, 1), -1);
}

TEST(QuantabinsOps, SignedAddAndSubtract) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The two calls treat zeros differently: an addition that gives 0 keeps the bucket, while a
  // subtraction drops buckets equal on both sides. A refusal must leave dst whole: in the first
  // overflow row {10, 0} could be added, yet stays 1 because {20, 0} would pass the int64 maximum.
  // A bucket found only in src counts as 0 - src, which is why the least int64 cannot be
  // subtracted there.
  struct row {
    const char *what;
    bool subtract;
    std::vector<bc> dst, src;
    int rc;
    std::vector<bc> result;  // dst afterwards (unchanged when refused)
  } rows[] = {
      {"add merges buckets",
       false,
       {{10, 0, 1}, {30, 0, 4}},
       {{20, 0, 2}, {30, 0, 1}},
       0,
       {{10, 0, 1}, {20, 0, 2}, {30, 0, 5}}},
      {"add keeps a zero sum", false, {{10, 0, 3}}, {{10, 0, neg(-3)}}, 0, {{10, 0, 0}}},
      {"add of negatives", false, {{10, 0, neg(-5)}}, {{10, 0, 2}}, 0, {{10, 0, neg(-3)}}},
      {"add overflow refused",
       false,
       {{10, 0, 1}, {20, 0, kMax}},
       {{10, 0, 1}, {20, 0, 1}},
       1,
       {{10, 0, 1}, {20, 0, kMax}}},
      {"add underflow refused", false, {{10, 0, neg(kMin)}}, {{10, 0, neg(-1)}}, 1, {{10, 0, neg(kMin)}}},
      {"subtract drops equal buckets",
       true,
       {{10, 0, 4}, {20, 0, 7}},
       {{10, 0, 4}, {20, 0, 2}},
       0,
       {{20, 0, 5}}},
      {"subtract negates src-only buckets",
       true,
       {{20, 0, 1}},
       {{10, 0, 3}},
       0,
       {{10, 0, neg(-3)}, {20, 0, 1}}},
      {"subtract below int64 refused",
       true,
       {{10, 0, 0}, {20, 0, neg(kMin + 1)}},
       {{20, 0, 2}},
       1,
       {{10, 0, 0}, {20, 0, neg(kMin + 1)}}},
      {"subtract of min refused", true, {}, {{10, 0, neg(kMin)}}, 1, {}},
      {"subtract above int64 refused", true, {{10, 0, kMax}}, {{10, 0, neg(-1)}}, 1, {{10, 0, kMax}}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    hist_ptr d(hist_alloc()), s(hist_alloc());
    for (auto &x : r.dst) hist_insert_bucket(d.get(), {int8_t(x.val), int8_t(x.exp)}, x.count);
    for (auto &x : r.src) hist_insert_bucket(s.get(), {int8_t(x.val), int8_t(x.exp)}, x.count);
    int rc = r.subtract ? hist_subtract_as_int64(d.get(), s.get()) : hist_add_as_int64(d.get(), s.get());
    // Only success or failure is compared, not the exact error value.
    EXPECT_EQ(rc != 0, r.rc != 0);
    EXPECT_EQ(contents(d.get()), r.result);
  }
  hist_ptr h = make({{10, 0, 1}});
  EXPECT_NE(hist_add_as_int64(h.get(), nullptr), 0);
  EXPECT_NE(hist_subtract_as_int64(nullptr, h.get()), 0);
  // The same object is both arguments here; its one bucket equals itself and is dropped.
  EXPECT_EQ(hist_subtract_as_int64(h.get(), h.get()), 0);
  EXPECT_EQ(hist_bucket_count(h.get()), 0);
}

TEST(QuantabinsOps, DifferenceAddsBackToTheOriginal) {
  hist_ptr prev = make({{10, 0, 5}, {20, 1, 7}, {-30, 2, 1}});
  hist_ptr cur = make({{10, 0, 5}, {20, 1, 9}, {50, 3, 2}});
  hist_ptr d(hist_clone(cur.get()));
  ASSERT_EQ(hist_subtract_as_int64(d.get(), prev.get()), 0);
  // {10, 0} is equal in both and drops out; {-30, 2} exists only in prev and becomes -1.
  EXPECT_EQ(contents(d.get()), (std::vector<bc>{{-30, 2, neg(-1)}, {20, 1, 2}, {50, 3, 2}}));
  hist_ptr back(hist_clone(prev.get()));
  ASSERT_EQ(hist_add_as_int64(back.get(), d.get()), 0);
  // Adding -1 to the 1 in {-30, 2} leaves a zero bucket that cur does not have, so zeros are
  // removed before comparing.
  hist_remove_zeroes(back.get());
  EXPECT_EQ(contents(back.get()), contents(cur.get()));
}

TEST(QuantabinsOps, RemoveZeroes) {
  // Zeros sit at the start, in the middle and at the end, so the kept buckets change their index.
  hist_ptr h = make({{-10, 0, 0}, {10, 0, 3}, {20, 0, 0}, {30, 0, 1}, {40, 0, 0}});
  EXPECT_EQ(hist_remove_zeroes(h.get()), 3);
  EXPECT_EQ(contents(h.get()), (std::vector<bc>{{10, 0, 3}, {30, 0, 1}}));
  EXPECT_EQ(hist_remove_zeroes(h.get()), 0);
  EXPECT_EQ(hist_remove_zeroes(nullptr), 0);
}

// Bulk construction must give exactly what the bucket-by-bucket calls give.
struct columns {
  std::vector<hist_bucket_t> b;
  std::vector<uint64_t> c;
  // Splits the rows into the two parallel arrays the bulk calls take: b[i] goes with c[i].
  explicit columns(const std::vector<bc> &rows) {
    for (auto &x : rows) {
      b.push_back({int8_t(x.val), int8_t(x.exp)});
      c.push_back(x.count);
    }
  }
  int n() const { return int(b.size()); }
};

// The reference for hist_alloc_sum_as_int64: a clone of base, plus the rows
// appended one by one, with zero buckets removed; NULL where a step refuses.
hist_ptr reference_sum(const histogram_t *base, const std::vector<bc> &rows) {
  // Appending refuses an invalid, repeated or descending row, which is how the reference arrives
  // at the refusals expected of the bulk call.
  hist_ptr d(hist_alloc());
  for (auto &x : rows)
    if (hist_insert_raw_end(d.get(), {int8_t(x.val), int8_t(x.exp)}, x.count) != 0) return nullptr;
  // Addition leaves zeros in place, both new ones and those base had, so the removal comes last
  // and drops both.
  hist_ptr sum(hist_clone(base));
  if (hist_add_as_int64(sum.get(), d.get()) != 0) return nullptr;
  hist_remove_zeroes(sum.get());
  return sum;
}

TEST(QuantabinsBulk, SortedBucketsBuildWhatAppendingBuilds) {
  // When ok is true the result must be the rows themselves, zero counts included.
  struct row {
    const char *what;
    std::vector<bc> rows;
    bool ok;
  } rows[] = {
      {"empty", {}, true},
      {"both signs, the zero bucket and zero counts kept",
       {{-99, 5, 1}, {-10, -3, 0}, {0, 0, 7}, {10, -128, 0}, {99, 127, UINT64_MAX}},
       true},
      {"an invalid bucket", {{10, 0, 1}, {9, 0, 1}}, false},
      {"a zero bucket with an exponent", {{0, 1, 1}}, false},
      {"a duplicate", {{10, 0, 1}, {10, 0, 2}}, false},
      {"descending", {{20, 0, 1}, {10, 0, 2}}, false},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    columns in(r.rows);
    hist_ptr h(hist_alloc_sorted(in.b.data(), in.c.data(), in.n()));
    ASSERT_EQ(h != nullptr, r.ok);
    if (h) {
      EXPECT_EQ(contents(h.get()), r.rows);
    }
  }
  hist_bucket_t b{10, 0};
  uint64_t c = 1;
  EXPECT_EQ(hist_alloc_sorted(&b, &c, -1), nullptr);
  EXPECT_EQ(hist_alloc_sorted(nullptr, &c, 1), nullptr);
  EXPECT_EQ(hist_alloc_sorted(&b, nullptr, 1), nullptr);
  // With no buckets there is nothing to read, so null arrays are accepted and give an empty
  // histogram rather than NULL.
  hist_ptr empty(hist_alloc_sorted(nullptr, nullptr, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(hist_bucket_count(empty.get()), 0);
}

TEST(QuantabinsBulk, SumIsCloneAddAndRemoveZeroes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // In the row about zeros, 20 becomes 3 - 3 and goes, 30 becomes 1 - 2 = -1 and stays, and base's
  // own zeros at 10 and 40 go too. The refused rows place the fault at different points of the
  // merge: on a bucket base also has, after one taken from base alone, or past base's end.
  struct row {
    const char *what;
    std::vector<bc> base, rows;
    bool ok;
    std::vector<bc> result;
  } rows[] = {
      {"before, between, shared and after",
       {{10, 0, 1}, {30, 0, 4}},
       {{-10, 0, 2}, {20, 0, 2}, {30, 0, 1}, {40, 0, 3}},
       true,
       {{-10, 0, 2}, {10, 0, 1}, {20, 0, 2}, {30, 0, 5}, {40, 0, 3}}},
      {"sums of zero and base's own zeros are dropped",
       {{10, 0, 0}, {20, 0, 3}, {30, 0, 1}, {40, 0, 0}},
       {{20, 0, neg(-3)}, {30, 0, neg(-2)}},
       true,
       {{30, 0, neg(-1)}}},
      {"nothing added", {{10, 0, 1}, {20, 0, 0}}, {}, true, {{10, 0, 1}}},
      {"empty base", {}, {{10, 0, 1}, {20, 0, 0}}, true, {{10, 0, 1}}},
      {"overflow in a shared bucket", {{10, 0, kMax}}, {{10, 0, 1}}, false, {}},
      {"overflow after a skipped bucket", {{10, 0, 1}, {20, 0, kMax}}, {{20, 0, 1}}, false, {}},
      {"an invalid bucket added", {{10, 0, 1}, {20, 0, 1}}, {{10, 0, 1}, {15, 1, 1}, {7, 0, 1}}, false, {}},
      {"a shared bucket added twice", {{10, 0, 1}, {20, 0, 1}}, {{10, 0, 1}, {10, 0, 1}}, false, {}},
      {"a bucket added twice past the end", {{10, 0, 1}}, {{20, 0, 1}, {20, 0, 1}}, false, {}},
      {"added buckets out of order", {{10, 0, 1}, {30, 0, 1}}, {{30, 0, 1}, {10, 0, 1}}, false, {}},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    hist_ptr base(hist_alloc());
    // These are appended, so the base rows in the table must be valid and ascending to arrive in
    // full.
    for (auto &x : r.base) hist_insert_raw_end(base.get(), {int8_t(x.val), int8_t(x.exp)}, x.count);
    auto before = contents(base.get());
    columns in(r.rows);
    hist_ptr sum(hist_alloc_sum_as_int64(base.get(), in.b.data(), in.c.data(), in.n()));
    hist_ptr ref = reference_sum(base.get(), r.rows);
    ASSERT_EQ(sum != nullptr, r.ok);
    ASSERT_EQ(ref != nullptr, r.ok) << "the table disagrees with the reference";
    if (sum) {
      EXPECT_EQ(contents(sum.get()), r.result);
      EXPECT_EQ(contents(sum.get()), contents(ref.get()));
    }
    EXPECT_EQ(contents(base.get()), before) << "base is not changed";
  }
  hist_bucket_t b{10, 0};
  uint64_t c = 1;
  hist_ptr base = make({{10, 0, 1}});
  EXPECT_EQ(hist_alloc_sum_as_int64(nullptr, &b, &c, 1), nullptr);
  EXPECT_EQ(hist_alloc_sum_as_int64(base.get(), &b, &c, -1), nullptr);
  EXPECT_EQ(hist_alloc_sum_as_int64(base.get(), nullptr, &c, 1), nullptr);
}

// Random bases and additions, a few of them damaged (an invalid bucket, a
// repeat, a step back, a count that overflows), against the reference. Each
// result is then grown and merged, which moves it out of the room it was
// made with.
TEST(QuantabinsBulk, RandomSumsMatchTheReferenceAndKeepWorking) {
  // A fixed seed gives the same trials on each run, so a reported trial number can be reproduced.
  std::mt19937_64 rng(7);
  // Makes n valid rows in ascending order. key climbs by 1 to 4 from -spread and maps to a bucket:
  // -79 to {-89, -2}, 0 to {0, 0}, 5 to {15, -2}. A step is at least 1, so no bucket repeats. With
  // the spread of 80 and at most 39 rows used here, key stays between -79 and 76 and each nonzero
  // bucket has exponent -2, which makes buckets shared by base and rows common.
  auto random_rows = [&](int n, int spread) {
    std::vector<bc> rows;
    int key = -spread;
    for (int i = 0; i < n; i++) {
      key += 1 + int(rng() % 4);
      int mag = key < 0 ? -key : key;
      int v = 10 + mag % 90, e = mag / 90 - 2;
      // About a third of the counts are zero or negative, so that sums of zero and negative sums
      // occur.
      uint64_t count = rng() % 3 == 0 ? neg(-int64_t(rng() % 20)) : rng() % 20;
      rows.push_back({key == 0 ? 0 : key < 0 ? -v : v, key == 0 ? 0 : e, count});
    }
    return rows;
  };
  for (int trial = 0; trial < 3000; trial++) {
    SCOPED_TRACE(trial);
    hist_ptr base(hist_alloc());
    for (auto &x : random_rows(int(rng() % 40), 80))
      ASSERT_EQ(hist_insert_raw_end(base.get(), {int8_t(x.val), int8_t(x.exp)}, x.count), 0);
    std::vector<bc> rows = random_rows(int(rng() % 40), 80);
    // About one trial in eight is altered, but that need not cause a refusal: copying the first
    // row onto itself changes nothing, and the large count overflows only where base has a
    // positive count in that bucket. The expected outcome is therefore taken from the reference.
    if (!rows.empty() && rng() % 8 == 0) {
      auto &x = rows[rng() % rows.size()];
      switch (rng() % 4) {
        case 0: x.val = 5; break;
        case 1: x = rows.front(); break;
        case 2: x = rows.back(); break;
        case 3: x.count = uint64_t(std::numeric_limits<int64_t>::max()); break;
      }
    }
    columns in(rows);
    hist_ptr sum(hist_alloc_sum_as_int64(base.get(), in.b.data(), in.c.data(), in.n()));
    hist_ptr ref = reference_sum(base.get(), rows);
    ASSERT_EQ(sum != nullptr, ref != nullptr);
    if (!sum) continue;
    ASSERT_EQ(contents(sum.get()), contents(ref.get()));
    // The two new buckets lie beyond both ends of the rest, so one goes in at the back and one at
    // the front. Adding base again cannot overflow: an INT64_MAX count gets this far only where
    // base has no positive count in that bucket.
    for (hist_ptr *h : {&sum, &ref}) {
      hist_insert_bucket(h->get(), {55, 9}, 3);
      hist_insert_bucket(h->get(), {-55, 9}, 3);
      ASSERT_EQ(hist_add_as_int64(h->get(), base.get()), 0);
    }
    ASSERT_EQ(contents(sum.get()), contents(ref.get()));
  }
}

std::string to_b64(const histogram_t *h) {
  // The estimate includes the terminating NUL, hence the n + 1 below; the last resize takes it
  // off, and a failed call gives an empty string.
  std::string s(hist_serialize_b64_estimate(h), '\0');
  ssize_t n = hist_serialize_b64(h, s.data(), s.size());
  EXPECT_EQ(n + 1, static_cast<ssize_t>(s.size())) << "estimate is exact";
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

// The bytes are version 1, the number of buckets, then val, exp and count for each. Signed bytes
// are two's complement, -12 as 0xf4 and -128 as 0x80. Counts are varints, low seven bits first:
// 300 = 2 * 128 + 44 becomes 0xac, 0x02.
TEST(QuantabinsCodec, KnownTextForms) {
  hist_ptr empty(hist_alloc());
  EXPECT_EQ(to_b64(empty.get()), b64({1, 0}));
  hist_ptr one = make({{10, 0, 1}});
  EXPECT_EQ(to_b64(one.get()), b64({1, 1, 10, 0, 1}));
  hist_ptr two = make({{-12, 2, 300}, {99, -128, 0}});
  EXPECT_EQ(to_b64(two.get()), b64({1, 2, 0xf4, 2, 0xac, 0x02, 99, 0x80, 0}));
}

TEST(QuantabinsCodec, RoundTrip) {
  hist_ptr h(hist_alloc());
  // Several of these sit where a varint grows: 127 fits one byte and 128 needs two, 16383 fits two
  // and 16384 needs three. UINT64_MAX takes ten.
  uint64_t counts[] = {0, 1, 127, 128, 16383, 16384, UINT64_MAX, 1ull << 63, 42};
  int i = 0;
  // Steps of 17 from -128 end exactly on 127, so both extreme exponents are covered: 16 exponents
  // times 5 values, plus the zero bucket below, make 81 buckets.
  for (int e = -128; e <= 127; e += 17)
    for (int v : {-99, -10, 10, 55, 99}) hist_insert_bucket(h.get(), {int8_t(v), int8_t(e)}, counts[i++ % 9]);
  hist_insert_bucket(h.get(), {0, 0}, 77);
  std::string text = to_b64(h.get());
  hist_ptr back = make({{10, 0, 1}});  // replaced, not added to
  ASSERT_GT(hist_deserialize_b64(back.get(), text.data(), text.size()), 0);
  EXPECT_EQ(contents(back.get()), contents(h.get()));

  std::vector<uint8_t> bin(hist_serialize_estimate(h.get()));
  ASSERT_EQ(hist_serialize(h.get(), bin.data(), bin.size()), static_cast<ssize_t>(bin.size()));
  // The estimate is exact for the binary form too, so one byte less must fail.
  EXPECT_EQ(hist_serialize(h.get(), bin.data(), bin.size() - 1), -1);
  hist_ptr back2(hist_alloc());
  ASSERT_EQ(hist_deserialize(back2.get(), bin.data(), bin.size()), static_cast<ssize_t>(bin.size()));
  EXPECT_EQ(contents(back2.get()), contents(h.get()));

  char small[4];
  EXPECT_EQ(hist_serialize_b64(h.get(), small, sizeof small), -1);
  // The empty text is the empty histogram.
  EXPECT_EQ(hist_deserialize_b64(back.get(), "", 0), 0);
  EXPECT_EQ(hist_bucket_count(back.get()), 0);
}

TEST(QuantabinsCodec, MalformedTextIsRefused) {
  // The base64 is strict: AQA= is {1, 0}, and AQB= would give the same bytes with a stray bit
  // under the padding. Nor may a number have two forms: 0x81, 0x00 is 1 in two bytes where 0x01
  // would do. Nine varint bytes carry 63 bits, so a tenth may add only one more; 0x02 there would
  // be bit 64.
  struct row {
    const char *what;
    std::string text;
  } rows[] = {
      {"one char", "A"},
      {"missing padding", "AQA"},
      {"newline after", b64({1, 0}) + "\n"},
      {"space before", " " + b64({1, 0})},
      {"padding inside", b64({1, 0}) + b64({1, 0})},
      {"bad character", "AQ*="},
      {"lone pad in third place", "AQ=A"},
      {"three pads", "A==="},
      {"nonzero bits under padding", "AQB="},
      {"nonzero bits under two pads", "AR=="},
      {"NUL inside", std::string("AQ\0=", 4)},
      {"version only", b64({1})},
      {"unknown version", b64({2, 0})},
      {"version zero", b64({0, 0})},
      {"count past the end", b64({1, 2, 10, 0, 1})},
      {"huge count", b64({1, 0xff, 0xff, 0xff, 0xff, 0x0f, 10, 0, 1})},
      {"bucket cut short", b64({1, 1, 10, 0})},
      {"count varint cut short", b64({1, 1, 10, 0, 0x80})},
      {"varint over 64 bits", b64({1, 1, 10, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
      {"varint too long", b64({1, 1, 10, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0})},
      {"non-shortest varint", b64({1, 1, 10, 0, 0x81, 0x00})},
      {"invalid val", b64({1, 1, 5, 0, 1})},
      {"val over 99", b64({1, 1, 100, 0, 1})},
      {"zero with exponent", b64({1, 1, 0, 4, 1})},
      {"descending buckets", b64({1, 2, 20, 0, 1, 10, 0, 1})},
      {"duplicate bucket", b64({1, 2, 10, 0, 1, 10, 0, 1})},
      {"trailing byte", b64({1, 1, 10, 0, 1, 0})},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    // The histogram starts with a bucket of its own, so a decoder that clears or fills it before
    // finding the fault is noticed.
    hist_ptr h = make({{33, 3, 3}});
    EXPECT_EQ(hist_deserialize_b64(h.get(), r.text.data(), r.text.size()), -1);
    EXPECT_EQ(contents(h.get()), (std::vector<bc>{{33, 3, 3}})) << "failure changed the histogram";
  }
  hist_ptr h(hist_alloc());
  EXPECT_EQ(hist_deserialize_b64(h.get(), nullptr, 4), -1);
  EXPECT_EQ(hist_deserialize_b64(nullptr, "AQA=", 4), -1);
  // Only `len` bytes are read: a valid prefix is judged alone.
  std::string ok = b64({1, 1, 10, 0, 1});
  // The result is 5, the number of decoded bytes, not the 8 characters of text read.
  EXPECT_EQ(hist_deserialize_b64(h.get(), (ok + "garbage").data(), ok.size()), 5);
}

TEST(QuantabinsStats, MeanAndQuantilesOnKnownData) {
  hist_ptr h(hist_alloc());
  hist_insert(h.get(), 10.0, 10);  // [10, 11)
  hist_insert(h.get(), 20.0, 10);  // [20, 21)
  // Each bucket counts at its midpoint: (10 * 10.5 + 10 * 20.5) / 20 = 15.5.
  EXPECT_DOUBLE_EQ(hist_approx_mean(h.get()), 15.5);
  double q[] = {0.0, 0.25, 0.5, 0.75, 1.0}, out[5];
  ASSERT_EQ(hist_approx_quantile(h.get(), q, 5, out), 0);
  // Samples are taken as spread evenly within a bucket. Of 20 samples, 0.25 is rank 5, halfway
  // through the first bucket, so 10.5. Rank 10 is the end of the first bucket, so the median is 11
  // and not 20, the start of the second.
  double want[] = {10.0, 10.5, 11.0, 20.5, 21.0};
  for (int i = 0; i < 5; i++) EXPECT_NEAR(out[i], want[i], 1e-9) << q[i];

  hist_ptr n(hist_alloc());
  hist_insert(n.get(), -1.0, 1);  // (-1.1, -1.0]
  hist_insert(n.get(), 0.0, 1);
  // A negative bucket reaches away from zero, so its midpoint is -1.05; the zero bucket adds
  // nothing, and the mean is -1.05 / 2 = -0.525.
  EXPECT_NEAR(hist_approx_mean(n.get()), -0.525, 1e-12);
  // The quantiles are asked in descending order, and the answers keep the order of the request.
  double q2[] = {1.0, 0.0}, out2[2];
  ASSERT_EQ(hist_approx_quantile(n.get(), q2, 2, out2), 0);
  EXPECT_NEAR(out2[0], 0.0, 1e-12);
  EXPECT_NEAR(out2[1], -1.1, 1e-12);

  // Zero-count buckets do not move the ends.
  hist_insert_bucket(h.get(), {99, 5}, 0);
  ASSERT_EQ(hist_approx_quantile(h.get(), q + 4, 1, out), 0);
  EXPECT_NEAR(out[0], 21.0, 1e-9);
}

TEST(QuantabinsStats, Refusals) {
  hist_ptr empty(hist_alloc());
  EXPECT_TRUE(std::isnan(hist_approx_mean(empty.get())));
  EXPECT_TRUE(std::isnan(hist_approx_mean(nullptr)));
  double q = 0.5, out = 123;
  EXPECT_EQ(hist_approx_quantile(empty.get(), &q, 1, &out), -1);
  hist_ptr h = make({{10, 0, 1}});
  // NaN fails both comparisons in a test for q < 0 or q > 1, so such a test alone would let it
  // through.
  for (double bad : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(hist_approx_quantile(h.get(), &bad, 1, &out), -1) << bad;
  // None of the refusals so far may have written to the output.
  EXPECT_EQ(out, 123);
  EXPECT_EQ(hist_approx_quantile(h.get(), &q, -1, &out), -1);
  EXPECT_EQ(hist_approx_quantile(nullptr, &q, 1, &out), -1);
}

}  // namespace
