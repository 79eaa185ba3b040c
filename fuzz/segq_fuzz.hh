// A scratch journal directory for the segq fuzz targets, made once per
// process and emptied for each input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace segq_fuzz {

// Removed when the process ends normally.
struct scratch {
  std::string path;
  scratch() {
    path = (std::filesystem::temp_directory_path() / "segq_fuzz_XXXXXX").string();
    if (!mkdtemp(path.data())) abort();
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline const std::string &scratch_dir() {
  static const scratch s;
  return s.path;
}

inline std::string fresh_journal() {
  const std::string j = scratch_dir() + "/j";
  std::filesystem::remove_all(j);
  std::filesystem::create_directories(j);
  return j;
}

inline void put_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace segq_fuzz
