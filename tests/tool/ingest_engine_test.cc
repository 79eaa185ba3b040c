// The shared rollup engine as a long-running caller uses it: bytes in any
// split, flushes while buckets are open, a restart that replays the lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "common/ingest_engine.hh"
#include "libmirvel_init.h"

namespace {

namespace fs = std::filesystem;

const std::string U = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

struct temp_dir {
  fs::path path;
  temp_dir() {
    libmirvel_init();
    std::string t = testing::TempDir() + "/engine_XXXXXX";
    path = mkdtemp(t.data());
  }
  ~temp_dir() { fs::remove_all(path); }
};

std::map<std::string, std::string> files_under(const fs::path &dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), dir).string()] = s.str();
  }
  return out;
}

// Three metrics over five 60 s periods, with a text value, a refusal and
// a last line without newline.
std::string lines() {
  std::string t;
  for (int s = 0; s < 300; s += 7)
    for (int k = 0; k < 3; k++)
      t += "M\t1\t" + std::to_string(6000 + s) + "\t" + U + "\tm" + std::to_string(k) + "\t" + "ilL"[k] + "\t" +
           std::to_string(s * (k + 1) % 97) + "\n";
  t += "M\t1\t6100\t" + U + "\tstate\ts\tok\n";
  t += "M\t1\t6100\t" + U + "\tm0\tx\t3\n";
  t += "M\t1\t6310\t" + U + "\tm2\tn\t2.5";
  return t;
}

std::map<std::string, std::string> one_shot(const fs::path &out, unsigned threads) {
  mirvel::ingest::options o;
  o.out = out.string();
  o.threads = threads;
  mirvel::ingest::engine e(o);
  e.begin_input("j");
  std::string t = lines();
  e.feed(t.data(), t.size());
  e.end_input();
  EXPECT_EQ(e.close(), 0);
  EXPECT_EQ(e.stats().metrics, 3u);
  EXPECT_EQ(e.stats().text, 1u);
  EXPECT_EQ(e.stats().refused_total(), 1u);
  return files_under(out);
}

TEST(IngestEngine, ByteSplitsFlushesAndThreadsGiveTheSameFiles) {
  temp_dir d;
  auto want = one_shot(d.path / "ref", 1);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(one_shot(d.path / "threads", 4), want);

  // Bodies of 1 to 97 bytes, a flush after each one: open buckets are
  // written as they stand and rewritten when they grow.
  for (unsigned threads : {1u, 3u}) {
    fs::path out = d.path / ("split" + std::to_string(threads));
    mirvel::ingest::options o;
    o.out = out.string();
    o.threads = threads;
    mirvel::ingest::engine e(o);
    e.begin_input("j");
    std::string t = lines();
    size_t step = 1;
    for (size_t at = 0; at < t.size(); at += step, step = step % 97 + 13) {
      e.feed(t.data() + at, std::min(step, t.size() - at));
      ASSERT_EQ(e.flush(), 0);
    }
    e.end_input();
    ASSERT_EQ(e.close(), 0);
    EXPECT_EQ(files_under(out), want) << threads;
  }
}

TEST(IngestEngine, RestartReplayingTheLinesGivesTheSameFiles) {
  temp_dir d;
  auto want = one_shot(d.path / "ref", 1);
  fs::path out = d.path / "node";
  std::string t = lines();
  size_t cut = t.size() / 2;
  {
    // The first life ends after a flush, with buckets open.
    mirvel::ingest::options o;
    o.out = out.string();
    mirvel::ingest::engine e(o);
    e.begin_input("put");
    e.feed(t.data(), cut);
    ASSERT_EQ(e.flush(), 0);
  }
  mirvel::ingest::options o;
  o.out = out.string();
  mirvel::ingest::engine e(o);
  e.begin_input("journal");
  e.feed(t.data(), t.size());
  e.end_input();
  ASSERT_EQ(e.close(), 0);
  EXPECT_EQ(files_under(out), want);
}

TEST(IngestEngine, WriteFailuresReachTheHandlerAndTheResult) {
  temp_dir d;
  std::string blocker = (d.path / "blocker").string();
  std::ofstream(blocker) << "x";
  mirvel::ingest::options o;
  o.out = blocker;
  mirvel::ingest::engine e(o);
  std::vector<std::string> seen;
  e.set_error_handler([&](const std::string &where, const std::string &) { seen.push_back(where); });
  e.begin_input("j");
  std::string t = lines();
  e.feed(t.data(), t.size());
  e.end_input();
  EXPECT_EQ(e.close(), -1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].rfind(blocker, 0), 0u) << seen[0];
  // One message for the directory, every metric that could not be written counted.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(e.stats().write_errors, 3u);
}

// A metric's identity is resolved once per spelling of its check and name;
// spellings with one canonical name must still be one metric, with the files
// a journal of canonical spellings only gives, on one thread or several.
TEST(IngestEngine, SpellingsOfOneCanonicalNameAreOneMetric) {
  temp_dir d;
  const std::string upper = "0A1B2C3D-4E5F-4061-8A9B-0C1D2E3F4A5B";
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {U, "lat|ST[host:a,dc:x]"},       {U, "lat|ST[dc:x,host:a]"}, {upper, "lat|ST[host:a,dc:x]"},
      {"acct`c_7_" + U, "lat|ST[dc:x,host:a]"}, {U, "lat|ST[dc:x,host:a,dc:x]"}};
  auto journal = [&](bool canonical_only) {
    std::string t;
    for (int s = 0; s < 400; s++) {
      auto &[check, name] = spellings[canonical_only ? 1 : size_t(s * 7 % 5)];
      t += "M\t1\t" + std::to_string(6000 + s * 3) + "\t" + (canonical_only ? U : check) + "\t" + name + "\tl\t" +
           std::to_string(s * s % 101) + "\n";
    }
    return t;
  };
  auto run = [&](const std::string &text, const fs::path &out, unsigned threads) {
    mirvel::ingest::options o;
    o.out = out.string();
    o.threads = threads;
    mirvel::ingest::engine e(o);
    e.begin_input("j");
    e.feed(text.data(), text.size());
    e.end_input();
    EXPECT_EQ(e.close(), 0);
    EXPECT_EQ(e.stats().metrics, 1u);
    EXPECT_EQ(e.stats().samples, 400u);
    return files_under(out);
  };
  auto want = run(journal(true), d.path / "canonical", 1);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(run(journal(false), d.path / "mixed1", 1), want);
  EXPECT_EQ(run(journal(false), d.path / "mixed4", 4), want);
}

}  // namespace
