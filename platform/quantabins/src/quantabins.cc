#include "quantabins/quantabins.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "qb_internal.hh"

using quantabins::entry;

using quantabins::bucket_key;

namespace {

// 10^k for k in -130..130: exact up to 10^22, beyond that within an ulp,
// which is close enough for bucket edges.
double pow10(int k) {
  static const auto table = [] {
    std::vector<double> t(261);
    double exact = 1;
    for (int i = 0; i <= 22; i++, exact *= 10) t[i + 130] = exact;
    for (int i = -130; i <= 130; i++)
      if (i < 0 || i > 22) t[i + 130] = std::pow(10.0, i);
    return t;
  }();
  return table[k + 130];
}

// m * 10^k for an integer m of at most 3 digits, rounded once where exact.
double scaled(int m, int k) {
  if (k >= 0) return m * pow10(k);
  if (k >= -22) return m / pow10(-k);
  return m * pow10(k);
}

// Lower edge magnitude of a positive bucket with two digits `val`.
double edge(int val, int exp) { return scaled(val, exp - 1); }

entry *find_slot(histogram *h, hist_bucket_t b) {
  int k = bucket_key(b);
  return std::lower_bound(h->begin(), h->end(), k,
                          [](const entry &e, int key) { return e.key < key; });
}

bool same(hist_bucket_t a, hist_bucket_t b) {
  uint16_t x, y;
  std::memcpy(&x, &a, 2);
  std::memcpy(&y, &b, 2);
  return x == y;
}

// Merges b into a, writing to out (room for a.size() + b.size()), with
// op(a_count, b_count) for shared buckets and op(0, b_count) for buckets
// only in b. op returns false to refuse. Returns the buckets written, or -1
// if refused. drop_zero leaves out every bucket whose result is 0.
template <class Op>
ptrdiff_t merge(std::span<const entry> a, std::span<const entry> b, entry *out, Op op, bool drop_zero) {
  entry *o = out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    entry e;
    bool shared = a[i].key == b[j].key;
    if (a[i].key < b[j].key) {
      e = a[i++];
    } else {
      e = b[j];
      uint64_t r;
      if (!op(shared ? a[i++].count : 0, b[j++].count, &r)) return -1;
      e.count = r;
    }
    *o = e;
    o += !drop_zero || e.count != 0;
  }
  for (; i < a.size(); i++) {
    *o = a[i];
    o += !drop_zero || a[i].count != 0;
  }
  for (; j < b.size(); j++) {
    *o = b[j];
    uint64_t r;
    if (!op(0, b[j].count, &r)) return -1;
    o->count = r;
    o += !drop_zero || r != 0;
  }
  return o - out;
}

// dst = dst op src in one pass into a fresh block; dst is unchanged when op
// refuses (1) or memory is exhausted (-1). src may be dst.
template <class Op>
int merge_into(histogram *dst, const histogram *src, Op op, bool drop_zero) {
  size_t room = std::min(size_t(dst->size) + src->size, quantabins::kMaxBuckets);
  auto *buf = static_cast<entry *>(std::malloc(std::max<size_t>(room, 1) * sizeof(entry)));
  if (!buf) return -1;
  ptrdiff_t n = merge({dst->begin(), dst->end()}, {src->begin(), src->end()}, buf, op, drop_zero);
  if (n < 0) {
    std::free(buf);
    return 1;
  }
  quantabins::adopt(dst, buf, size_t(n), room);
  return 0;
}

bool add_wrapping(uint64_t a, uint64_t b, uint64_t *r) {
  *r = a + b;
  return true;
}

bool add_int64(uint64_t a, uint64_t b, uint64_t *r) {
  int64_t s;
  if (__builtin_add_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s)) return false;
  *r = static_cast<uint64_t>(s);
  return true;
}

bool sub_int64(uint64_t a, uint64_t b, uint64_t *r) {
  int64_t s;
  if (__builtin_sub_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s)) return false;
  *r = static_cast<uint64_t>(s);
  return true;
}

// The n buckets as entries in out, or false unless they are valid and
// strictly ascending.
bool gather_sorted(const hist_bucket_t *buckets, const uint64_t *counts, size_t n, entry *out) {
  int prev = 0;
  for (size_t i = 0; i < n; i++) {
    hist_bucket_t b = buckets[i];
    int k = bucket_key(b);
    if (!quantabins::valid(b) || (i > 0 && k <= prev)) return false;
    prev = k;
    out[i] = {b, int16_t(k), counts[i]};
  }
  return true;
}

