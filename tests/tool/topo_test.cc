/*
 * Drives `mirvel topo` through run_tool on the example topologies and on small broken documents,
 * and checks text, JSON and exit statuses. Regular expressions pick ids, sides and shares out of
 * the output, so many checks rest on relations, such as shares that add up to 100 or copies on
 * opposite sides, and not on fixed placements. Status 1 goes with a bad file or metric name and 2
 * with bad arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "tool/tool_run.hh"

namespace {
using mirvel::test::run_tool;

std::string example(const char *name) {
  return std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/" + name;
}

// The pid keeps apart test processes that share a temporary directory. The unnamed stream is
// destroyed at the semicolon, which flushes and closes the file before the tool reads it. The
// caller removes the file.
std::string temp_file(const std::string &name, const std::string &text) {
  std::string p = std::string(testing::TempDir()) + "/topo_tool_" + std::to_string(getpid()) + "_" + name;
  std::ofstream(p) << text;
  return p;
}

// Counts newline characters, so a last line without one is not counted.
int count_lines(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(ToolTopo, ShowListsNodesWithRingShares) {
  auto r = run_tool({"topo", "show", example("sided-four-node.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("write_copies: 2\n"), std::string::npos);
  EXPECT_NE(r.out.find("sided: yes\n"), std::string::npos);
  // A row matches just when its address, ports, weight 128 and side fit, so a row in another shape
  // lowers both the count and the total.
  std::regex row("([0-9a-f-]{36})  10\\.1\\.0\\.[1-4] +8112 +8443 +128 +(a|b) +([0-9.]+)\\n");
  double total = 0;
  int rows = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it) {
    total += std::stod((*it)[3]);
    rows++;
  }
  EXPECT_EQ(rows, 4);
  // The shares are read back from printed decimals, so rounding may move the sum slightly off 100.
  EXPECT_NEAR(total, 100.0, 0.01);
  std::regex sig("signature: ([0-9a-f]{64})\\n");
  EXPECT_TRUE(std::regex_search(r.out, sig));
  auto j = run_tool({"topo", "show", "--json", example("large-128-node.xml")});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out.rfind("{\"signature\":\"", 0), 0u);
  EXPECT_NE(j.out.find("\"write_copies\":3,"), std::string::npos);
  EXPECT_NE(j.out.find("\"points\":8192,"), std::string::npos);
}

TEST(ToolTopo, PlaceGivesOwnersInOrderWithUrlPrefixes) {
  const std::string f = example("sided-four-node.xml");
  auto r = run_tool({"topo", "place", f, "8534F457-38D0-48EC-8F10-99C6C3E1B258", "cpu`idle"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The back-reference to group 2 makes the URL's host the same id as the row's, so a prefix that
  // belongs to another node does not match.
  std::regex line("([01])  ([0-9a-f-]{36})  (a|b) +http://\\2:8443\\n");
  std::vector<std::string> sides;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    sides.push_back((*it)[3]);
  ASSERT_EQ(sides.size(), 2u) << r.out;
  EXPECT_NE(sides[0], sides[1]);
  // The id was passed in upper case, but the key that is placed has it in lower case.
  EXPECT_NE(r.out.find("key: 8534f457-38d0-48ec-8f10-99c6c3e1b258-cpu`idle\n"), std::string::npos);
  auto one =
      run_tool({"topo", "place", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "cpu`idle", "--count", "1"});
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(count_lines(one.out), 3);
  // A smaller count gives a prefix of the full output: the order of owners does not depend on how
  // many are asked for.
  EXPECT_EQ(r.out.substr(0, one.out.size()), one.out);
  // Stream tags are canonicalised as the cluster does before hashing.
  auto t1 = run_tool({"topo", "place", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "cpu|ST[b:2,a:1]"});
  auto t2 = run_tool({"topo", "place", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "cpu|ST[a:1,b:2]"});
  ASSERT_EQ(t1.status, 0) << t1.err;
  EXPECT_EQ(t1.out, t2.out);
  EXPECT_NE(t1.out.find("-cpu|ST[a:1,b:2]\n"), std::string::npos);
  // A second tag block makes the metric name invalid, which exits with 1 and not with the 2 of a
  // usage error.
  auto bad = run_tool({"topo", "place", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "cpu|ST[a:1]|ST[b:2]"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(count_lines(bad.err), 1) << bad.err;
  auto j = run_tool({"topo", "place", "--json", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "x"});
  ASSERT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"owners\":[{\"id\":\""), std::string::npos);
}

TEST(ToolTopo, BalanceAndDiffJudgeATopology) {
  auto b = run_tool({"topo", "balance", example("three-node.xml"), "--keys", "30000", "--json"});
  ASSERT_EQ(b.status, 0) << b.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b.out, m, std::regex("\"max_mean_primary\":([0-9.]+)")));
  // The busiest node against the mean, so it cannot be under 1. With 30000 keys on three nodes the
  // mean is 10000, and the limit lets the busiest hold just under 12000.
  double ratio = std::stod(m[1]);
  EXPECT_GE(ratio, 1.0);
  EXPECT_LT(ratio, 1.2);
  auto d = run_tool(
      {"topo", "diff", example("three-node.xml"), example("four-node.xml"), "--keys", "40000", "--json"});
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_TRUE(std::regex_search(d.out, m, std::regex("\"primary_changed\":([0-9.]+)")));
  // A fraction, not the percentage that the text output shows: of 40000 keys about 10000 should
  // change primary, and between 6000 and 14000 pass.
  double moved = std::stod(m[1]);
  EXPECT_GT(moved, 0.15);  // ideal 1/4
  EXPECT_LT(moved, 0.35);
  auto same =
      run_tool({"topo", "diff", example("three-node.xml"), example("three-node.xml"), "--keys", "1000"});
  ASSERT_EQ(same.status, 0);
  EXPECT_NE(same.out.find("primary changed: 0.0000%\nowner set changed: 0.0000%\n"), std::string::npos);
}

TEST(ToolTopo, BadInputGivesOneLineAndNonZeroExit) {
  const std::string node =
      "<node id=\"11111111-2222-3333-4444-555555555555\" address=\"127.0.0.1\" port=\"1\" "
      "apiport=\"2\" weight=\"3\"/>";
  struct {
    std::string name, text, needle;
  } rows[] = {
      {"not_xml.xml", "<nodes><node", ":1: not XML"},
      {"empty.xml", "", ":1: not XML: the file is empty"},
      {"copies.xml", "<nodes write_copies=\"4\">" + node + "</nodes>",
       ": invalid topology: write_copies 4 > node count 1"},
      {"weight.xml",
       "<nodes><node id=\"11111111-2222-3333-4444-555555555555\" address=\"127.0.0.1\" port=\"1\" "
       "apiport=\"2\" weight=\"0\"/></nodes>",
       ": node '11111111-2222-3333-4444-555555555555': weight must > 0 and <= 65535"},
      {"root.xml", "<other/>", ":1: XML parse error: the root element must be <nodes>"},
      // The library's message stays as it is; the tool adds the line and what is wrong.
      {"weight_line.xml",
       "<nodes>\n" + node +
           "\n<node id=\"21111111-2222-3333-4444-555555555555\" address=\"127.0.0.1\" "
           "port=\"1\" apiport=\"2\" weight=\"70000\"/></nodes>",
       ":3: node '21111111-2222-3333-4444-555555555555': weight must > 0 and <= 65535 (weight=\"70000\": it "
       "must be a whole number from 1 to 65535)"},
      {"duplicate.xml", "<nodes>\n" + node + "\n\n" + node + "</nodes>",
       ":4: XML parse error: node id 11111111-2222-3333-4444-555555555555 is also the id of the node on line "
       "2"},
      {"tls.xml", "<nodes use_tls=\"yes\">" + node + "</nodes>",
       ":1: XML parse error: use_tls=\"yes\" must be \"true\" or \"false\""},
      {"no_nodes.xml", "<nodes>\n</nodes>", ":1: XML parse error: no <node> elements in <nodes>"},
      {"column.xml", "<nodes>\n  <node id=\"a\" id=\"b\"/></nodes>", ":2: not XML: "},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string p = temp_file(row.name, row.text);
    auto r = run_tool({"topo", "show", p});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(p), std::string::npos);
    EXPECT_NE(r.err.find(row.needle), std::string::npos) << r.err;
    unlink(p.c_str());
  }
  // A file that cannot be read: its reason, once, and nothing from the XML parser.
  auto unreadable = run_tool({"topo", "show", "/proc/self/mem"});
  // Opening this path succeeds and the read at offset 0 fails, so the reason comes from the read,
  // whereas for the missing file below it comes from the open.
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "mirvel: /proc/self/mem: Input/output error\n");
  auto missing = run_tool({"topo", "balance", "/nonexistent/topo.xml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mirvel: /nonexistent/topo.xml: No such file or directory\n");
  const std::string f = example("three-node.xml");
  // The topology file is good here, so the status is 2 for the arguments alone: 0 keys, an option
  // without its value, or 11 copies where the library's limit is 10. A malformed uuid counts as a
  // usage error too, unlike the bad tags above.
  for (auto args : std::vector<std::vector<std::string>>{
           {"topo"},
           {"topo", "show"},
           {"topo", "frob", f},
           {"topo", "place", f, "not-a-uuid", "m"},
           {"topo", "balance", f, "--keys", "0"},
           {"topo", "balance", f, "--keys"},
           {"topo", "place", f, "8534f457-38d0-48ec-8f10-99c6c3e1b258", "m", "--count", "11"},
           {"topo", "show", f, "--bogus"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.back();
  }
}

}  // namespace
