// Histogram series files: a sequence of records, one per window, each a
// 32-byte header followed by the series' serialized form (one LZ4 frame).
//
// Record header, little-endian:
//   0   4  magic "MVHS"
//   4   2  format version, 1
//   6   2  flags: bit 0 set for cumulative histograms
//   8   8  base_ms of the series (start of its window)
//   16  4  window_ms
//   20  4  number of entries
//   24  4  payload length in bytes (the frame that follows)
//   28  4  FNV-1a (32-bit) of bytes 0 to 27
// Records are self-delimiting, so a file may be appended to; writers here
// keep one record per window, in window order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/histogram_series.h"

namespace mirvel::histfile {

constexpr size_t kHeaderSize = 32;
constexpr uint16_t kVersion = 1;
constexpr uint16_t kCumulative = 1;

struct record {
  uint64_t at = 0;  // byte position of the header in the file
  uint16_t flags = 0;
  uint64_t base_ms = 0;
  uint32_t window_ms = 0;
  uint32_t entries = 0;
  std::string_view payload;  // a view into the file's bytes
};

// Splits file into records. On a damaged header or a payload that runs past
// the end, returns false with err and err_at (its byte position) set; the
// records before it are in out.
bool parse(std::string_view file, std::vector<record> &out, std::string &err, uint64_t &err_at);

// Serializes hs and appends its record to out; false if serializing fails.
bool append_series(std::string &out, histogram_series_t *hs, uint16_t flags);

}  // namespace mirvel::histfile
