// A three-node cluster of real `mirvel node` processes: writes through
// `mirvel put`, replication, a SIGKILL and restart, reads through a node
// that does not own the metric, and the rollup files compared byte for byte
// with `mirvel ingest` of the same lines on one machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "cluster/cluster_harness.hh"
#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "tool/tool_run.hh"
#include "util/metric_locator.h"

namespace fs = std::filesystem;
using mirvel::test::cluster_harness;
using mirvel::test::http_call;
using mirvel::test::read_text;
using mirvel::test::run_tool;
using mirvel::test::write_text;

namespace {

// The harness is a local of each test, so its destructor has killed the nodes before TearDown
// deletes the directory under them; as a member of the fixture it would still have nodes running
// then.
class ClusterTest : public testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so it needs the mutable t. root_ is set only once that
  // worked: a failed ASSERT here skips the test body, and TearDown then sees the failure and
  // removes nothing.
  void SetUp() override {
    libmirvel_init();
    std::string t = testing::TempDir() + "mirvel-cluster-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override {
    if (!HasFailure())
      fs::remove_all(root_);
    else
      fprintf(stderr, "kept %s\n", root_.c_str());
  }
  std::string root_;
};

// Metric m's sample s as a journal M line: numeric gauges, integer counters
// and a few nulls, every 10 seconds.
std::string line(int m, int s) {
  // Seven check UUIDs are shared by all metrics: metrics 1 and 8 have the same one and differ in
  // name.
  char uuid[40], l[256];
  snprintf(uuid, sizeof uuid, "aaaaaaaa-0000-4000-8000-%012d", m % 7);
  const long ts = 1700000000L + 10L * s;
  // The counter test comes first, so m = 27 is a counter although 27 % 11 is 5, while m = 5 and m
  // = 16 are gauges with a null at s = 0, 13, 26 and so on. For m = 3, s = 2 the counter is 2003
  // at 1700000020.250; for m = 1, s = 2 the gauge is 59 / 7.0, printed as 8.42857.
  if (m % 3 == 0)
    snprintf(l, sizeof l, "M\tsrc\t%ld.250\t%s\tbytes|ST[host:h%d]\tL\t%ld\n", ts, uuid, m, 1000L * s + m);
  else if (m % 11 == 5 && s % 13 == 0)
    snprintf(l, sizeof l, "M\tsrc\t%ld\t%s\tload%d\tn\t[[null]]\n", ts, uuid, m);
  else
    snprintf(l, sizeof l, "M\tsrc\t%ld\t%s\tload%d\tn\t%g\n", ts, uuid, m, (m * 37 + s * 11) % 101 / 7.0);
  return l;
}

// Samples run in the outer loop, so the text is in time order. The range is half open: lines(30,
// 0, 20) has 600 lines, and lines(30, 20, 40) continues it without a gap or a repeat.
std::string lines(int metrics, int from, int to) {
  std::string o;
  for (int s = from; s < to; s++)
    for (int m = 0; m < metrics; m++) o += line(m, s);
  return o;
}

// The owners (node indexes) of the metric of a rollup file REF/<uuid>/<b64>.<period>.nnt.
std::set<int> owners_of(topo_config *tc, const fs::path &rel) {
  // rel must be relative to the directory that holds the UUID directories, since its whole parent
  // path is taken as the UUID. The file name must contain a dot: resize with npos would throw.
  const std::string uuid = rel.parent_path().string();
  std::string b64 = rel.filename().string();
  b64.resize(b64.find('.'));
  mirvel_metric_locator_t *ml = mirvel_metric_locator_from_b64_path(uuid.c_str(), b64.c_str());
  std::set<int> out;
  if (!ml) return out;
  // The placement fills h with pointers into tc->hc, so subtracting the array's start gives an
  // index. The tests use that index for c.nodes too, so both must list the nodes in the same
  // order.
  host_config *h[MAX_W];
  int n = topo_find_insertion_point_config_locator(tc, ml, h, tc->w_count);
  for (int i = 0; i < n; i++) out.insert(int(h[i] - tc->hc));
  mirvel_metric_locator_deref(ml);
  return out;
}

