// nnt_put_range_file extends an existing file without a handle. It must
// write exactly what the handle path writes, refuse every file nnt_open_sync
// refuses (with its message, touching nothing), and hand back the cases the
// caller must deal with through a handle.
#include <cerrno>

#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;

constexpr uint64_t kEpoch = 1699999980, kPeriod = 60;

std::vector<nnt_multitype> values(int n, int from) {
  std::vector<nnt_multitype> v;
  for (int i = 0; i < n; i++) v.push_back(int32_of(from + i, static_cast<uint32_t>(i + 2)));
  return v;
}

class nnt_put_range_file_test : public scratch {
 protected:
  // A valid file of `slots` datums.
  std::string make(const std::string &name, int slots) {
    std::string p = path(name);
    auto v = values(slots, 1000);
    EXPECT_EQ(nnt_create_range(nullptr, p.c_str(), kEpoch, kPeriod, 0644, kEpoch, slots, v.data()), slots);
    return p;
  }
};

// Files around the one-page read: well below, the largest that fits a page,
// the smallest that does not, and a large one.
TEST_F(nnt_put_range_file_test, writes_what_the_handle_path_writes) {
  struct tc {
    const char *name;
    int slots, at, cnt;  // file size in slots; the write's first slot and length
  };
  const tc cases[] = {
      {"header_only_append", 0, 0, 60}, {"small_append", 60, 60, 60},
      {"small_overwrite", 60, 30, 10},  {"small_past_the_end", 60, 75, 5},
      {"page_fits", 127, 127, 60},      {"page_exceeded", 128, 128, 60},
      {"large_append", 1380, 1380, 60}, {"large_past_the_end", 1380, 1500, 3},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = make(std::string(c.name) + ".a", c.slots), b = make(std::string(c.name) + ".b", c.slots);
    auto v = values(c.cnt, c.at);
    const uint64_t whence = kEpoch + static_cast<uint64_t>(c.at) * kPeriod;
    nnt_handle *h = open(a);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(nnt_put_range(h, whence, c.cnt, v.data()), c.cnt);
    nnt_close(h);
    char *err = nullptr;
    EXPECT_EQ(nnt_put_range_file(b.c_str(), kPeriod, whence, c.cnt, v.data(), nullptr, &err), c.cnt);
    EXPECT_EQ(err, nullptr);
    free(err);
    EXPECT_EQ(read_all(a), read_all(b));
  }
}

TEST_F(nnt_put_range_file_test, refuses_what_opening_refuses_and_leaves_it_alone) {
  auto valid = [](size_t slots) {
    bytes b = header(NNT_HDR_V1, kPeriod, kEpoch);
    b.resize(16 + 32 * slots, 0);
    return b;
  };
  auto torn = [&](size_t slots, size_t extra) {
    bytes b = valid(slots);
    b.resize(b.size() + extra, 0x11);
    return b;
  };
  struct tc {
    const char *name;
    bytes file;
    const char *message;
  };
  bytes short_header = header(NNT_HDR_V1, kPeriod, kEpoch);
  short_header.pop_back();
  const tc cases[] = {
      {"empty", {}, "could not read header"},
      {"short_header", short_header, "could not read header"},
      {"unknown_version", header("NNT2", kPeriod, kEpoch), "unknown version"},
      {"period_zero", header(NNT_HDR_V1, 0, kEpoch), "invalid period"},
      {"epoch_misaligned", header(NNT_HDR_V1, kPeriod, kEpoch + 1), "epoch misaligned"},
      {"epoch_too_late", header(NNT_HDR_V1, 1, 5000000000ull), "bad epoch"},
      {"torn_small", torn(3, 5), "initialization failed"},
      {"torn_exactly_a_page", torn(127, 16), "initialization failed"},
      {"torn_large", torn(200, 7), "initialization failed"},
  };
  // The read it makes follows the size of the file met before, so each
  // case comes after a file shorter than a page and after a longer one.
  const std::string before[] = {make("small", 10), make("large", 500)};
  for (const tc &c : cases)
    for (const std::string &b : before) {
      SCOPED_TRACE(std::string(c.name) + " after " + b);
      auto w = values(1, 0);
      ASSERT_EQ(nnt_put_range_file(b.c_str(), kPeriod, kEpoch, 1, w.data(), nullptr, nullptr), 1);
      std::string p = path(c.name);
      write_all(p, c.file);
      char *open_err = nullptr;
      ASSERT_EQ(nnt_open_sync(p.c_str(), false, &open_err), nullptr);
      ASSERT_NE(open_err, nullptr);
      EXPECT_STREQ(open_err, c.message);
      free(open_err);
      auto v = values(2, 0);
      char *err = nullptr;
      errno = 0;
      EXPECT_EQ(nnt_put_range_file(p.c_str(), kPeriod, kEpoch + 3600, 2, v.data(), nullptr, &err), -3);
      EXPECT_EQ(errno, EIO);
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.message);
      free(err);
      EXPECT_EQ(read_all(p), c.file);
    }
}

TEST_F(nnt_put_range_file_test, a_missing_file_is_not_made) {
  std::string p = path("missing");
  auto v = values(1, 0);
  char *err = nullptr;
  EXPECT_EQ(nnt_put_range_file(p.c_str(), kPeriod, kEpoch, 1, v.data(), nullptr, &err), -3);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, strerror(ENOENT));
  free(err);
  EXPECT_FALSE(std::filesystem::exists(p));
}

// Another period, or data before the epoch, is the caller's to handle
// (refuse, or move the epoch back): nothing is written, the header is given.
TEST_F(nnt_put_range_file_test, another_period_or_earlier_data_is_handed_back) {
  struct tc {
    const char *name;
    uint64_t period, whence;
  };
  const tc cases[] = {
      {"other_period", 300, kEpoch + 3600},
      {"before_the_epoch", kPeriod, kEpoch - kPeriod},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = make(c.name, 10);
    const bytes before = read_all(p);
    auto v = values(3, 0);
    nnt_hdr hdr{};
    char *err = nullptr;
    EXPECT_EQ(nnt_put_range_file(p.c_str(), c.period, c.whence, 3, v.data(), &hdr, &err), -2);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(hdr.period, kPeriod);
    EXPECT_EQ(hdr.epoch, kEpoch);
    EXPECT_EQ(read_all(p), before);
  }
}

}  // namespace
