// Shared helpers of the NNT tests: a scratch directory and raw file access,
// so tests can check bytes on disk and plant damaged datums.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nnt/nnt.h"
#include "nnt/nnt_v1.h"

namespace nnt_test {

using bytes = std::vector<uint8_t>;
using datum = std::array<uint8_t, 32>;

// Base of the handle tests. GoogleTest builds a new fixture object for each test, so a test works
// in its own directory and can reuse file names freely.
class scratch : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a std::string rather
  // than a literal.
  void SetUp() override {
    std::string tmpl = std::string(::testing::TempDir()) + "/nnt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Symbolic links in the temporary path are resolved here, because the create_tmp test compares
    // names under dir_ with the resolved paths that /proc/self/fd reports.
    dir_ = std::filesystem::canonical(tmpl).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // A new file holding only a header; returns its path.
  std::string create(const std::string &name, uint64_t epoch, uint64_t period) {
    std::string p = path(name);
    EXPECT_EQ(nnt_create(nullptr, p.c_str(), epoch, period, 0644), 0);
    return p;
  }

  // The caller closes the returned handle. Inside the fixture this name hides the system call,
  // which is why raw opens are written ::open.
  nnt_handle *open(const std::string &p) {
    char *err = nullptr;
    nnt_handle *h = nnt_open(p.c_str(), &err);
    EXPECT_NE(h, nullptr) << (err ? err : "");
    free(err);
    return h;
  }

  // A file that cannot be opened gives the same empty result as an empty file.
  static bytes read_all(const std::string &p) {
    bytes b;
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return b;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    ::close(fd);
    return b;
  }

  // The assertions leave this helper, not the calling test, which carries on after a failure.
  static void write_all(const std::string &p, const bytes &b) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
  }

  // Datums follow the 16-byte header at 32 bytes each, so slot 2 starts at byte 80.
  static datum read_datum(const std::string &p, size_t slot) {
    datum d{};
    int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, d.data(), d.size(), 16 + 32 * slot), 32);
    ::close(fd);
    return d;
  }

  // Opened without O_TRUNC, so the bytes around the chosen slot stay as they were.
  static void write_datum(const std::string &p, size_t slot, const datum &d) {
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, d.data(), d.size(), 16 + 32 * slot), 32);
    ::close(fd);
  }

  std::string dir_;
};

// The 16 header bytes of a v1 file.
inline bytes header(const char *version, uint32_t period, uint64_t epoch) {
  bytes b(16);
  std::memcpy(b.data(), version, 4);
  // Both numbers are laid out low byte first whatever the host order: period 60 becomes 3c 00 00
  // 00.
  for (int i = 0; i < 4; i++) b[4 + i] = static_cast<uint8_t>(period >> (8 * i));
  for (int i = 0; i < 8; i++) b[8 + i] = static_cast<uint8_t>(epoch >> (8 * i));
  return b;
}

inline nnt_multitype value_of(nnt_type_t type, uint64_t bits, uint32_t count = 1) {
  nnt_multitype m{};
  m.type = type;
  m.count = count;
  m.value.v_uint64 = bits;
  return m;
}

inline nnt_multitype int32_of(int32_t x, uint32_t count = 1) {
  nnt_multitype m{};
  m.type = NNT_TYPE_INT32;
  m.count = count;
  m.value.v_int32 = x;
  return m;
}

}  // namespace nnt_test
