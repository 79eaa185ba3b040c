// mirvel cluster against loopback peers that serve example topologies, plain
// and over TLS: what each verb prints, and its one-line errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "http/tls_certs.hh"
#include "kest/kest_uuid.h"
#include "tool/tool_run.hh"
#include "util/metric_locator.h"

namespace {

using http_test::peer;
using http_test::reply;
using http_test::request;
using mirvel::test::run_tool;

// The newline is dropped and empty text gives no lines, so "a\nb\n" yields two entries.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) v.push_back(l);
  return v;
}

// One loopback peer stands for a whole cluster. It has to start first, because its port is written
// into the topology for every node; the rewritten XML is then compiled to get the signature that
// the peer reports. Tests also use the compiled topology to work out what the tool should print.
struct served {
  http_test::cluster_answers ans;
  std::unique_ptr<peer> p;
  http_test::topo_ptr tc;
  explicit served(const std::string &file, http_test::peer_options o = {}, const std::string &extra = "") {
    // The handler keeps a pointer to this object, so a served must stay where it was built. It
    // reads ans on each request, which lets a test change the answers while the peer runs. Members
    // are destroyed in reverse order, so the peer goes before the answers it reads.
    p = std::make_unique<peer>([this](const request &r) { return ans(r); }, o);
    ans.xml = http_test::retarget(http_test::read_file(http_test::example_path(file)), "127.0.0.1", {p->port()},
                                  extra);
    tc = http_test::compile_xml(ans.xml);
    ans.sig = ans.current = tc->hex_signature;
  }
};

