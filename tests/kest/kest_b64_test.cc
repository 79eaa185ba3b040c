#include "kest/kest_b64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string &in) {
  std::string out(kest_b64_encode_len(in.size()), '\0');
  size_t n =
      kest_b64_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

// Returns nullopt-like marker "<fail>" when decode reports 0 for non-empty input.
std::string decode(const std::string &in) {
  std::vector<unsigned char> buf(kest_b64_max_decode_len(in.size()) + 1);
  size_t n = kest_b64_decode(in.data(), in.size(), buf.data(), buf.size());
  if (n == 0 && !in.empty()) return "<fail>";
  return std::string(buf.begin(), buf.begin() + long(n));
}

struct Vector {
  const char *plain;
  const char *coded;
};

// RFC 4648 section 10 plus every padding case over bytes with high bits.
const Vector kVectors[] = {
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xff", "/w=="},
    {"\xff\xfe", "//4="},
    {"\xfb\xff\xbf", "+/+/"},
    {"\x00\x00\x00\x00", "AAAAAA=="},
};

TEST(KestB64, KnownVectorsBothWays) {
  for (const auto &v : kVectors) {
    std::string plain(v.plain, v.plain[0] ? strlen(v.plain) : 4);
    EXPECT_EQ(encode(plain), v.coded) << v.coded;
    EXPECT_EQ(decode(v.coded), plain) << v.coded;
  }
}

TEST(KestB64, EncodeLenIsExactAndDestMustFit) {
  const std::pair<size_t, size_t> lens[] = {{0, 0}, {1, 4},   {2, 4},   {3, 4},
                                            {4, 8}, {32, 44}, {33, 44}, {34, 48}};
  for (auto [n, want] : lens) EXPECT_EQ(kest_b64_encode_len(n), want) << n;

  const unsigned char src[4] = {1, 2, 3, 4};
  char dest[8];
  memset(dest, '#', sizeof dest);
  EXPECT_EQ(kest_b64_encode(src, 4, dest, 7), 0u);  // one short
  EXPECT_EQ(kest_b64_encode(src, 4, dest, 8), 8u);
  EXPECT_EQ(std::string(dest, 8), "AQIDBA==");
  EXPECT_EQ(kest_b64_encode(src, 0, dest, 0), 0u);
}

TEST(KestB64, DecodeNeedsRoomForExactlyTheBytes) {
  unsigned char out[6];
  EXPECT_EQ(kest_b64_decode("Zm9vYg==", 8, out, 3), 0u);
  EXPECT_EQ(kest_b64_decode("Zm9vYg==", 8, out, 4), 4u);  // less than max_decode_len is enough
  EXPECT_EQ(kest_b64_max_decode_len(8), 6u);
  EXPECT_EQ(kest_b64_max_decode_len(5), 6u);
  EXPECT_EQ(kest_b64_max_decode_len(0), 0u);
}

TEST(KestB64, MalformedInputIsRefused) {
  const char *bad[] = {
      "Zg",        // unpadded
      "Zg=",       // length not a multiple of 4
      "Z===",      // three pads
      "====",      // nothing but padding
      "Zg==Zm8=",  // padding in the middle
      "Zm=v",      // '=' before a data character
      "Zh==",      // non-zero bits under the padding
      "Zm9=",      // likewise with one pad
      "Zm9v\n",    // whitespace is not skipped
      "Zm 9",      // inner space
      "Zm9-",      // URL-safe alphabet is not standard
      "Zm9_",
      "Zm9\x80",  // high byte
  };
  for (const char *b : bad) EXPECT_EQ(decode(b), "<fail>") << b;
  EXPECT_EQ(decode(std::string("Zm\0v", 4)), "<fail>");
}

TEST(KestB64, RandomRoundTrip) {
  std::mt19937 rng(7);
  for (int len = 0; len < 200; len++) {
    std::string s(size_t(len), '\0');
    for (auto &c : s) c = char(rng());
    std::string e = encode(s);
    ASSERT_EQ(e.size(), kest_b64_encode_len(s.size()));
    EXPECT_EQ(len == 0 ? std::string() : decode(e), s) << len;
  }
}

}  // namespace
