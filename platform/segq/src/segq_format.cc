/*
 * Turns record headers, segment indexes and checkpoints into little-endian bytes and back, and
 * reads a segment's records through a sliding buffer. Decoders reject input whose size, tag,
 * version or checksum does not fit. In the scanner, at_slow takes over when the inline window
 * check fails: it has fill load the bytes, then checks the header and last the payload. After
 * damage, resync tries each following offset through the same path. These calls share one buffer,
 * so a payload pointer goes stale once a later call moves or refills it.
 */
#include "segq_format.hh"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "segq_sys.hh"

namespace segq {

namespace {

constexpr uint32_t k_version = 1;
constexpr size_t k_window = 256 * 1024;

void put32(uint8_t *p, uint32_t v) {
  v = htole32(v);
  memcpy(p, &v, 4);
}
void put64(uint8_t *p, uint64_t v) {
  v = htole64(v);
  memcpy(p, &v, 8);
}

// Takes lowercase digits only, matching what seg_name prints, so "0000001f" gives 31 and
// "0000001F" is refused. Callers check the string's length first; *out is left alone on failure.
bool parse_hex8(const char *s, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

}  // namespace

void encode_hdr(uint8_t out[k_hdr], uint32_t marker, const void *payload, uint32_t len) {
  put32(out, len);
  put32(out + 4, marker);
  put64(out + 8, payload_sum(payload, len, marker));
  // Written last because it covers the 16 bytes before it, the payload's sum included.
  put32(out + 16, check32(out, 16));
}

bool decode_hdr(const uint8_t *p, rec_hdr *h) {
  h->len = get32(p);
  h->marker = get32(p + 4);
  // Marker 0 is never valid, so a run of zero bytes is rejected here before any hashing. On
  // failure h may already hold the rejected length and marker.
  if (h->len > SEGQ_MAX_MESSAGE || h->marker == 0) return false;
  if (get32(p + 16) != check32(p, 16)) return false;
  h->sum = get64(p + 8);
  return true;
}

std::string encode_index(uint32_t log, uint64_t data_len, const std::vector<idx_entry> &entries) {
  // Head, entries and an 8-byte sum: two entries make 24 + 32 + 8 = 64 bytes.
  std::string out(k_idx_head + entries.size() * k_idx_entry + 8, '\0');
  auto *p = reinterpret_cast<uint8_t *>(out.data());
  memcpy(p, "SQIX", 4);
  put32(p + 4, k_version);
  put32(p + 8, log);
  put32(p + 12, uint32_t(entries.size()));
  put64(p + 16, data_len);
  uint8_t *e = p + k_idx_head;
  for (auto &x : entries) {
    put64(e, x.offset);
    put32(e + 8, x.marker);
    put32(e + 12, x.len);
    e += k_idx_entry;
  }
  put64(e, XXH3_64bits(p, size_t(e - p)));
  return out;
}

bool decode_index_head(const uint8_t *p, uint64_t n, uint32_t log, uint64_t *data_len) {
  // The size test comes first, since the reads after it need a full head. It also makes n - 8
  // valid in decode_index.
  if (n < k_idx_head + 8 || memcmp(p, "SQIX", 4) != 0 || get32(p + 4) != k_version || get32(p + 8) != log)
    return false;
  // Held in 64 bits so the multiplication below cannot wrap. The size must match exactly: a cut or
  // extended file is refused.
  const uint64_t count = get32(p + 12);
  if (n != k_idx_head + count * k_idx_entry + 8) return false;
  *data_len = get64(p + 16);
  return true;
}

bool decode_index(const uint8_t *p, size_t n, uint32_t log, uint64_t *data_len,
                  std::vector<idx_entry> *entries) {
  uint64_t covered;
  if (!decode_index_head(p, n, log, &covered)) return false;
  if (get64(p + n - 8) != XXH3_64bits(p, n - 8)) return false;
  *data_len = covered;
  if (!entries) return true;
  entries->clear();
  entries->reserve((n - k_idx_head - 8) / k_idx_entry);
  uint64_t next_off = 0;
  uint32_t prev_marker = 0;
  for (const uint8_t *e = p + k_idx_head; e < p + n - 8; e += k_idx_entry) {
    idx_entry x{get64(e), get32(e + 8), get32(e + 12)};
    // Entries must be records of the covered bytes, in order.
    if (x.offset < next_off || x.marker <= prev_marker || x.len > SEGQ_MAX_MESSAGE ||
        x.offset + k_hdr + x.len > *data_len)
      return false;
    // Gaps between entries are allowed, overlaps are not: a 10-byte payload at offset 0 ends at
    // 30, so the next entry may start at 30 or later.
    next_off = x.offset + k_hdr + x.len;
    prev_marker = x.marker;
    entries->push_back(x);
  }
  return true;
}

void encode_cp(uint8_t out[k_cp_size], segq_id id) {
  memcpy(out, "SQCP", 4);
  put32(out + 4, k_version);
  put32(out + 8, id.log);
  put32(out + 12, id.marker);
  put32(out + 16, check32(out, 16));
}

bool decode_cp(const uint8_t *p, size_t n, segq_id *id) {
  if (n != k_cp_size || memcmp(p, "SQCP", 4) != 0 || get32(p + 4) != k_version) return false;
  if (get32(p + 16) != check32(p, 16)) return false;
  id->log = get32(p + 8);
  id->marker = get32(p + 12);
  return true;
}

std::string seg_name(uint32_t log) {
  char b[16];
  snprintf(b, sizeof b, "%08x", log);
  return b;
}

std::string idx_name(uint32_t log) { return seg_name(log) + ".idx"; }

bool parse_seg_name(const char *name, uint32_t *log) { return strlen(name) == 8 && parse_hex8(name, log); }

bool parse_idx_name(const char *name, uint32_t *log) {
  return strlen(name) == 12 && strcmp(name + 8, ".idx") == 0 && parse_hex8(name, log);
}

bool valid_subscriber(const char *name) {
  if (!name || !*name || name[0] == '.') return false;
  size_t n = 0;
  for (const char *c = name; *c; c++, n++) {
    const unsigned char u = static_cast<unsigned char>(*c);
    // The cast keeps isalnum defined for bytes above 127. The loop stops before the NUL, which
    // strchr would otherwise find.
    if (!(isalnum(u) || strchr("._~@+-", u))) return false;
  }
  return n <= 128;
}

// Returns n when the bytes are present, fewer when the read ran short, -1 on error with errno
// saved.
ssize_t scanner::fill(uint64_t off, size_t n) {
  if (off >= off_ && off + n <= off_ + len_) return ssize_t(n);
  if (off < off_ || off > off_ + len_) {
    off_ = off;
    len_ = 0;
  } else if (off > off_) {
    // Keep the bytes still needed, at the front.
    const size_t drop = size_t(off - off_);
    // With 4000 bytes held from offset 1000, a request at 4900 keeps the last 100 and reading goes
    // on at 5000.
    memmove(buf_.data(), buf_.data() + drop, len_ - drop);
    len_ -= drop;
    off_ = off;
  }
  // Even a 20-byte header request reads up to a whole window, so the following records usually
  // need no read of their own.
  const size_t want = std::max(n, k_window);
  if (buf_.size() < want) buf_.resize(want);
  ssize_t r = sys::pread_full(fd_, buf_.data() + len_, buf_.size() - len_, off_ + len_);
  if (r < 0) {
    errno_ = errno;
    return -1;
  }
  len_ += size_t(r);
  return ssize_t(std::min(n, len_));
}

// Only the length shrinks; fill then reads again from the cut. The reader needs this to see bytes
// written since the window was loaded.
void scanner::forget_from(uint64_t off) {
  if (off <= off_)
    len_ = 0;
  else if (off < off_ + len_)
    len_ = size_t(off - off_);
}

step scanner::at_slow(uint64_t off, uint32_t prev, rec_hdr *h, const uint8_t **payload) {
  // A record whole in the window that failed the quick check is damaged;
  // the header's own check tells only which kind of damage it is.
  if (off >= off_ && off + k_hdr <= off_ + len_) {
    const uint8_t *p = buf_.data() + (off - off_);
    if (!decode_hdr(p, h) || h->marker <= prev) return step::damaged;
    if (off + k_hdr + h->len <= off_ + len_) return step::damaged;
  }
  ssize_t got = fill(off, k_hdr);
  if (got < 0) return step::io_error;
  if (got == 0) return step::end;
  if (size_t(got) < k_hdr) return step::partial;
  // Decoded from the buffer again, as fill may have moved or reloaded it.
  if (!decode_hdr(buf_.data() + (off - off_), h) || h->marker <= prev) return step::damaged;
  if (k_hdr + h->len > k_window) {
    // Only a record that the file holds whole is worth a buffer its size.
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      errno_ = errno;
      return step::io_error;
    }
    if (off + k_hdr + h->len > uint64_t(st.st_size)) return step::partial;
  }
  got = fill(off, k_hdr + h->len);
  if (got < 0) return step::io_error;
  // Kept apart from damage because the file may still be growing: the reader waits on a partial
  // record in an unfinished segment.
  if (size_t(got) < k_hdr + h->len) return step::partial;
  // Taken only after the second fill, which may shift or reallocate the buffer.
  const uint8_t *pl = buf_.data() + (off - off_) + k_hdr;
  if (!payload_ok(*h, pl)) return step::damaged;
  *payload = pl;
  return step::good;
}

// Tries from itself too, so callers pass the bad record's offset plus one.
bool scanner::resync(uint64_t from, uint32_t prev, uint64_t *pos) {
  for (uint64_t p = from;; p++) {
    ssize_t got = fill(p, k_hdr);
    if (got < ssize_t(k_hdr)) {
      // Nothing whole can start here; find the file's end for the caller.
      *pos = p + uint64_t(got > 0 ? got : 0);
      return false;
    }
    rec_hdr h;
    // The header check weeds out nearly all offsets cheaply; only a match pays for the payload's
    // sum. A candidate that proves damaged or partial does not end the search.
    if (!decode_hdr(buf_.data() + (p - off_), &h) || h.marker <= prev) continue;
    const uint8_t *pl;
    if (at(p, prev, &h, &pl) == step::good) {
      *pos = p;
      return true;
    }
  }
}

}  // namespace segq