// Standard output must be empty for both kinds of failure. The one-line rule is checked for status
// 1 alone, which leaves usage errors, status 2, free to print more.
void expect_one_line_error(const mirvel::test::tool_result &r, int status, const std::string &part) {
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  if (status == 1) {
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

TEST(ToolCluster, StateShowsTheActiveSignature) {
  served s("three-node.xml");
  // The address is given here as a bare host and port, and further down as the peer's base URL.
  auto r = run_tool({"cluster", "state", "127.0.0.1:" + std::to_string(s.p->port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "current: " + s.ans.sig + "\n");
  // A "-" is the answer of a node without an active topology. The state verb reports it as a
  // normal result, while nodes treats the same answer as an error.
  s.ans.current = "-";
  r = run_tool({"cluster", "state", s.p->base()});
  EXPECT_EQ(r.out, "current: -\n");
  // The signature carries a terminal escape sequence; the message must show its first byte as the
  // four characters \x1b.
  s.ans.current = "ABC\x1b[2J";
  expect_one_line_error(run_tool({"cluster", "state", s.p->base()}), 1, "malformed topology signature ABC\\x1b");
  // The URL is copied before the peer is destroyed, as it is needed afterwards to provoke the
  // refused connection.
  std::string url = s.p->base();
  s.p.reset();
  expect_one_line_error(run_tool({"cluster", "state", url}), 1, url + "/state: Couldn't connect to server");
}

TEST(ToolCluster, NodesListsUrlsAndRealAddresses) {
  // The first boot URL belongs to a peer that has already stopped, so the command succeeds only if
  // it moves on to the second.
  served dead("three-node.xml");
  std::string dead_url = dead.p->base();
  dead.p.reset();
  served s("sided-four-node.xml");
  auto r = run_tool({"cluster", "nodes", "--boot", dead_url + "," + s.p->base()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto l = lines(r.out);
  // Three heading lines and one line for each of the four nodes.
  ASSERT_EQ(l.size(), 7u) << r.out;
  EXPECT_EQ(l[0], "topology: " + s.ans.sig);
  EXPECT_EQ(l[1], "copies: 2");
  EXPECT_EQ(l[2], "nodes: 4");
  std::string port = std::to_string(s.p->port());
  // Sides alternate in this topology: nodes 0 and 2 are on "a", 1 and 3 on "b". The port is the
  // same in every row because a single peer answers for the four nodes.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(l[static_cast<size_t>(3 + i)], std::to_string(i) + "  http://" + s.tc->hc[i].id_str + ":" + port +
                                                 "  127.0.0.1:" + port + "  " + (i % 2 ? "b" : "a"));
}

TEST(ToolCluster, FindGivesTheOwnersInPlacementOrder) {
  served s("four-node.xml");
  const char *uuid = "2f9c4e3a-6b1d-4c8e-9a7f-0123456789ab";
  unsigned char id[16];
  ASSERT_EQ(kest_uuid_parse(uuid, id), 0);
  std::string port = std::to_string(s.p->port());
  // The names hold a backtick, a bar and brackets, which a shell would treat specially. They must
  // arrive unchanged, since another name could have other owners.
  for (const char *name : {"cpu`idle", "disk|ST[dev:sda]"}) {
    mem_reader_t m;
    mem_reader_init_mem(&m, name, strlen(name));
    mirvel_metric_locator_t *ml = mirvel_metric_locator_create(id, &m, METRIC_TYPE_NUMERIC);
    host_config *want[MAX_W];
    // The expected owners come from the library's own placement on the same topology, so no node
    // order is fixed in the test. The returned n is also the number of lines that find must print
    // without --count.
    int n = topo_find_insertion_point_config_locator(s.tc.get(), ml, want, 0);
    mirvel_metric_locator_deref(ml);
    auto r = run_tool({"cluster", "find", "--boot", s.p->base(), uuid, name});
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
      EXPECT_EQ(l[static_cast<size_t>(i)],
                std::to_string(i) + "  http://" + want[i]->id_str + ":" + port + "  127.0.0.1:" + port + "  -");
    // A smaller count shortens the list from its end: the first owner stays the same.
    r = run_tool({"cluster", "find", "--count", "1", "--boot", s.p->base(), uuid, name});
    EXPECT_EQ(lines(r.out).size(), 1u);
    EXPECT_EQ(lines(r.out)[0], l[0]);
  }
}

TEST(ToolCluster, ClusterWithoutTopologyIsOneLine) {
  served s("three-node.xml");
  s.ans.current = "-";
  expect_one_line_error(run_tool({"cluster", "nodes", "--boot", s.p->base()}), 1, "the node has no active topology");
  s.ans.current = s.ans.sig;
  // The peer still announces the old signature but now serves a document without nodes, so the two
  // cannot agree.
  s.ans.xml = "<nodes/>";
  expect_one_line_error(run_tool({"cluster", "find", "--boot", s.p->base(), "2f9c4e3a-6b1d-4c8e-9a7f-0123456789ab", "m"}),
                        1, "topology could not be fetched or does not match its signature");
}

TEST(ToolCluster, UsageErrorsAndHelp) {
  struct c {
    std::vector<std::string> args;
    const char *part;
  };
  // The --count case has no --boot, UUID or name either, yet the message is about the number: a
  // value out of range is reported ahead of missing arguments.
  for (const c &u : std::vector<c>{{{"cluster"}, "expected a verb"},
                                   {{"cluster", "nodes"}, "--boot URL[,URL...] is required"},
                                   {{"cluster", "nodes", "--boot", "a,,b"}, "empty URL"},
                                   {{"cluster", "find", "--boot", "a", "x", "m"}, "not a UUID"},
                                   {{"cluster", "find", "--boot", "a", "u"}, "find takes UUID and NAME"},
                                   {{"cluster", "find", "--count", "11"}, "--count needs a number from 0 to 10"},
                                   {{"cluster", "state"}, "state takes one URL"},
                                   {{"cluster", "state", "--frob", "x"}, "unknown option --frob"},
                                   {{"cluster", "status", "x"}, "unknown verb status"}})
    expect_one_line_error(run_tool(u.args), 2, u.part);
  for (const char *v : {"state", "nodes", "find"}) {
    auto r = run_tool({"cluster", v, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: mirvel cluster ") + v, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--cacert FILE"), std::string::npos);
  }
  auto r = run_tool({"cluster", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("verbs:"), std::string::npos);
}

TEST(ToolCluster, TlsClusterWithCacert) {
  if (!http_test::tls_supported()) GTEST_SKIP() << "libmicrohttpd was built without TLS support";
  if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  http_test::tls_dir certs;
  std::string ca = certs.make_ca("ca");
  // One peer answers for every node of the topology, so its certificate
  // names all three nodes, and 127.0.0.1 for the boot URL.
  std::string xml = http_test::read_file(http_test::example_path("three-node.xml"));
  // This compilation just supplies the node names for the certificate, which must exist before the
  // peer can start. The served object compiles its own copy later, with the real port.
  auto plain = http_test::compile_xml(xml);
  std::string san = "IP:127.0.0.1";
  for (int i = 0; i < 3; i++) san += std::string(",DNS:") + plain->hc[i].id_str;
  auto leaf = certs.make_leaf("ca", "node", san);
  ASSERT_TRUE(certs.ok());
  http_test::peer_options o;
  o.cert_pem = leaf.cert_pem;
  o.key_pem = leaf.key_pem;
  // With the added attribute the topology describes TLS nodes, which is why the listing below
  // shows https URLs.
  served s("three-node.xml", o, " use_tls=\"true\"");
  auto r = run_tool({"cluster", "nodes", "--cacert", ca, "--boot", s.p->base()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0  https://" + std::string(s.tc->hc[0].id_str)), std::string::npos) << r.out;
  r = run_tool({"cluster", "state", "--cacert", ca, s.p->base()});
  EXPECT_EQ(r.out, "current: " + s.ans.sig + "\n");

  // This authority did not sign the peer's certificate, so the connection must fail although the
  // file itself is valid.
  std::string other = certs.make_ca("other");
  expect_one_line_error(run_tool({"cluster", "state", "--cacert", other, s.p->base()}), 1, "/state: SSL peer certificate");
  expect_one_line_error(run_tool({"cluster", "state", "--cacert", certs.dir() + "/none.pem", s.p->base()}), 1,
                        "none.pem: No such file or directory");
}

}  // namespace
