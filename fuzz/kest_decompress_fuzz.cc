// The streaming LZ4 frame decompressor on arbitrary bytes, fed in pieces of
// the size the first byte gives into small outputs: never a read past the
// input or a write past the room, and a bounded result.
#include <cstdint>
#include <cstdlib>

#include "kest/kest_compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0]) + 1, out_room = size_t(data[0] % 61) + 1;
  data++;
  size--;
  kest_stream_decompress_ctx_t *ctx = kest_create_stream_decompress_ctx();
  if (!ctx || kest_stream_decompress_init(ctx, KEST_COMPRESS_LZ4F) != 0) abort();
  unsigned char out[64];
  size_t at = 0, total = 0;
  for (;;) {
    size_t consumed = size - at < step ? size - at : step, produced = out_room;
    if (kest_stream_decompress(ctx, data + at, &consumed, out, &produced) != 0) break;
    if (consumed > step || produced > out_room) abort();
    at += consumed;
    total += produced;
    if ((consumed == 0 && produced == 0) || total > (64u << 20)) break;
  }
  kest_stream_decompress_finish(ctx);
  kest_stream_decompress_destroy(ctx);
  return 0;
}
