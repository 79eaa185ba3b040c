/*
 * Round-trips byte strings through one-shot LZ4 frame compression and the streaming decompressor,
 * then checks how the decoder treats cut, altered, joined and foreign input. sample() makes
 * repeatable data, compress() turns it into a frame, and decompress() drives a fresh context
 * through init, repeated decode calls and finish. Decoding stops when a call neither takes input
 * nor gives output, so the result of finish decides whether the stream ended at a frame boundary.
 */
#include "kest/kest_compress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The frame arrives in a malloc-style buffer that the caller frees, so it is copied into a vector
// first. An empty vector may pass a null pointer with length 0, and that must still succeed.
bytes compress(const bytes &in) {
  unsigned char *out = nullptr;
  size_t n = 0;
  EXPECT_EQ(kest_compress_lz4f(reinterpret_cast<const char *>(in.data()), in.size(), &out, &n), 0);
  bytes frame(out, out + n);
  std::free(out);
  EXPECT_LE(frame.size(), kest_compress_bound(KEST_COMPRESS_LZ4F, in.size()));
  return frame;
}

// Frees the context on each early return of decompress() and when an ASSERT leaves a test.
struct ctx_deleter {
  void operator()(kest_stream_decompress_ctx_t *c) const { kest_stream_decompress_destroy(c); }
};
using ctx_ptr = std::unique_ptr<kest_stream_decompress_ctx_t, ctx_deleter>;

// Feeds `in` in pieces of at most in_step bytes into outputs of at most
// out_step bytes. Returns false on any error, including an unfinished frame;
// `out` never grows past `limit` bytes.
bool decompress(const bytes &in, size_t in_step, size_t out_step, bytes &out, size_t limit = 1 << 24,
                kest_compress_type type = KEST_COMPRESS_LZ4F) {
  ctx_ptr ctx(kest_create_stream_decompress_ctx());
  if (!ctx || kest_stream_decompress_init(ctx.get(), type) != 0) return false;
  size_t at = 0;
  for (;;) {
    // The sizes are in/out: the room or bytes offered on entry, the amount used on return. With
    // in_step 777 and 1000 bytes left, 777 are offered now and, if all are taken, 223 next time.
    size_t consumed = std::min(in_step, in.size() - at);
    unsigned char chunk[4096];
    size_t produced = std::min(out_step, sizeof chunk);
    if (kest_stream_decompress(ctx.get(), in.data() + at, &consumed, chunk, &produced) != 0) return false;
    at += consumed;
    out.insert(out.end(), chunk, chunk + produced);
    if (out.size() > limit) return false;
    // Running out of input is not enough to stop, because a small out_step can leave decoded bytes
    // inside the context. Calls go on with zero input until nothing more comes out.
    if (consumed == 0 && produced == 0) break;
  }
  return kest_stream_decompress_finish(ctx.get()) == 0;
}

// Compressible data repeats the seven letters of "latency", raising roughly one byte in 29 by one,
// so an 'l' becomes 'm'. Otherwise the bytes are plain generator output. The same arguments give
// the same bytes, which keeps failures reproducible.
bytes sample(size_t n, bool compressible, unsigned seed = 7) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = compressible ? (unsigned char)("latency"[i % 7] + (rng() % 29 == 0)) : rng();
  return b;
}

struct round_trip_case {
  const char *name;
  size_t len;
  bool compressible;
  size_t in_step, out_step;
};

class CompressRoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(CompressRoundTrip, GivesTheInputBack) {
  const auto &c = GetParam();
  bytes in = sample(c.len, c.compressible);
  bytes frame = compress(in);
  bytes out;
  ASSERT_TRUE(decompress(frame, c.in_step, c.out_step, out));
  EXPECT_EQ(out, in);
  // Tiny and random inputs are left out because frame overhead can make them grow rather than
  // shrink.
  if (c.compressible && c.len > 1000) {
    EXPECT_LT(frame.size(), in.size() / 2);
  }
}

