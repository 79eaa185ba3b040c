/*
 * Reads and writes files of histogram series records. parse() walks the buffer header by header
 * and stops at the first record it cannot accept, while append_series() builds one record and adds
 * it to the end of a string. The two share the header offsets, the get and put pair and fnv1a, so
 * a layout change must be made on both sides.
 */
#include "common/hist_file.hh"

#include <cstring>

namespace mirvel::histfile {

namespace {

constexpr char kMagic[4] = {'M', 'V', 'H', 'S'};

uint32_t fnv1a(const unsigned char *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Assembles the value by shifts, so the host's byte order does not matter: the bytes 0x34 0x12
// give 0x1234.
uint64_t get(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void put(unsigned char *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool parse(std::string_view file, std::vector<record> &out, std::string &err, uint64_t &err_at) {
  size_t at = 0;
  while (at < file.size()) {
    err_at = at;
    if (file.size() - at < kHeaderSize) {
      err = "record header cut short (" + std::to_string(file.size() - at) + " of 32 bytes)";
      return false;
    }
    const auto *h = reinterpret_cast<const unsigned char *>(file.data() + at);
    if (std::memcmp(h, kMagic, 4) != 0) {
      err = "not a histogram series record (no MVHS magic)";
      return false;
    }
    // Checked before any later field is used, so a damaged length cannot steer the walk.
    if (uint32_t(get(h + 28, 4)) != fnv1a(h, 28)) {
      err = "record header checksum mismatch";
      return false;
    }
    record r;
    r.at = at;
    uint16_t version = uint16_t(get(h + 4, 2));
    if (version != kVersion) {
      err = "record format version " + std::to_string(version) + " is not supported";
      return false;
    }
    r.flags = uint16_t(get(h + 6, 2));
    r.base_ms = get(h + 8, 8);
    r.window_ms = uint32_t(get(h + 16, 4));
    r.entries = uint32_t(get(h + 20, 4));
    size_t len = size_t(get(h + 24, 4));
    // Subtracting keeps the test free of overflow; the header check above guarantees that at least
    // 32 bytes are left.
    if (file.size() - at - kHeaderSize < len) {
      err = "record payload of " + std::to_string(len) + " bytes runs past the end of the file";
      return false;
    }
    r.payload = file.substr(at + kHeaderSize, len);
    out.push_back(r);
    at += kHeaderSize + len;
  }
  return true;
}

bool append_series(std::string &out, histogram_series_t *hs, uint16_t flags) {
  size_t max = histogram_series_serialize_maxsize(hs), actual = 0;
  std::string frame(max, '\0');
  // The length field has 4 bytes, so a larger frame is refused. Nothing has been added to out yet,
  // so a failure leaves it as it was.
  if (!histogram_series_serialize(hs, frame.data(), frame.size(), &actual) || actual > frame.size() ||
      actual > UINT32_MAX)
    return false;
  unsigned char h[kHeaderSize];
  std::memcpy(h, kMagic, 4);
  put(h + 4, kVersion, 2);
  put(h + 6, flags, 2);
  put(h + 8, hs->base_ms, 8);
  put(h + 16, hs->window_ms, 4);
  put(h + 20, hs->n_entries, 4);
  put(h + 24, actual, 4);
  // Goes last, since it covers the 28 bytes filled in above.
  put(h + 28, fnv1a(h, 28), 4);
  out.append(reinterpret_cast<const char *>(h), kHeaderSize);
  out.append(frame.data(), actual);
  return true;
}

}  // namespace mirvel::histfile
