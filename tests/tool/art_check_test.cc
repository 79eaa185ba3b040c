// mirvel art stats as an image check: an image kept from an earlier build
// still loads and answers the same, and every flipped byte that makes a
// search answer a wrong value is reported with its position.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/tool_run.hh"
#include "util/trel_art.h"

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void spill(const std::string &p, const std::string &bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The image as `mirvel art find` reads it (trailer: tag, root, count).
// Answers: for each key, its value or 0 when absent; nullopt when the image
// is refused as a whole.
std::optional<std::vector<uintptr_t>> answers(const std::string &path, const std::vector<std::string> &keys) {
  file_serializer_t *s = trel_art_serializer_new(path.c_str(), 1, false);
  if (!s) return std::nullopt;
  std::optional<std::vector<uintptr_t>> out;
  size_t len = s->offset;
  const char *tr =
      len >= 32 ? static_cast<const char *>(trel_art_serializer_offset_to_address(s, len - 24)) : nullptr;
  uint64_t root = 0;
  if (tr) memcpy(&root, tr + 8, 8);
  trel_art_tree t;
  if (tr && memcmp(tr, "mvnames", 8) == 0 && root < len - 24 &&
      trel_art_serializer_tree_at_offset(s, &t, root, &k_read_only, nullptr)) {
    out.emplace();
    for (auto &k : keys) {
      std::string z = k + '\0';
      out->push_back(reinterpret_cast<uintptr_t>(trel_art_search(
          &t, reinterpret_cast<const unsigned char *>(z.data()), static_cast<int>(z.size()))));
    }
  }
  trel_art_serializer_destroy(s);
  return out;
}

class ToolArtCheck : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("tool_art_check_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char *name) const { return (dir / name).string(); }
  fs::path dir;
};

// tests/fixtures/art/names.img was written by an earlier build from names.txt
// (95 names: a 48- and a 256-node, paths longer than the 10 stored bytes,
// bytes above 0x7f). It must keep loading and answering, and building it
// again must give the same bytes.
TEST_F(ToolArtCheck, ImageFromAnEarlierBuildLoadsAndAnswersTheSame) {
  const std::string dir_in = std::string(MIRVEL_SOURCE_DIR) + "/tests/fixtures/art/";
  const std::string img = dir_in + "names.img";
  std::vector<std::string> names = lines_of(slurp(dir_in + "names.txt"));
  ASSERT_EQ(names.size(), 95u);

  std::vector<std::string> probes = names;
  for (auto &n : names) probes.push_back(n + "x"), probes.push_back(n.substr(0, n.size() - 1));
  auto got = answers(img, probes);
  ASSERT_TRUE(got.has_value());
  for (size_t i = 0; i < probes.size(); i++) {
    uintptr_t want = i < names.size() ? i + 1 : 0;
    if (i >= names.size() && std::find(names.begin(), names.end(), probes[i]) != names.end())
      want = std::find(names.begin(), names.end(), probes[i]) - names.begin() + 1;
    EXPECT_EQ((*got)[i], want) << probes[i];
  }

  file_serializer_t *s = trel_art_serializer_new(img.c_str(), 1, false);
  ASSERT_NE(s, nullptr);
  uint64_t root;
  memcpy(&root, static_cast<const char *>(trel_art_serializer_offset_to_address(s, s->offset - 16)), 8);
  trel_art_tree t;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(s, &t, root, &k_read_only, nullptr));
  std::vector<std::string> order;
  trel_art_iter(
      &t,
      [](void *d, const unsigned char *k, uint32_t n, void *) {
        static_cast<std::vector<std::string> *>(d)->emplace_back(reinterpret_cast<const char *>(k), n - 1);
        return 0;
      },
      &order);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());  // std::string orders bytes as unsigned
  EXPECT_EQ(order, sorted);
  trel_art_check_result_t chk;
  EXPECT_EQ(trel_art_check(&t, &chk), 0) << chk.what << " at " << chk.bad_offset;
  EXPECT_EQ(chk.counts[0], 95u);
  EXPECT_EQ(chk.counts[NODE48], 1u);
  EXPECT_EQ(chk.counts[NODE256], 1u);
  trel_art_serializer_destroy(s);

  auto st = run_tool({"art", "stats", img});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("keys 95\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("whole yes\n"), std::string::npos) << st.out;

  std::string again = path("again.img");
  ASSERT_EQ(run_tool({"art", "build", dir_in + "names.txt", again}).status, 0);
  EXPECT_TRUE(slurp(again) == slurp(img)) << "image bytes changed";
}