// An in_step of 1 << 20 exceeds both "whole" inputs, so they are offered in one piece. 9 << 20 is
// 9437184 bytes, which needs at least three LZ4 blocks of the 4 MiB maximum yet stays below the
// default limit of 16777216. The case names become test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressRoundTrip,
                         testing::Values(round_trip_case{"empty", 0, true, 4096, 4096},
                                         round_trip_case{"one_byte", 1, false, 4096, 4096},
                                         round_trip_case{"text_whole", 200000, true, 1 << 20, 4096},
                                         round_trip_case{"random_whole", 300000, false, 1 << 20, 4096},
                                         round_trip_case{"text_byte_by_byte", 5000, true, 1, 4096},
                                         round_trip_case{"random_tiny_output", 5000, false, 4096, 3},
                                         round_trip_case{"several_blocks_small_steps", 9 << 20, true, 777,
                                                         4096}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(Compress, BoundCoversIncompressibleInputAndRefusesUnknownTypes) {
  EXPECT_EQ(kest_compress_bound(KEST_COMPRESS_NONE, 123), 123u);
  EXPECT_GT(kest_compress_bound(KEST_COMPRESS_LZ4F, 0), 0u);
  EXPECT_EQ(kest_compress_bound(static_cast<kest_compress_type>(99), 10), 0u);
  // Both outputs start with junk so that the checks below prove a failed call resets them.
  unsigned char *out = reinterpret_cast<unsigned char *>(1);
  size_t n = 5;
  EXPECT_EQ(kest_compress_lz4f(nullptr, 3, &out, &n), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(Compress, EveryTruncationIsAnErrorAndNothingExtraIsProduced) {
  bytes in = sample(3000, true);
  bytes frame = compress(in);
  for (size_t cut = 0; cut < frame.size(); cut++) {
    bytes prefix(frame.begin(), frame.begin() + cut), out;
    // A zero-length stream holds no frame at all, which is a whole stream.
    if (cut == 0) continue;
    EXPECT_FALSE(decompress(prefix, 64, 4096, out)) << "cut at " << cut;
    EXPECT_LE(out.size(), in.size());
    // Data decoded before the cut was noticed may already be in out, but it has to be a prefix of
    // the real input.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << "cut at " << cut;
  }
}

// A flipped bit either is reported or changed nothing that matters (the
// unused match-length bits of the last token): wrong output is never given.
TEST(Compress, SingleByteCorruptionNeverGivesWrongOutput) {
  bytes in = sample(2000, true, 11);
  bytes frame = compress(in);
  for (size_t i = 0; i < frame.size(); i++) {
    // The masks change the lowest bit, the highest bit and all bits: 0x04 becomes 0x05, 0x84 and
    // 0xfb.
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      bytes bad = frame, out;
      bad[i] ^= flip;
      if (decompress(bad, 1 << 20, 4096, out, 1 << 20)) {
        EXPECT_EQ(out, in) << "byte " << i << " ^ " << int(flip);
      }
    }
  }
}

TEST(Compress, ConcatenatedFramesDecodeInOrderAndGarbageAfterAFrameIsRefused) {
  bytes a = sample(1000, true, 1), b = sample(700, false, 2);
  bytes fa = compress(a), fb = compress(b);
  bytes both = fa;
  both.insert(both.end(), fb.begin(), fb.end());
  bytes out;
  // Pieces of 100 bytes ignore the frame border, so one piece may carry the end of the first frame
  // and the start of the second.
  ASSERT_TRUE(decompress(both, 100, 4096, out));
  bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(out, ab);

  bytes tail = fa;
  tail.insert(tail.end(), {'j', 'u', 'n', 'k', '!', '!', '!', '!'});
  // decompress() appends, so leftovers from the first half must go.
  out.clear();
  EXPECT_FALSE(decompress(tail, 1 << 20, 4096, out));
}

TEST(Compress, ContextRulesAndThePlainCopyType) {
  ctx_ptr ctx(kest_create_stream_decompress_ctx());
  ASSERT_TRUE(ctx);
  unsigned char in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, out[8];
  size_t consumed = 16, produced = 8;
  EXPECT_EQ(kest_stream_decompress(ctx.get(), in, &consumed, out, &produced), -1) << "not initialised";
  EXPECT_EQ(kest_stream_decompress_finish(ctx.get()), -1);
  EXPECT_EQ(kest_stream_decompress_init(ctx.get(), static_cast<kest_compress_type>(42)), -1);
  EXPECT_EQ(kest_stream_decompress_init(ctx.get(), KEST_COMPRESS_LZ4F), 0);
  // The failed call may have overwritten both sizes, so they are set again.
  consumed = 16, produced = 8;
  EXPECT_EQ(kest_stream_decompress(ctx.get(), in, &consumed, out, &produced), -1) << "no frame magic";
  EXPECT_EQ(kest_stream_decompress_finish(ctx.get()), -1);
  // Initialising again starts over after an error.
  bytes frame = compress(bytes{9, 8, 7});
  ASSERT_EQ(kest_stream_decompress_init(ctx.get(), KEST_COMPRESS_LZ4F), 0);
  // Output room of 8 exceeds the 3 bytes held, so a single call must take the whole frame.
  consumed = frame.size(), produced = 8;
  ASSERT_EQ(kest_stream_decompress(ctx.get(), frame.data(), &consumed, out, &produced), 0);
  EXPECT_EQ(consumed, frame.size());
  ASSERT_EQ(produced, 3u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(kest_stream_decompress_finish(ctx.get()), 0);

  bytes copy;
  ASSERT_TRUE(decompress(bytes{5, 6, 7, 8, 9}, 2, 3, copy, 100, KEST_COMPRESS_NONE));
  EXPECT_EQ(copy, (bytes{5, 6, 7, 8, 9}));
  kest_stream_decompress_destroy(nullptr);
}

}  // namespace
