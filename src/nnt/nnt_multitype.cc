// Rollup arithmetic. Results must match bit for bit what other nodes compute,
// so every rounding point below is deliberate: keep floats as floats where
// they are floats, and never let the compiler fuse a multiply and an add.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstdint>

#include "nnt/nnt.h"

// Folds one data point into another as a weighted merge of value, derivative and counter, each
// with its standard deviation. nnt_multitype_accum_counts does the work through merge_value and
// merge_rate and returns the merged count, which nnt_multitype_accum and nnt_multitype_rollup
// clamp to 65535 and store. The rollup also carries a separate running weight for the rates.
// nnt_multitype_accum_second_order stands apart: it averages over time how fast the derivative and
// counter change.
static_assert(sizeof(nnt_multitype) == 64, "nnt_multitype is 64 bytes");

namespace {

double num(const nnt_multitype &m) {
  switch (m.type) {
    case NNT_TYPE_INT32:
      return m.value.v_int32;
    case NNT_TYPE_UINT32:
      return m.value.v_uint32;
    case NNT_TYPE_INT64:
      return static_cast<double>(m.value.v_int64);
    case NNT_TYPE_UINT64:
      return static_cast<double>(m.value.v_uint64);
    case NNT_TYPE_DOUBLE:
      return m.value.v_double;
    default:
      // Types without a number count as zero, yet still weigh in merge_value with the count passed
      // for them.
      return 0.0;
  }
}

// Whole non-negative means become UINT64, other whole means INT64, the rest
// (fractions, NaN, magnitudes beyond 64 bits) DOUBLE.
void store_mean(nnt_multitype &a, double mean) {
  // An infinity equals its own truncation and passes here, but fails both range tests and ends as
  // DOUBLE.
  if (mean == std::trunc(mean)) {
    // The upper bound is exclusive because 2^64 itself does not fit and casting it would be
    // undefined.
    if (mean >= 0.0 && mean < 18446744073709551616.0) {
      a.type = NNT_TYPE_UINT64;
      a.value.v_uint64 = static_cast<uint64_t>(mean);
      return;
    }
    if (mean >= -9223372036854775808.0 && mean < 9223372036854775808.0) {
      a.type = NNT_TYPE_INT64;
      a.value.v_int64 = static_cast<int64_t>(mean);
      return;
    }
  }
  a.type = NNT_TYPE_DOUBLE;
  a.value.v_double = mean;
}

// Rounding can leave a tiny negative variance, which would make sqrt return NaN.
float deviation(double var) { return var < 0 ? 0.0f : static_cast<float>(std::sqrt(var)); }

// Pools deviations by rebuilding each side's mean square as stddev² + mean². Two single points 2
// and 4 with zero deviation give mean 3 and variance (4 + 16) / 2 - 9 = 1.
void merge_value(nnt_multitype &a, int a_count, const nnt_multitype &v, int v_count) {
  // Widened before adding, so two large counts cannot overflow int.
  const double n = static_cast<double>(static_cast<int64_t>(a_count) + v_count);
  if (n == 0) return;
  // Both are read before store_mean overwrites a's type and value; the variance still needs the
  // old x.
  const double x = num(a), y = num(v);
  const double ac = a_count, vc = v_count;
  const double mean = (ac * x + vc * y) / n;
  store_mean(a, mean);
  if (!a.stddev_present && !v.stddev_present) return;
  if (!a.stddev_present) a.stddev = 0;
  a.stddev_present = 1;
  // With a deviation only in a, that deviation is kept unchanged.
  if (!v.stddev_present) return;
  const float as2 = a.stddev * a.stddev, vs2 = v.stddev * v.stddev;
  const double var = ((double(as2) + x * x) * ac + (double(vs2) + y * y) * vc) / n - mean * mean;
  a.stddev = deviation(var);
}

// One rate (derivative or counter) with its deviation. skip_dev_on_nan_mean
// is the counter's extra rule: a NaN incoming mean leaves the deviation alone.
void merge_rate(float &mean, float &dev, int a_run, float vd, float vds, int v_run,
                bool skip_dev_on_nan_mean) {
  const int64_t runs = static_cast<int64_t>(a_run) + v_run;
  if (runs == 0) return;
  const double dd = static_cast<double>(runs);
  const float ad = mean, ads = dev;
  // With no usable rate in a, v's is taken over; with no runs behind a, its deviation is replaced
  // too.
  if (std::isnan(ad) || a_run == 0) {
    mean = vd;
    if (std::isnan(ads) || a_run == 0) {
      dev = vds;
      return;
    }
  } else {
    if (!std::isnan(vd)) {
      // The sum is rounded to float before the division: 2 runs at 1 and 1 run at 4 give 6, then 6
      // / 3 = 2.
      const float sum = static_cast<float>(double(a_run) * double(ad) + double(v_run) * double(vd));
      mean = static_cast<float>(double(sum) / dd);
    }
    if (std::isnan(ads)) {
      dev = vds;
      return;
    }
  }
  if (std::isnan(vds) || (skip_dev_on_nan_mean && std::isnan(vd))) return;
  // mean is already the merged one here, while ad and ads still hold a's old figures.
  const float ads2 = ads * ads, vds2 = vds * vds, d2 = mean * mean;
  const double var = ((double(ads2) + double(ad) * double(ad)) * double(a_run) +
                      (double(vds2) + double(vd) * double(vd)) * double(v_run)) /
                         dd -
                     double(d2);
  dev = deviation(var);
}

// The unsigned cast turns a negative, wrapped sum into a huge one, so it is capped as well.
uint32_t cap_count(int r) { return static_cast<unsigned>(r) > 65535u ? 65535u : static_cast<uint32_t>(r); }

}  // namespace

