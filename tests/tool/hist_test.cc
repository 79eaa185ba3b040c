// mirvel hist and the histogram files of mirvel ingest, through the binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/hist_file.hh"
#include "quantabins/quantabins.h"
#include "tool/tool_run.hh"
#include "util/histogram_series.h"

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

// Strings at namespace scope are initialised in the order they are written, so the ids must stay
// above the file names built from them.
const std::string U1 = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";
const std::string U2 = "11111111-2222-4333-8444-555555555555";

// Encodes (value, count) pairs as a journal carries them. The buffer starts at the library's
// estimate and is then cut to the length actually written, so no padding bytes get into the line.
std::string b64(std::initializer_list<std::pair<double, uint64_t>> samples) {
  histogram_t *h = hist_alloc();
  for (auto &[v, c] : samples) hist_insert(h, v, c);
  std::string s(hist_serialize_b64_estimate(h), '\0');
  s.resize(size_t(hist_serialize_b64(h, s.data(), s.size())));
  hist_free(h);
  return s;
}

// Removal happens in the destructor, so the directory also goes away when a failed ASSERT returns
// from the test early.
struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string t = testing::TempDir() + "/hist_tool_XXXXXX";
    path = mkdtemp(t.data());
  }
  ~temp_dir() { fs::remove_all(path); }
  // Binary mode keeps the bytes exactly as given, which the damaged-file cases need. The full path
  // is returned, ready to pass to the tool.
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return (path / name).string();
  }
  std::string p(const std::string &name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as an empty string, so tests that care whether it exists
// check that separately.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under dir, by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path &dir) {
  // Sorted by path, so two trees compare equal whatever order the directory is walked in. Empty
  // directories leave no entry.
  std::map<std::string, std::string> out;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

// base64 of "latency" and of "rpc|ST[ep:q]" as the file names carry them.
const std::string kLatencyFile = U1 + "/bGF0ZW5jeQ==.3600.hist";
// The path is the id, then the encoded metric name, then the window in seconds; 3600 is the window
// when --hist-window is not given.
const std::string kRpcFile = U2 + "/cnBjfFNUW2VwOnFd.3600.hist";

// Five rounds ten seconds apart, each with three histograms and one plain number, so 15 histograms
// are kept. The latency count in round s is 100 * scale + 10 + s + 1: with scale 1, round 1 gives
// 112. The exact counts in the tests below depend on these numbers.
std::string journal_hour(uint64_t t0, uint64_t scale) {
  std::string j;
  for (uint64_t s = 0; s < 5; s++) {
    uint64_t t = t0 + s * 10;
    // Latency samples fall on the half second, so their times in milliseconds end in 500.
    j += "H\t" + std::to_string(s) + "\t" + std::to_string(t) + ".5\t" + U1 + "\tlatency\t" +
         b64({{0.002, 100 * scale}, {0.01, 10 + s}, {0.5, 1}}) + "\n";
    // The 'h' and 'H' lines share metric and time but carry different counts, s + 1 and 10 * (s +
    // 1), so a mix-up of the two kinds would show in the totals.
    j += "M\tx\t" + std::to_string(t) + "\t" + U2 + "\trpc|ST[ep:q]\th\t" + b64({{1.5, s + 1}}) + "\n";
    j += "M\tx\t" + std::to_string(t) + "\t" + U2 + "\trpc|ST[ep:q]\tH\t" + b64({{1.5, 10 * (s + 1)}}) + "\n";
    j += "M\tx\t" + std::to_string(t) + ".25\t" + U1 + "\tcpu\tn\t1.5\n";
  }
  j += "H\t9\t" + std::to_string(t0) + "\t" + U1 + "\tlatency\tnot*base64\n";  // counted, not kept
  return j;
}

struct series_deleter {
  void operator()(histogram_series_t *s) const { histogram_series_free(s); }
};
using series_ptr = std::unique_ptr<histogram_series_t, series_deleter>;

// The records of a file, each read back.
struct file_view {
  std::string bytes;
  std::vector<mirvel::histfile::record> records;
  // Runs parallel to records: series[i] is decoded from the payload of records[i] and is freed
  // with the view.
  std::vector<series_ptr> series;
  explicit file_view(const std::string &path) : bytes(slurp(path)) {
    std::string err;
    uint64_t at;
    // ASSERT macros cannot be used in a constructor, so a parse error is only recorded here and
    // the tests check the number of records before they index.
    EXPECT_TRUE(mirvel::histfile::parse(bytes, records, err, at)) << err;
    for (auto &r : records)
      series.emplace_back(histogram_series_deserialize(r.payload.data(), r.payload.size()));
  }
};

// Takes t in milliseconds. A time without a histogram counts as 0, so a lost entry fails the
// comparison instead of crashing the test.
uint64_t count_at(histogram_series_t *hs, uint64_t t) {
  histogram_t *h = histogram_series_at(hs, t);
  return h ? hist_sample_count(h) : 0;
}

TEST(ToolHist, EveryVerbAnswersHelp) {
  for (const char *verb : {"decode", "dump", "verify", "stats"}) {
    for (const char *flag : {"--help", "-h"}) {
      auto r = run_tool({"hist", verb, flag});
      EXPECT_EQ(r.status, 0) << verb;
      EXPECT_NE(r.out.find(verb), std::string::npos) << r.out;
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

TEST(ToolHist, DecodeShowsTheFieldsOrOneErrorLine) {
  // The expected fields follow from this line: 1500000000.25 s is 1500000000250 ms, the account is
  // the 42 of "c_42", and the two samples give 2 buckets and a count of 7 + 3 = 10.
  std::string line =
      "H\t1\t1500000000.25\tacct`c_42`" + U1 + "\tlatency|ST[host:a]\t" + b64({{0.002, 7}, {1.5, 3}});
  auto r = run_tool({"hist", "decode", line});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *want :
       {"time_ms  1500000000250", "account  42", "latency|ST[host:a]", "buckets  2", "count    10"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The bundled form has no column between the "H" and the time. The value after the last tab is
  // empty and is shown as null.
  auto bundled = run_tool({"hist", "decode", "--bundled", "H\t1500000000\t" + U1 + "\tx\t"});
  ASSERT_EQ(bundled.status, 0) << bundled.err;
  EXPECT_NE(bundled.out.find("value    null"), std::string::npos);

  // Each line breaks at a different point: an id one character short, a line that ends after the
  // id, and a space where the first tab belongs.
  struct {
    std::string line;
    const char *code;
  } bad[] = {{"H\t1\t1\t" + U1.substr(1) + "\tx\tAA==", "result -6"},
             {"H\t1\t1\t" + U1, "result -3"},
             {"H 1", "result -1"}};
  for (auto &b : bad) {
    auto e = run_tool({"hist", "decode", b.line});
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find(b.code), std::string::npos) << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  }
  // Exit status 2 is for a wrong command line, here a missing argument and an unknown verb; a
  // record that does not parse gives 1.
  EXPECT_EQ(run_tool({"hist", "decode"}).status, 2);
  EXPECT_EQ(run_tool({"hist", "bogus"}).status, 2);
}

TEST(ToolHistIngest, KeepsHistogramsPerMetricAndWindowAndReingestsIdentically) {
  temp_dir d;
  std::string j = d.write("j.txt", journal_hour(1700000000, 1));
  auto r = run_tool({"ingest", "--threads", "3", "--out", d.p("out"), j});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("histograms       15 kept"), std::string::npos) << r.out;
  ASSERT_TRUE(fs::exists(d.path / "out" / kLatencyFile));
  ASSERT_TRUE(fs::exists(d.path / "out" / kRpcFile));

  file_view lat(d.p("out/" + kLatencyFile));
  ASSERT_EQ(lat.records.size(), 1u);
  // 1700000000 is 800 s into its hour, so the window starts at 1699999200 s. The last sample, 40 s
  // later, is still inside it, hence a single record.
  EXPECT_EQ(lat.records[0].base_ms, 1699999200000u);
  EXPECT_EQ(lat.records[0].window_ms, 3600000u);
  ASSERT_TRUE(lat.series[0]);
  EXPECT_EQ(count_at(lat.series[0].get(), 1700000010500), 100u + 11 + 1);
  // 'h' and cumulative 'H' values of one metric: two records for one window.
  file_view rpc(d.p("out/" + kRpcFile));
  ASSERT_EQ(rpc.records.size(), 2u);
  EXPECT_EQ(rpc.records[0].flags, 0);
  EXPECT_EQ(rpc.records[1].flags, mirvel::histfile::kCumulative);
  // The last round has s = 4, so its cumulative count is 10 * 5 = 50.
  EXPECT_EQ(count_at(rpc.series[1].get(), 1700000040000), 50u);

  auto before = tree(d.path / "out");
  // One thread instead of three, so the comparison also shows that the bytes do not depend on how
  // the work was divided.
  ASSERT_EQ(run_tool({"ingest", "--threads", "1", "--out", d.p("out"), j}).status, 0);
  EXPECT_EQ(tree(d.path / "out"), before) << "re-ingest changes nothing";
}

TEST(ToolHistIngest, LaterRunsReplaceTheirTimesAndKeepTheRest) {
  temp_dir d;
  std::string a = d.write("a.txt", journal_hour(1700000000, 1));
  ASSERT_EQ(run_tool({"ingest", "--out", d.p("out"), a}).status, 0);
  // Same times with other counts, a later window, and a first sample earlier.
  std::string b =
      d.write("b.txt", "H\t1\t1700000000.5\t" + U1 + "\tlatency\t" + b64({{0.002, 5}}) + "\n" + "H\t1\t" +
                           "1700009000\t" + U1 + "\tlatency\t" + b64({{0.002, 9}}) + "\n" + "H\t1\t" +
                           "1699990000\t" + U1 + "\tlatency\t" + b64({{0.002, 4}}) + "\n");
  ASSERT_EQ(run_tool({"ingest", "--out", d.p("out"), b}).status, 0);
  file_view lat(d.p("out/" + kLatencyFile));
  // The new times fall in the hours starting at 1699988400 and 1700006400 s, on either side of the
  // first run's 1699999200. The records must be in time order although the earliest sample came
  // last.
  ASSERT_EQ(lat.records.size(), 3u);
  EXPECT_LT(lat.records[0].base_ms, lat.records[1].base_ms);
  EXPECT_LT(lat.records[1].base_ms, lat.records[2].base_ms);
  histogram_series_t *mid = lat.series[1].get();
  ASSERT_TRUE(mid);
  // Still five: the sample at an existing time takes the place of the old one and adds no entry.
  EXPECT_EQ(mid->n_entries, 5u);
  // The first run stored 111 here, so merging the two would give 116.
  EXPECT_EQ(count_at(mid, 1700000000500), 5u) << "replaced";
  EXPECT_EQ(count_at(mid, 1700000010500), 112u) << "kept";
  auto v = run_tool({"hist", "verify", d.p("out/" + kLatencyFile)});
  EXPECT_EQ(v.status, 0) << v.err;
  // One entry in the earlier window, five in the middle one and one in the later one.
  EXPECT_NE(v.out.find("ok, 3 windows, 7 entries"), std::string::npos) << v.out;
}

TEST(ToolHistIngest, HistWindowOptionNamesTheFilesAndRefusesBadValues) {
  temp_dir d;
  std::string j = d.write("j.txt", journal_hour(1700000000, 1));
  ASSERT_EQ(run_tool({"ingest", "--hist-window", "60", "--out", d.p("out"), j}).status, 0);
  file_view lat(d.p("out/" + U1 + "/bGF0ZW5jeQ==.60.hist"));
  // 1700000000 is 20 s into its minute, so the first window starts at 1699999980 s and takes four
  // samples; the fifth, at 1700000040.5, opens the next.
  ASSERT_EQ(lat.records.size(), 2u) << "samples at 1700000000 to 1700000040 s cross a minute";
  EXPECT_EQ(lat.records[0].window_ms, 60000u);
  EXPECT_EQ(lat.records[1].base_ms, 1700000040000u);
  // 4294968 s is 4294968000 ms, just more than 32 bits can hold; 4294967 s would still fit.
  for (const char *bad : {"0", "-5", "4294968", "x", ""})
    EXPECT_EQ(run_tool({"ingest", "--hist-window", bad, "--out", d.p("o2"), j}).status, 2) << bad;
}

TEST(ToolHistFiles, DumpStatsAndVerifyReadEveryEntry) {
  temp_dir d;
  // Scale 1000 makes the counts 100011 to 100015, one for each round, so a count in the output
  // identifies its entry.
  std::string j = d.write("j.txt", journal_hour(1700000000, 1000));
  ASSERT_EQ(run_tool({"ingest", "--out", d.p("out"), j}).status, 0);
  std::string f = d.p("out/" + kLatencyFile);
  auto dump = run_tool({"hist", "dump", f});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // Round 2: 1700000020.5 s, with 100000 + 12 + 1 samples.
  EXPECT_NE(dump.out.find("1700000020500  buckets 3  count 100013  mean "), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find(" p999 "), std::string::npos);
  // The option follows the file name here, so it has to be recognised after a positional argument
  // too.
  auto json = run_tool({"hist", "dump", f, "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_NE(json.out.find(
                "\"time_ms\": 1700000040500, \"window_ms\": 3600000, \"cumulative\": false, \"buckets\": 3, "
                "\"count\": 100015"),
            std::string::npos)
      << json.out;
  auto stats = run_tool({"hist", "stats", f});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("entries            5 (1 full, 4 difference frames)"), std::string::npos)
      << stats.out;
  EXPECT_NE(stats.out.find("bytes per bucket"), std::string::npos);
}

TEST(ToolHistFiles, DamagedFilesGiveOneLineWithThePositionAndAreNeverOverwritten) {
  temp_dir d;
  std::string j = d.write("j.txt", journal_hour(1700000000, 1));
  ASSERT_EQ(run_tool({"ingest", "--out", d.p("out"), j}).status, 0);
  std::string good = slurp(d.p("out/" + kLatencyFile));
  // This time lies in the same hour as the stored samples, so ingest has to read the existing file
  // before it can add to it.
  std::string later = d.write("later.txt", "H\t1\t1700000001\t" + U1 + "\tlatency\t" + b64({{1, 1}}) + "\n");
  // The position is where the bad record starts, not the damaged byte: changes deep in the only
  // record still report byte 0. In "cut_header" a whole record comes before the fragment, so just
  // the presence of a position is checked. The flipped cases change a copy, because replace works
  // in place and good is needed again.
  struct {
    const char *name;
    std::string bytes;
    const char *where;
  } cases[] = {
      {"truncated_payload", good.substr(0, good.size() - 3), ": byte 0: "},
      {"cut_header", good + std::string("MVHS", 4), ": byte "},
      {"not_a_record", "hello world, this is not a histogram file", ": byte 0: "},
      {"header_flipped", std::string(good).replace(9, 1, "\x7f"), ": byte 0: "},
      {"payload_flipped", std::string(good).replace(good.size() - 20, 1, "\x01"), ": byte 0: "},
  };
  for (auto &c : cases) {
    std::string f = d.write(std::string(c.name) + ".hist", c.bytes);
    for (const char *verb : {"verify", "dump", "stats"}) {
      auto r = run_tool({"hist", verb, f});
      EXPECT_EQ(r.status, 1) << c.name << " " << verb << "\n" << r.out;
      EXPECT_NE(r.err.find(f + c.where), std::string::npos) << c.name << " " << verb << ": " << r.err;
    }
    // Ingest reports the damaged file and leaves it alone.
    fs::copy_file(f, d.p("out/" + kLatencyFile), fs::copy_options::overwrite_existing);
    // The damaged file was just copied over the stored one, so each case starts from its own
    // bytes, whatever the previous round left.
    auto r = run_tool({"ingest", "--out", d.p("out"), later});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(kLatencyFile), std::string::npos) << r.err;
    // Compared byte for byte with the damaged input, so even a partial rewrite would be noticed.
    EXPECT_EQ(slurp(d.p("out/" + kLatencyFile)), c.bytes) << c.name;
  }
  // A missing file is a failure of the run, status 1, not a usage error.
  EXPECT_EQ(run_tool({"hist", "verify", d.p("missing.hist")}).status, 1);
}

}  // namespace
