#include "kest/kest_b64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = kBad;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kDecode = make_decode_table();

inline uint32_t sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

extern "C" {

size_t kest_b64_encode_len(size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

size_t kest_b64_encode(const unsigned char *src, size_t src_len, char *dest, size_t dest_len) {
  if (src_len > (SIZE_MAX / 4) * 3) return 0;  // the length itself would wrap
  if (kest_b64_encode_len(src_len) > dest_len || (src_len > 0 && (!src || !dest))) return 0;
  char *o = dest;
  size_t i = 0;
  for (; i + 3 <= src_len; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  size_t rest = src_len - i;
  if (rest) {
    uint32_t v = uint32_t(src[i]) << 16 | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return size_t(o - dest);
}

size_t kest_b64_max_decode_len(size_t src_len) { return (src_len / 4 + (src_len % 4 != 0)) * 3; }

size_t kest_b64_decode(const char *src, size_t src_len, unsigned char *dest, size_t dest_len) {
  if (src_len == 0 || src_len % 4 != 0 || !src || !dest) return 0;
  size_t pad = (src[src_len - 1] == '=') + (src[src_len - 1] == '=' && src[src_len - 2] == '=');
  size_t out_len = src_len / 4 * 3 - pad;
  if (out_len > dest_len) return 0;
  size_t full = (pad ? src_len - 4 : src_len);
  unsigned char *o = dest;
  for (size_t i = 0; i < full; i += 4) {
    uint32_t a = sextet(src[i]), b = sextet(src[i + 1]), c = sextet(src[i + 2]), d = sextet(src[i + 3]);
    if ((a | b | c | d) & 0x80) return 0;  // kBad has the high bit, sextets never do
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
    o += 3;
  }
  if (pad) {
    const char *q = src + full;
    uint32_t a = sextet(q[0]), b = sextet(q[1]);
    uint32_t c = pad == 1 ? sextet(q[2]) : 0;
    if ((a | b | c) & 0x80) return 0;
    uint32_t v = a << 18 | b << 12 | c << 6;
    // Bits below the last full byte must be zero, or two texts would decode alike.
    if (pad == 2 ? (v & 0xFFFF) != 0 : (v & 0xFF) != 0) return 0;
    o[0] = uint8_t(v >> 16);
    if (pad == 1) o[1] = uint8_t(v >> 8);
    o += 3 - pad;
  }
  return size_t(o - dest);
}

}  // extern "C"
