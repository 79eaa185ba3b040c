// Mean and quantile estimates.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qb_internal.hh"

namespace {

// The bucket's value range [lo, hi] (lo < hi except for zero).
void bucket_range(hist_bucket_t b, double *lo, double *hi) {
  if (b.val == 0) {
    *lo = *hi = 0.0;
    return;
  }
  double edge = hist_bucket_to_double(b);
  int a = std::abs(int{b.val});
  hist_bucket_t up{static_cast<int8_t>(a + 1), b.exp};
  // The far edge is the near edge of the next bucket, but 99 has no valid successor, so it is
  // scaled instead: (99, 2) gives 990 / 99 * 100 = 1000. For (-25, -1) the range is -0.26 to
  // -0.25.
  double far = a == 99 ? std::fabs(edge) / 99.0 * 100.0 : std::fabs(hist_bucket_to_double(up));
  if (b.val > 0) {
    *lo = edge;
    *hi = far;
  } else {
    *lo = -far;
    *hi = edge;
  }
}

}  // namespace

extern "C" {

double hist_approx_mean(const histogram_t *h) {
  if (!h) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0, n = 0;
  for (auto &e : *h) {
    double lo, hi;
    bucket_range(e.bucket, &lo, &hi);
    double c = static_cast<double>(e.count);
    sum += (lo + hi) / 2 * c;
    n += c;
  }
  // Buckets whose counts are all zero also give NaN, not just an empty histogram.
  return n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
}

int hist_approx_quantile(const histogram_t *h, const double *q_in, int nq, double *q_out) {
  if (!h || nq < 0 || (nq > 0 && (!q_in || !q_out))) return -1;
  double total = 0;
  for (auto &e : *h) total += static_cast<double>(e.count);
  if (total <= 0) return -1;
  // All quantiles are checked before any output is written. The negated test also catches NaN,
  // which fails both comparisons.
  for (int i = 0; i < nq; i++)
    if (!(q_in[i] >= 0.0 && q_in[i] <= 1.0)) return -1;
  for (int i = 0; i < nq; i++) {
    double rank = q_in[i] * total, seen = 0, out = 0;
    for (auto &e : *h) {
      // Skipping empty buckets avoids dividing by zero and lets q = 0 land on the first bucket
      // with samples.
      if (e.count == 0) continue;
      double c = static_cast<double>(e.count), lo, hi;
      bucket_range(e.bucket, &lo, &hi);
      out = hi;
      if (seen + c >= rank) {
        // With counts 1 in (10, 0) and 3 in (20, 0), q = 0.5 gives rank 2; the first bucket leaves
        // seen = 1, so the result is 2.0 + 0.1 * 1/3, about 2.033.
        out = lo + (hi - lo) * ((rank - seen) / c);
        break;
      }
      seen += c;
    }
    q_out[i] = out;
  }
  return 0;
}

}  // extern "C"
