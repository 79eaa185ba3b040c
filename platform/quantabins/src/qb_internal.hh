// The histogram object and bucket helpers shared by the library's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quantabins/quantabins.h"

namespace quantabins {


// Valid buckets: the zero bucket and 2 * 90 * 256 others, so no histogram
// ever holds more than this.
constexpr size_t kMaxBuckets = 2 * 90 * 256 + 1;

inline bool valid(hist_bucket_t b) {
  if (b.val == 0) return b.exp == 0;
  int a = b.val < 0 ? -b.val : b.val;
  return a >= 10 && a <= 99;
}

// Sort key ascending by represented value: magnitude rank 1..23040 for
// valid nonzero buckets, negated below zero (so it fits 16 bits).
inline int bucket_key(hist_bucket_t b) {
  if (b.val == 0) return 0;
  int mag = (b.exp + 128) * 90 + ((b.val < 0 ? -b.val : b.val) - 10) + 1;
  return b.val > 0 ? mag : -mag;
}

// A bucket with its count and its order key, so merges compare keys without
// recomputing them. Packed to 12 bytes: building histograms is bound by the
// memory their buckets take.
struct __attribute__((packed, aligned(4))) entry {
  hist_bucket_t bucket;
  int16_t key;
  uint64_t count;
};
static_assert(sizeof(entry) == 12);

inline entry make_entry(hist_bucket_t b, uint64_t count) { return {b, int16_t(bucket_key(b)), count}; }

}  // namespace quantabins

// Buckets sorted strictly ascending by bucket_key. A histogram is created in
// one allocation with room for its first buckets right behind the header
// (data points there); a histogram that outgrows that room, or takes the
// result of a merge, keeps its buckets in a block of their own.
struct histogram {
  quantabins::entry *data;
  uint32_t size, cap;

  quantabins::entry *begin() { return data; }
  quantabins::entry *end() { return data + size; }
  const quantabins::entry *begin() const { return data; }
  const quantabins::entry *end() const { return data + size; }
  quantabins::entry *inline_room() { return reinterpret_cast<quantabins::entry *>(this + 1); }
  bool owns_block() { return data != inline_room(); }
};

namespace quantabins {

// A histogram with room for cap buckets in the same allocation; nullptr when
// memory is exhausted. cap must not exceed kMaxBuckets.
inline histogram *make(size_t cap) {
  auto *h = static_cast<histogram *>(std::malloc(sizeof(histogram) + cap * sizeof(entry)));
  if (!h) return nullptr;
  h->data = h->inline_room();
  h->size = 0;
  h->cap = uint32_t(cap);
  return h;
}

// Gives back the room a freshly made histogram did not fill. The histogram
// may move, so only call this before anyone else holds it.
inline histogram *fit(histogram *h) {
  if (h->size == h->cap || h->owns_block()) return h;
  auto *f = static_cast<histogram *>(std::realloc(h, sizeof(histogram) + h->size * sizeof(entry)));
  if (!f) return h;
  f->data = f->inline_room();
  f->cap = f->size;
  return f;
}

inline void destroy(histogram *h) {
  if (!h) return;
  if (h->owns_block()) std::free(h->data);
  std::free(h);
}

// Replaces h's buckets with the block buf holding n of them (cap in all).
inline void adopt(histogram *h, entry *buf, size_t n, size_t cap) {
  if (h->owns_block()) std::free(h->data);
  h->data = buf;
  h->size = uint32_t(n);
  h->cap = uint32_t(cap);
}

// Makes room for at least want buckets; false when memory is exhausted.
inline bool reserve(histogram *h, size_t want) {
  if (want <= h->cap) return true;
  size_t cap = h->cap < 8 ? 8 : size_t(h->cap) * 2;
  if (cap < want) cap = want;
  if (cap > kMaxBuckets) cap = kMaxBuckets;
  if (cap < want) return false;
  auto *buf = static_cast<entry *>(std::malloc(cap * sizeof(entry)));
  if (!buf) return false;
  for (uint32_t i = 0; i < h->size; i++) buf[i] = h->data[i];
  adopt(h, buf, h->size, cap);
  return true;
}

}  // namespace quantabins
