// Rollup arithmetic, bit for bit: the type chosen for the mean, the rounding
// points of means and deviations, and NaN propagation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "nnt/nnt.h"

namespace {

// The trailing underscore keeps it apart from the C library function nanf.
constexpr float nanf_ = std::numeric_limits<float>::quiet_NaN();

// A small builder so each table row reads as the values it holds.
struct M {
  // Starts zeroed, so whatever a row leaves out is expected to be zero. The setters return the
  // builder to allow chaining.
  nnt_multitype m{};
  explicit M(nnt_type_t t, uint32_t count = 1) {
    m.type = t;
    m.count = count;
  }
  M &i32(int32_t x) { return m.value.v_int32 = x, *this; }
  M &u32(uint32_t x) { return m.value.v_uint32 = x, *this; }
  M &i64(int64_t x) { return m.value.v_int64 = x, *this; }
  M &u64(uint64_t x) { return m.value.v_uint64 = x, *this; }
  M &dbl(double x) { return m.value.v_double = x, *this; }
  // Also raises the presence flag, so sd(0) means a known deviation of zero and differs from no
  // deviation at all. The derivative and counter setters have no such flag.
  M &sd(float s) { return m.stddev_present = 1, m.stddev = s, *this; }
  M &der(float d, float ds) { return m.derivative = d, m.derivative_stddev = ds, *this; }
  M &ctr(float c, float cs) { return m.counter = c, m.counter_stddev = cs, *this; }
  operator nnt_multitype() const { return m; }  // NOLINT: rows read better without casts
};

bool same_float(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// The value is compared through its 64-bit view whatever the type, except that a double NaN needs
// only another NaN.
void expect_same(const nnt_multitype &got, const nnt_multitype &want) {
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.stddev_present, want.stddev_present);
  if (want.type == NNT_TYPE_DOUBLE && std::isnan(want.value.v_double))
    EXPECT_TRUE(std::isnan(got.value.v_double));
  else
    EXPECT_EQ(got.value.v_uint64, want.value.v_uint64) << "double view " << got.value.v_double;
  const float *g = &got.stddev, *w = &want.stddev;
  EXPECT_TRUE(same_float(*g, *w)) << "stddev " << *g << " want " << *w;
  // A float field added to nnt_multitype must be listed here too, or differences in it go
  // unnoticed.
  const float nnt_multitype::*fields[] = {&nnt_multitype::min,
                                          &nnt_multitype::max,
                                          &nnt_multitype::derivative,
                                          &nnt_multitype::derivative_stddev,
                                          &nnt_multitype::derivative_min,
                                          &nnt_multitype::derivative_max,
                                          &nnt_multitype::counter,
                                          &nnt_multitype::counter_stddev,
                                          &nnt_multitype::counter_min,
                                          &nnt_multitype::counter_max};
  for (auto f : fields) EXPECT_TRUE(same_float(got.*f, want.*f)) << got.*f << " want " << want.*f;
}

// The counts and runs are the weights handed to the call, separate from the count stored in each
// value: one for the value, one for the derivative and one for the counter. The last two members
// are the expected return value and the expected target.
struct accum_case {
  const char *name;
  nnt_multitype a;
  int a_count, a_drun, a_crun;
  nnt_multitype v;
  int v_count, v_drun, v_crun;
  int result;
  nnt_multitype want;
};

std::vector<accum_case> accum_cases() {
  // Serves as both input and expected output, which shows that an absent target takes over the
  // whole value.
  const nnt_multitype dbl3 = M(NNT_TYPE_DOUBLE, 3).dbl(2.25).sd(0.5f).der(1, 2).ctr(3, 4);
  // The mean picks its own type: (10 + 20) / 2 = 15 is whole and becomes UINT64, (1 + 2) / 2 = 1.5
  // becomes DOUBLE, (3 - 5) / 2 = -1 becomes INT64. A deviation present in v brings in the spread
  // of the means: (100 + 400) / 2 - 225 = 25, hence 5. One present only in a stays as it is. For
  // derivatives, (1 * 100 + 2 * 300) / 400 = 1.75. The stored count is not changed, and rows with
  // zero value counts keep their NULL type.
  return {
      {"both_absent", M(NNT_TYPE_ABSENT, 9).i32(4), 1, 1, 1, M(NNT_TYPE_ABSENT), 1, 1, 1, 0,
       M(NNT_TYPE_ABSENT, 9).i32(4)},
      {"absent_target_copies", M(NNT_TYPE_ABSENT, 0), 0, 0, 0, dbl3, 3, 3, 3, 3, dbl3},
      {"whole_mean_becomes_uint64", M(NNT_TYPE_INT32).i32(10), 1, 0, 0, M(NNT_TYPE_INT32).i32(20), 1, 0, 0, 2,
       M(NNT_TYPE_UINT64).u64(15)},
      {"deviation_from_v_only", M(NNT_TYPE_INT32).i32(10), 1, 0, 0, M(NNT_TYPE_INT32).i32(20).sd(0), 1, 0, 0,
       2, M(NNT_TYPE_UINT64).u64(15).sd(5)},
      {"deviation_of_a_only_kept", M(NNT_TYPE_INT32).i32(10).sd(2.5f), 1, 0, 0, M(NNT_TYPE_INT32).i32(20), 1,
       0, 0, 2, M(NNT_TYPE_UINT64).u64(15).sd(2.5f)},
      {"fraction_becomes_double", M(NNT_TYPE_INT32).i32(1), 1, 0, 0, M(NNT_TYPE_INT32).i32(2), 1, 0, 0, 2,
       M(NNT_TYPE_DOUBLE).dbl(1.5)},
      {"negative_whole_is_int64", M(NNT_TYPE_INT64).i64(-4), 1, 0, 0, M(NNT_TYPE_INT64).i64(-2), 1, 0, 0, 2,
       M(NNT_TYPE_INT64).i64(-3)},
      {"mixed_types_signed", M(NNT_TYPE_UINT32).u32(3), 1, 0, 0, M(NNT_TYPE_INT64).i64(-5), 1, 0, 0, 2,
       M(NNT_TYPE_INT64).i64(-1)},
      {"whole_doubles_become_uint64", M(NNT_TYPE_DOUBLE).dbl(2.0), 1, 0, 0, M(NNT_TYPE_DOUBLE).dbl(4.0), 1, 0,
       0, 2, M(NNT_TYPE_UINT64).u64(3)},
      {"null_counts_as_zero", M(NNT_TYPE_NULL, 2), 2, 0, 0, M(NNT_TYPE_INT32).i32(9), 1, 0, 0, 3,
       M(NNT_TYPE_UINT64, 2).u64(3)},
      {"negative_zero_is_uint64", M(NNT_TYPE_DOUBLE).dbl(-0.0), 1, 0, 0, M(NNT_TYPE_DOUBLE).dbl(-0.0), 1, 0,
       0, 2, M(NNT_TYPE_UINT64).u64(0)},
      {"beyond_uint64_is_double", M(NNT_TYPE_UINT64).u64(UINT64_MAX), 1, 0, 0,
       M(NNT_TYPE_UINT64).u64(UINT64_MAX), 1, 0, 0, 2, M(NNT_TYPE_DOUBLE).dbl(0x1p64)},
      {"int64_min_stays_int64", M(NNT_TYPE_INT64).i64(INT64_MIN), 1, 0, 0, M(NNT_TYPE_INT64).i64(INT64_MIN),
       1, 0, 0, 2, M(NNT_TYPE_INT64).i64(INT64_MIN)},
      {"nan_mean_is_double", M(NNT_TYPE_DOUBLE).dbl(std::nan("")), 1, 0, 0, M(NNT_TYPE_INT32).i32(1), 1, 0, 0,
       2, M(NNT_TYPE_DOUBLE).dbl(std::nan(""))},
      {"zero_counts_leave_the_value", M(NNT_TYPE_INT32).i32(7), 0, 0, 0, M(NNT_TYPE_INT32).i32(9), 0, 0, 0, 0,
       M(NNT_TYPE_INT32).i32(7)},
      // Squares of stored deviations are taken in single precision.
      {"deviation_rounding", M(NNT_TYPE_INT32).i32(3).sd(0x1.4736bap-1f), 6, 0, 0,
       M(NNT_TYPE_INT32).i32(4).sd(0x1.02fda2p+1f), 9, 0, 0, 15,
       M(NNT_TYPE_DOUBLE).dbl(3.6).sd(0x1.b0eb24p+0f)},
      {"derivative_weights", M(NNT_TYPE_NULL).der(1, 0), 1, 100, 0, M(NNT_TYPE_NULL).der(2, 0), 1, 300, 0, 2,
       M(NNT_TYPE_UINT64).der(1.75f, 0x1.bb67aep-2f)},
      // The weighted sum is rounded to float before the division.
      {"derivative_rounding", M(NNT_TYPE_NULL).der(0x1.57f8f4p+0f, nanf_), 1, 783, 0,
       M(NNT_TYPE_NULL).der(0x1.0f2dc6p+3f, nanf_), 1, 65, 0, 2,
       M(NNT_TYPE_UINT64).der(0x1.e3e544p+0f, nanf_)},
      {"a_drun_zero_takes_v", M(NNT_TYPE_NULL).der(5, 1), 0, 0, 0, M(NNT_TYPE_NULL).der(3, 0.5f), 0, 2, 0, 0,
       M(NNT_TYPE_NULL).der(3, 0.5f)},
      {"nan_v_derivative", M(NNT_TYPE_NULL).der(2, 0.5f), 0, 1, 0, M(NNT_TYPE_NULL).der(nanf_, 0.25f), 0, 1,
       0, 0, M(NNT_TYPE_NULL).der(2, nanf_)},
      {"nan_a_derivative", M(NNT_TYPE_NULL).der(nanf_, 0.5f), 0, 1, 0, M(NNT_TYPE_NULL).der(4, 1), 0, 1, 0, 0,
       M(NNT_TYPE_NULL).der(4, nanf_)},
      {"nan_a_derivative_stddev", M(NNT_TYPE_NULL).der(2, nanf_), 0, 1, 0, M(NNT_TYPE_NULL).der(4, 1), 0, 1,
       0, 0, M(NNT_TYPE_NULL).der(3, 1)},
      {"nan_v_derivative_stddev", M(NNT_TYPE_NULL).der(2, 0.5f), 0, 1, 0, M(NNT_TYPE_NULL).der(4, nanf_), 0,
       1, 0, 0, M(NNT_TYPE_NULL).der(3, 0.5f)},
      // The counter keeps its deviation when the incoming counter is NaN.
      {"nan_v_counter", M(NNT_TYPE_NULL).ctr(2, 0.5f), 0, 0, 1, M(NNT_TYPE_NULL).ctr(nanf_, 0.25f), 0, 0, 1,
       0, M(NNT_TYPE_NULL).ctr(2, 0.5f)},
      {"counter_weights", M(NNT_TYPE_NULL).ctr(1, 0), 0, 0, 100, M(NNT_TYPE_NULL).ctr(2, 0), 0, 0, 300, 0,
       M(NNT_TYPE_NULL).ctr(1.75f, 0x1.bb67aep-2f)},
  };
}

TEST(nnt_multitype_accum_counts, table) {
  for (const auto &c : accum_cases()) {
    SCOPED_TRACE(c.name);
    // The call updates its target in place, so it works on a copy.
    nnt_multitype a = c.a;
    EXPECT_EQ(
        nnt_multitype_accum_counts(&a, c.a_count, c.a_drun, c.a_crun, &c.v, c.v_count, c.v_drun, c.v_crun),
        c.result);
    expect_same(a, c.want);
  }
}

// Without explicit weights the stored counts are used. The sum of 66000 is stored as 65535, but
// the division uses the full sum: dividing by 65535 would give about 1.007 and a DOUBLE.
TEST(nnt_multitype_accum, uses_own_counts_and_caps_the_count) {
  nnt_multitype a = M(NNT_TYPE_INT32, 65000).i32(0).der(0, 0);
  const nnt_multitype v = M(NNT_TYPE_INT32, 1000).i32(66).der(66, 0);
  nnt_multitype_accum(&a, &v);
  EXPECT_EQ(a.count, 65535u);
  EXPECT_EQ(a.type, NNT_TYPE_UINT64);
  EXPECT_EQ(a.value.v_uint64, 1u);  // 66 * 1000 / 66000
  EXPECT_FLOAT_EQ(a.derivative, 1.0f);
}

// The derivative weight starts at 30 and grows by 60 for each input that has samples. If the empty
// input advanced it as well, the last step would be (150 * 2 + 60 * 5) / 210, about 2.86 instead
// of 3.2.
TEST(nnt_multitype_rollup, skips_empty_inputs_without_advancing_the_weight) {
  nnt_multitype a = M(NNT_TYPE_INT32, 65000).i32(10).der(0, 0).ctr(0, 0);
  const nnt_multitype v[3] = {
      M(NNT_TYPE_INT32, 400).i32(10).der(3, 0).ctr(3, 0),
      M(NNT_TYPE_INT32, 0).i32(999).der(999, 0).ctr(999, 0),
      M(NNT_TYPE_INT32, 300).i32(10).der(5, 0).ctr(5, 0),
  };
  nnt_multitype_rollup(&a, 30, 3, v, 60);
  // (30*0 + 60*3) / 90 = 2, then (90*2 + 60*5) / 150 = 3.2
  EXPECT_EQ(a.derivative, 3.2f);
  EXPECT_EQ(a.counter, 3.2f);
  EXPECT_EQ(a.count, 65535u);
  EXPECT_EQ(a.type, NNT_TYPE_UINT64);
  EXPECT_EQ(a.value.v_uint64, 10u);

  nnt_multitype before = a;
  // With no inputs, or a negative number of them, the bucket stays unchanged byte for byte.
  nnt_multitype_rollup(&a, 30, 0, v, 60);
  nnt_multitype_rollup(&a, 30, -1, v, 60);
  EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

// The first input is copied whole and the second is averaged in: (2 * 1 + 2 * 3) / 4 = 2 for the
// value, which turns the DOUBLE into UINT64, and (60 * 4 + 60 * 8) / 120 = 6 for the derivative.
TEST(nnt_multitype_rollup, absent_bucket_becomes_its_first_input) {
  nnt_multitype a{};
  const nnt_multitype v[2] = {M(NNT_TYPE_DOUBLE, 2).dbl(1.0).der(4, 0),
                              M(NNT_TYPE_DOUBLE, 2).dbl(3.0).der(8, 0)};
  nnt_multitype_rollup(&a, 0, 2, v, 60);
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(a.type, NNT_TYPE_UINT64);
  EXPECT_EQ(a.value.v_uint64, 2u);
  EXPECT_EQ(a.derivative, 6.0f);  // weights 60 and 60
}

// The sample is the change between neighbours per second: (3 - 1) / (102 - 100) = 1 for the
// derivative and 0 for the counter. It is weighted by the 2 seconds, which are also added to w.
TEST(nnt_multitype_accum_second_order, accumulates_and_collects_samples) {
  api_nnt_multitype a{}, prev{}, curr{};
  a.s.derivative = 0.5f;
  a.s.counter = 0.5f;
  prev.v = M(NNT_TYPE_INT32).der(1, 0).ctr(2, 0);
  curr.v = M(NNT_TYPE_INT32).der(3, 0).ctr(2, 0);
  float dv[2], cv[2];
  // The arrays have room for two samples, and the call stores into them. The 77 is a marker
  // showing that the call leaves the weight alone.
  stddev_t sd{0, 77, 0, 0, dv, cv};
  int32_t w = 4;
  nnt_multitype_accum_second_order(&a, &prev, &curr, 100, 102, &sd, &w);
  EXPECT_EQ(w, 6);
  // Written as the same single-precision arithmetic, because the comparison is exact.
  EXPECT_EQ(a.s.derivative, (0.5f * 4 + 2 * 1.0f) / 6);
  EXPECT_EQ(a.s.counter, (0.5f * 4) / 6);
  EXPECT_EQ(sd.count, 1);
  EXPECT_EQ(sd.weight, 77);
  EXPECT_EQ(dv[0], 1.0f);
  EXPECT_EQ(cv[0], 0.0f);
  EXPECT_EQ(sd.derivative_sum, 1.0f);

  // An empty side changes nothing.
  api_nnt_multitype before = a;
  // A zero count on one side is enough to skip the pair: no time is added to w and no sample is
  // stored, although the timestamps differ.
  prev.v.count = 0;
  nnt_multitype_accum_second_order(&a, &prev, &curr, 102, 104, &sd, &w);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(sd.count, 1);
  EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

}  // namespace
