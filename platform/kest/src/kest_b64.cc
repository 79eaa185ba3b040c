#include "kest/kest_b64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encoding: every 12-bit value maps to its two characters at once.
constexpr std::array<char, 8192> make_pair_table() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; v++) {
    t[size_t(v) * 2] = kAlphabet[v >> 6];
    t[size_t(v) * 2 + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr auto kPairs = make_pair_table();

// Decoding: one table per position in a quantum, the sextet already shifted
// into place, so a quantum is four loads OR-ed together. A character outside
// the alphabet sets bit 24, which no valid quantum has.
constexpr uint32_t kBadBit = 1u << 24;
constexpr std::array<uint32_t, 256> make_decode_table(int shift) {
  std::array<uint32_t, 256> t{};
  for (auto &v : t) v = kBadBit;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = uint32_t(i) << shift;
  return t;
}
constexpr auto kD0 = make_decode_table(18);
constexpr auto kD1 = make_decode_table(12);
constexpr auto kD2 = make_decode_table(6);
constexpr auto kD3 = make_decode_table(0);

inline uint32_t quantum(const char *q) {
  unsigned char c[4];
  memcpy(c, q, 4);  // one load, and no re-reads after the output stores
  return kD0[c[0]] | kD1[c[1]] | kD2[c[2]] | kD3[c[3]];
}

inline size_t encode_len(size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

}  // namespace

extern "C" {

size_t kest_b64_encode_len(size_t n) { return encode_len(n); }

size_t kest_b64_encode(const unsigned char *src, size_t src_len, char *dest, size_t dest_len) {
  if (src_len > (SIZE_MAX / 4) * 3) return 0;  // the length itself would wrap
  if (encode_len(src_len) > dest_len || (src_len > 0 && (!src || !dest))) return 0;
  char *o = dest;
  size_t i = 0;
  for (; i + 3 <= src_len; i += 3) {
    uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
    memcpy(o, &kPairs[(v >> 12) * 2], 2);
    memcpy(o + 2, &kPairs[(v & 0xFFF) * 2], 2);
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
  size_t full = pad ? src_len - 4 : src_len;
  unsigned char *o = dest;
  uint32_t bad = 0;  // checked once at the end: the loop stays branch-free
  size_t i = 0;
  // While another quantum follows, store 4 bytes at once; the next quantum
  // overwrites the fourth, and out_len leaves room for it.
  for (; i + 4 < full; i += 4) {
    uint32_t v = quantum(src + i);
    bad |= v;
    uint32_t be = __builtin_bswap32(v << 8);
    memcpy(o, &be, 4);
    o += 3;
  }
  if (i < full) {
    uint32_t v = quantum(src + i);
    bad |= v;
    o[0] = uint8_t(v >> 16);
    o[1] = uint8_t(v >> 8);
    o[2] = uint8_t(v);
    o += 3;
  }
  if (pad) {
    char last[4] = {src[full], src[full + 1], pad == 1 ? src[full + 2] : 'A', 'A'};
    uint32_t v = quantum(last);
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    uint32_t spare = pad == 2 ? 0xFFFF : 0xFF;
    if ((v & kBadBit) || (v & spare)) return 0;
    o[0] = uint8_t(v >> 16);
    if (pad == 1) o[1] = uint8_t(v >> 8);
    o += 3 - pad;
  }
  if (bad & kBadBit) return 0;
  return size_t(o - dest);
}

}  // extern "C"
