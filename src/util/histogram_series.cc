// Histogram series and their serialized form.
#include "util/histogram_series.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/kest_compress.h"

// Keeps histograms by time offset in two parallel arrays and converts them to and from a
// compressed form in which an entry may be a difference from its predecessor. Reading back
// inflates the frame into a buffer the series owns, checks lengths and marks entries unloaded; an
// entry is decoded on first access, together with the unloaded differences leading to it. Unloaded
// entries depend on their index and predecessor, so they are decoded before either changes.
// Writing loads the whole series, lays the plain form out in the caller's buffer, then copies the
// compressed frame over it if that fits.
extern "C" const uint64_t bvl_limits[7] = {
    0xffULL, 0xffffULL, 0xffffffULL, 0xffffffffULL, 0xffffffffffULL, 0xffffffffffffULL, 0xffffffffffffffULL,
};

namespace {

// An entry ends with its bucket count as a u16, so no larger count can be stored.
constexpr uint32_t kMaxBuckets = 65535;
constexpr size_t kInflateStart = 0x20000;
constexpr size_t kInflateMinRoom = 4096;

uint32_t get32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const unsigned char *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}

// ---- counts ----

// Bytes the count takes in the variable-length form (1 to 9).
size_t count_width(uint64_t count) {
  // A top byte of 0xff marks a small negative difference in two's complement. Its complement is
  // short: -2 becomes 1 and takes one byte instead of nine.
  uint64_t v = (count >> 56) == 0xff ? ~count : count;
  // Zero takes the longer form, two bytes, because an empty high nibble in the lead byte means
  // that value bytes follow.
  if (v >= 1 && v <= 15) return 1;
  size_t k = 0;
  while (k < 7 && v > bvl_limits[k]) k++;
  // One lead byte plus k + 1 value bytes: 300 exceeds only the first limit, so k is 1 and the
  // width 3.
  return k + 2;
}

// Must choose the same form as count_width, since write_entry checks the room once from those
// widths and then writes unchecked. 5 becomes 0x50, -2 becomes 0x18, and 300 becomes 0x01 0x2c
// 0x01.
unsigned char *put_count(unsigned char *p, uint64_t count) {
  uint8_t flag = 0;
  uint64_t v = count;
  if ((count >> 56) == 0xff) {
    v = ~count;
    flag = BLVC;
  }
  if (v >= 1 && v <= 15) {
    *p++ = uint8_t(v << 4) | flag;
    return p;
  }
  unsigned k = 0;
  while (k < 7 && v > bvl_limits[k]) k++;
  *p++ = uint8_t(flag | k);
  for (unsigned i = 0; i <= k; i++) *p++ = uint8_t(v >> (8 * i));
  return p;
}