// Paths are relative to dir, so files of different nodes and of a reference ingest compare under
// the same name. A directory that does not exist counts as empty, which covers a node that has
// written no rollup file.
std::set<std::string> nnt_files(const std::string &dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The cluster takes part1 with all nodes up and part2 with node 2 dead, then node 2 returns. Once
// the backlogs are empty, the served datums and, after a clean stop, the files are compared with
// an ingest that met no failure.
TEST_F(ClusterTest, WritesSurviveKillRestartAndMatchOneMachineIngest) {
  // Two copies on three nodes leave one non-owner for each metric, which the relay checks below
  // depend on.
  cluster_harness c(root_, 3, 2, "  <rollup flush_ms=\"100\"/>\n  <journal segment_bytes=\"16384\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  constexpr int kMetrics = 30;
  const std::string part1 = root_ + "/part1.txt", part2 = root_ + "/part2.txt";
  ASSERT_TRUE(write_text(part1, lines(kMetrics, 0, 20) + "M\tbroken\nS\tsrc\t1700000000\tstatus\n\n" + lines(kMetrics, 20, 40)));
  ASSERT_TRUE(write_text(part2, lines(kMetrics, 40, 80)));

  // Small input blocks: lines straddle them, and some are longer than one.
  auto put1 = run_tool({"put", "--boot", c.boot(), part1, "--batch-bytes", "8192", "--block-bytes", "1000"});
  ASSERT_EQ(put1.status, 0) << put1.err;
  EXPECT_NE(put1.err.find("part1.txt: 1 line refused (parse_Mline -1), first at line 601"), std::string::npos)
      << put1.err;
  EXPECT_NE(put1.err.find("1 line refused (not an M line), first at line 602"), std::string::npos) << put1.err;
  // With all backlogs empty before node 2 is killed, a backlog seen after the next put can come
  // only from part2.
  ASSERT_TRUE(c.wait_backlog_zero()) << "backlog " << c.backlog();

  // One node dies; its lines go to their next owners, which journal them.
  c.kill_node(c.nodes[2]);
  // At 50 bytes no line fits into one block: the 17 characters before the UUID and its 36 already
  // make 53, so put has to join each line from several blocks.
  auto put2 = run_tool({"put", "--boot", c.boot(), part2, "--batch-bytes", "8192", "--block-bytes", "50"});
  ASSERT_EQ(put2.status, 0) << put2.err;
  EXPECT_NE(put2.out.find("not taken"), std::string::npos) << put2.out;
  // kill_node set node 2's pid to -1, so backlog() leaves it out and sums what nodes 0 and 1 still
  // hold. Its -1 for a node that does not answer fails this check too.
  EXPECT_GT(c.backlog(), 0) << "the peers journal what node 2 missed";
  // A read relayed while the metric's first owner is down goes to the next.
  {
    // This ingest serves to list the metrics by their file names; the contents are not compared.
    const std::string ref1 = root_ + "/ref1";
    ASSERT_EQ(run_tool({"ingest", "--out", ref1, part1}).status, 0);
    int tried = 0;
    for (const std::string &rel : nnt_files(ref1)) {
      const std::string uuid = fs::path(rel).parent_path().string();
      std::string b64 = fs::path(rel).filename().string();
      b64.resize(b64.find('.'));
      mirvel_metric_locator_t *ml = mirvel_metric_locator_from_b64_path(uuid.c_str(), b64.c_str());
      ASSERT_NE(ml, nullptr);
      host_config *h[MAX_W];
      const int n = topo_find_insertion_point_config_locator(c.topo, ml, h, 2);
      // Length 0 makes libcurl measure the string itself. Tagged names hold characters such as |
      // and [, which become %7C and %5B. The result is a copy, so the locator can be released
      // before the path is built.
      char *enc = curl_easy_escape(nullptr, mirvel_metric_locator_get_name_with_tags(ml), 0);
      mirvel_metric_locator_deref(ml);
      const std::string path = "/metric/" + uuid + "/" + enc;
      curl_free(enc);
      // h is in placement order, so h[0] is the first owner, and only metrics that have the dead
      // node there exercise the fallback. other is then 0 or 1, and 1 - other is the third node.
      if (n != 2 || h[0] - c.topo->hc != 2) continue;
      const int other = int(h[1] - c.topo->hc), reader = 1 - other;  // the node that owns nothing of it
      auto a = http_call("GET", c.nodes[size_t(reader)].url() + path);
      EXPECT_EQ(a.status, 200) << path << " " << a.body;
      EXPECT_EQ(a.body, http_call("GET", c.nodes[size_t(other)].url() + path).body);
      tried++;
    }
    // Without this the block would also pass if the loop had skipped all metrics.
    EXPECT_GT(tried, 0);
  }
  // The node comes back with its old configuration, data directory and port. start() gives it a
  // pid again, so backlog() includes it from here on, and the wait below ends when its peers have
  // delivered what they kept for it.
  c.start(c.nodes[2]);
  ASSERT_TRUE(c.wait_ready(c.nodes[2])) << read_text(c.nodes[2].log);
  ASSERT_TRUE(c.wait_backlog_zero()) << "backlog " << c.backlog();

  // Every metric read through each node gives the owners' datums.
  const std::string ref = root_ + "/ref";
  // The reference takes both parts in time order. The refused lines of part1 must add no file, so
  // the number of files equals the number of metrics.
  auto ing = run_tool({"ingest", "--out", ref, part1, part2});
  ASSERT_EQ(ing.status, 0) << ing.err;
  const std::set<std::string> ref_files = nnt_files(ref);
  ASSERT_EQ(ref_files.size(), size_t(kMetrics));
  int relayed = 0;
  for (const std::string &rel : ref_files) {
    const std::set<int> own = owners_of(c.topo, rel);
    ASSERT_EQ(own.size(), 2u);
    const std::string uuid = fs::path(rel).parent_path().string();
    std::string b64 = fs::path(rel).filename().string();
    b64.resize(b64.find('.'));
    mirvel_metric_locator_t *ml = mirvel_metric_locator_from_b64_path(uuid.c_str(), b64.c_str());
    ASSERT_NE(ml, nullptr);
    std::string name = mirvel_metric_locator_get_name_with_tags(ml);
    mirvel_metric_locator_deref(ml);
    char *enc = curl_easy_escape(nullptr, name.c_str(), int(name.size()));
    const std::string path = "/metric/" + uuid + "/" + enc + "?period=60";
    curl_free(enc);
    std::string first;
    for (int i = 0; i < 3; i++) {
      auto a = http_call("GET", c.nodes[size_t(i)].url() + path);
      ASSERT_EQ(a.status, 200) << i << " " << path << " " << a.body;
      ASSERT_NE(a.body.find("\"slot\": 0"), std::string::npos) << a.body;
      if (i == 0) first = a.body;
      EXPECT_EQ(a.body, first) << "node " << i << " " << path;
      // own.count(i) is 0 just for the node that has to relay, so this adds 1 per metric, 30 in
      // the end.
      relayed += own.count(i) == 0;
    }
    auto g = run_tool({"get", "--boot", c.nodes[0].url(), uuid, name});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.out, first);
    // The read flushed the owners' files: their dump is what was served.
    auto dump = run_tool({"nnt", "dump", c.nodes[size_t(*own.begin())].dir + "/nnt/" + rel, "--json"});
    EXPECT_EQ(dump.out, first) << rel;
  }
  EXPECT_EQ(relayed, kMetrics) << "each metric has exactly one non-owner";

  // What the node shows about itself.
  auto metrics = http_call("GET", c.nodes[0].url() + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The space or brace after a name makes the match cover the complete name. The last entry
  // includes its value, since the backlog for node 2 was drained above.
  for (const char *want : {"mirvel_lines_accepted_total ", "mirvel_lines_refused_total ",
                           "mirvel_lines_replicated_total{peer=\"22222222-2222-4222-8222-222222222222\"} ",
                           "mirvel_journal_backlog_messages{peer=\"33333333-3333-4333-8333-333333333333\"} 0"})
    EXPECT_NE(metrics.body.find(want), std::string::npos) << want << "\n" << metrics.body;
  auto page = http_call("GET", c.nodes[1].url() + "/");
  ASSERT_EQ(page.status, 200);
  for (const std::string &want : {c.signature, c.nodes[0].id, c.nodes[2].id, std::string("<svg"),
                                  std::string("transitioned")})
    EXPECT_NE(page.body.find(want), std::string::npos) << want;

  // A clean stop, then every file is on exactly its owners and equal to the
  // single-machine ingest.
  for (auto &nd : c.nodes) EXPECT_EQ(c.stop_node(nd), 0) << read_text(nd.log);
  // Listed after the stop, so that no node can add or rewrite a file during the comparison.
  std::vector<std::set<std::string>> held;
  for (auto &nd : c.nodes) held.push_back(nnt_files(nd.dir + "/nnt"));
  for (const std::string &rel : ref_files) {
    const std::set<int> own = owners_of(c.topo, rel);
    const std::string want = read_text(ref + "/" + rel);
    for (int i = 0; i < 3; i++) {
      if (own.count(i)) {
        EXPECT_EQ(read_text(c.nodes[size_t(i)].dir + "/nnt/" + rel), want) << "node " << i << " " << rel;
      } else {
        EXPECT_EQ(held[size_t(i)].count(rel), 0u) << "node " << i << " holds " << rel;
      }
    }
  }
  // The loop above starts from the reference files; this is the other direction and finds files
  // that no reference metric accounts for.
  for (int i = 0; i < 3; i++)
    for (const std::string &rel : held[size_t(i)]) EXPECT_EQ(ref_files.count(rel), 1u) << rel;
}

// Each node is down while the other takes lines: node 1 then gets the
// earlier half last (node 0's backlog, sent when it returns) and must still
// end with the files of one ingest of both halves in time order.
TEST_F(ClusterTest, BacklogOfEarlierLinesArrivingLateStillGivesIngestFiles) {
  // With two copies on two nodes both own everything, so the full set of files is expected on
  // either.
  cluster_harness c(root_, 2, 2, "  <rollup flush_ms=\"50\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  constexpr int kMetrics = 12;
  const std::string part1 = root_ + "/part1.txt", part2 = root_ + "/part2.txt";
  ASSERT_TRUE(write_text(part1, lines(kMetrics, 0, 30)));
  ASSERT_TRUE(write_text(part2, lines(kMetrics, 30, 60)));
  // Node 1 must be down before the put, so that part1 can reach it only through node 0's journal
  // and not at once.
  c.kill_node(c.nodes[1]);
  auto put1 = run_tool({"put", "--boot", c.nodes[0].url(), part1});
  ASSERT_EQ(put1.status, 0) << put1.err;
  c.kill_node(c.nodes[0]);  // with part1 still in its journal for node 1
  // Node 0 stays down until put2 is done, so node 1 takes samples 30 to 59 before it sees 0 to 29.
  // Started together, node 0 might deliver its backlog first and the late case would not arise.
  c.start(c.nodes[1]);
  ASSERT_TRUE(c.wait_ready(c.nodes[1])) << read_text(c.nodes[1].log);
  auto put2 = run_tool({"put", "--boot", c.nodes[1].url(), part2});
  ASSERT_EQ(put2.status, 0) << put2.err;
  c.start(c.nodes[0]);
  ASSERT_TRUE(c.wait_ready(c.nodes[0])) << read_text(c.nodes[0].log);
  ASSERT_TRUE(c.wait_backlog_zero()) << "backlog " << c.backlog();

  const std::string ref = root_ + "/ref";
  ASSERT_EQ(run_tool({"ingest", "--out", ref, part1, part2}).status, 0);
  const std::set<std::string> ref_files = nnt_files(ref);
  ASSERT_EQ(ref_files.size(), size_t(kMetrics));
  // Reads through either node agree while both run.
  for (const std::string &rel : ref_files) {
    const std::string uuid = fs::path(rel).parent_path().string();
    std::string b64 = fs::path(rel).filename().string();
    b64.resize(b64.find('.'));
    mirvel_metric_locator_t *ml = mirvel_metric_locator_from_b64_path(uuid.c_str(), b64.c_str());
    ASSERT_NE(ml, nullptr);
    char *enc = curl_easy_escape(nullptr, mirvel_metric_locator_get_name_with_tags(ml), 0);
    mirvel_metric_locator_deref(ml);
    const std::string path = "/metric/" + uuid + "/" + enc;
    curl_free(enc);
    auto a = http_call("GET", c.nodes[0].url() + path), b = http_call("GET", c.nodes[1].url() + path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, b.body) << rel;
  }
  auto m = http_call("GET", c.nodes[1].url() + "/metrics");
  // The leading newline ties the match to the start of a line, so the name inside another line,
  // such as a # TYPE line, is not taken. The length of the same string then skips to the number.
  const size_t at = m.body.find("\nmirvel_rollup_rebuilds_total ");
  ASSERT_NE(at, std::string::npos) << m.body;
  EXPECT_GE(atol(m.body.c_str() + at + strlen("\nmirvel_rollup_rebuilds_total ")), 2) << "one at start, one for the late lines";
  for (auto &nd : c.nodes) EXPECT_EQ(c.stop_node(nd), 0) << read_text(nd.log);
  for (const std::string &rel : ref_files)
    for (auto &nd : c.nodes) EXPECT_EQ(read_text(nd.dir + "/nnt/" + rel), read_text(ref + "/" + rel)) << nd.id << " " << rel;
}

// Damaged records in a peer's outgoing journal, in a finished segment and in
// the one being written: the sender repairs or passes over them and drains
// the rest; nothing crashes and the node's own files stay whole.
TEST_F(ClusterTest, DamagedPeerJournalIsRepairedAndDrained) {
  // Small segments spread the 400 lines over several files, so that the first and the last can be
  // damaged with at least one whole file between them; the check on the number of segments makes
  // sure of it.
  cluster_harness c(root_, 2, 2, "  <journal segment_bytes=\"4096\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string part = root_ + "/part.txt";
  ASSERT_TRUE(write_text(part, lines(10, 0, 40)));
  // Down before the put and not started until the damage is done, node 1 leaves the lines it
  // should get in node 0's journal for it.
  c.kill_node(c.nodes[1]);
  auto put = run_tool({"put", "--boot", c.nodes[0].url(), part, "--batch-bytes", "2000"});
  ASSERT_EQ(put.status, 0) << put.err;
  // The node must have ended before its segments are rewritten, or it could go on appending to
  // files the test has changed.
  ASSERT_EQ(c.stop_node(c.nodes[0]), 0);
  const std::string jdir = c.nodes[0].dir + "/journal/" + c.nodes[1].id;
  std::vector<std::string> segments;
  for (auto &e : fs::directory_iterator(jdir))
    if (e.path().filename().string().size() == 8 && fs::file_size(e.path()) > 40) segments.push_back(e.path().string());
  // directory_iterator gives no defined order. After the sort the front is a finished segment and
  // the back the last one written; the names have equal length, so they compare position by
  // position.
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 3u);
  for (const std::string &seg : {segments.front(), segments.back()}) {
    std::string data = read_text(seg);
    // XOR with a value other than zero always changes the byte and leaves the file size alone, so
    // the damage looks like a bad record and not like a cut-off file. In a segment of 4096 bytes
    // it hits byte 2048.
    data[data.size() / 2] ^= 0x5a;
    ASSERT_TRUE(write_text(seg, data));
  }
  for (auto &nd : c.nodes) c.start(nd);
  for (auto &nd : c.nodes) ASSERT_TRUE(c.wait_ready(nd)) << read_text(nd.log);
  ASSERT_TRUE(c.wait_backlog_zero()) << "backlog " << c.backlog() << "\n" << read_text(c.nodes[0].log);
  const std::string log = read_text(c.nodes[0].log);
  // A drained backlog alone would not show that the damage was met on the way; the message does.
  EXPECT_NE(log.find("repair"), std::string::npos) << log;
  for (auto &nd : c.nodes) EXPECT_EQ(c.stop_node(nd), 0) << read_text(nd.log);
  const std::string ref = root_ + "/ref";
  ASSERT_EQ(run_tool({"ingest", "--out", ref, part}).status, 0);
  // Node 0 is held to the full reference because its own files do not depend on the damaged
  // journal. Node 1 may lack lines from the damaged records, so for it the test asks no more than
  // that some files arrived.
  for (const std::string &rel : nnt_files(ref))
    EXPECT_EQ(read_text(c.nodes[0].dir + "/nnt/" + rel), read_text(ref + "/" + rel)) << rel;
  EXPECT_FALSE(nnt_files(c.nodes[1].dir + "/nnt").empty());
}

// A peer that resends a body (its checkpoint did not move before a crash,
// or it gave up waiting for an answer) must not have it folded twice, also
// after the receiver restarts; a journal made anew under the same name
// starts over.
TEST_F(ClusterTest, ResentReplicaBodiesAreTakenOnce) {
  // The test plays node 1 and sends replica bodies by hand under a journal id of its own; the real
  // node 1 runs but is sent nothing by the test.
  cluster_harness c(root_, 2, 2, "  <rollup flush_ms=\"50\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string u = c.nodes[0].url(), uuid = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string from = "/write?from=" + c.nodes[1].id + "&journal=00000000000000aa";
  // Body s is one gauge sample of value s at 1700000000 + s, so body(2) has value 2 at 1700000002.
  auto body = [&](int s) { return "M\tsrc\t" + std::to_string(1700000000 + s) + "\t" + uuid + "\tresent\tn\t" + std::to_string(s) + "\n"; };
  struct step {
    std::string path, body;
    const char *answer;
  };
  // A body that was taken before is answered like a new one, with errors 0; that it was not folded
  // again shows only in count() below. The last two steps look for "error" with its closing quote,
  // which "errors" does not match.
  const std::vector<step> steps = {
      {from + "&log=0&marker=5", body(1), "{\"errors\": 0}"},
      {from + "&log=0&marker=5", body(1), "{\"errors\": 0}"},   // the same body again
      {from + "&log=0&marker=4", body(1), "{\"errors\": 0}"},   // an older one
      {from + "&log=0&marker=6", body(2), "{\"errors\": 0}"},   // the next one
      {from + "&log=0", body(3), "\"error\""},                  // half a position
      {from + "&log=x&marker=7", body(3), "\"error\""},
  };
  for (const step &st : steps) {
    auto a = http_call("PUT", u + st.path, st.body);
    EXPECT_NE(a.body.find(st.answer), std::string::npos) << st.path << ": " << a.body;
  }
  // The first count in the answer is enough: 1700000000 is 20 s past a multiple of 60, so the
  // samples at seconds 1 to 3 share one minute. 9 is the length of the searched text, and -1 marks
  // an answer without a count.
  auto count = [&] {
    auto a = http_call("GET", u + "/metric/" + uuid + "/resent?period=60");
    const size_t at = a.body.find("\"count\": ");
    return at == std::string::npos ? -1 : atoi(a.body.c_str() + at + 9);
  };
  EXPECT_EQ(count(), 2) << "bodies 1 and 2, once each";
  // Marker 6 is the highest position taken; the older marker 4 and the two malformed positions
  // must not have moved it.
  const std::string where = "{\"journal\": \"00000000000000aa\", \"log\": 0, \"marker\": 6}";
  EXPECT_EQ(http_call("GET", u + "/replica/" + c.nodes[1].id).body, where);
  // The position is in the log: a restart keeps it.
  c.kill_node(c.nodes[0]);
  c.start(c.nodes[0]);
  ASSERT_TRUE(c.wait_ready(c.nodes[0])) << read_text(c.nodes[0].log);
  EXPECT_EQ(http_call("GET", u + "/replica/" + c.nodes[1].id).body, where);
  EXPECT_EQ(http_call("PUT", u + from + "&log=0&marker=6", body(2)).body, "{\"errors\": 0}");
  EXPECT_EQ(count(), 2);
  // Another journal id: its positions are new.
  EXPECT_EQ(http_call("PUT", u + "/write?from=" + c.nodes[1].id + "&journal=00000000000000bb&log=0&marker=1", body(3)).body,
            "{\"errors\": 0}");
  EXPECT_EQ(count(), 3);
  auto m = http_call("GET", u + "/metrics");
  // Two bodies were resent before the restart and one, marker 6, after it. The 1 therefore means
  // that the counter starts over with the process and that the body under the new journal id was
  // not taken for a resend.
  EXPECT_NE(m.body.find("\nmirvel_replica_bodies_resent_total 1\n"), std::string::npos) << m.body;
  EXPECT_EQ(c.stop_node(c.nodes[0]), 0);
  EXPECT_EQ(c.stop_node(c.nodes[1]), 0);
}

// Kill -9 of a sender while it drains its backlog to a peer, a few times at
// random moments (longer runs: scripts/cluster-crash-trials.sh): whatever
// round it was in, the peer ends with every line exactly once.
TEST_F(ClusterTest, SenderKilledWhileReplicatingSendsNothingTwice) {
  cluster_harness c(root_, 2, 2,
                    "  <replication jobs=\"4\" messages=\"5\" backoff_ms=\"10\" max_backoff_ms=\"100\"/>\n"
                    "  <journal segment_bytes=\"32768\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string part = root_ + "/part.txt";
  // These are 40 * 300 = 12000 lines, all still to be sent to node 1, which is down during the
  // put.
  ASSERT_TRUE(write_text(part, lines(40, 0, 300)));
  c.kill_node(c.nodes[1]);
  auto put = run_tool({"put", "--boot", c.nodes[0].url(), part, "--batch-bytes", "4096"});
  ASSERT_EQ(put.status, 0) << put.err;
  c.start(c.nodes[1]);
  ASSERT_TRUE(c.wait_ready(c.nodes[1])) << read_text(c.nodes[1].log);
  // The pid as seed gives other kill moments from run to run. The pause in the loop is 10 ms to
  // just under 70 ms, on top of the time node 0 had for sending while it became ready.
  std::srand(unsigned(getpid()));
  for (int k = 0; k < 4; k++) {
    usleep(useconds_t(10000 + std::rand() % 60000));
    c.kill_node(c.nodes[0]);
    c.start(c.nodes[0]);
    ASSERT_TRUE(c.wait_ready(c.nodes[0])) << read_text(c.nodes[0].log);
  }
  ASSERT_TRUE(c.wait_backlog_zero(60)) << "backlog " << c.backlog();
  for (auto &nd : c.nodes) EXPECT_EQ(c.stop_node(nd), 0) << read_text(nd.log);
  const std::string ref = root_ + "/ref";
  ASSERT_EQ(run_tool({"ingest", "--out", ref, part}).status, 0);
  const std::set<std::string> ref_files = nnt_files(ref);
  ASSERT_EQ(ref_files.size(), 40u);
  // A lost sample or one folded twice would show as different bytes, so one comparison covers
  // both.
  for (const std::string &rel : ref_files)
    for (auto &nd : c.nodes) EXPECT_EQ(read_text(nd.dir + "/nnt/" + rel), read_text(ref + "/" + rel)) << nd.id << " " << rel;
}

// The write-ahead log taken away under a running node, then lines that
// would need a rebuild from it: the node answers errors or goes on, and
// never crashes.
TEST_F(ClusterTest, NodeOutlivesItsLogDirectoryVanishing) {
  cluster_harness c(root_, 1, 1, "  <rollup flush_ms=\"20\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  // late is sent first: samples 0 to 9 then lie before the folded samples 10 to 19, which is what
  // calls for a rebuild.
  const std::string u = c.nodes[0].url(), early = lines(5, 0, 10), late = lines(5, 10, 20);
  EXPECT_EQ(http_call("PUT", u + "/write", late).status, 200);
  // Removing a file takes away its name, while a descriptor the node has open stays usable. A
  // write can therefore still succeed, and the loop accepts 200 as well as 500.
  fs::remove_all(c.nodes[0].dir + "/journal");
  // The 50 ms pause is longer than the 20 ms flush interval, so a flush can run between the
  // bodies.
  for (int i = 0; i < 3; i++) {
    auto a = http_call("PUT", u + "/write", early);  // earlier than what was folded: a rebuild is due
    EXPECT_TRUE(a.status == 200 || a.status == 500) << a.status << " " << a.body;
    usleep(50000);
  }
  EXPECT_EQ(http_call("GET", u + "/state").status, 200) << read_text(c.nodes[0].log);
  EXPECT_EQ(http_call("GET", u + "/metrics").status, 200);
  EXPECT_EQ(c.stop_node(c.nodes[0]), 0) << read_text(c.nodes[0].log);
}

// Two bodies of one client stream arriving in the wrong order are journaled
// in their order (no rebuild is needed); a body whose predecessor never
// comes is taken after a bounded wait.
// The owners (node indexes, placement order) of an M line's metric.
std::vector<int> line_owners(topo_config *tc, const std::string &l) {
  // l may hold several lines; the first one decides. Without a newline find gives npos and substr
  // takes the whole text.
  std::string one = l.substr(0, l.find('\n'));
  uint64_t ts;
  metric_value_t v{};
  mirvel_metric_locator_t *ml = nullptr;
  std::vector<int> out;
  // Any result but 1 gives an empty vector, which the caller catches by checking the size.
  if (parse_Mline(one.c_str(), &ts, &ml, &v, false) != 1) return out;
  host_config *h[MAX_W];
  const int n = topo_find_insertion_point_config_locator(tc, ml, h, tc->w_count);
  for (int i = 0; i < n; i++) out.push_back(int(h[i] - tc->hc));
  mirvel_metric_locator_deref(ml);
  return out;
}

// A client says how it placed a body (&topology=&owners=); the node places
// every line itself whatever the claim. Every claim but the true one names
// a wrong second owner, so a claim that decided placement would show as
// files on the wrong nodes.
TEST_F(ClusterTest, OwnerClaimsOfAClientNeverDecidePlacement) {
  cluster_harness c(root_, 3, 2, "  <rollup flush_ms=\"50\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string sig = c.topo->hex_signature;
  auto id = [&](int i) { return std::string(c.topo->hc[i].id_str); };
  // own_topology chooses between the real signature and 64 letters a. owners builds the list for a
  // body that belongs to node 0 and x, with y the node that owns none of it: for x = 1, y = 2,
  // TooMany names nodes 0, 2 and 1.
  struct claim {
    const char *name;
    bool own_topology;
    // From the true owners {0, x} and the third node y.
    std::function<std::string(int x, int y)> owners;
  };
  const std::vector<claim> cases = {
      {"TrueOwners", true, [&](int x, int) { return id(0) + "," + id(x); }},
      {"OtherTopology", false, [&](int, int y) { return id(0) + "," + id(y); }},
      {"WithoutThisNode", true, [&](int x, int y) { return id(x) + "," + id(y); }},
      {"TooFew", true, [&](int, int) { return id(0); }},
      {"TooMany", true, [&](int x, int y) { return id(0) + "," + id(y) + "," + id(x); }},
      {"Twice", true, [&](int, int) { return id(0) + "," + id(0); }},
      {"UnknownNode", true, [&](int, int) { return id(0) + ",99999999-9999-4999-8999-999999999999"; }},
      {"NotUuids", true, [&](int, int) { return id(0) + ",x"; }},
  };
  std::string all;
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].name);
    // Metrics of their own per case whose first owner is node 0, by the
    // second owner.
    std::map<int, std::string> by_second;
    // Each case has 40 metric numbers of its own (case 2 has 80 to 119), so that a file on a wrong
    // node is not hidden by another case. Metrics first owned elsewhere are skipped, since all
    // bodies go to node 0.
    for (int m = int(k) * 40; m < int(k + 1) * 40; m++) {
      const std::vector<int> own = line_owners(c.topo, line(m, 0));
      ASSERT_EQ(own.size(), 2u);
      if (own[0] != 0) continue;
      for (int s = 0; s < 5; s++) by_second[own[1]] += line(m, s);
    }
    ASSERT_FALSE(by_second.empty());
    for (auto &[x, body] : by_second) {
      // The indexes 0, 1 and 2 add up to 3, so with node 0 as first owner the remaining node is 3
      // - x.
      const int y = 3 - x;
      const std::string q = "/write?topology=" + (cases[k].own_topology ? sig : std::string(64, 'a')) +
                            "&owners=" + cases[k].owners(x, y);
      // Lines a placed body still refuses: not M, and a NUL byte.
      const std::string bad = std::string("S\tsrc\t1700000000\tstatus\n") + "M\tsrc\t1700000000\tx" + std::string(1, '\0') + "y\tn\t1\n";
      auto a = http_call("PUT", c.nodes[0].url() + q, body + bad);
      EXPECT_EQ(a.status, 200);
      // Exactly the two bad lines count: a false claim is not an error by itself and costs no good
      // line.
      EXPECT_EQ(a.body, "{\"errors\": 2}");
      all += body;
    }
  }
  ASSERT_TRUE(c.wait_backlog_zero()) << "backlog " << c.backlog();
  for (auto &nd : c.nodes) EXPECT_EQ(c.stop_node(nd), 0) << read_text(nd.log);
  const std::string ref = root_ + "/ref", in = root_ + "/all.txt";
  ASSERT_TRUE(write_text(in, all));
  ASSERT_EQ(run_tool({"ingest", "--out", ref, in}).status, 0);
  const std::set<std::string> ref_files = nnt_files(ref);
  ASSERT_FALSE(ref_files.empty());
  for (int i = 0; i < 3; i++) {
    const std::set<std::string> held = nnt_files(c.nodes[size_t(i)].dir + "/nnt");
    for (const std::string &rel : ref_files) {
      if (owners_of(c.topo, rel).count(i))
        EXPECT_EQ(read_text(c.nodes[size_t(i)].dir + "/nnt/" + rel), read_text(ref + "/" + rel)) << i << " " << rel;
      else
        EXPECT_EQ(held.count(rel), 0u) << "node " << i << " holds " << rel;
    }
    for (const std::string &rel : held) EXPECT_EQ(ref_files.count(rel), 1u) << rel;
  }
}

// Taking samples 10 to 19 before 0 to 9 would need a rebuild, so the rebuild counter tells whether
// seq 1 was held back until seq 0 had come. The files alone would not show it, since a rebuild
// ends in the same files.
TEST_F(ClusterTest, ClientStreamBodiesAreJournaledInTheirOrder) {
  cluster_harness c(root_, 1, 1, "  <rollup flush_ms=\"20\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string u = c.nodes[0].url();
  mirvel::test::http_answer second;
  // seq 1 needs a thread of its own, because its answer may not come until seq 0 has been taken;
  // sent from the main thread, the test would wait for itself. 20 s replaces the default limit of
  // 5 s so that the request outlasts the node's wait.
  std::thread later([&] { second = http_call("PUT", u + "/write?client=c1&seq=1", lines(3, 10, 20), 20000); });
  // This gives seq 1 time to reach the node first; if seq 0 came before it, there would be nothing
  // to reorder.
  usleep(200000);
  auto first = http_call("PUT", u + "/write?client=c1&seq=0", lines(3, 0, 10));
  later.join();
  EXPECT_EQ(first.body, "{\"errors\": 0}");
  EXPECT_EQ(second.body, "{\"errors\": 0}");
  // Client c2 starts at seq 3 and its 0 to 2 are never sent. The bound of 15 s is below the
  // request's own 20 s, so an answer that comes late, but still comes, fails here.
  const auto t0 = std::chrono::steady_clock::now();
  auto gap = http_call("PUT", u + "/write?client=c2&seq=3", lines(3, 20, 30), 20000);
  EXPECT_EQ(gap.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  auto m = http_call("GET", u + "/metrics");
  const size_t at = m.body.find("\nmirvel_rollup_rebuilds_total ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(atol(m.body.c_str() + at + strlen("\nmirvel_rollup_rebuilds_total ")), 1) << "only the one at start";
  EXPECT_EQ(c.stop_node(c.nodes[0]), 0);
  const std::string ref = root_ + "/ref", all = root_ + "/all.txt";
  ASSERT_TRUE(write_text(all, lines(3, 0, 30)));
  ASSERT_EQ(run_tool({"ingest", "--out", ref, all}).status, 0);
  for (const std::string &rel : nnt_files(ref))
    EXPECT_EQ(read_text(c.nodes[0].dir + "/nnt/" + rel), read_text(ref + "/" + rel)) << rel;
}

TEST_F(ClusterTest, BadRequestsGetErrorsAndTheNodeKeepsServing) {
  // The oversized case below is far beyond these 65536 bytes: its 10000 lines of more than 53
  // bytes each make over 530000.
  cluster_harness c(root_, 2, 2, "  <http max_body_bytes=\"65536\"/>\n");
  ASSERT_NE(c.topo, nullptr);
  ASSERT_TRUE(c.start_all()) << read_text(c.nodes[0].log);
  const std::string u = c.nodes[0].url();
  // want is looked for anywhere in the body, and an empty one accepts whatever comes. host stays
  // empty unless a case needs a Host header that differs from the URL.
  struct request {
    const char *name, *method;
    std::string path, body;
    long status;
    std::string want;
    std::string host = "";
  };
  const std::string good_uuid = "aaaaaaaa-0000-4000-8000-000000000001";
  // A body without a single M line is refused whole with 400, while M lines that fail to parse
  // give 200 and their number. In ReplicaWithRecordLine the R line is the one error and the M line
  // after it is taken. BinaryGarbage states its length, 5, because the bytes start with a NUL.
  const std::vector<request> cases = {
      {"EmptyBody", "PUT", "/write", "", 400, "\"error\""},
      {"BodyOverTheLimit", "PUT", "/write", lines(10, 0, 1000), 413, ""},
      {"NoMLines", "PUT", "/write", "hello\nworld\n", 400, "\"error\""},
      {"BinaryGarbage", "PUT", "/write", std::string("\x00\x01\xff\n\x02", 5), 400, "\"error\""},
      {"MalformedMLines", "PUT", "/write", "M\tx\nM\tsrc\t17\tnot-a-uuid\tn\tn\t1\n", 200, "{\"errors\": 2}"},
      {"NulInsideMLine", "PUT", "/write", std::string("M\tsrc\t1700000000\t") + good_uuid + "\tx\x00y\tn\t1\n", 200,
       "{\"errors\": 1}"},
      {"WrongMethod", "DELETE", "/write", "", 405, "\"error\""},
      {"UnknownTopology", "GET", "/topology/xml/" + std::string(64, '0'), "", 404, "\"error\""},
      {"UpperCaseSignature", "GET", "/topology/xml/" + std::string(64, 'A'), "", 404, "\"error\""},
      {"PathInSignature", "GET", "/topology/xml/../../etc/passwd", "", 404, "\"error\""},
      {"BadCheckUuid", "GET", "/metric/not-a-uuid/x", "", 400, "\"error\""},
      {"BadPeriod", "GET", "/metric/" + good_uuid + "/cpu?period=abc", "", 400, "\"error\""},
      {"UnknownParameter", "GET", "/metric/" + good_uuid + "/cpu?bogus=1", "", 400, "\"error\""},
      {"BadEscape", "GET", "/metric/" + good_uuid + "/cpu%zz", "", 404, "\"error\""},
      {"NoData", "GET", "/metric/" + good_uuid + "/nothing?period=60", "", 404, "\"error\""},
      {"UnknownPath", "GET", "/nope", "", 404, "\"error\""},
      {"ReplicaFromStranger", "PUT", "/write?from=99999999-9999-4999-8999-999999999999",
       std::string("M\tsrc\t1700000000\t") + good_uuid + "\tx\tn\t1\n", 403, "\"error\""},
      {"ReplicaFromItself", "PUT", "/write?from=" + c.nodes[0].id,
       std::string("M\tsrc\t1700000000\t") + good_uuid + "\tx\tn\t1\n", 403, "\"error\""},
      {"ReplicaWithRecordLine", "PUT",
       "/write?from=" + c.nodes[1].id + "&topology=" + c.signature + "&journal=00000000000000cc&log=0&marker=1",
       "R\t" + c.nodes[1].id + "\t00000000000000ff\t9\t9\nM\tsrc\t1700000000\t" + good_uuid + "\tx\tn\t1\n", 200,
       "{\"errors\": 1}"},
      {"PeerStartedFromStranger", "POST", "/peer-started?from=99999999-9999-4999-8999-999999999999", "", 403,
       "\"error\""},
      {"PeerStartedFromItself", "POST", "/peer-started?from=" + c.nodes[0].id, "", 403, "\"error\""},
      {"PeerStarted", "POST", "/peer-started?from=" + c.nodes[1].id, "", 200, "{}"},
      {"PeerStartedByGet", "GET", "/peer-started?from=" + c.nodes[1].id, "", 405, "\"error\""},
      {"MisdirectedByHost", "GET", "/state", "", 421, "not " + c.nodes[1].id, c.nodes[1].id + ":80"},
  };
  // All requests go to the same node in turn, so harm done by one can show in a later one or in
  // the exact answers checked after the loop.
  for (const request &r : cases) {
    auto a = http_call(r.method, u + r.path, r.body, 5000, r.host);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    EXPECT_NE(a.body.find(r.want), std::string::npos) << r.name << ": " << a.body;
  }
  auto state = http_call("GET", u + "/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"current\": \"" + c.signature + "\"}");
  auto topo = http_call("GET", u + "/topology/xml/" + c.signature);
  EXPECT_EQ(topo.status, 200);
  EXPECT_EQ(topo.body, read_text(root_ + "/topologies/" + c.signature));
  EXPECT_EQ(c.stop_node(c.nodes[0]), 0);
  EXPECT_EQ(c.stop_node(c.nodes[1]), 0);
}

// apiport="0": the system picks the port and the node writes it to portfile.
TEST_F(ClusterTest, PortChosenBySystemGoesToThePortFile) {
  cluster_harness c(root_, 1, 1);
  ASSERT_NE(c.topo, nullptr);
  std::string conf = read_text(c.nodes[0].config);
  // The closing quote belongs to the searched text, so the complete attribute is replaced. The
  // topology file still names the port the harness chose.
  const std::string port = "apiport=\"" + std::to_string(c.nodes[0].port) + "\"";
  conf.replace(conf.find(port), port.size(), "apiport=\"0\" portfile=\"" + root_ + "/port\"");
  ASSERT_TRUE(write_text(c.nodes[0].config, conf));
  c.start(c.nodes[0]);
  // A file that does not exist reads as empty, so this polls until the node has written it, at
  // most 500 times 20 ms, or 10 s.
  for (int i = 0; i < 500 && read_text(root_ + "/port").empty(); i++) usleep(20000);
  const int p = atoi(read_text(root_ + "/port").c_str());
  ASSERT_GT(p, 0) << read_text(c.nodes[0].log);
  // url() is built from port, so wait_ready can reach the node only after this.
  c.nodes[0].port = p;
  ASSERT_TRUE(c.wait_ready(c.nodes[0])) << read_text(c.nodes[0].log);
  EXPECT_EQ(c.stop_node(c.nodes[0]), 0);
}

TEST_F(ClusterTest, StartRefusesBadConfigurationAndTopology) {
  // The harness only writes a valid topology and configuration here. The processes below are
  // spawned without it, so its destructor does not know them and the loop must reap them itself.
  cluster_harness c(root_, 2, 1);
  ASSERT_NE(c.topo, nullptr);
  const std::string good = read_text(c.nodes[0].config);
  // This replaces the first match and returns the good configuration unchanged when there is none;
  // a case with a stale search text would then start a node and fail below instead of passing by
  // accident.
  auto with = [&](const std::string &from, const std::string &to) {
    std::string s = good;
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // A file under a signature it does not compile to.
  const std::string other(64, 'b');
  write_text(root_ + "/topologies/" + other, "<nodes write_copies=\"1\"><node id=\"" + c.nodes[0].id +
                                                 "\" address=\"127.0.0.1\" port=\"1\" apiport=\"1\" weight=\"5\"/></nodes>");
  struct bad {
    const char *name;
    std::string config, want;
  };
  // PortOutOfRange searches without the closing quote, so the one in the file also ends the new
  // value; 70000 is above the largest port, 65535. NotXml expects the name of its own
  // configuration file in the message.
  const std::vector<bad> cases = {
      {"MissingTopologyFile", with(c.signature, std::string(64, 'c')), "no topology file"},
      {"SignatureMismatch", with(c.signature, other), "signature"},
      {"SignatureNotHex", with(c.signature, "../../etc/passwd"), "64 lower-case hexadecimal"},
      {"NodeNotInTopology", with(c.nodes[0].id, "99999999-9999-4999-8999-999999999999"), "not in the topology"},
      {"NodeIdNotUuid", with(c.nodes[0].id, "node-one"), "not a UUID"},
      {"NotXml", "<mirvel><node", "NotXml.conf: "},
      {"PortOutOfRange", with("apiport=\"" + std::to_string(c.nodes[0].port), "apiport=\"70000"), "apiport"},
  };
  for (const bad &b : cases) {
    const std::string cfg = root_ + "/bad-" + b.name + ".conf", log = root_ + "/bad-" + b.name + ".log";
    write_text(cfg, b.config);
    pid_t pid = cluster_harness::spawn_node(cfg, log);
    int st = 0;
    // A node that wrongly starts would never exit: bound the wait.
    for (int i = 0; i < 500 && waitpid(pid, &st, WNOHANG) == 0; i++) usleep(20000);
    // The waitpid above has reaped a node that exited, so its pid is gone; success here means that
    // it still runs. The negative pid then kills the whole group that spawn_node made.
    if (kill(pid, 0) == 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << b.name << ": the node started";
      continue;
    }
    // Status 1 is the node's own refusal; 127 would mean that spawn_node could not execute the
    // tool.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << b.name;
    const std::string err = read_text(log);
    EXPECT_NE(err.find(b.want), std::string::npos) << b.name << ": " << err;
    // spawn_node sends both stdout and stderr to this log, so a single newline means that the
    // refusal is all the process printed.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << b.name << ": one line\n" << err;
  }
}

}  // namespace

namespace {

// No cluster is needed here. The table separates status 2, for a wrong command line, from status
// 1, for a failure met while running.
TEST(ClusterClientTest, PutAndGetReportUnreachableClustersAndBadArguments) {
  // Without an argument free_port closes its socket again, so nothing of this test listens on the
  // port.
  const std::string closed = "http://127.0.0.1:" + std::to_string(mirvel::test::free_port());
  const std::string file = std::string(testing::TempDir()) + "/put-one-line.txt";
  ASSERT_TRUE(write_text(file, "M\tsrc\t1700000000\taaaaaaaa-0000-4000-8000-000000000001\tcpu\tn\t1\n"));
  struct call {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *want;
  };
  const std::vector<call> cases = {
      {"PutNoBootAnswers", {"put", "--boot", closed, file}, 1, "no boot node gave an active topology"},
      {"PutNoFile", {"put", "--boot", closed}, 2, "usage"},
      {"PutNoBoot", {"put", file}, 2, "usage"},
      {"PutBadBatch", {"put", "--boot", closed, file, "--batch-bytes", "x"}, 2, "--batch-bytes"},
      {"GetNoNode", {"get", "--boot", closed, "aaaaaaaa-0000-4000-8000-000000000001", "cpu"}, 1, closed.c_str()},
      {"GetBadPeriod", {"get", "--boot", closed, "u", "n", "--period", "-1"}, 2, "--period"},
      {"NodeNoConfig", {"node"}, 2, "--config"},
      {"NodeMissingConfig", {"node", "--config", "/nonexistent/node.conf"}, 1, "/nonexistent/node.conf"},
  };
  for (const call &c : cases) {
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
