// `mirvel journal` on real journal directories: appending and reading as a
// subscriber, subscriber changes, statistics, verification with the
// positions of damaged records, repair, and one clear line for each error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "segq/segq.h"
#include "tool/tool_run.hh"

namespace {

using mirvel::test::run_tool;

// Gives each test a fresh temporary directory. Input files go straight into base_, while the
// journal has its own subdirectory dir_, so the tool's files and the test's own never mix.
class tool_journal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(::testing::TempDir()) + "/tool_journal_XXXXXX";
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
    // mutable buffer and why tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // This only names the journal directory and does not create it; the first append, or an opened
    // writer, has to cope with a path that is not there yet.
    dir_ = base_ + "/j";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  // Returns the path, ready to be used as a tool argument. The temporary stream is destroyed at
  // the end of its statement, so the text is flushed and closed before the tool runs. Reusing a
  // name replaces the old contents.
  std::string write_file(const std::string &name, const std::string &text) {
    std::string p = base_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Damages one byte of an existing file without changing its length. It returns void because the
  // gtest ASSERT macros need that, and a failed ASSERT leaves only this helper, not the test that
  // called it.
  void flip(const std::string &p, off_t off) {
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char b;
    ASSERT_EQ(pread(fd, &b, 1, off), 1);
    // XOR with a nonzero mask is certain to change the byte, whatever it held; a fixed value might
    // match what was already there.
    b ^= 0x10;
    ASSERT_EQ(pwrite(fd, &b, 1, off), 1);
    close(fd);
  }
  std::string base_, dir_;
};

TEST_F(tool_journal, AppendReadAdvanceAndStat) {
  // Four newlines and an unterminated last line make five messages: the empty third line counts as
  // a message, and so does the tail without a newline.
  auto in = write_file("in", "alpha\nbeta\n\ntab\there\\ \xff\nno newline at end");
  auto r = run_tool({"journal", "append", dir_, in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "appended 5 messages to " + dir_ + "\n");
  ASSERT_EQ(run_tool({"journal", "add", dir_, "peer"}).status, 0);
  r = run_tool({"journal", "read", dir_, "peer", "--max", "2", "--advance"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "00000000:00000001 alpha\n00000000:00000002 beta\n");
  r = run_tool({"journal", "read", dir_, "peer"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Reading resumes at marker 3 because the earlier --advance saved 2. The tab and the 0xff byte
  // come out as \x escapes, and the backslash itself as \x5c, so an escape cannot be confused with
  // message text.
  EXPECT_EQ(r.out,
            "00000000:00000003 \n"
            "00000000:00000004 tab\\x09here\\x5c \\xff\n"
            "00000000:00000005 no newline at end\n");
  // Without --advance the checkpoint stayed.
  r = run_tool({"journal", "subscribers", dir_});
  EXPECT_EQ(r.out, "peer 00000000:00000002\n");

  // Standard input, into a new segment.
  auto more = write_file("more", "gamma\ndelta\n");
  r = run_tool({"journal", "append", dir_, "-", "--new-segment"}, more);
  ASSERT_EQ(r.status, 0) << r.err;
  // With --end the subscriber starts after the last message, so its checkpoint is
  // 00000001:00000002 and its lag 0. Markers start again from 1 in the new segment.
  ASSERT_EQ(run_tool({"journal", "add", dir_, "late", "--end"}).status, 0);
  r = run_tool({"journal", "stat", dir_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected size is taken from the two segment files on disk, so the byte total must leave
  // out other files in the directory, such as indexes.
  const auto bytes =
      std::filesystem::file_size(dir_ + "/00000000") + std::filesystem::file_size(dir_ + "/00000001");
  // Seven messages are 5 in the first segment plus 2 in the second. The peer subscriber has
  // consumed 2, so its lag of 5 spans both segments. The subscriber late is listed first although
  // peer was added earlier.
  EXPECT_EQ(r.out, "journal: " + dir_ +
                       "\nsegments: 2 (00000000..00000001)\nmessages: 7\nbytes: " + std::to_string(bytes) +
                       "\nsubscriber late: checkpoint 00000001:00000002 lag 0\n"
                       "subscriber peer: checkpoint 00000000:00000002 lag 5\n");
  r = run_tool({"journal", "remove", dir_, "late"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run_tool({"journal", "subscribers", dir_}).out, "peer 00000000:00000002\n");
}

TEST_F(tool_journal, VerifyNamesDamagedRecordsAndRepairDropsThem) {
  // Twenty messages go into segment 0 and two into segment 1, so later checks can tell whether the
  // tool carries on past damage into the next segment.
  std::string lines;
  for (int i = 0; i < 20; i++) lines += "message number " + std::to_string(i) + "\n";
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in", lines)}).status, 0);
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in2", "x\ny\n"), "--new-segment"}).status, 0);
  ASSERT_EQ(run_tool({"journal", "add", dir_, "a"}).status, 0);
  auto r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir_ + ": 2 segments, 22 messages, ok\n");

  // Record 4 of segment 0: each record is a 20-byte header and its line.
  off_t off = 0;
  // Sums the three records before the target. Each line, such as "message number 0", is 16 bytes,
  // so a record takes 36 and the fourth starts at byte 108.
  for (int i = 0; i < 3; i++) off += 20 + off_t(("message number " + std::to_string(i)).size());
  // Offset 25 is past the 20-byte header, at byte 5 of the message text. The header stays intact,
  // so verify can still report marker 00000004.
  flip(dir_ + "/00000000", off + 25);
  r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvel: " + dir_ + "/00000000: byte " + std::to_string(off) +
                       ": damaged record (marker 00000004)\n");
  EXPECT_EQ(r.out, dir_ + ": 2 segments, 21 messages, damaged\n");

  // Neither read in this test passes --advance, so subscriber a stays at the start and the read
  // after the repair covers the whole journal again.
  r = run_tool({"journal", "read", dir_, "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir_ + "/00000000: message 00000000:00000004: damaged record in "), std::string::npos)
      << r.err;
  // The damaged record is skipped rather than ending the read: 19 lines from segment 0 and 2 from
  // segment 1 still arrive, though the exit status is 1.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 21);

  r = run_tool({"journal", "repair", dir_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir_ + "/00000000: dropped 1 damaged pieces\n" + dir_ + ": repaired\n");
  r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_tool({"journal", "read", dir_, "a"});
  EXPECT_EQ(r.status, 0);
  // The first output line is 35 characters with its newline, so 50 characters also take in the
  // first 15 of the next line's position.
  EXPECT_EQ(r.out.substr(0, 50), "00000000:00000001 message number 0\n00000000:000000");
  // Repair leaves a gap and does not renumber. Had the 19 remaining records been numbered afresh,
  // one of them would now carry marker 4; segment 1 is too short to have one.
  EXPECT_EQ(r.out.find(":00000004 "), std::string::npos);

  // A corrupt index is named too, and repair removes it.
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in3", "z\n"), "--new-segment"}).status, 0);
  // The append just above opened segment 2, so the damaged index belongs to a segment that is no
  // longer the last one. flip does not create files, so the index must already exist.
  flip(dir_ + "/00000001.idx", 2);
  r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mirvel: " + dir_ + "/00000001.idx: index fails its check\n"), std::string::npos)
      << r.err;
  ASSERT_EQ(run_tool({"journal", "repair", dir_}).status, 0);
  EXPECT_EQ(run_tool({"journal", "verify", dir_}).status, 0);
}

TEST_F(tool_journal, MissingSegmentsAreNamed) {
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("a", "1\n")}).status, 0);
  // Together with the first append this makes segments 0 to 3. Removing 1 and 2 leaves a hole in
  // the middle, which verify must report as one range on one line.
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("a", "1\n"), "--new-segment"}).status, 0);
  std::filesystem::remove(dir_ + "/00000001");
  std::filesystem::remove(dir_ + "/00000002");
  auto r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "mirvel: " + dir_ + ": segments 00000001..00000002 are missing; readers stop at 00000000\n");
}

TEST_F(tool_journal, TornTailIsShownButIsNoError) {
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in", "one\ntwo\n")}).status, 0);
  // Eleven bytes are fewer than a 20-byte header, so they cannot form a record. The two whole
  // records take 23 bytes each, which puts the torn tail at byte 46.
  std::ofstream(dir_ + "/00000000", std::ios::app | std::ios::binary) << std::string(11, '\x07');
  auto r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/00000000: byte 46: torn tail"), std::string::npos) << r.out;
  // The next append cuts it.
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in2", "three\n")}).status, 0);
  r = run_tool({"journal", "verify", dir_});
  EXPECT_EQ(r.out, dir_ + ": 1 segments, 3 messages, ok\n");
}

TEST_F(tool_journal, ErrorsAreOneLineWithTheFile) {
  ASSERT_EQ(run_tool({"journal", "append", dir_, write_file("in", "a\n")}).status, 0);
  ASSERT_EQ(run_tool({"journal", "add", dir_, "s"}).status, 0);
  const std::string missing = base_ + "/nope";
  struct error_case {
    std::vector<std::string> args;
    int status;
    // An empty string means the wording is not compared; the exit status and the single line are
    // still checked.
    std::string err;
  };
  // The file base_/in is reused as a path that is not a directory, and base_ as a directory that
  // exists but holds no journal.
  const std::vector<error_case> cases = {
      {{"journal", "read", missing, "s"}, 1, "mirvel: " + missing + ": No such file or directory\n"},
      {{"journal", "stat", missing}, 1, "mirvel: " + missing + ": No such file or directory\n"},
      {{"journal", "verify", missing}, 1, "mirvel: " + missing + ": No such file or directory\n"},
      {{"journal", "subscribers", base_ + "/in"}, 1, "mirvel: " + base_ + "/in: not a directory\n"},
      {{"journal", "read", dir_, "nobody"}, 1, "mirvel: " + dir_ + ": no subscriber nobody\n"},
      {{"journal", "add", dir_, "s"}, 1, "mirvel: " + dir_ + ": subscriber exists: s\n"},
      {{"journal", "remove", dir_, "nobody"}, 1, "mirvel: " + dir_ + ": no subscriber nobody\n"},
      {{"journal", "add", dir_, "../x"},
       1,
       "mirvel: " + dir_ + ": bad subscriber name '../x': 1 to 128 of [A-Za-z0-9._~@+-], no leading '.'\n"},
      {{"journal", "append", dir_, missing}, 1, "mirvel: " + missing + ": No such file or directory\n"},
      {{"journal", "append", base_ + "/in/sub", base_ + "/in"}, 1, ""},
      {{"journal", "stat", base_}, 1, "mirvel: " + base_ + ": no journal here (no segment, subscriber or lock file)\n"},
      {{"journal", "verify", base_}, 1, "mirvel: " + base_ + ": no journal here (no segment, subscriber or lock file)\n"},
      {{"journal", "repair", base_}, 1, "mirvel: " + base_ + ": no journal here (no segment, subscriber or lock file)\n"},
  };
  for (auto &c : cases) {
    // The label reads the verb and the path, so a case added to this table needs at least three
    // arguments.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Command-line mistakes exit with 2, unlike the failures above, which exit with 1. The
  // subscriber s exists, so in the --max case only the number is wrong.
  for (auto args : std::vector<std::vector<std::string>>{{"journal"},
                                                         {"journal", "frob", dir_},
                                                         {"journal", "read", dir_},
                                                         {"journal", "stat"},
                                                         {"journal", "read", dir_, "s", "--max", "x"},
                                                         {"journal", "append", dir_, "f", "--bogus"}}) {
    EXPECT_EQ(run_tool(args).status, 2) << args.size();
  }
}

TEST_F(tool_journal, AppendWhileAnotherWriterRunsIsRefused) {
  // The test holds the writer itself through the library, and must keep it open until the tool has
  // run, or the append would not be refused.
  segq_ctx *w = segq_new(dir_.c_str());
  ASSERT_EQ(segq_ctx_open_writer(w), 0);
  auto r = run_tool({"journal", "append", dir_, write_file("in", "a\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvel: " + dir_ + ": another writer has " + dir_ + "\n");
  segq_ctx_close(w);
}

TEST_F(tool_journal, EveryVerbAnswersHelp) {
  for (const char *verb : {"append", "read", "subscribers", "add", "remove", "stat", "verify", "repair"}) {
    auto r = run_tool({"journal", verb, "--help"});
    EXPECT_EQ(r.status, 0) << verb;
    // rfind with position 0 can match only at the start, so this is a prefix test. The space after
    // the verb makes sure the whole verb was printed.
    EXPECT_EQ(r.out.rfind(std::string("usage: mirvel journal ") + verb + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
