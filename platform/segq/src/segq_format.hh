// Encoding of records, index files and checkpoint files (layout in
// segq/segq.h), and a buffered scanner over a segment's records.
#pragma once

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Inlined: the record checks run once per message on the read path.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "segq/segq.h"

namespace segq {

constexpr size_t k_hdr = 20;
constexpr size_t k_idx_head = 24;
constexpr size_t k_idx_entry = 16;
constexpr size_t k_cp_size = 20;
constexpr uint64_t k_hdr_seed = 0x5e67a11;

inline uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return le32toh(v);
}
inline uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return le64toh(v);
}
inline uint32_t check32(const uint8_t *p, size_t n) { return uint32_t(XXH3_64bits_withSeed(p, n, k_hdr_seed)); }
// The header check of the record at p. Flattened so the fixed length picks
// the hash's 16-byte path at compile time: it runs once per message read.
__attribute__((flatten)) inline bool hdr_check_ok(const uint8_t *p) { return get32(p + 16) == check32(p, 16); }
// The payload's sum is seeded with its length and marker, so a good sum
// also vouches for those two header fields.
inline uint64_t payload_sum(const void *payload, uint32_t len, uint32_t marker) {
  return XXH3_64bits_withSeed(payload, len, uint64_t(marker) << 32 | len);
}

struct rec_hdr {
  uint32_t len = 0;
  uint32_t marker = 0;
  uint64_t sum = 0;
};

void encode_hdr(uint8_t out[k_hdr], uint32_t marker, const void *payload, uint32_t len);
// True when the header's own check holds and its length is possible.
bool decode_hdr(const uint8_t *p, rec_hdr *h);
inline bool payload_ok(const rec_hdr &h, const uint8_t *payload) {
  return payload_sum(payload, h.len, h.marker) == h.sum;
}

struct idx_entry {
  uint64_t offset;
  uint32_t marker;
  uint32_t len;
};

std::string encode_index(uint32_t log, uint64_t data_len, const std::vector<idx_entry> &entries);
// The first k_idx_head bytes of an index file of n bytes: false unless they
// fit segment log and that size. Does not look at the sum.
bool decode_index_head(const uint8_t *p, uint64_t n, uint32_t log, uint64_t *data_len);
// False when the bytes are not a consistent index of segment log. With
// entries NULL only the check and the header are looked at.
bool decode_index(const uint8_t *p, size_t n, uint32_t log, uint64_t *data_len,
                  std::vector<idx_entry> *entries);

void encode_cp(uint8_t out[k_cp_size], segq_id id);
bool decode_cp(const uint8_t *p, size_t n, segq_id *id);

std::string seg_name(uint32_t log);  // "%08x"
std::string idx_name(uint32_t log);  // "%08x.idx"
bool parse_seg_name(const char *name, uint32_t *log);
bool parse_idx_name(const char *name, uint32_t *log);
bool valid_subscriber(const char *name);

inline bool id_less(segq_id a, segq_id b) { return a.log < b.log || (a.log == b.log && a.marker < b.marker); }

// What lies at a record position.
enum class step {
  good,     // a whole record that passes its checks
  damaged,  // bytes that are not a good record; more bytes follow or may
  partial,  // a record cut short by the end of the file
  end,      // the end of the file, exactly
  io_error,
};

// Reads one segment file through a window that slides forward; records are
// returned as pointers into the window, valid until the next call.
class scanner {
 public:
  explicit scanner(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    off_ = 0;
    len_ = 0;
  }
  int fd() const { return fd_; }
  // The record at off: its header in *h and its payload in *payload when good.
  // A marker not above prev counts as damaged. Inline for the common case of
  // a good record lying whole in the window.
  step at(uint64_t off, uint32_t prev, rec_hdr *h, const uint8_t **payload) {
    return at_window(off, prev, h, payload) ? step::good : at_slow(off, prev, h, payload);
  }
  // Only the common case: a good record lying whole in the window.
  bool at_window(uint64_t off, uint32_t prev, rec_hdr *h, const uint8_t **payload) const {
    if (off < off_ || off + k_hdr > off_ + len_) return false;
    const uint8_t *p = buf_.data() + (off - off_);
    if (!whole_good(p, off_ + len_ - off - k_hdr, prev, h)) return false;
    *payload = p + k_hdr;
    return true;
  }
  // The first position after `from` where a good record with a marker above
  // prev starts; false when there is none before the end of the file (*pos
  // is then the end of the file).
  bool resync(uint64_t from, uint32_t prev, uint64_t *pos);
  // Drops what the window holds from off on, so it is read again.
  void forget_from(uint64_t off);
  // errno of the last failed read.
  int saved_errno() const { return errno_; }

 private:
  // A good record at p with at most room payload bytes after its header.
  static bool whole_good(const uint8_t *p, uint64_t room, uint32_t prev, rec_hdr *h) {
    h->len = get32(p);
    h->marker = get32(p + 4);
    h->sum = get64(p + 8);
    return h->len <= room && h->len <= SEGQ_MAX_MESSAGE && h->marker > prev && payload_ok(*h, p + k_hdr) &&
           hdr_check_ok(p);
  }
  step at_slow(uint64_t off, uint32_t prev, rec_hdr *h, const uint8_t **payload);
  // Makes [off, off+n) present; returns how many of those bytes exist.
  ssize_t fill(uint64_t off, size_t n);
  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t off_ = 0;  // file offset of buf_[0]
  size_t len_ = 0;    // valid bytes in buf_
  int errno_ = 0;
};

}  // namespace segq
