// The binary and base64 text forms (layout in quantabins.h).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qb_internal.hh"

using quantabins::entry;

namespace {

constexpr uint8_t kVersion = 1;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Must agree byte for byte with put_varint, since hist_serialize checks the caller's buffer only
// against lengths computed here.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Low seven bits go first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
// Returns the position after the last byte and checks no bound, so the caller must have sized the
// buffer.
uint8_t *put_varint(uint8_t *p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Reads a shortest-form varint of at most 64 bits; false past the end or
// for a malformed one.
bool get_varint(std::span<const uint8_t> in, size_t *pos, uint64_t *out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= in.size()) return false;
    uint8_t b = in[(*pos)++];
    // Nine bytes have supplied 63 bits, so the tenth may carry only bit 63. This also refuses a
    // continuation bit there, which keeps the shift below 64.
    if (shift == 63 && b > 1) return false;
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) {
      // A zero last byte adds nothing: 0x80 0x00 would be a second spelling of 0. Refusing it
      // leaves one encoding per value.
      if (b == 0 && shift > 0) return false;  // not the shortest form
      *out = v;
      return true;
    }
  }
  return false;
}

// The bucket count the form announces, after its version byte and count.
bool decode_header(std::span<const uint8_t> in, size_t *pos, uint64_t *n) {
  if (in.empty() || in[(*pos)++] != kVersion) return false;
  if (!get_varint(in, pos, n)) return false;
  // Each bucket needs 3 bytes, and no histogram holds more than kMaxBuckets.
  return *n <= (in.size() - *pos) / 3 && *n <= quantabins::kMaxBuckets;
}

// Fills e[0 .. n-1], which the caller must have allocated, and stops at the first bad bucket with
// the earlier entries already written. The caller therefore passes a scratch block and discards it
// on false.
bool decode_buckets(std::span<const uint8_t> in, size_t pos, uint64_t n, entry *e) {
  int prev_key = 0;
  for (uint64_t i = 0; i < n; i++, e++) {
    // The header check assumed one-byte counts; longer ones may have used up the input, so the
    // room is tested again for each bucket. It also covers the unchecked read of the first count
    // byte below.
    if (in.size() - pos < 3) return false;
    hist_bucket_t b{static_cast<int8_t>(in[pos]), static_cast<int8_t>(in[pos + 1])};
    pos += 2;
    if (!quantabins::valid(b)) return false;
    *e = quantabins::make_entry(b, 0);
    // Strict ascent rules out duplicates as well as disorder, which the binary search and merges
    // on a histogram rely on. The first bucket has no predecessor, so prev_key's initial value is
    // not compared.
    if (i > 0 && prev_key >= e->key) return false;
    prev_key = e->key;
    uint64_t count;
    if (in[pos] < 0x80) {
      count = in[pos++];  // the common one-byte count
    } else if (!get_varint(in, &pos, &count)) {
      return false;
    }
    e->count = count;
  }
  // Trailing bytes after the last bucket make the whole input malformed.
  return pos == in.size();
}

// Maps each byte to its 6-bit value, or -1 outside the alphabet. '=' is also -1, so padding
// anywhere but the end fails as an ordinary bad character.
constexpr auto kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Strict standard base64: length a multiple of 4, '=' only as final padding,
// unused bits zero.
bool b64_decode(std::span<const uint8_t> in, std::vector<uint8_t> *out) {
  if (in.size() % 4 != 0) return false;
  out->resize(in.size() / 4 * 3);
  uint8_t *o = out->data();
  // The last group is held back because only it may contain padding.
  size_t full = in.size() / 4 - (in.empty() ? 0 : 1);
  for (size_t g = 0; g < full; g++) {
    const uint8_t *p = &in[g * 4];
    int32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
    // A single -1 makes the OR negative, so one test covers all four characters.
    if ((a | b | c | d) < 0) return false;
    uint32_t w = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = static_cast<uint8_t>(w >> 16);
    *o++ = static_cast<uint8_t>(w >> 8);
    *o++ = static_cast<uint8_t>(w);
  }
  if (in.empty()) return true;
  const uint8_t *p = &in[in.size() - 4];
  int pad = (p[3] == '=') + (p[3] == '=' && p[2] == '=');
  int32_t v[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4 - pad; k++)
    if ((v[k] = kDecode[p[k]]) < 0) return false;
  uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
  // Bits that fall outside the decoded bytes must be zero. "QQ==" gives w = 0x410000 and decodes
  // to 0x41, while "QR==" gives 0x411000 and is refused.
  if ((pad == 2 && (w & 0xffff)) || (pad == 1 && (w & 0xff))) return false;
  *o++ = static_cast<uint8_t>(w >> 16);
  if (pad < 2) *o++ = static_cast<uint8_t>(w >> 8);
  if (pad < 1) *o++ = static_cast<uint8_t>(w);
  out->resize(static_cast<size_t>(o - out->data()));
  return true;
}

