#include "quantabins/quantabins.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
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

std::vector<entry>::iterator find_slot(std::vector<entry> &v, hist_bucket_t b) {
  int k = bucket_key(b);
  return std::lower_bound(v.begin(), v.end(), k,
                          [](const entry &e, int key) { return bucket_key(e.bucket) < key; });
}

bool same(hist_bucket_t a, hist_bucket_t b) { return a.val == b.val && a.exp == b.exp; }

// Merges src into dst with op(dst_count, src_count) for shared buckets and
// op(0, src_count) for buckets only in src. op returns false to refuse.
template <class Op>
bool merge_into(std::vector<entry> &dst, std::span<const entry> src, Op op, bool drop_zero) {
  std::vector<entry> out;
  out.reserve(dst.size() + src.size());
  size_t i = 0, j = 0;
  while (i < dst.size() || j < src.size()) {
    int ki = i < dst.size() ? bucket_key(dst[i].bucket) : std::numeric_limits<int>::max();
    int kj = j < src.size() ? bucket_key(src[j].bucket) : std::numeric_limits<int>::max();
    entry e;
    if (ki < kj) {
      e = dst[i++];
      if (drop_zero && e.count == 0) continue;
    } else {
      uint64_t base = 0;
      e.bucket = src[j].bucket;
      if (ki == kj) base = dst[i++].count;
      if (!op(base, src[j++].count, &e.count)) return false;
      if (drop_zero && e.count == 0) continue;
    }
    out.push_back(e);
  }
  dst.swap(out);
  return true;
}

}  // namespace

extern "C" {

histogram_t *hist_alloc(void) { return hist_alloc_nbins(0); }

histogram_t *hist_alloc_nbins(int n) {
  auto *h = new (std::nothrow) histogram;
  if (!h) return nullptr;
  try {
    h->buckets.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  } catch (...) {
    delete h;
    return nullptr;
  }
  return h;
}

void hist_free(histogram_t *h) { delete h; }

histogram_t *hist_clone(const histogram_t *h) {
  if (!h) return nullptr;
  auto *c = new (std::nothrow) histogram;
  if (!c) return nullptr;
  try {
    c->buckets = h->buckets;
  } catch (...) {
    delete c;
    return nullptr;
  }
  return c;
}

void hist_clear(histogram_t *h) {
  if (h) h->buckets.clear();
}

int hist_bucket_count(const histogram_t *h) { return h ? static_cast<int>(h->buckets.size()) : 0; }

int hist_bucket_idx_bucket(const histogram_t *h, int idx, hist_bucket_t *bucket, uint64_t *count) {
  if (!h || idx < 0 || static_cast<size_t>(idx) >= h->buckets.size()) return 0;
  if (bucket) *bucket = h->buckets[idx].bucket;
  if (count) *count = h->buckets[idx].count;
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
  if (!h->buckets.empty() && bucket_key(h->buckets.back().bucket) >= bucket_key(b)) return -1;
  try {
    h->buckets.push_back({b, count});
  } catch (...) {
    return -1;
  }
  return 0;
}

int hist_insert_bucket(histogram_t *h, hist_bucket_t b, uint64_t count) {
  if (!h || !quantabins::valid(b)) return -1;
  auto it = find_slot(h->buckets, b);
  if (it != h->buckets.end() && same(it->bucket, b)) {
    it->count += count;
    return 0;
  }
  try {
    h->buckets.insert(it, {b, count});
  } catch (...) {
    return -1;
  }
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
  try {
    std::vector<entry> acc = dst->buckets;
    for (int i = 0; i < cnt; i++) {
      if (!src[i]) continue;
      merge_into(
          acc, src[i]->buckets,
          [](uint64_t a, uint64_t b, uint64_t *r) {
            *r = a + b;
            return true;
          },
          false);
    }
    dst->buckets.swap(acc);
  } catch (...) {
    return -1;
  }
  return 0;
}

int hist_add_as_int64(histogram_t *dst, const histogram_t *src) {
  if (!dst || !src) return -1;
  try {
    std::vector<entry> acc = dst->buckets;
    bool ok = merge_into(
        acc, src->buckets,
        [](uint64_t a, uint64_t b, uint64_t *r) {
          int64_t s;
          if (__builtin_add_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s)) return false;
          *r = static_cast<uint64_t>(s);
          return true;
        },
        false);
    if (!ok) return 1;
    dst->buckets.swap(acc);
  } catch (...) {
    return -1;
  }
  return 0;
}

int hist_subtract_as_int64(histogram_t *dst, const histogram_t *src) {
  if (!dst || !src) return -1;
  try {
    std::vector<entry> acc = dst->buckets;
    std::vector<entry> sub = src->buckets;  // dst may be src
    bool ok = merge_into(
        acc, sub,
        [](uint64_t a, uint64_t b, uint64_t *r) {
          int64_t s;
          if (__builtin_sub_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &s)) return false;
          *r = static_cast<uint64_t>(s);
          return true;
        },
        true);
    if (!ok) return 1;
    dst->buckets.swap(acc);
  } catch (...) {
    return -1;
  }
  return 0;
}

int hist_remove_zeroes(histogram_t *h) {
  if (!h) return 0;
  auto before = h->buckets.size();
  std::erase_if(h->buckets, [](const entry &e) { return e.count == 0; });
  return static_cast<int>(before - h->buckets.size());
}

uint64_t hist_sample_count(const histogram_t *h) {
  uint64_t n = 0;
  if (h)
    for (auto &e : h->buckets) n += e.count;
  return n;
}

}  // extern "C"