// Reads one count from [p, end); nullptr when it runs past end.
const unsigned char *get_count(const unsigned char *p, const unsigned char *end, uint64_t &count) {
  if (p >= end) return nullptr;
  uint8_t lead = *p++;
  uint64_t v;
  if (lead & BVALMASK) {
    v = lead >> 4;
  } else {
    // The low three bits hold the number of value bytes less one, so n is 1 to 8 and the shifts
    // below stay under 64.
    size_t n = size_t(lead & BLVMASK) + 1;
    if (size_t(end - p) < n) return nullptr;
    v = 0;
    for (size_t i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
    p += n;
  }
  count = (lead & BLVC) ? ~v : v;
  return p;
}

// ---- the working buffer of a read-back series ----

struct form {
  // Borrowed from the series, so a form must not outlive hs->buff.
  const unsigned char *b;
  size_t len;
  uint32_t n;  // entries in the form (later additions are never in it)

  explicit form(const histogram_series_t *hs)
      : b(hs->buff),
        len(hs->buff_len),
        n(hs->buff && hs->buff_len >= HSS_VAR_BASE ? get32(hs->buff + 12) : 0) {}
  // Entry words start after the n offset slots; i must be below n.
  uint32_t word(uint32_t i) const { return get32(b + HSS_VAR_BASE + 4 * size_t(n) + 4 * size_t(i)); }
  size_t data_at() const { return HSS_VAR_BASE + 8 * size_t(n); }
};

struct bucket_row {
  hist_bucket_t b;
  uint64_t count;
};

// Decoded buckets of one entry, as the columns the histogram library builds
// from. Typical entries fit the fixed room, so loading allocates nothing
// but the histograms themselves.
class columns {
 public:
  bool resize(size_t n) {
    if (n > kSmall) {
      try {
        big_b_.resize(n);
        big_c_.resize(n);
      } catch (...) {
        return false;
      }
    }
    // Set again on each call, because a vector may have moved its storage and n may have crossed
    // kSmall since the entry before.
    b_ = n > kSmall ? big_b_.data() : small_b_;
    c_ = n > kSmall ? big_c_.data() : small_c_;
    n_ = n;
    return true;
  }
  hist_bucket_t *buckets() { return b_; }
  uint64_t *counts() { return c_; }
  int size() const { return int(n_); }

 private:
  static constexpr size_t kSmall = 512;
  hist_bucket_t small_b_[kSmall];
  uint64_t small_c_[kSmall];
  std::vector<hist_bucket_t> big_b_;
  std::vector<uint64_t> big_c_;
  hist_bucket_t *b_ = small_b_;
  uint64_t *c_ = small_c_;
  size_t n_ = 0;
};

// Entry i's stored buckets into cols; false if the entry does not fit its
// recorded bytes exactly.
bool decode_entry(const form &f, uint32_t i, columns &cols) {
  size_t data_len = f.len - f.data_at();
  // Only ends are stored: an entry starts where the previous one stops. The mask removes the
  // encoding bits.
  size_t start = i ? (f.word(i - 1) & HIST_END_MASK) : 0, end = f.word(i) & HIST_END_MASK;
  // The trailing bucket count alone takes two bytes, so a shorter entry cannot be read; checking
  // first keeps stop from falling before p.
  if (start > end || end > data_len || end - start < 2) return false;
  const unsigned char *p = f.b + f.data_at() + start, *stop = f.b + f.data_at() + end - 2;
  size_t nb = size_t(stop[0]) | size_t(stop[1]) << 8;
  // Ensures that the exp and val columns lie before stop. The counts have no fixed size, so
  // get_count checks each one against stop.
  if (size_t(stop - p) < 2 * nb || !cols.resize(nb)) return false;
  const unsigned char *exps = p, *vals = p + nb, *counts = p + 2 * nb;
  hist_bucket_t *b = cols.buckets();
  uint64_t *c = cols.counts();
  uint8_t val = 0;
  for (size_t k = 0; k < nb; k++) {
    if (!(counts = get_count(counts, stop, c[k]))) return false;
    // Within a run of equal exps, vals are increments modulo 256. For -10 and -25 the stored bytes
    // are 246 and 241; 246 + 241 wraps to 231, which is -25 as int8_t.
    val = (k > 0 && exps[k] == exps[k - 1]) ? uint8_t(val + vals[k]) : vals[k];
    b[k] = hist_bucket_t{int8_t(val), int8_t(exps[k])};
  }
  // Bytes left between the last count and the trailer also make the entry damaged.
  return counts == stop;
}

// Loads entry k, whose predecessor is loaded already if k is a difference.
// The histogram library refuses buckets that are invalid or out of order,
// and a difference whose sum overflows; the entry then has no histogram.
void load_one(histogram_series_t *hs, const form &f, uint32_t k, columns &cols) {
  histogram_t *h = nullptr;
  if (k < f.n && decode_entry(f, k, cols)) {
    uint32_t enc = f.word(k) & HIST_ENCODING_MASK;
    if (enc == HIST_ENCODING_FULL) {
      h = hist_alloc_sorted(cols.buckets(), cols.counts(), cols.size());
    } else if (enc == HIST_ENCODING_DIFF && k > 0 && hs->histograms[k - 1]) {
      // The null test would let HIST_NOT_LOADED through, so the predecessor must have been loaded
      // before this call. A NULL predecessor leaves this entry NULL too.
      h = hist_alloc_sum_as_int64(hs->histograms[k - 1], cols.buckets(), cols.counts(), cols.size());
    }
  }
  hs->histograms[k] = h;
}

// Entry i's histogram (nullptr if damaged). A chain of differences is walked
// back to its first unloaded entry and rebuilt forward, without recursion,
// so no crafted chain length can exhaust the stack.
histogram_t *load(histogram_series_t *hs, uint32_t i) {
  if (hs->histograms[i] != HIST_NOT_LOADED) return hs->histograms[i];
  form f(hs);
  if (i >= f.n) {
    hs->histograms[i] = nullptr;
    return nullptr;
  }
  uint32_t j = i;
  // Stops at a full entry, at entry 0, or after a predecessor already decoded. If 3 is full and 4
  // and 5 are unloaded differences, a request for 5 gives j = 3 and loads 3, 4 and 5 in that
  // order.
  while (j > 0 && (f.word(j) & HIST_ENCODING_MASK) == HIST_ENCODING_DIFF &&
         hs->histograms[j - 1] == HIST_NOT_LOADED)
    j--;
  columns cols;
  for (uint32_t k = j; k <= i; k++) load_one(hs, f, k, cols);
  return hs->histograms[i];
}

void load_all(histogram_series_t *hs) {
  for (uint32_t i = 0; i < hs->n_entries; i++) load(hs, i);
}

bool grow(histogram_series_t *hs) {
  if (hs->n_entries < hs->n_alloc) return true;
  if (hs->n_alloc == UINT32_MAX) return false;
  // Grows by half: 32, 48, 72. A read-back series can have n_alloc 1, whose half is 0, so at least
  // one slot is added.
  uint64_t want = hs->n_alloc == 0 ? HIST_SERIES_START_SIZE
                                   : uint64_t(hs->n_alloc) + (hs->n_alloc / 2 ? hs->n_alloc / 2 : 1);
  if (want > UINT32_MAX) want = UINT32_MAX;
  auto *h = static_cast<histogram_t **>(std::realloc(hs->histograms, want * sizeof(histogram_t *)));
  if (!h) return false;
  hs->histograms = h;
  // If this fails, the first array is already larger but n_alloc keeps its old value, so both
  // arrays still hold at least n_alloc slots.
  auto *o = static_cast<uint32_t *>(std::realloc(hs->offsets_ms, want * sizeof(uint32_t)));
  if (!o) return false;
  hs->offsets_ms = o;
  hs->n_alloc = uint32_t(want);
  return true;
}

// Writes h's buckets at out + at (room: cap bytes in all); returns the end
// position, or 0 when the entry does not fit.
size_t write_entry(const histogram_t *h, unsigned char *out, size_t at, size_t cap,
                   std::vector<bucket_row> &rows) {
  int nb = hist_bucket_count(h);
  if (nb < 0 || uint32_t(nb) > kMaxBuckets) return 0;
  rows.resize(size_t(nb));
  // Two column bytes per bucket and the u16 trailer. As need is at least 2, a successful end
  // position is never 0, which leaves 0 free to mean failure.
  size_t need = 2 * size_t(nb) + 2;
  for (int k = 0; k < nb; k++) {
    hist_bucket_idx_bucket(h, k, &rows[k].b, &rows[k].count);
    need += count_width(rows[k].count);
  }
  if (at > cap || cap - at < need) return 0;
  unsigned char *exps = out + at, *vals = exps + nb, *p = vals + nb;
  for (int k = 0; k < nb; k++) {
    exps[k] = uint8_t(rows[k].b.exp);
    bool run = k > 0 && rows[k].b.exp == rows[k - 1].b.exp;
    vals[k] = run ? uint8_t(uint8_t(rows[k].b.val) - uint8_t(rows[k - 1].b.val)) : uint8_t(rows[k].b.val);
  }
  for (int k = 0; k < nb; k++) p = put_count(p, rows[k].count);
  p[0] = uint8_t(nb);
  p[1] = uint8_t(nb >> 8);
  return at + need;
}

}  // namespace

