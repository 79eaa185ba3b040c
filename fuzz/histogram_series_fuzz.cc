// histogram_series_deserialize on arbitrary bytes, then every entry loaded
// by foreach and by lookup, then written out and read back. A first byte of
// 0 means the rest is the form before compression (compressed here), so the
// fuzzer reaches the entry decoder instead of LZ4's checks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kest/kest_compress.h"
#include "util/histogram_series.h"

namespace {

bool visit(uint64_t, histogram_t *h, void *count) {
  if (h) *static_cast<uint64_t *>(count) += uint64_t(hist_bucket_count(h));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  unsigned char *frame = nullptr;
  size_t frame_len = 0;
  const uint8_t *in = data;
  size_t in_len = size;
  if (data[0] == 0) {
    if (kest_compress_lz4f(reinterpret_cast<const char *>(data + 1), size - 1, &frame, &frame_len) != 0)
      abort();
    in = frame;
    in_len = frame_len;
  }
  histogram_series_t *hs = histogram_series_deserialize(in, in_len);
  std::free(frame);
  if (!hs) return 0;
  uint64_t buckets = 0;
  if (!histogram_series_foreach(hs, visit, &buckets)) abort();
  for (uint32_t i = 0; i < hs->n_entries; i++) histogram_series_at(hs, hs->base_ms + hs->offsets_ms[i]);
  size_t max = histogram_series_serialize_maxsize(hs), actual = 0;
  std::vector<unsigned char> out(max);
  if (!histogram_series_serialize(hs, out.data(), out.size(), &actual) || actual > max) abort();
  histogram_series_t *back = histogram_series_deserialize(out.data(), actual);
  if (!back || back->n_entries != hs->n_entries) abort();
  histogram_series_free(back);
  histogram_series_free(hs);
  return 0;
}