// base plus the n buckets into out (room for base->size + n), zero results
// left out; the buckets written, or -1 if a bucket is invalid or out of
// order or a sum leaves the signed 64-bit range.
ptrdiff_t sum_into(const histogram *base, const hist_bucket_t *buckets, const uint64_t *counts, int n,
                   entry *out) {
  entry *o = out;
  const entry *a = base->begin(), *a_end = base->end();
  int j = 0;
  while (j < n) {
    // Runs of buckets base has too need no checks: base is valid and
    // ascending, and every earlier bucket of the addition sorts before a.
    const int run_end = j + int(std::min<ptrdiff_t>(n - j, a_end - a));
    for (; j < run_end && same(a->bucket, buckets[j]); j++, a++) {
      int64_t sum;
      if (__builtin_add_overflow(int64_t(a->count), int64_t(counts[j]), &sum)) return -1;
      std::memcpy(o, a, 4);  // bucket and key
      o->count = uint64_t(sum);
      o += sum != 0;
    }
    if (j == n) break;
    hist_bucket_t b = buckets[j];
    int kj = bucket_key(b);
    if (!quantabins::valid(b) || (j > 0 && kj <= bucket_key(buckets[j - 1]))) return -1;
    for (; a != a_end && a->key < kj; a++) {
      *o = *a;
      o += a->count != 0;
    }
    uint64_t have = 0, r;
    if (a != a_end && a->key == kj) have = (a++)->count;
    if (!add_int64(have, counts[j], &r)) return -1;
    *o = {b, int16_t(kj), r};
    o += r != 0;
    j++;
  }
  for (; a != a_end; a++) {
    *o = *a;
    o += a->count != 0;
  }
  return o - out;
}

}  // namespace

