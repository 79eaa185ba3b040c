/*
 * Checks how samples of one metric are folded into a period's bucket: the mean and deviation of
 * the values, and the time-weighted rates between neighbouring samples. calculate_change gives the
 * difference and time step of two samples, and add_data_to_bucket builds on such steps to update
 * the bucket and replace the last sample. The tests feed samples through a small holder that keeps
 * the last sample, the bucket and the two running times together, since a call depends on what
 * earlier calls left there. Expected numbers are worked out by hand from short sequences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tallyerd/log_capture.hh"
#include "tallyerd/rollup.h"

namespace {

using mirvel::test::count_lines;
using mirvel::test::tallyer_logs;

// The value arrives as a double, which is exact for integers up to 2^53; larger ones have to be
// set through u64 or i64. Types without a number keep zeroed storage.
metric_value_t sample(char type, uint64_t ms, double x) {
  metric_value_t v{};
  v.whence_ms = ms;
  v.type = static_cast<mirvel_metric_type_t>(type);
  switch (type) {
    case 'i':
      v.storage.v_int32 = static_cast<int32_t>(x);
      break;
    case 'I':
      v.storage.v_uint32 = static_cast<uint32_t>(x);
      break;
    case 'l':
      v.storage.v_int64 = static_cast<int64_t>(x);
      break;
    case 'L':
      v.storage.v_uint64 = static_cast<uint64_t>(x);
      break;
    case 'n':
      v.storage.v_double = x;
      break;
    default:
      break;
  }
  return v;
}

metric_value_t u64(uint64_t ms, uint64_t x) {
  metric_value_t v = sample('L', ms, 0);
  v.storage.v_uint64 = x;
  return v;
}

metric_value_t i64(uint64_t ms, int64_t x) {
  metric_value_t v = sample('l', ms, 0);
  v.storage.v_int64 = x;
  return v;
}

// One metric's series: the bucket of the current period and the last value.
struct series {
  metric_value_t *last = nullptr;
  nnt_multitype bucket{};
  // Milliseconds covered so far by the derivative and by the counter. They are the weights with
  // which a new rate is averaged in, so they must be reset together with the bucket.
  int drun = 0, crun = 0;

  series() { tallyer_logs::get(); }
  // The last sample is allocated by add_data_to_bucket and owned here. It is still null if no
  // sample was accepted, which free() permits.
  ~series() { free(last); }
  void add(metric_value_t v) { add_data_to_bucket(&v, &last, &bucket, &drun, &crun); }
  void next_period() {
    bucket = nnt_multitype{};
    drun = crun = 0;
  }
};

// The results are compared exactly. From 2^53 + 1 to 2^53 + 2 the change is 1, but in doubles the
// first value rounds to 2^53 and the change becomes 2. Only differences that do not fit in int64
// may go through doubles, such as UINT64_MAX to 0, which gives -2^64.
TEST(CalculateChange, IntegerChangesAreExact) {
  const uint64_t two53 = uint64_t{1} << 53, two63 = uint64_t{1} << 63;
  struct tc {
    const char *what;
    metric_value_t a, b;
    double dy;
  } cases[] = {
      {"L max to L 0 goes through doubles", u64(0, UINT64_MAX), u64(0, 0), -18446744073709551616.0},
      {"l -5 to L 7 goes through doubles", sample('l', 0, -5), sample('L', 0, 7), 12},
      {"i 3 to l 10", sample('i', 0, 3), sample('l', 0, 10), 7},
      {"L 5 to L 3 is exactly -2", sample('L', 0, 5), sample('L', 0, 3), -2},
      {"L 2^63 to L 0 fits in int64", u64(0, two63), u64(0, 0), -9223372036854775808.0},
      {"L beyond 2^53 by one", u64(0, two53 + 1), u64(0, two53 + 2), 1},
      {"L down by one beyond 2^53", u64(0, two53 + 2), u64(0, two53 + 1), -1},
      {"l beyond 2^53 by one", i64(0, (int64_t{1} << 62) + 1), i64(0, (int64_t{1} << 62) + 2), 1},
      {"I max to i -1", sample('I', 0, 4294967295.0), sample('i', 0, -1), -4294967296.0},
      {"I 7 to L 9", sample('I', 0, 7), sample('L', 0, 9), 2},
      {"l overflow goes through doubles", i64(0, INT64_MIN), i64(0, INT64_MAX), 18446744073709551616.0},
      {"i -1 to L max goes through doubles", sample('i', 0, -1), u64(0, UINT64_MAX), 18446744073709551616.0},
      {"n with i", sample('n', 0, 0.5), sample('i', 0, 2), 1.5},
  };
  for (auto &c : cases) {
    double dy = 0;
    int dt = -1;
    calculate_change(&c.a, &c.b, &dy, &dt);
    EXPECT_EQ(dy, c.dy) << c.what;
    EXPECT_EQ(dt, 0) << c.what;
  }
}

// Thirty days are 2592000000 ms, more than an int holds, so the step comes out as 2592000000 -
// 2^32 = -1702967296. The change in value is not affected by this.
TEST(CalculateChange, TimeStepWrapsToLow32Bits) {
  metric_value_t a = sample('i', 1000, 1), b = sample('i', 1000 + 30ull * 86400 * 1000, 2);
  double dy;
  int dt;
  calculate_change(&a, &b, &dy, &dt);
  EXPECT_EQ(dt, static_cast<int>(static_cast<uint32_t>(30ull * 86400 * 1000)));
  EXPECT_LT(dt, 0);
  calculate_change(&b, &a, &dy, &dt);
  EXPECT_EQ(dy, -1);
}

TEST(CalculateChange, UnusableSidesGiveNaN) {
  // The captured log is shared between tests, so lines are counted relative to what was there
  // before.
  auto &logs = tallyer_logs::get();
  size_t before = count_lines(logs.error());
  metric_value_t num = sample('n', 0, 1), null_v = sample('n', 10, 0);
  null_v.is_null = true;
  double dy = 0;
  int dt;
  calculate_change(&num, &null_v, &dy, &dt);
  EXPECT_TRUE(std::isnan(dy));
  EXPECT_EQ(dt, 10);
  std::string err = logs.error();
  EXPECT_EQ(count_lines(err), before + 1);
  EXPECT_NE(err.find("calculate_change on null metric, lhs is_null? 0; rhs is_null? 1."), std::string::npos);

  // Text, histogram and absent sides: NaN without a log line (and no abort).
  for (char k : {'s', 'h', 'H', '\0'}) {
    metric_value_t other = sample(k, 5, 0);
    dy = 0;
    calculate_change(&num, &other, &dy, &dt);
    EXPECT_TRUE(std::isnan(dy)) << int(k);
    calculate_change(&other, &num, &dy, &dt);
    EXPECT_TRUE(std::isnan(dy)) << int(k);
  }
  EXPECT_EQ(count_lines(logs.error()), before + 1);
}

TEST(MetricToNntType, EveryLetter) {
  struct tc {
    int in;
    nnt_type_t out;
  } cases[] = {{'i', NNT_TYPE_INT32},  {'I', NNT_TYPE_UINT32}, {'l', NNT_TYPE_INT64}, {'L', NNT_TYPE_UINT64},
               {'n', NNT_TYPE_DOUBLE}, {'s', NNT_TYPE_NULL},   {'h', NNT_TYPE_NULL},  {'H', NNT_TYPE_NULL},
               {0, NNT_TYPE_NULL},     {'0', NNT_TYPE_NULL}};
  for (auto &c : cases) EXPECT_EQ(metric_to_nnt_type(static_cast<mirvel_metric_type_t>(c.in)), c.out) << c.in;
}

TEST(AddDataToBucket, FirstSampleSetsValueAndLastOnly) {
  series s;
  s.add(sample('I', 1000, 7));
  EXPECT_EQ(s.bucket.type, NNT_TYPE_UINT32);
  EXPECT_EQ(s.bucket.value.v_uint32, 7u);
  EXPECT_EQ(s.bucket.count, 1u);
  EXPECT_EQ(s.bucket.stddev_present, 0);
  EXPECT_EQ(s.bucket.derivative, 0.0f);
  EXPECT_EQ(s.drun, 0);
  EXPECT_EQ(s.crun, 0);
  ASSERT_NE(s.last, nullptr);
  EXPECT_EQ(s.last->whence_ms, 1000u);
  EXPECT_EQ(s.last->type, MIRVEL_METRIC_UINT32);
  EXPECT_EQ(s.last->storage.v_uint32, 7u);
}

TEST(AddDataToBucket, MeanDerivativeAndCounterOverASequence) {
  series s;
  s.add(sample('i', 0, 10));
  s.add(sample('i', 1000, 20));
  EXPECT_EQ(s.bucket.type, NNT_TYPE_UINT64);
  EXPECT_EQ(s.bucket.value.v_uint64, 15u);
  EXPECT_EQ(s.bucket.count, 2u);
  EXPECT_EQ(s.bucket.stddev_present, 1);
  // The deviation divides by the number of samples: 10 and 20 are both 5 away from the mean of 15,
  // which gives 5. A whole mean is stored as an integer, whereas 35 / 3 below needs a double.
  EXPECT_FLOAT_EQ(s.bucket.stddev, 5.0f);
  EXPECT_FLOAT_EQ(s.bucket.derivative, 10.0f);
  EXPECT_FLOAT_EQ(s.bucket.counter, 10.0f);
  EXPECT_EQ(s.drun, 1000);
  EXPECT_EQ(s.crun, 1000);

  s.add(sample('i', 2000, 5));  // falls by 15 per second
  EXPECT_EQ(s.bucket.type, NNT_TYPE_DOUBLE);
  EXPECT_DOUBLE_EQ(s.bucket.value.v_double, 35.0 / 3);
  EXPECT_EQ(s.bucket.count, 3u);
  // Weighted by time: (10 * 1000 - 15 * 1000) / 2000 = -2.5. The counter leaves the fall out, so
  // both its value and crun stay as they were.
  EXPECT_FLOAT_EQ(s.bucket.derivative, -2.5f);
  EXPECT_FLOAT_EQ(s.bucket.counter, 10.0f);  // a negative rate does not enter the counter
  EXPECT_EQ(s.drun, 2000);
  EXPECT_EQ(s.crun, 1000);
  EXPECT_EQ(s.last->whence_ms, 2000u);
  EXPECT_EQ(s.last->storage.v_int32, 5);
}

TEST(AddDataToBucket, EqualTimestampsCountTheValueButNoRate) {
  series s;
  s.add(sample('n', 0, 1));
  s.add(sample('n', 0, 3));  // dt 0 before any rate
  EXPECT_EQ(s.bucket.count, 2u);
  EXPECT_EQ(s.bucket.value.v_uint64, 2u);
  EXPECT_EQ(s.drun, 0);
  EXPECT_EQ(s.crun, 0);
  s.add(sample('n', 1000, 5));  // rate 2/s
  EXPECT_FLOAT_EQ(s.bucket.derivative, 2.0f);
  EXPECT_FLOAT_EQ(s.bucket.derivative_stddev, 0.0f);
  // Without elapsed time there is no rate: the value is counted, but derivative, counter and both
  // running times stay. Just the derivative's deviation turns NaN, and the next real interval must
  // clear it, giving (2 + 0) / 2 = 1.
  s.add(sample('n', 1000, 9));  // dt 0 with derivative weight already held
  EXPECT_EQ(s.bucket.count, 4u);
  EXPECT_FLOAT_EQ(s.bucket.derivative, 2.0f);
  EXPECT_FLOAT_EQ(s.bucket.counter, 2.0f);
  EXPECT_TRUE(std::isnan(s.bucket.derivative_stddev));
  EXPECT_EQ(s.drun, 1000);
  EXPECT_EQ(s.crun, 1000);
  EXPECT_FALSE(std::isnan(s.bucket.stddev));
  s.add(sample('n', 2000, 9));  // rate 0 replaces the NaN deviation
  EXPECT_FALSE(std::isnan(s.bucket.derivative_stddev));
  EXPECT_FLOAT_EQ(s.bucket.derivative, 1.0f);
}

TEST(AddDataToBucket, NullAndNonNumericSamplesAreSkipped) {
  series s;
  metric_value_t null_v = sample('n', 500, 0);
  null_v.is_null = true;
  s.add(null_v);  // before the first sample: still nothing
  EXPECT_EQ(s.last, nullptr);
  EXPECT_EQ(s.bucket.type, NNT_TYPE_ABSENT);
  s.add(sample('l', 0, 100));
  s.add(null_v);
  metric_value_t text = sample('s', 700, 0);
  text.storage.v_string = const_cast<char *>("x");
  s.add(text);
  s.add(sample('0', 800, 0));
  EXPECT_EQ(s.bucket.count, 1u);
  EXPECT_EQ(s.last->whence_ms, 0u);
  // Skipped samples do not replace the last one, so the rate runs from time 0: (300 - 100) over 2
  // s is 100.
  s.add(sample('l', 2000, 300));  // the change is taken across the skipped samples
  EXPECT_EQ(s.bucket.count, 2u);
  EXPECT_FLOAT_EQ(s.bucket.derivative, 100.0f);
  EXPECT_EQ(s.drun, 2000);
}

TEST(AddDataToBucket, LastValueCarriesIntoTheNextPeriod) {
  series s;
  s.add(sample('L', 0, 1000));
  s.add(sample('L', 30000, 1600));  // 20/s
  s.next_period();
  // One value in the new bucket, yet it already has a rate, taken from 1600 at 30000 ms. The
  // counter is NaN because no rising interval has been seen, and crun 0 lets the next one replace
  // it outright.
  s.add(sample('L', 60000, 1000));  // -20/s from the previous period's last sample
  EXPECT_EQ(s.bucket.type, NNT_TYPE_UINT64);
  EXPECT_EQ(s.bucket.value.v_uint64, 1000u);
  EXPECT_EQ(s.bucket.count, 1u);
  EXPECT_EQ(s.bucket.stddev_present, 1);
  EXPECT_FLOAT_EQ(s.bucket.derivative, -20.0f);
  EXPECT_TRUE(std::isnan(s.bucket.counter));
  EXPECT_EQ(s.drun, 30000);
  EXPECT_EQ(s.crun, 0);
  s.add(sample('L', 90000, 1300));  // +10/s enters the counter as its first interval
  EXPECT_FLOAT_EQ(s.bucket.derivative, -5.0f);
  EXPECT_FLOAT_EQ(s.bucket.counter, 10.0f);
  EXPECT_EQ(s.crun, 30000);
}

TEST(AddDataToBucketDeathTest, NonNumericFirstSampleIsFatal) {
  tallyer_logs::get();
  // A non-numeric sample is skipped once a last sample exists, but as the very first it ends the
  // process. The statement runs in a child process, so the message, with 0x73 for 's', is looked
  // up in the captured log afterwards.
  EXPECT_DEATH(
      {
        series s;
        metric_value_t text = sample('s', 0, 0);
        s.add(text);
      },
      "");
  auto &logs = tallyer_logs::get();
  EXPECT_NE(logs.error().find("[FATAL] Unknown type: 0x0073"), std::string::npos);
}

}  // namespace
