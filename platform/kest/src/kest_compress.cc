/*
 * Packs a whole buffer into one LZ4 frame in a single call, and unpacks data piecewise into
 * buffers the caller supplies. The unpacking side keeps its state in a context that must be
 * created, then initialised, before it is fed; finish then tells whether the input stopped at a
 * frame boundary. A decoding error makes the context refuse further work until it is initialised
 * again.
 */
#include "kest/kest_compress.h"

#include <lz4frame.h>

#include <cstdlib>
#include <cstring>
#include <new>

struct kest_stream_decompress_ctx {
  kest_compress_type type = KEST_COMPRESS_NONE;
  LZ4F_dctx *dctx = nullptr;
  bool ready = false;     // initialised and no error since
  bool in_frame = false;  // a frame has begun and not yet ended
};

namespace {

// Zeroed fields select the library defaults. The bound and the compressor both use these settings,
// so the computed capacity fits the frame actually written.
LZ4F_preferences_t frame_preferences(size_t len) {
  LZ4F_preferences_t p;
  std::memset(&p, 0, sizeof p);
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.frameInfo.contentSize = len;
  return p;
}

}  // namespace

extern "C" {

size_t kest_compress_bound(kest_compress_type type, size_t len) {
  switch (type) {
    case KEST_COMPRESS_NONE:
      return len;
    case KEST_COMPRESS_LZ4F: {
      LZ4F_preferences_t p = frame_preferences(len);
      return LZ4F_compressFrameBound(len, &p);
    }
  }
  return 0;
}

int kest_compress_lz4f(const char *in, size_t len, unsigned char **out, size_t *outlen) {
  *out = nullptr;
  *outlen = 0;
  if (!in && len) return -1;
  LZ4F_preferences_t p = frame_preferences(len);
  size_t cap = LZ4F_compressFrameBound(len, &p);
  auto *buf = static_cast<unsigned char *>(std::malloc(cap));
  if (!buf) return -1;
  size_t n = LZ4F_compressFrame(buf, cap, in, len, &p);
  if (LZ4F_isError(n)) {
    std::free(buf);
    return -1;
  }
  // The bound is generous; give back what the frame did not use.
  if (auto *shrunk = static_cast<unsigned char *>(std::realloc(buf, n ? n : 1))) buf = shrunk;
  *out = buf;
  *outlen = n;
  return 0;
}

kest_stream_decompress_ctx_t *kest_create_stream_decompress_ctx(void) {
  return new (std::nothrow) kest_stream_decompress_ctx;
}

int kest_stream_decompress_init(kest_stream_decompress_ctx_t *ctx, kest_compress_type type) {
  if (!ctx) return -1;
  // Cleared first, so a failed init leaves even a previously working context unusable.
  ctx->ready = false;
  ctx->in_frame = false;
  switch (type) {
    case KEST_COMPRESS_NONE:
      break;
    case KEST_COMPRESS_LZ4F:
      // An existing decoder is reset and reused, which also drops any half-read frame.
      if (ctx->dctx) {
        LZ4F_resetDecompressionContext(ctx->dctx);
      } else if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx->dctx, LZ4F_VERSION))) {
        ctx->dctx = nullptr;
        return -1;
      }
      break;
    default:
      return -1;
  }
  ctx->type = type;
  ctx->ready = true;
  return 0;
}

// Both counts are in-out: sizes on entry, amounts used on return. Uncompressed, 10 bytes offered
// with room for 4 give 4 and 4, and the caller offers the other 6 again.
int kest_stream_decompress(kest_stream_decompress_ctx_t *ctx, const unsigned char *in, size_t *consumed,
                           unsigned char *out, size_t *produced) {
  size_t avail = *consumed, room = *produced;
  *consumed = 0;
  *produced = 0;
  if (!ctx || !ctx->ready || (avail && !in) || (room && !out)) return -1;
  if (ctx->type == KEST_COMPRESS_NONE) {
    size_t n = avail < room ? avail : room;
    if (n) std::memcpy(out, in, n);
    *consumed = *produced = n;
    return 0;
  }
  // A call that moves no bytes must leave in_frame alone, since the hint is nonzero even before a
  // frame starts.
  size_t src = avail, dst = room;
  size_t hint = LZ4F_decompress(ctx->dctx, out, &dst, in, &src, nullptr);
  if (LZ4F_isError(hint)) {
    ctx->ready = false;
    return -1;
  }
  *consumed = src;
  *produced = dst;
  // liblz4 answers 0 exactly when a frame has been decoded and flushed whole.
  if (src || dst) ctx->in_frame = hint != 0;
  return 0;
}

// Succeeds on a ready context that was never fed, and for uncompressed data, which never sets
// in_frame.
int kest_stream_decompress_finish(kest_stream_decompress_ctx_t *ctx) {
  if (!ctx || !ctx->ready) return -1;
  return ctx->in_frame ? -1 : 0;
}

void kest_stream_decompress_destroy(kest_stream_decompress_ctx_t *ctx) {
  if (!ctx) return;
  if (ctx->dctx) LZ4F_freeDecompressionContext(ctx->dctx);
  delete ctx;
}

}  // extern "C"