extern "C" {

histogram_series_t *histogram_series_alloc(uint64_t base_ms, uint32_t window_ms) {
  // The zero test must come first, or the remainder would divide by zero.
  if (window_ms == 0 || base_ms % window_ms != 0) return nullptr;
  auto *hs = static_cast<histogram_series_t *>(std::calloc(1, sizeof(histogram_series_t)));
  if (!hs) return nullptr;
  hs->base_ms = base_ms;
  hs->window_ms = window_ms;
  return hs;
}

bool histogram_series_add(histogram_series_t *hs, uint64_t whence_ms, histogram_t *h, bool give) {
  if (!hs || !h || h == HIST_NOT_LOADED) return false;
  // The lower bound is tested first so that the subtraction cannot wrap; the offset then fits 32
  // bits because window_ms does.
  if (whence_ms < hs->base_ms || whence_ms - hs->base_ms > hs->window_ms) return false;
  uint32_t off = uint32_t(whence_ms - hs->base_ms);
  // Searches from the latest entry, so appending in time order is quick. k ends at the last offset
  // not above off, or -1: with offsets 0, 10, 20 and off 15, k is 1 and the new entry goes to
  // index 2.
  int64_t k = int64_t(hs->n_entries) - 1;
  while (k >= 0 && hs->offsets_ms[k] > off) k--;

  if (k >= 0 && hs->offsets_ms[k] == off) {
    histogram_t *e = load(hs, uint32_t(k));
    // The next entry may still be a stored difference from this one: decode
    // it before this one changes.
    if (uint64_t(k) + 1 < hs->n_entries) load(hs, uint32_t(k) + 1);
    // A damaged entry has nothing to sum with, so the new histogram takes its place.
    if (!e) {
      histogram_t *c = give ? h : hist_clone(h);
      if (!c) return false;
      hs->histograms[k] = c;
      return true;
    }
    const histogram_t *src[1] = {h};
    hist_accumulate(e, src, 1);
    if (give) hist_free(h);
    return true;
  }

  // Room is made before h is taken or copied, so a failure leaves h with the caller and the
  // entries as they were.
  if (!grow(hs)) return false;
  histogram_t *c = give ? h : hist_clone(h);
  if (!c) return false;
  uint32_t at = uint32_t(k + 1);
  if (at < hs->n_entries) {
    // Unloaded entries are decoded by index, so none may move while unloaded.
    load_all(hs);
    std::memmove(hs->histograms + at + 1, hs->histograms + at, (hs->n_entries - at) * sizeof(histogram_t *));
    std::memmove(hs->offsets_ms + at + 1, hs->offsets_ms + at, (hs->n_entries - at) * sizeof(uint32_t));
  }
  hs->histograms[at] = c;
  hs->offsets_ms[at] = off;
  hs->n_entries++;
  return true;
}

histogram_t *histogram_series_at(histogram_series_t *hs, uint64_t whence_ms) {
  if (!hs || whence_ms < hs->base_ms || whence_ms - hs->base_ms > hs->window_ms) return nullptr;
  uint32_t off = uint32_t(whence_ms - hs->base_ms);
  // Finds the first offset not below off; the search needs the offsets in ascending order.
  uint32_t lo = 0, hi = hs->n_entries;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (hs->offsets_ms[mid] < off) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == hs->n_entries || hs->offsets_ms[lo] != off) return nullptr;
  return load(hs, lo);
}

