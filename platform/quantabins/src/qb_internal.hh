// The histogram object and bucket helpers shared by the library's sources.
#pragma once

#include <cstdint>
#include <vector>

#include "quantabins/quantabins.h"

namespace quantabins {

struct entry {
  hist_bucket_t bucket;
  uint64_t count;
};

inline bool valid(hist_bucket_t b) {
  if (b.val == 0) return b.exp == 0;
  int a = b.val < 0 ? -b.val : b.val;
  return a >= 10 && a <= 99;
}

// Sort key ascending by represented value: magnitude rank 1..23040 for
// valid nonzero buckets, negated below zero.
inline int bucket_key(hist_bucket_t b) {
  if (b.val == 0) return 0;
  int mag = (b.exp + 128) * 90 + ((b.val < 0 ? -b.val : b.val) - 10) + 1;
  return b.val > 0 ? mag : -mag;
}

}  // namespace quantabins

// Buckets sorted strictly ascending by bucket_key.
struct histogram {
  std::vector<quantabins::entry> buckets;
};
