// Shared helpers of the segq tests: a scratch journal directory, messages
// that carry their own sequence number, and raw byte access for planting
// damage.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "segq/segq.h"

namespace segq_test {

// A message whose bytes follow from its sequence number, so a reader can
// tell a changed, missing or reordered message.
inline std::string message(uint64_t seq, size_t len = 0) {
  if (len == 0) len = 9 + seq * 7919 % 300;
  std::string m(len, '\0');
  char head[32];
  int n = snprintf(head, sizeof head, "%08llu:", static_cast<unsigned long long>(seq));
  for (size_t i = 0; i < len; i++) m[i] = i < size_t(n) ? head[i] : char('a' + (seq + i) % 26);
  return m;
}

// The sequence number of a message made by message(), or -1 if its bytes
// are not exactly what message() gives.
inline int64_t seq_of(const void *data, size_t len) {
  if (len < 9) return -1;
  std::string s(static_cast<const char *>(data), len);
  char *end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (end != s.c_str() + 8 || *end != ':') return -1;
  return message(v, len) == s ? int64_t(v) : -1;
}

struct ctx_ptr {
  segq_ctx *c = nullptr;
  explicit ctx_ptr(const std::string &dir) : c(segq_new(dir.c_str())) {}
  ~ctx_ptr() { segq_ctx_close(c); }
  ctx_ptr(const ctx_ptr &) = delete;
  ctx_ptr &operator=(const ctx_ptr &) = delete;
  operator segq_ctx *() const { return c; }
  segq_ctx *operator->() const { return c; }
  void reset(const std::string &dir) {
    segq_ctx_close(c);
    c = segq_new(dir.c_str());
  }
};

struct got {
  segq_id id;
  std::string data;
};

// Reads until the end (or an error, which stops the loop and is recorded).
inline std::vector<got> read_all(segq_ctx *r, int *last_rc = nullptr) {
  std::vector<got> out;
  for (;;) {
    segq_id id;
    const void *d;
    size_t n;
    int rc = segq_ctx_read_message(r, &id, &d, &n);
    if (rc != 0) {
      if (last_rc) *last_rc = rc;
      return out;
    }
    out.push_back({id, std::string(static_cast<const char *>(d), n)});
  }
}

inline std::string hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

class scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(::testing::TempDir()) + "/segq_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string() + "/journal";
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(dir_).parent_path()); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string seg(uint32_t log) const { return path(hex8(log)); }
  std::string idx(uint32_t log) const { return path(hex8(log) + ".idx"); }

  // Writes count messages numbered from first, then syncs.
  void append(segq_ctx *w, uint64_t first, uint64_t count) {
    for (uint64_t s = first; s < first + count; s++) {
      std::string m = message(s);
      ASSERT_EQ(segq_ctx_write(w, m.data(), m.size()), 0) << segq_ctx_err_string(w);
    }
    ASSERT_EQ(segq_ctx_sync(w), 0) << segq_ctx_err_string(w);
  }

  static std::vector<uint8_t> bytes_of(const std::string &p) {
    std::vector<uint8_t> b;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
  }

  static void flip(const std::string &p, uint64_t off, uint8_t mask = 0x01) {
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << p;
    uint8_t b;
    ASSERT_EQ(pread(fd, &b, 1, off_t(off)), 1);
    b ^= mask;
    ASSERT_EQ(pwrite(fd, &b, 1, off_t(off)), 1);
    ::close(fd);
  }

  // Byte offset of record `marker` in a segment written by message() from
  // sequence first (records are a 20-byte header and the payload).
  static uint64_t record_offset(uint64_t first_seq, uint32_t marker) {
    uint64_t off = 0;
    for (uint32_t m = 1; m < marker; m++) off += 20 + message(first_seq + m - 1).size();
    return off;
  }

  std::string dir_;
};

}  // namespace segq_test