bool histogram_series_foreach(histogram_series_t *hs, histogram_series_foreach_func f, void *closure) {
  if (!hs || !f) return false;
  for (uint32_t i = 0; i < hs->n_entries; i++)
    if (!f(hs->base_ms + hs->offsets_ms[i], load(hs, i), closure)) return false;
  return true;
}

bool histogram_series_remove(histogram_series_t *hs, uint64_t whence_ms) { return false; }

void histogram_series_free(histogram_series_t *hs) {
  if (!hs) return;
  // The marker is not an allocation and must not reach hist_free.
  for (uint32_t i = 0; i < hs->n_entries; i++)
    if (hs->histograms[i] != HIST_NOT_LOADED) hist_free(hs->histograms[i]);
  std::free(hs->histograms);
  std::free(hs->offsets_ms);
  std::free(hs->buff);
  std::free(hs);
}

size_t histogram_series_serialize_maxsize(histogram_series_t *hs) {
  if (!hs) return 0;
  load_all(hs);
  uint64_t buckets = 0;
  for (uint32_t i = 0; i < hs->n_entries; i++) buckets += uint64_t(hist_bucket_count(hs->histograms[i]));
  // Worst case: 8 table bytes and a 2-byte trailer per entry; an exp, a val and a 9-byte count per
  // bucket.
  uint64_t raw = HSS_VAR_BASE + 10 * uint64_t(hs->n_entries) + 11 * buckets;
  return kest_compress_bound(KEST_COMPRESS_LZ4F, size_t(raw));
}