// Every byte of a small image flipped in several ways. Where the flipped
// image answers a wrong value (a stored name gives another value, or a name
// never stored is found), stats must refuse it with the byte position; it
// must never crash on any of them.
TEST_F(ToolArtCheck, FlipsThatChangeAnAnswerAreReported) {
  const std::vector<std::string> names = {"abc.def1",
                                          "abc.def2",
                                          "abc.xyz",
                                          "abc",
                                          "zz.top",
                                          "host.longprefix.cpu0",
                                          "host.longprefix.cpu1",
                                          "host.longprefix.cpu2",
                                          "host.longprefix.cpu3",
                                          "host.longprefix.cpu4",
                                          "host.longprefix.cpu5"};
  std::string list;
  for (auto &n : names) list += n + "\n";
  std::string names_file = path("names"), img = path("img"), flipped = path("flipped");
  spill(names_file, list);
  ASSERT_EQ(run_tool({"art", "build", names_file, img}).status, 0);
  const std::string good = slurp(img);

  std::vector<std::string> probes = names;
  for (const char *p : {"abc.def3", "abc.de", "abc.def", "ab", "abd", "host.longprefix.cpu9",
                        "host.longprefiy.cpu1", "host.longprefix.cpu", "zz.tor", "zz.top0", "", "abc.xyy"})
    probes.push_back(p);
  auto base = answers(img, probes);
  ASSERT_TRUE(base.has_value());

  // The one damage no check can see: a flip inside a key past the byte that
  // selects its leaf renames that key, and the result is exactly the image
  // that build makes of the renamed list. Such a flip is accepted only when
  // that holds byte for byte.
  size_t wrong = 0, refused_at_open = 0, renamed = 0;
  auto same_as_built = [&](const std::string &image) {
    file_serializer_t *s = trel_art_serializer_new(image.c_str(), 1, false);
    if (!s) return false;
    uint64_t root;
    memcpy(&root, static_cast<const char *>(trel_art_serializer_offset_to_address(s, s->offset - 16)), 8);
    trel_art_tree t;
    std::map<uintptr_t, std::string> by_line;
    if (trel_art_serializer_tree_at_offset(s, &t, root, &k_read_only, nullptr))
      trel_art_iter(
          &t,
          [](void *d, const unsigned char *k, uint32_t n, void *v) {
            (*static_cast<std::map<uintptr_t, std::string> *>(d))[reinterpret_cast<uintptr_t>(v)] =
                std::string(reinterpret_cast<const char *>(k), n - 1);
            return 0;
          },
          &by_line);
    trel_art_serializer_destroy(s);
    std::string relist;
    for (auto &[line, name] : by_line) relist += name + "\n";
    std::string relist_file = path("relist"), rebuilt = path("rebuilt");
    spill(relist_file, relist);
    fs::remove(rebuilt);
    return run_tool({"art", "build", relist_file, rebuilt}).status == 0 && slurp(rebuilt) == slurp(image);
  };
  for (size_t at = 0; at < good.size(); at++) {
    for (unsigned char mask : {0x01, 0x02, 0x10, 0x80, 0xff}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      spill(flipped, bad);
      auto got = answers(flipped, probes);
      if (!got) {
        refused_at_open++;
        continue;
      }
      bool changed = false;
      for (size_t i = 0; i < probes.size(); i++)
        if ((*got)[i] && (*got)[i] != (*base)[i]) changed = true;
      if (!changed) continue;
      wrong++;
      auto r = run_tool({"art", "stats", flipped});
      if (r.status == 0 && same_as_built(flipped)) {
        renamed++;
        continue;
      }
      EXPECT_EQ(r.status, 1) << "byte " << at << " ^ " << int(mask) << ": " << r.out;
      EXPECT_NE(r.err.find(": byte "), std::string::npos) << r.err;
    }
  }
  // Value bytes alone make a good many wrong answers; the header flips are
  // refused at open.
  EXPECT_GT(wrong, names.size());
  EXPECT_GT(refused_at_open, 0u);
  EXPECT_LT(renamed, wrong / 4);
  RecordProperty("wrong_answers", static_cast<int>(wrong));
  RecordProperty("renamed_keys", static_cast<int>(renamed));
  RecordProperty("refused_at_open", static_cast<int>(refused_at_open));

  // Whatever the damage, the check itself stays inside the image.
  for (size_t at = 0; at < good.size(); at += 3) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    spill(flipped, bad);
    auto r = run_tool({"art", "stats", flipped});
    EXPECT_LT(r.status, 2) << "byte " << at << ": " << r.err;
  }
}

}  // namespace