// Rounds up to whole groups of three bytes: 4 bytes need 8 characters.
size_t b64_len(size_t n) { return (n + 2) / 3 * 4; }

void b64_encode(std::span<const uint8_t> in, char *out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t w = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = kAlphabet[w >> 18];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = kAlphabet[(w >> 6) & 63];
    *out++ = kAlphabet[w & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t w = uint32_t{in[i]} << 16 | (rest > 1 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = kAlphabet[w >> 18];
    *out++ = kAlphabet[(w >> 12) & 63];
    *out++ = rest > 1 ? kAlphabet[(w >> 6) & 63] : '=';
    *out++ = '=';
  }
}

}  // namespace

extern "C" {

// One bucket with count 300 takes 1 + 1 + 2 + 2 = 6 bytes: version, bucket count, val and exp,
// then a two-byte count.
size_t hist_serialize_estimate(const histogram_t *h) {
  if (!h) return 0;
  size_t n = 1 + varint_len(h->size);
  for (auto &e : *h) n += 2 + varint_len(e.count);
  return n;
}

ssize_t hist_serialize(const histogram_t *h, void *buf, size_t len) {
  if (!h || !buf) return -1;
  size_t need = hist_serialize_estimate(h);
  // Checked before the first write, so a short buffer is left untouched.
  if (len < need) return -1;
  auto *p = static_cast<uint8_t *>(buf);
  *p++ = kVersion;
  p = put_varint(p, h->size);
  for (auto &e : *h) {
    *p++ = static_cast<uint8_t>(e.bucket.val);
    *p++ = static_cast<uint8_t>(e.bucket.exp);
    p = put_varint(p, e.count);
  }
  return static_cast<ssize_t>(need);
}

ssize_t hist_deserialize(histogram_t *h, const void *buf, size_t len) {
  if (!h || (!buf && len)) return -1;
  // Zero bytes are accepted as the empty histogram, without a version byte. Only the size is
  // reset; h keeps its room for later inserts.
  if (len == 0) {
    h->size = 0;
    return 0;
  }
  std::span<const uint8_t> in{static_cast<const uint8_t *>(buf), len};
  size_t pos = 0;
  uint64_t n;
  if (!decode_header(in, &pos, &n)) return -1;
  // Decoded aside: a refusal must leave h as it was.
  auto *block = static_cast<entry *>(std::malloc(std::max<size_t>(n, 1) * sizeof(entry)));
  if (!block) return -1;
  if (!decode_buckets(in, pos, n, block)) {
    std::free(block);
    return -1;
  }
  // h now owns block and its previous separate block, if it had one, is freed. The capacity passed
  // must match the allocation, which has one entry even when n is 0.
  quantabins::adopt(h, block, size_t(n), std::max<size_t>(n, 1));
  return static_cast<ssize_t>(len);
}

size_t hist_serialize_b64_estimate(const histogram_t *h) {
  return h ? b64_len(hist_serialize_estimate(h)) + 1 : 0;
}

ssize_t hist_serialize_b64(const histogram_t *h, char *buf, size_t len) {
  if (!h || !buf) return -1;
  size_t bin = hist_serialize_estimate(h);
  size_t text = b64_len(bin);
  if (len < text + 1) return -1;
  // Small histograms (nearly all) need no heap scratch.
  uint8_t small[2048];
  std::vector<uint8_t> big;
  uint8_t *tmp = small;
  if (bin > sizeof small) {
    // Allocation failure is turned into -1 here so that no exception crosses the C interface.
    try {
      big.resize(bin);
    } catch (...) {
      return -1;
    }
    tmp = big.data();
  }
  hist_serialize(h, tmp, bin);
  b64_encode({tmp, bin}, buf);
  buf[text] = '\0';
  return static_cast<ssize_t>(text);
}

ssize_t hist_deserialize_b64(histogram_t *h, const void *b64, size_t len) {
  if (!h || (!b64 && len)) return -1;
  if (len == 0) {
    h->size = 0;
    return 0;
  }
  try {
    std::vector<uint8_t> bin;
    if (!b64_decode({static_cast<const uint8_t *>(b64), len}, &bin)) return -1;
    // Nonempty text decodes to at least one byte, so the version check applies here. h changes
    // only once both the text and the binary form have been accepted.
    if (hist_deserialize(h, bin.data(), bin.size()) < 0) return -1;
    return static_cast<ssize_t>(bin.size());
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
