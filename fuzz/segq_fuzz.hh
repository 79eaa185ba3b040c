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

inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "segq_fuzz_XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return t;
  }();
  return dir;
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
