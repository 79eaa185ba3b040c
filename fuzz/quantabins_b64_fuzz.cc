// Histogram text and binary forms from arbitrary bytes. Both forms are
// canonical, so whatever decodes must encode back to the very same bytes.
// The same bytes read as buckets and counts must build, by bulk
// construction, exactly what building bucket by bucket gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quantabins/quantabins.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void exercise(histogram_t *h) {
  histogram_t *c = hist_clone(h);
  check(c != nullptr);
  hist_subtract_as_int64(c, h);
  hist_add_as_int64(c, h);
  const histogram_t *srcs[] = {h};
  check(hist_accumulate(c, srcs, 1) == 0);
  double q[] = {0, 0.5, 1}, out[3];
  hist_approx_quantile(c, q, 3, out);
  hist_approx_mean(c);
  hist_remove_zeroes(c);
  hist_free(c);
}

bool equal(const histogram_t *a, const histogram_t *b) {
  if (hist_bucket_count(a) != hist_bucket_count(b)) return false;
  for (int i = 0; i < hist_bucket_count(a); i++) {
    hist_bucket_t x, y;
    uint64_t cx, cy;
    hist_bucket_idx_bucket(a, i, &x, &cx);
    hist_bucket_idx_bucket(b, i, &y, &cy);
    if (x.val != y.val || x.exp != y.exp || cx != cy) return false;
  }
  return true;
}

// Three bytes per bucket: val, exp and a signed count.
void bulk(const histogram_t *base, const std::vector<uint8_t> &in) {
  std::vector<hist_bucket_t> b;
  std::vector<uint64_t> c;
  for (size_t i = 0; i + 3 <= in.size(); i += 3) {
    b.push_back({int8_t(in[i]), int8_t(in[i + 1])});
    c.push_back(uint64_t(int64_t(int8_t(in[i + 2])) << (in[i + 2] & 0x3f)));
  }
  histogram_t *appended = hist_alloc();
  bool ok = true;
  for (size_t i = 0; i < b.size() && ok; i++) ok = hist_insert_raw_end(appended, b[i], c[i]) == 0;
  histogram_t *sorted = hist_alloc_sorted(b.data(), c.data(), int(b.size()));
  check((sorted != nullptr) == ok);
  if (sorted) check(equal(sorted, appended));
  histogram_t *sum = hist_alloc_sum_as_int64(base, b.data(), c.data(), int(b.size()));
  histogram_t *ref = hist_clone(base);
  if (ok && hist_add_as_int64(ref, appended) == 0) {
    hist_remove_zeroes(ref);
    check(sum != nullptr && equal(sum, ref));
  } else {
    check(sum == nullptr);
  }
  hist_free(ref);
  hist_free(sum);
  hist_free(sorted);
  hist_free(appended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A heap copy of exactly `size` bytes, so any over-read is caught.
  std::vector<uint8_t> in(data, data + size);
  histogram_t *h = hist_alloc();
  if (hist_deserialize_b64(h, in.data(), in.size()) >= 0 && size > 0) {
    std::vector<char> text(hist_serialize_b64_estimate(h));
    ssize_t n = hist_serialize_b64(h, text.data(), text.size());
    check(n == static_cast<ssize_t>(size) && memcmp(text.data(), in.data(), size) == 0);
    exercise(h);
  }
  if (hist_deserialize(h, in.data(), in.size()) >= 0 && size > 0) {
    std::vector<uint8_t> bin(hist_serialize_estimate(h));
    ssize_t n = hist_serialize(h, bin.data(), bin.size());
    check(n == static_cast<ssize_t>(size) && memcmp(bin.data(), in.data(), size) == 0);
    exercise(h);
  }
  bulk(h, in);
  hist_free(h);
  return 0;
}
