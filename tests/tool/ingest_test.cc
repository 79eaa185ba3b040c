/*
 * Runs the ingest command as a child process on small journals and checks what a user can see of
 * it: exit status, summary, error messages and the rollup files. Most tests build journal text
 * with m(), save it in a temp_dir that is deleted at the end, start the tool and read the results
 * back through nnt_file or as raw bytes. Expected values are worked out by hand for 60 s slots,
 * where a sample at t falls into slot t / 60 rounded down. Other tests compare two runs that must
 * give the same files. The last ones feed the tool through a pipe or run it under strace to watch
 * memory use and system calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nnt/nnt.h"
#include "tool/tool_run.hh"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using mirvel::test::run_tool;

// The check id used by most lines. It is also the name of the directory under the output path that
// holds the check's files.
const std::string U = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

struct temp_dir {
  fs::path path;
  temp_dir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string of its own.
    std::string t = testing::TempDir() + "/ingest_XXXXXX";
    path = mkdtemp(t.data());
  }
  ~temp_dir() { fs::remove_all(path); }
  std::string write(const std::string &name, const std::string &text) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. The text is written by its length, which lets NUL bytes through.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a
// difference in a comparison and not as an error here.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one journal line in the full layout, with a fixed second field before the timestamp;
// bundled journals leave that field out. The newline is included so that calls can be joined with
// +.
std::string m(const std::string &ts, const std::string &check, const std::string &name,
              const std::string &type, const std::string &value) {
  return "M\t7\t" + ts + "\t" + check + "\t" + name + "\t" + type + "\t" + value + "\n";
}

// Metric a ('i') spans slots 16-18 of a 60 s period, b ('n') slot 16 with a
// null between its two values; the rest is refused or skipped.
std::string journal() {
  return m("1000.000", U, "a", "i", "10") +                // 1
         m("1000.500", U, "b", "n", "2.0") +               // 2
         m("1001", U, "b", "n", "[[null]]") +              // 3
         m("1010", U, "a", "i", "20") +                    // 4
         "M\tx\t1000\n" +                                  // 5: -2
         m("1015.5", U, "b", "n", "5.0") +                 // 6
         m("1040", U, "status", "s", "fine") +             // 7: text
         "H\t7\t1040\t" + U + "\tlat\tAAAA\n" +            // 8: histogram record
         m("1050", std::string(36, 'q'), "a", "i", "1") +  // 9: -7
         m("1070", U, "a", "i", "5") +                     // 10
         m("1075", U, "a", "x", "5") +                     // 11: -9
         m("1080", U, "a", "i", "15") +                    // 12
         m("900", U, "a", "i", "99") +                     // 13: before a's open period
         "\n";                                             // 14: blank
}

// Owns an open rollup file for the length of a scope. A failed open is reported but does not end
// the test, so callers assert that h is not null before they read from it.
struct nnt_file {
  nnt_handle *h = nullptr;
  explicit nnt_file(const fs::path &p) {
    char *err = nullptr;
    h = nnt_open_sync(p.c_str(), false, &err);
    EXPECT_NE(h, nullptr) << p << ": " << (err ? err : "");
    free(err);
  }
  ~nnt_file() { nnt_close(h); }
  // Reads the slot that starts at t. v starts zeroed, so a failed read gives zeros to the
  // comparisons and not leftover memory.
  nnt_multitype get(uint64_t t) const {
    nnt_multitype v{};
    EXPECT_EQ(nnt_get(h, t, &v), 1);
    return v;
  }
  // Also checks the stored period, so it only suits files written with the 60 s period.
  uint64_t epoch() const {
    uint64_t e = 0, p = 0;
    nnt_get_metadata(h, &e, &p);
    EXPECT_EQ(p, 60u);
    return e;
  }
  // The end of the last slot, not its start: with slot 18 as the last one this is 1080 + 60 =
  // 1140.
  uint64_t apocalypse() const {
    uint64_t a = 0;
    EXPECT_EQ(nnt_get_apocalypse(h, &a), 0);
    return a;
  }
};

// b64 of the names "a" and "b"
const char *kFileA = "YQ==.60.nnt";
// File names are the base64 of the metric name followed by the period in seconds, so another
// --period gives another file.
const char *kFileB = "Yg==.60.nnt";

TEST(ToolIngest, RollupsMatchHandComputedBuckets) {
  temp_dir d;
  std::string in = d.write("j.txt", journal());
  std::string out = (d.path / "out").string();
  auto r = run_tool({"ingest", "--out", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("lines read       14"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("metrics          2\n"), std::string::npos) << r.out;
  // Three slots of a and one of b.
  EXPECT_NE(r.out.find("datums written   4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("null samples     1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 text, 1 histogram, 0 other records, 1 blank"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused          4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-2 no TAB after the timestamp"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(" + in + ":5)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(" + in + ":9)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(" + in + ":11)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("earlier than the metric's open period"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(" + in + ":13)"), std::string::npos) << r.out;

  nnt_file a(fs::path(out) / U / kFileA);
  ASSERT_NE(a.h, nullptr);
  EXPECT_EQ(a.epoch(), 960u);
  EXPECT_EQ(a.apocalypse(), 1140u);
  nnt_multitype s16 = a.get(960), s17 = a.get(1020), s18 = a.get(1080);
  // Samples 10 at 1000 s and 20 at 1010 s: mean 15, standard deviation 5, and a rise of 10 over 10
  // s for both derivative and counter. The mean comes back as an unsigned 64-bit value although
  // the samples were of type 'i'; slots with one sample stay INT32.
  EXPECT_EQ(s16.type, NNT_TYPE_UINT64);
  EXPECT_EQ(s16.value.v_uint64, 15u);
  EXPECT_EQ(s16.count, 2u);
  EXPECT_EQ(s16.stddev_present, 1);
  EXPECT_FLOAT_EQ(s16.stddev, 5.0f);
  EXPECT_FLOAT_EQ(s16.derivative, 1.0f);
  EXPECT_FLOAT_EQ(s16.counter, 1.0f);
  // Slot 17 starts from a's last value in slot 16 (20 at 1010 s).
  EXPECT_EQ(s17.type, NNT_TYPE_INT32);
  EXPECT_EQ(s17.value.v_int32, 5);
  EXPECT_EQ(s17.count, 1u);
  // From 20 at 1010 s to 5 at 1070 s is -15 over 60 s. A falling value gives no counter rate, so
  // counter is NaN while the derivative is negative.
  EXPECT_FLOAT_EQ(s17.derivative, -0.25f);
  EXPECT_TRUE(std::isnan(s17.counter));
  EXPECT_EQ(s18.type, NNT_TYPE_INT32);
  EXPECT_EQ(s18.value.v_int32, 15);
  // Again measured from the last sample of the slot before: 5 at 1070 s to 15 at 1080 s.
  EXPECT_FLOAT_EQ(s18.derivative, 1.0f);
  EXPECT_FLOAT_EQ(s18.counter, 1.0f);

  nnt_file b(fs::path(out) / U / kFileB);
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(b.apocalypse(), 1020u);
  nnt_multitype b16 = b.get(960);
  EXPECT_EQ(b16.type, NNT_TYPE_DOUBLE);
  // The mean of 2.0 and 5.0, each 1.5 away from it. The null between them is left out of the
  // count.
  EXPECT_DOUBLE_EQ(b16.value.v_double, 3.5);
  EXPECT_EQ(b16.count, 2u);
  EXPECT_FLOAT_EQ(b16.stddev, 1.5f);
  EXPECT_FLOAT_EQ(b16.derivative, 0.2f);                            // 3 over 15 s, across the null
  EXPECT_FALSE(fs::exists(fs::path(out) / U / "c3RhdHVz.60.nnt"));  // text is skipped
}

TEST(ToolIngest, RerunIsByteIdenticalAndLaterDataExtends) {
  temp_dir d;
  std::string in = d.write("j.txt", journal());
  std::string out = (d.path / "out").string();
  ASSERT_EQ(run_tool({"ingest", "--out", out, in}).status, 0);
  fs::path fa = fs::path(out) / U / kFileA;
  std::string first = slurp(fa);
  // A header of 16 bytes and 32 bytes for each of the slots 16 to 18.
  ASSERT_EQ(first.size(), 16u + 3 * 32);
  auto again = run_tool({"ingest", "--out", out, in});
  ASSERT_EQ(again.status, 0) << again.err;
  // The same journal read twice must replace its slots and not add to them, or count and mean
  // would change.
  EXPECT_EQ(slurp(fa), first);

  // Later data (through standard input) adds slot 19 and keeps 16-18.
  std::string later = d.write("later.txt", m("1150", U, "a", "i", "7"));
  ASSERT_EQ(run_tool({"ingest", "--out", out, "-"}, later).status, 0);
  std::string extended = slurp(fa);
  ASSERT_EQ(extended.size(), 16u + 4 * 32);
  // The prefix includes the header, so extending a file at its end leaves the epoch and all
  // earlier slots as they were.
  EXPECT_EQ(extended.substr(0, first.size()), first);

  // Earlier data moves the epoch back and keeps every slot.
  std::string earlier = d.write("earlier.txt", m("905", U, "a", "l", "-3"));
  ASSERT_EQ(run_tool({"ingest", "--out", out, earlier}).status, 0);
  nnt_file a(fa);
  ASSERT_NE(a.h, nullptr);
  // 905 s belongs to slot 15, which starts at 900 s, so the epoch moves back one period from 960.
  EXPECT_EQ(a.epoch(), 900u);
  EXPECT_EQ(a.apocalypse(), 1200u);
  EXPECT_EQ(a.get(900).type, NNT_TYPE_INT64);
  EXPECT_EQ(a.get(900).value.v_int64, -3);
  // Slots are looked up by time, so 960 and 1140 must still give their old values although their
  // place in the file has shifted.
  EXPECT_EQ(a.get(960).value.v_uint64, 15u);
  EXPECT_EQ(a.get(1140).value.v_int32, 7);
}

TEST(ToolIngest, BundledLinesAndPeriodOption) {
  temp_dir d;
  // The bundled layout has no field between the M and the timestamp.
  std::string in = d.write("b.txt", "M\t1000\t" + U + "\ta\tL\t4\nM\t1100\t" + U + "\ta\tL\t8\n");
  std::string out = (d.path / "out").string();
  auto r = run_tool({"ingest", "--bundled", "--period", "300", "--out", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  nnt_file a(fs::path(out) / U / "YQ==.300.nnt");
  ASSERT_NE(a.h, nullptr);
  // With a 300 s period both 1000 s and 1100 s fall into the slot starting at 900 s, so the mean
  // of 4 and 8 is 6.
  nnt_multitype v = a.get(900);
  EXPECT_EQ(v.value.v_uint64, 6u);
  EXPECT_EQ(v.count, 2u);
  // The same lines without --bundled lack a field, and the run says what
  // the journal looks like.
  auto u = run_tool({"ingest", "--out", out, in});
  // Read as a full journal, every field moves by one: the value 4 lands in the type field and
  // nothing follows it. Refused lines alone do not fail the run, and the hint on standard error is
  // only advice.
  EXPECT_EQ(u.status, 0);
  EXPECT_NE(u.out.find("-5 no TAB after the type field"), std::string::npos) << u.out;
  EXPECT_EQ(u.err, "mirvel: " + in + ": looks like a bundled journal; try --bundled\n");
  // A full journal with a few short lines gets no such hint.
  std::string full = d.write("f.txt", m("1000", U, "a", "i", "1") + m("1001", U, "a", "i", "2") + "M\t1\t1002\tx\n");
  // Only one line in three is short here, so standard error must stay empty.
  EXPECT_EQ(run_tool({"ingest", "--out", out, full}).err, "");
}

TEST(ToolIngest, IgnoredExtensionsAreRefusedAndWriteNothing) {
  temp_dir d;
  // Only the part after the last colon is the extension: disk:count and disk:bar are refused,
  // while disk:count:x has the extension x and is kept.
  std::string in =
      d.write("j.txt", m("1000", U, "disk:count", "i", "1") + m("1000", U, "disk:count:x", "i", "2") +
                           m("1001", U, "disk:bar", "i", "3"));
  std::string out = (d.path / "out").string();
  auto r = run_tool({"ingest", "--ignore-extension", "count", "--ignore-extension", "bar", "--out", out, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-10 ignored name extension                 2 (" + in + ":1, " + in + ":3)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("metrics          1\n"), std::string::npos) << r.out;
  // Counts directory entries, so an empty or leftover file for a refused metric would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(out) / U), fs::directory_iterator()), 1);
}

TEST(ToolIngest, ErrorsAreOneLineAndNonZero) {
  temp_dir d;
  std::string out = (d.path / "out").string();
  std::string missing = (d.path / "missing.txt").string();
  std::string good = d.write("good.txt", m("1000", U, "a", "i", "1"));
  // A missing file is named on one line; the other files are still ingested.
  auto r = run_tool({"ingest", "--out", out, missing, good});
  // The status reports the missing file even though the good one was ingested.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(fs::exists(fs::path(out) / U / kFileA));
  auto dir = run_tool({"ingest", "--out", out, d.path.string()});
  EXPECT_EQ(dir.status, 1);
  EXPECT_NE(dir.err.find(d.path.string()), std::string::npos) << dir.err;
  // Wrong usage exits with 2, where a run that failed exits with 1. The periods cover zero, a
  // negative number, trailing text and 4294967296, which is one more than 32 bits can hold.
  for (auto args : std::vector<std::vector<std::string>>{{"ingest"},
                                                         {"ingest", "--period", "0", "x"},
                                                         {"ingest", "--period", "-5", "x"},
                                                         {"ingest", "--period", "60s", "x"},
                                                         {"ingest", "--period", "4294967296", "x"},
                                                         {"ingest", "--out"},
                                                         {"ingest", "--frobnicate", "x"}}) {
    auto u = run_tool(args);
    EXPECT_EQ(u.status, 2) << args.back();
  }
  // An output path that is a file (or below one): one message however many
  // metrics could not be written, a summary line, and a non-zero exit.
  std::string in;
  // Thirty metrics spread over six checks: odd k use U, even k one of five other ids. One message
  // in total therefore shows that errors are not repeated per metric or per check.
  for (int k = 0; k < 30; k++)
    in += m("1000", k % 2 ? U : "1111aaaa-2222-4333-8444-55556666777" + std::to_string(k % 10), "a" + std::to_string(k), "i", "1");
  in = d.write("j.txt", in);
  std::string blocker = d.write("blocker", "x");
  // The output path is once a regular file and once a path below it, where the file stands in the
  // place of a directory.
  for (const std::string &bad : {blocker, blocker + "/below"}) {
    auto w = run_tool({"ingest", "--out", bad, in});
    EXPECT_EQ(w.status, 1) << bad;
    EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;
    // rfind with position 0 only matches at the start, so this checks the beginning of the message
    // and leaves the system's reason open.
    EXPECT_EQ(w.err.rfind("mirvel: " + bad + ": cannot make the output directory: ", 0), 0u) << w.err;
    EXPECT_NE(w.out.find("write errors     "), std::string::npos) << w.out;
  }
}

// Lines that parse_Mline would read as something they are not: each is
// refused under its own reason, writes nothing, and the lines around it are
// folded as usual.
TEST(ToolIngest, LinesTheParserWouldMisreadAreRefused) {
  temp_dir d;
  struct bad_line {
    std::string text, reason;
  };
  // The string with the NUL is built with an explicit length of 5, as a plain C string would end
  // at the NUL and lose the 999 after it.
  const std::vector<bad_line> cases = {
      {m("1000", U, "a", "i", std::string("5\0" "999", 5)), "line contains a NUL byte"},
      {m("1000", U, "a", "x", "[[null]]"), "null value of unknown type"},
      {"M\tx\t17MT{\t" + U + "\tcpu\t\xee\t[[null]]\n", "null value of unknown type"},
      {m("1000", U, "a", "L", "-1"), "value not representable in its type"},
      {m("1000", U, "a", "n", "1,5"), "value not representable in its type"},
      {m("1000", U, "a", "n", "1e999"), "value not representable in its type"},
      {m("1000", U, "a", "l", "99999999999999999999"), "value not representable in its type"},
      {m("1000", U, "a", "n", std::string(size_t{1} << 20, '7')), "line longer than 1 MiB"},
  };
  for (const auto &c : cases) {
    // The bad line sits between two good samples of slot 16 and most cases carry that slot's time
    // too. If such a line were folded in, the mean would no longer be 15.
    std::string in = d.write("j.txt", m("990", U, "a", "i", "10") + c.text + m("1010", U, "a", "i", "20"));
    std::string out = (d.path / "out").string();
    // All cases share one output path, and a slot left by the case before could hide that this one
    // wrote nothing.
    fs::remove_all(out);
    auto r = run_tool({"ingest", "--threads", "1", "--out", out, in});
    ASSERT_EQ(r.status, 0) << c.reason << ": " << r.err;
    EXPECT_NE(r.out.find("refused          1\n"), std::string::npos) << c.reason << "\n" << r.out;
    // The summary pads the reason to 38 columns before the count, so the padding is rebuilt here.
    // The refused line is the second of the file.
    EXPECT_NE(r.out.find(c.reason + std::string(38 - c.reason.size(), ' ') + " 1 (" + in + ":2)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("numeric samples  2\n"), std::string::npos) << c.reason << "\n" << r.out;
    nnt_file a(fs::path(out) / U / kFileA);
    ASSERT_NE(a.h, nullptr);
    EXPECT_EQ(a.get(960).value.v_uint64, 15u) << c.reason;
  }
  // 'i' and 'I' keep the low 32 bits of their number, as a 32-bit counter wraps.
  std::string wrap = d.write("w.txt", m("1000", U, "a", "i", "99999999999") + m("1001", U, "b", "I", "4294967297"));
  std::string out = (d.path / "wrap").string();
  auto r = run_tool({"ingest", "--out", out, wrap});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("refused          0\n"), std::string::npos) << r.out;
  // 99999999999 - 23 * 4294967296 = 1215752191. The temporary nnt_file lives until the end of the
  // statement, long enough for the read.
  EXPECT_EQ(nnt_file(fs::path(out) / U / kFileA).get(960).value.v_int32, 1215752191);
  EXPECT_EQ(nnt_file(fs::path(out) / U / kFileB).get(960).value.v_uint32, 1u);
}

// The library logs each name it refuses; the run counts those messages and
// shows the first instead of repeating them on standard error.
TEST(ToolIngest, LibraryMessagesAreCountedNotRepeated) {
  temp_dir d;
  std::string text;
  for (int k = 0; k < 40; k++) text += m("1000", U, "bad" + std::to_string(k) + "|ST[__name:x]", "n", "1");
  text += m("1000", U, "a", "i", "1");
  std::string in = d.write("j.txt", text);
  auto r = run_tool({"ingest", "--threads", "3", "--out", (d.path / "out").string(), in});
  ASSERT_EQ(r.status, 0) << r.err;
  // Forty refused names must leave standard error empty; their messages are only reported in the
  // summary.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("-8 metric name refused                    40 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("library messages "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bad0|ST[__name:x]"), std::string::npos) << r.out;
}

// Lines are parsed on worker threads and folded in order: the files must not
// depend on the thread count.
TEST(ToolIngest, ThreadCountDoesNotChangeTheFiles) {
  temp_dir d;
  std::string text;
  const char *types[] = {"i", "I", "l", "L", "n", "s"};
  for (int step = 0; step < 200; step++)
    for (int k = 0; k < 60; k++) {
      // Every third series uses the long form of the check, with an account and a number before
      // the id, so both spellings pass through the worker threads.
      std::string check = (k % 3 ? U : "acct`c_" + std::to_string(k) + "_" + U);
      std::string value =
          k % 11 == 0 && step % 5 == 0 ? "[[null]]" : std::to_string((step * 37 + k * 11) % 500);
      text += m(std::to_string(1000 + step * 7) + "." + std::to_string(k % 10), check,
                "m" + std::to_string(k % 20) + "|ST[k:" + std::to_string(k) + "]", types[k % 6], value);
      // Broken lines are mixed in at every ninth step, so the refused counts and line numbers in
      // the summaries are compared between the two runs as well.
      if (k == 59 && step % 9 == 0) text += "M\tbroken line\n";
    }
  std::string in = d.write("j.txt", text);
  std::string one = (d.path / "one").string(), many = (d.path / "many").string();
  auto a = run_tool({"ingest", "--threads", "1", "--out", one, in});
  auto b = run_tool({"ingest", "--threads", "6", "--out", many, in});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  size_t files = 0;
  // Walks the files of the single-threaded run and looks for the same relative path in the other
  // directory.
  for (auto &e : fs::recursive_directory_iterator(one)) {
    if (!e.is_regular_file()) continue;
    ++files;
    fs::path other = fs::path(many) / fs::relative(e.path(), one);
    ASSERT_TRUE(fs::exists(other)) << other;
    EXPECT_EQ(slurp(e.path()), slurp(other)) << other;
  }
  // The type is types[k % 6], so 10 of the 60 series are text. Names repeat after 20 but the tag k
  // does not, which keeps the series apart.
  EXPECT_EQ(files, 50u);  // 60 series, of which the 's' ones are skipped
  // The summaries agree except for the measured rate and the output path.
  auto normal = [](std::string s, const std::string &dir) {
    // Cuts from the first opening to the first closing parenthesis, which holds the rate. Both
    // that text and the directory must be present in the summary, since erase and replace throw
    // when find returns npos.
    s.erase(s.find('('), s.find(')') - s.find('(') + 1);
    return s.replace(s.find(dir), dir.size(), "DIR");
  };
  EXPECT_EQ(normal(a.out, one), normal(b.out, many));
}

// Through a pipe, with threads, a journal of several input blocks gives the
// files one thread gives reading the file.
TEST(ToolIngest, PipeWithThreadsGivesTheFilesOfAFile) {
  temp_dir d;
  std::string text;
  // 150000 lines for 100 metrics. The size check below makes sure that the text really is longer
  // than two blocks of 4 MiB, as a short text would not test lines cut at a block's end.
  for (int step = 0; step < 1500; step++)
    for (int k = 0; k < 100; k++)
      text += m(std::to_string(100000 + step * 5), U, "pipe.m" + std::to_string(k) + "|ST[k:" + std::to_string(k % 7) + "]",
                k % 2 ? "n" : "l", std::to_string((step * 31 + k) % 1000));
  ASSERT_GT(text.size(), size_t{2} * (4 << 20));
  std::string in = d.write("j.txt", text);
  std::string one = (d.path / "one").string(), piped = (d.path / "piped").string();
  ASSERT_EQ(run_tool({"ingest", "--threads", "1", "--out", one, in}).status, 0);
  // A real shell pipe, so reads may return any number of bytes. The shell passes on the exit
  // status of the last command, which is the tool.
  std::string cmd = "cat " + mirvel::test::shell_quote(in) + " | " + mirvel::test::shell_quote(MIRVEL_TOOL_PATH) +
                    " ingest --threads 4 --out " + mirvel::test::shell_quote(piped) + " - >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  size_t files = 0;
  for (auto &e : fs::recursive_directory_iterator(one)) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(slurp(e.path()), slurp(fs::path(piped) / fs::relative(e.path(), one))) << e.path();
  }
  // Names differ in their number k, so the tag value k % 7 does not merge any of them.
  EXPECT_EQ(files, 100u);
}

TEST(ToolIngest, BinaryGarbageNeverStopsTheRun) {
  temp_dir d;
  std::string junk;
  // A fixed seed gives the same junk on every run, so a failure can be repeated.
  unsigned x = 12345;
  for (int i = 0; i < 20000; i++) {
    x = x * 1103515245u + 12345u;
    char c = char(x >> 16);
    // About one byte in seven becomes a TAB, so that some junk gets past the first field checks.
    // Newlines come up among the random bytes and split the junk into many lines.
    junk += (x >> 8) % 7 == 0 ? '\t' : c;
  }
  // The newline ends the last junk line, so the valid line after it starts cleanly and gives the
  // one datum expected below.
  std::string in = d.write("junk.txt", junk + "\n" + m("1000", U, "a", "n", "1"));
  auto r = run_tool({"ingest", "--out", (d.path / "out").string(), in});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("datums written   1\n"), std::string::npos) << r.out;
}

// A line far over the limit streams past: refused, skipped to its newline,
// and never held whole (the tool's peak memory stays far below its size).
TEST(ToolIngest, HugeLineIsSkippedWithoutBeingHeld) {
  temp_dir d;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The read end of the pipe becomes the child's standard input.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must not keep the write end: it would hold its own input open and never see the end
  // of it.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string out = (d.path / "out").string();
  std::vector<std::string> args = {MIRVEL_TOOL_PATH, "ingest", "--threads", "2", "--out", out, "-"};
  std::vector<char *> argv;
  // posix_spawn takes pointers into args, so args must not change from here on. The list ends with
  // a null pointer.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, MIRVEL_TOOL_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With this copy closed the child has the only read end, so the writer cannot stay blocked on a
  // full pipe once the child is gone.
  close(in[0]);
  constexpr size_t kHuge = size_t{256} << 20;
  // A pipe holds only a small part of 256 MiB, so the writing has to go on while the tool reads.
  // It runs on its own thread and the main thread waits for the child.
  std::thread writer([&] {
    auto put = [&](const std::string &s) {
      // write may take only part of a large buffer, so the loop goes on from where it stopped.
      // False tells the caller to send nothing more.
      for (size_t at = 0; at < s.size();) {
        ssize_t n = write(in[1], s.data() + at, s.size() - at);
        if (n <= 0) return false;
        at += size_t(n);
      }
      return true;
    };
    std::string chunk(size_t{1} << 20, 'n');
    // The long line starts as a well-formed sample up to its value, so only its length gives the
    // tool a reason to refuse it early.
    bool ok = put(m("990", U, "a", "i", "10") + "M\t1\t1000\t" + U + "\tcpu\tn\t");
    for (size_t sent = 0; ok && sent < kHuge; sent += chunk.size()) ok = put(chunk);
    if (ok) put("\n" + m("1010", U, "a", "i", "20"));
    // Closing the last write end is what ends the tool's input. Without it the child would wait
    // for more data and wait4 would not return.
    close(in[1]);
  });
  int st = 0;
  struct rusage ru;
  ASSERT_EQ(wait4(pid, &st, 0, &ru), pid);
  // The thread is joined before the checks below, because a std::thread destroyed while still
  // joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Linux gives ru_maxrss in KiB. The bound is 128 MiB, half the length of the line, so holding
  // the line whole would fail here.
  EXPECT_LT(size_t(ru.ru_maxrss) * 1024, kHuge / 2) << "peak RSS " << ru.ru_maxrss << " KiB";
  nnt_file a(fs::path(out) / U / kFileA);
  ASSERT_NE(a.h, nullptr);
  // The samples before and after the long line, 10 at 990 s and 20 at 1010 s, share slot 16 and
  // average to 15.
  EXPECT_EQ(a.get(960).value.v_uint64, 15u);
}

// --sync makes one syncfs of the output's file system, and its failure
// (injected by strace, a real system call answering EIO) fails the run.
TEST(ToolIngest, SyncIsOneSyncfsAndItsFailureIsReported) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  temp_dir d;
  std::string in = d.write("j.txt", journal());
  std::string out = (d.path / "out").string(), trace = (d.path / "trace").string();
  // Tracing may be refused (no ptrace in a container, a locked-down kernel):
  // then there is nothing this test can see.
  std::string probe = "strace -f -qq -o /dev/null -e trace=syncfs true 2>" + mirvel::test::shell_quote(trace + ".err");
  if (system(probe.c_str()) != 0) GTEST_SKIP() << "strace cannot trace here: " << slurp(trace + ".err");
  // Runs ingest --sync under strace with extra options from inject and returns the tool's exit
  // status, or -1 if the command was ended by a signal. The trace and the error output go to files
  // that the checks read afterwards.
  auto traced = [&](const std::string &inject) {
    // LeakSanitizer cannot run in a traced process: it would abort the tool
    // at exit. The other sanitizer checks still run. Signals are not shown,
    // so the trace holds syncfs calls only.
    std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o " +
                      mirvel::test::shell_quote(trace) + " -e trace=syncfs -e signal=none " + inject + " " +
                      mirvel::test::shell_quote(MIRVEL_TOOL_PATH) + " ingest --sync --out " +
                      mirvel::test::shell_quote(out) + " " + mirvel::test::shell_quote(in) + " >/dev/null 2>" +
                      mirvel::test::shell_quote(trace + ".err");
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  ASSERT_EQ(traced(""), 0) << slurp(trace + ".err");
  std::string calls = slurp(trace);
  // strace writes one line per call, so a single newline means one syncfs for the whole run,
  // however many files it wrote.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  EXPECT_NE(calls.find("syncfs("), std::string::npos) << calls;
  // strace makes the call return EIO, so the error path is tested without a faulty disk.
  EXPECT_EQ(traced("-e inject=syncfs:error=EIO"), 1) << slurp(trace + ".err");
  EXPECT_NE(slurp(trace + ".err").find("mirvel: " + out + ": cannot sync: Input/output error"), std::string::npos)
      << slurp(trace + ".err");
  // Without --sync nothing is synced.
  auto plain = run_tool({"ingest", "--out", out, in});
  EXPECT_EQ(plain.status, 0);
  // The summary must not claim a sync that was not asked for.
  EXPECT_EQ(plain.out.find("synced"), std::string::npos);
}

}  // namespace
