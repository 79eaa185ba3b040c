#include "kest/kest_uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

// Nibble value of each byte, 0xff for bytes that are no hex digit.
constexpr std::array<uint8_t, 256> make_nibbles() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[(size_t)c] = 0xff;
    if (c >= '0' && c <= '9') t[(size_t)c] = uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') t[(size_t)c] = uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') t[(size_t)c] = uint8_t(c - 'A' + 10);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kNibble = make_nibbles();

// Offsets of the 16 byte pairs in the 36-character text.
constexpr int kPairAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The two lower-case hex digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> make_pairs() {
  std::array<std::array<char, 2>, 256> t{};
  const char hex[] = "0123456789abcdef";
  for (int b = 0; b < 256; b++) t[(size_t)b] = {hex[b >> 4], hex[b & 15]};
  return t;
}
constexpr std::array<std::array<char, 2>, 256> kPairs = make_pairs();

void fill_random(unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += got;
    n -= size_t(got);
  }
  if (n > 0) {  // no kernel entropy call: fall back to the C++ device
    std::random_device rd;
    while (n-- > 0) *p++ = static_cast<unsigned char>(rd());
  }
}

}  // namespace

extern "C" {

int kest_uuid_parse(const char *in, uuid_t uu) {
  if (!in || !uu) return -1;
  // Read in text order, so a NUL before position 36 fails where it stands
  // and nothing past it is read.
  unsigned char out[16];
  for (int b = 0; b < 16; b++) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in) + kPairAt[b];
    if ((b == 4 || b == 6 || b == 8 || b == 10) && p[-1] != '-') return -1;
    uint8_t hi = kNibble[p[0]];
    if (hi == 0xff) return -1;
    uint8_t lo = kNibble[p[1]];
    if (lo == 0xff) return -1;
    out[b] = static_cast<unsigned char>(hi << 4 | lo);
  }
  memcpy(uu, out, 16);
  return 0;
}

void kest_uuid_unparse_lower(const uuid_t uu, char *out) {
  for (int b = 0; b < 16; b++) memcpy(out + kPairAt[b], kPairs[uu[b]].data(), 2);
  out[8] = out[13] = out[18] = out[23] = '-';
  out[36] = '\0';
}

void kest_uuid_generate(uuid_t uu) {
  fill_random(uu, 16);
  uu[6] = static_cast<unsigned char>((uu[6] & 0x0F) | 0x40);
  uu[8] = static_cast<unsigned char>((uu[8] & 0x3F) | 0x80);
}

int kest_uuid_compare(const uuid_t a, const uuid_t b) { return memcmp(a, b, 16); }
void kest_uuid_copy(uuid_t dst, const uuid_t src) { memmove(dst, src, 16); }
void kest_uuid_clear(uuid_t uu) { memset(uu, 0, 16); }

int kest_uuid_is_null(const uuid_t uu) {
  unsigned char acc = 0;
  for (int i = 0; i < 16; i++) acc |= uu[i];
  return acc == 0;
}

}  // extern "C"