bool histogram_series_serialize(histogram_series_t *hs, void *buff, size_t buff_len, size_t *actual_size) {
  // A null buffer of length 0 is accepted: the call returns false but leaves the maxsize in
  // *actual_size.
  if (!hs || !actual_size || (!buff && buff_len)) return false;
  *actual_size = histogram_series_serialize_maxsize(hs);  // loads every entry
  auto *out = static_cast<unsigned char *>(buff);
  const uint32_t n = hs->n_entries;
  if (buff_len < 8) return false;
  put64(out, hs->base_ms);
  if (buff_len < 12) return false;
  put32(out + 8, hs->window_ms);
  if (buff_len < 16) return false;
  put32(out + 12, n);

  const size_t data_at = HSS_VAR_BASE + 8 * size_t(n);
  // Clamped to 0 because the subtraction would wrap for a short buffer; write_entry then refuses
  // the entry.
  const size_t data_cap = buff_len > data_at ? buff_len - data_at : 0;
  std::vector<bucket_row> rows;
  histogram_t *empty = nullptr;
  size_t end = 0;
  uint32_t last_full = 0;
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; i++) {
    if (buff_len < 4 * size_t(i) + 20) {
      ok = false;
      break;
    }
    put32(out + HSS_VAR_BASE + 4 * size_t(i),
          i ? hs->offsets_ms[i] - hs->offsets_ms[i - 1] : hs->offsets_ms[0]);
    histogram_t *h = hs->histograms[i];
    if (!h && !empty && !(empty = hist_alloc())) {
      ok = false;
      break;
    }
    // With the last full entry at 0, entries 1 to 60 may be differences and 61 is written in full.
    // A damaged predecessor is NULL and also forces a full entry.
    const histogram_t *p = (i == 0 || i - last_full > MAX_DIFF_FRAMES) ? nullptr : hs->histograms[i - 1];
    uint32_t enc = HIST_ENCODING_FULL;
    size_t next = 0;
    if (p && h) {
      histogram_t *d = hist_clone(h);
      // A difference is worth storing only if it has fewer buckets than the histogram itself;
      // otherwise enc stays full.
      if (d && hist_subtract_as_int64(d, p) == 0 && hist_bucket_count(d) < hist_bucket_count(h)) {
        enc = HIST_ENCODING_DIFF;
        next = write_entry(d, out + data_at, end, data_cap, rows);
      }
      hist_free(d);
    } else if (h) {
      // Changes the series' own histogram, so the next entry's difference is taken from the
      // stripped one, as the reader will rebuild it.
      hist_remove_zeroes(h);
    }
    if (enc == HIST_ENCODING_FULL) {
      next = write_entry(h ? h : empty, out + data_at, end, data_cap, rows);
      last_full = i;
    }
    size_t word_at = HSS_VAR_BASE + 4 * size_t(n) + 4 * size_t(i);
    // An end above 30 bits would run into the encoding bits of the word.
    if (next == 0 || next > HIST_END_MASK || buff_len < word_at + 4) {
      ok = false;
      break;
    }
    end = next;
    put32(out + word_at, uint32_t(end) | enc);
  }
  hist_free(empty);
  if (!ok) return false;

  unsigned char *frame = nullptr;
  size_t frame_len = 0;
  // The source is the caller's buffer, so the frame is built in separate memory and copied back
  // afterwards.
  if (kest_compress_lz4f(reinterpret_cast<const char *>(out), data_at + end, &frame, &frame_len) != 0) {
    *actual_size = 0;
    return false;
  }
  *actual_size = frame_len;
  // A frame can be larger than buff_len even though the plain form fitted; buff then still holds
  // the plain form, and the caller must compare *actual_size with buff_len.
  if (frame_len <= buff_len) std::memcpy(out, frame, frame_len);
  std::free(frame);
  return true;
}

