// Histogram text and binary forms from arbitrary bytes. Both forms are
// canonical, so whatever decodes must encode back to the very same bytes.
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
  hist_free(h);
  return 0;
}