extern "C" {

histogram_t *hist_alloc(void) { return hist_alloc_nbins(0); }

histogram_t *hist_alloc_nbins(int n) {
  return quantabins::make(std::min(size_t(n > 0 ? n : 0), quantabins::kMaxBuckets));
}

void hist_free(histogram_t *h) { quantabins::destroy(h); }

histogram_t *hist_clone(const histogram_t *h) {
  if (!h) return nullptr;
  histogram *c = quantabins::make(h->size);
  if (!c) return nullptr;
  std::copy(h->begin(), h->end(), c->data);
  c->size = h->size;
  return c;
}

void hist_clear(histogram_t *h) {
  if (h) h->size = 0;
}

int hist_bucket_count(const histogram_t *h) { return h ? static_cast<int>(h->size) : 0; }

int hist_bucket_idx_bucket(const histogram_t *h, int idx, hist_bucket_t *bucket, uint64_t *count) {
  if (!h || idx < 0 || static_cast<uint32_t>(idx) >= h->size) return 0;
  if (bucket) *bucket = h->data[idx].bucket;
  if (count) *count = h->data[idx].count;
  return 1;
}

int hist_bucket_is_valid(hist_bucket_t b) { return quantabins::valid(b) ? 1 : 0; }

int hist_bucket_cmp(hist_bucket_t a, hist_bucket_t b) {
  int ka = bucket_key(a), kb = bucket_key(b);
  return (ka > kb) - (ka < kb);
}

double hist_bucket_to_double(hist_bucket_t b) {
  if (!quantabins::valid(b)) return std::numeric_limits<double>::quiet_NaN();
  if (b.val == 0) return 0.0;
  double m = edge(std::abs(int{b.val}), b.exp);
  return b.val < 0 ? -m : m;
}

int hist_bucket_from_double(double value, hist_bucket_t *bucket) {
  if (!std::isfinite(value) || !bucket) return -1;
  double a = std::fabs(value);
  if (a < edge(10, -128)) {
    *bucket = {0, 0};
    return 0;
  }
  if (a >= edge(10, 128)) return -1;
  int e = static_cast<int>(std::floor(std::log10(a)));
  e = std::clamp(e, -128, 127);
  // log10 may be off by one next to a power of ten.
  if (e < 127 && a >= edge(10, e + 1)) e++;
  if (e > -128 && a < edge(10, e)) e--;
  int v = static_cast<int>(a / pow10(e - 1));
  v = std::clamp(v, 10, 99);
  while (v < 99 && a >= edge(v + 1, e)) v++;
  while (v > 10 && a < edge(v, e)) v--;
  *bucket = {static_cast<int8_t>(value < 0 ? -v : v), static_cast<int8_t>(e)};
  return 0;
}

int hist_insert_raw_end(histogram_t *h, hist_bucket_t b, uint64_t count) {
  if (!h || !quantabins::valid(b)) return -1;
  if (h->size && h->data[h->size - 1].key >= bucket_key(b)) return -1;
  if (!quantabins::reserve(h, size_t(h->size) + 1)) return -1;
  h->data[h->size++] = quantabins::make_entry(b, count);
  return 0;
}

int hist_insert_bucket(histogram_t *h, hist_bucket_t b, uint64_t count) {
  if (!h || !quantabins::valid(b)) return -1;
  entry *it = find_slot(h, b);
  if (it != h->end() && same(it->bucket, b)) {
    it->count += count;
    return 0;
  }
  size_t at = size_t(it - h->begin());
  if (!quantabins::reserve(h, size_t(h->size) + 1)) return -1;
  std::copy_backward(h->begin() + at, h->end(), h->end() + 1);
  h->data[at] = quantabins::make_entry(b, count);
  h->size++;
  return 0;
}

int hist_insert(histogram_t *h, double value, uint64_t count) {
  hist_bucket_t b;
  if (hist_bucket_from_double(value, &b) != 0) return -1;
  return hist_insert_bucket(h, b, count);
}

int hist_insert_intscale(histogram_t *h, int64_t value, int scale, uint64_t count) {
  if (!h) return -1;
  if (value == 0) return hist_insert_bucket(h, {0, 0}, count);
  uint64_t a = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int digits = 1;
  for (uint64_t t = a; t >= 10; t /= 10) digits++;
  while (a >= 100) a /= 10;
  int v = static_cast<int>(digits == 1 ? a * 10 : a);
  long e = long{digits} - 1 + scale;
  if (e > 127) return -1;
  if (e < -128) return hist_insert_bucket(h, {0, 0}, count);
  return hist_insert_bucket(h, {static_cast<int8_t>(value < 0 ? -v : v), static_cast<int8_t>(e)}, count);
}

int hist_accumulate(histogram_t *dst, const histogram_t *const *src, int cnt) {
  if (!dst || cnt < 0 || (cnt > 0 && !src)) return -1;
  // dst may be among the sources, so its own buckets stay untouched until
  // the sum is complete.
  std::span<const entry> acc{dst->begin(), dst->end()};
  entry *block = nullptr;
  size_t room = 0;
  for (int i = 0; i < cnt; i++) {
    if (!src[i]) continue;
    size_t want = std::min(acc.size() + src[i]->size, quantabins::kMaxBuckets);
    auto *next = static_cast<entry *>(std::malloc(std::max<size_t>(want, 1) * sizeof(entry)));
    if (!next) {
      std::free(block);
      return -1;
    }
    ptrdiff_t n = merge(acc, {src[i]->begin(), src[i]->end()}, next, add_wrapping, false);
    std::free(block);
    block = next;
    room = want;
    acc = {block, size_t(n)};
  }
  if (block) quantabins::adopt(dst, block, acc.size(), room);
  return 0;
}

int hist_add_as_int64(histogram_t *dst, const histogram_t *src) {
  if (!dst || !src) return -1;
  return merge_into(dst, src, add_int64, false);
}

int hist_subtract_as_int64(histogram_t *dst, const histogram_t *src) {
  if (!dst || !src) return -1;
  return merge_into(dst, src, sub_int64, true);
}

int hist_remove_zeroes(histogram_t *h) {
  if (!h) return 0;
  entry *kept = std::remove_if(h->begin(), h->end(), [](const entry &e) { return e.count == 0; });
  int dropped = static_cast<int>(h->end() - kept);
  h->size = uint32_t(kept - h->begin());
  return dropped;
}

uint64_t hist_sample_count(const histogram_t *h) {
  uint64_t n = 0;
  if (h)
    for (auto &e : *h) n += e.count;
  return n;
}

histogram_t *hist_alloc_sorted(const hist_bucket_t *buckets, const uint64_t *counts, int n) {
  if (n < 0 || size_t(n) > quantabins::kMaxBuckets || (n > 0 && (!buckets || !counts))) return nullptr;
  histogram *h = quantabins::make(size_t(n));
  if (!h) return nullptr;
  if (!gather_sorted(buckets, counts, size_t(n), h->data)) {
    quantabins::destroy(h);
    return nullptr;
  }
  h->size = uint32_t(n);
  return h;
}

histogram_t *hist_alloc_sum_as_int64(const histogram_t *base, const hist_bucket_t *buckets,
                                     const uint64_t *counts, int n) {
  if (!base || n < 0 || size_t(n) > quantabins::kMaxBuckets || (n > 0 && (!buckets || !counts)))
    return nullptr;
  // Made for the worst case, then shrunk in place: cheaper than counting
  // the result first.
  const size_t room = std::min(size_t(base->size) + size_t(n), quantabins::kMaxBuckets);
  histogram *h = quantabins::make(room);
  if (!h) return nullptr;
  ptrdiff_t m = sum_into(base, buckets, counts, n, h->data);
  if (m < 0) {
    quantabins::destroy(h);
    return nullptr;
  }
  h->size = uint32_t(m);
  return quantabins::fit(h);
}

}  // extern "C"