extern "C" int nnt_multitype_accum_counts(nnt_multitype *a, int a_count, int a_drun, int a_crun,
                                          const nnt_multitype *v, int v_count, int v_drun, int v_crun) {
  if (a->type == NNT_TYPE_ABSENT) {
    // Two absent points leave a untouched; otherwise an absent a becomes a full copy of v and
    // a_count is ignored.
    if (v->type == NNT_TYPE_ABSENT) return 0;
    *a = *v;
    return v_count;
  }
  merge_value(*a, a_count, *v, v_count);
  merge_rate(a->derivative, a->derivative_stddev, a_drun, v->derivative, v->derivative_stddev, v_drun, false);
  merge_rate(a->counter, a->counter_stddev, a_crun, v->counter, v->counter_stddev, v_crun, true);
  // Wraps like the 32-bit sum it stands for.
  return static_cast<int>(static_cast<uint32_t>(a_count) + static_cast<uint32_t>(v_count));
}

extern "C" void nnt_multitype_accum(nnt_multitype *a, const nnt_multitype *v) {
  const int ac = static_cast<int>(a->count), vc = static_cast<int>(v->count);
  a->count = cap_count(nnt_multitype_accum_counts(a, ac, ac, ac, v, vc, vc, vc));
}

extern "C" void nnt_multitype_rollup(nnt_multitype *a, int aweight, int vcnt, const nnt_multitype *v,
                                     int vweight) {
  int w = aweight;
  for (int i = 0; i < vcnt; i++) {
    // An empty point adds nothing to w either: from 10, three points of weight 5 with one empty
    // end at 20.
    if (v[i].count == 0) continue;
    const int r = nnt_multitype_accum_counts(a, static_cast<int>(a->count), w, w, &v[i],
                                             static_cast<int>(v[i].count), vweight, vweight);
    // Stored on each pass because the next one reads it as the value's weight.
    a->count = cap_count(r);
    w = static_cast<int>(static_cast<uint32_t>(w) + static_cast<uint32_t>(vweight));
  }
}

extern "C" void nnt_multitype_accum_second_order(api_nnt_multitype *a, const api_nnt_multitype *prev,
                                                 const api_nnt_multitype *curr, int32_t prev_time,
                                                 int32_t curr_time, stddev_t *stddev,
                                                 int32_t *derivative_weight) {
  if (prev->v.count == 0 || curr->v.count == 0) return;
  // Unsigned arithmetic keeps the difference defined when the times wrap.
  const auto dt = static_cast<int32_t>(static_cast<uint32_t>(curr_time) - static_cast<uint32_t>(prev_time));
  const int32_t w = *derivative_weight;
  const auto wdt = static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(dt));
  const float fdt = static_cast<float>(dt), fw = static_cast<float>(w), fwdt = static_cast<float>(wdt);
  const float d2 = (curr->v.derivative - prev->v.derivative) / fdt;
  const float c2 = (curr->v.counter - prev->v.counter) / fdt;
  // Time-weighted mean: 1 over 60 and a new 4 over 30 give (60 + 120) / 90 = 2.
  a->s.derivative = (a->s.derivative * fw + fdt * d2) / fwdt;
  a->s.counter = (a->s.counter * fw + fdt * c2) / fwdt;
  stddev->derivative_values[stddev->count] = d2;
  stddev->counter_values[stddev->count] = c2;
  stddev->count++;
  stddev->derivative_sum += d2;
  stddev->counter_sum += c2;
  *derivative_weight = wdt;
}