histogram_series_t *histogram_series_deserialize(const void *buff, size_t buff_len) {
  if (!buff || buff_len == 0) return nullptr;
  kest_stream_decompress_ctx_t *ctx = kest_create_stream_decompress_ctx();
  if (!ctx || kest_stream_decompress_init(ctx, KEST_COMPRESS_LZ4F) != 0) {
    kest_stream_decompress_destroy(ctx);
    return nullptr;
  }
  const auto *in = static_cast<const unsigned char *>(buff);
  size_t cap = kInflateStart, used = 0, at = 0;
  auto *b = static_cast<unsigned char *>(std::malloc(cap));
  bool ok = b != nullptr;
  while (ok) {
    // Keeps output room for each call, so that a call with no progress means the end rather than a
    // full buffer.
    if (cap - used < kInflateMinRoom) {
      auto *nb = cap <= SIZE_MAX / 2 ? static_cast<unsigned char *>(std::realloc(b, cap * 2)) : nullptr;
      if (!nb) {
        ok = false;
        break;
      }
      b = nb;
      cap *= 2;
    }
    size_t consumed = buff_len - at, produced = cap - used;
    if (kest_stream_decompress(ctx, in + at, &consumed, b + used, &produced) != 0) {
      ok = false;
      break;
    }
    at += consumed;
    used += produced;
    if (consumed == 0 && produced == 0) break;
  }
  ok = ok && at == buff_len && kest_stream_decompress_finish(ctx) == 0;
  kest_stream_decompress_destroy(ctx);

  histogram_series_t *hs = nullptr;
  if (ok && used >= HSS_VAR_BASE) {
    uint64_t base = get64(b);
    uint32_t window = get32(b + 8), n = get32(b + 12);
    // Computed in 64 bits, since 8 * n can exceed 32 bits for a large n read from the data.
    uint64_t table_end = HSS_VAR_BASE + 8 * uint64_t(n);
    ok = window != 0 && base % window == 0 && table_end <= used;
    if (ok) {
      // The last entry word gives the length of the data area. With 2 entries and 30 data bytes,
      // 16 + 16 + 30 must equal the 62 bytes inflated.
      uint64_t end = n ? get32(b + table_end - 4) & HIST_END_MASK : 0;
      ok = table_end + end == used;
    }
    if (ok && (hs = histogram_series_alloc(base, window))) {
      if (n) {
        hs->histograms = static_cast<histogram_t **>(std::malloc(size_t(n) * sizeof(histogram_t *)));
        hs->offsets_ms = static_cast<uint32_t *>(std::malloc(size_t(n) * sizeof(uint32_t)));
        if (!hs->histograms || !hs->offsets_ms) {
          // n_entries is still 0 here, so the uninitialised pointers are not read; b is not yet
          // handed over and is freed at the end.
          histogram_series_free(hs);
          hs = nullptr;
        }
      }
      if (hs) {
        uint32_t off = 0;
        for (uint32_t i = 0; i < n; i++) {
          // Slots hold increases, so 5, 10, 10 gives offsets 5, 15, 25.
          off += get32(b + HSS_VAR_BASE + 4 * size_t(i));
          hs->offsets_ms[i] = off;
          hs->histograms[i] = HIST_NOT_LOADED;
        }
        hs->n_entries = hs->n_alloc = n;
        // If shrinking fails, the old block is still valid and is kept.
        if (auto *fit = static_cast<unsigned char *>(std::realloc(b, used ? used : 1))) b = fit;
        hs->buff = b;
        hs->buff_len = used;
        // The series owns the buffer now; clearing b keeps the free below from releasing it.
        b = nullptr;
      }
    }
  }
  std::free(b);
  return hs;
}

}  // extern "C"
