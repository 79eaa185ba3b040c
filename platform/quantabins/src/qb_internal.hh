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

bool valid(hist_bucket_t b);
int bucket_key(hist_bucket_t b);

}  // namespace quantabins

// Buckets sorted strictly ascending by bucket_key.
struct histogram {
  std::vector<quantabins::entry> buckets;
};
