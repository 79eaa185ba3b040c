#include "kest/kest_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_dash_pos(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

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
  unsigned char out[16];
  int o = 0;
  for (int i = 0; i < 36;) {
    if (is_dash_pos(i)) {
      if (in[i] != '-') return -1;  // also stops at a NUL before position 36
      i++;
      continue;
    }
    int hi = hexval(in[i]);
    if (hi < 0) return -1;
    int lo = hexval(in[i + 1]);
    if (lo < 0) return -1;
    out[o++] = static_cast<unsigned char>(hi << 4 | lo);
    i += 2;
  }
  memcpy(uu, out, 16);
  return 0;
}

void kest_uuid_unparse_lower(const uuid_t uu, char *out) {
  static const char hex[] = "0123456789abcdef";
  int o = 0;
  for (int b = 0; b < 16; b++) {
    if (b == 4 || b == 6 || b == 8 || b == 10) out[o++] = '-';
    out[o++] = hex[uu[b] >> 4];
    out[o++] = hex[uu[b] & 15];
  }
  out[o] = '\0';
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
