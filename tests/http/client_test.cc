// The cluster client against real peers serving example topologies: boot
// URLs, the state query and topology fetch with their failure modes, lookups
// and the random fill, re-fetching, and many threads on one handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "libmirvel_init.h"
#include "topo/log_capture.hh"
#include "topo/topo_client.h"
#include "util/metric_locator.h"

namespace {

using http_test::cluster_answers;
using http_test::peer;
using http_test::reply;
using http_test::request;

struct locator_deleter {
  void operator()(mirvel_metric_locator_t *l) const { mirvel_metric_locator_deref(l); }
};
using locator_ptr = std::unique_ptr<mirvel_metric_locator_t, locator_deleter>;

// The check number becomes the last UUID byte. Callers here leave it at 1, so their locators
// differ by metric name alone.
locator_ptr make_locator(const std::string &name, int check = 1) {
  unsigned char uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0, 0, 0, 0, 0, 0, 0};
  uuid[15] = static_cast<unsigned char>(check);
  mem_reader_t m;
  mem_reader_init_mem(&m, name.data(), name.size());
  return locator_ptr(mirvel_metric_locator_create(uuid, &m, METRIC_TYPE_NUMERIC));
}

struct client_deleter {
  void operator()(mirvel_client_t *c) const { mirvel_client_free(c); }
};
using client_ptr = std::unique_ptr<mirvel_client_t, client_deleter>;

// The strings are taken by value, which gives the char pointers writable storage that lasts
// through the alloc call. It does not outlast the calling statement, yet tests read c->boot later,
// so the handle has to hold its own copies.
client_ptr make_client(std::vector<std::string> boots) {
  std::vector<char *> v;
  for (auto &b : boots) v.push_back(b.data());
  return client_ptr(mirvel_client_alloc(static_cast<int>(v.size()), v.data()));
}

// Receives the URL strings a lookup hands out and frees them at scope end. Slots start as null, so
// those a lookup leaves unfilled are harmless to free and can be tested for. take() builds
// std::strings from the first n slots, which must therefore be filled.
struct urls {
  std::vector<char *> p;
  explicit urls(size_t n) : p(n, nullptr) {}
  ~urls() {
    for (char *s : p) free(s);
  }
  std::vector<std::string> take(int n) const {
    std::vector<std::string> o;
    for (int i = 0; i < n; i++) o.push_back(p[static_cast<size_t>(i)]);
    return o;
  }
};

// A cluster of one example file behind one peer (every node's API port is
// the peer's).
struct served_cluster {
  // Declared before the peer because the peer's handler reads it: members are destroyed in reverse
  // order, so the answers outlive the peer. The peer also has to exist before the constructor body
  // runs, which writes its port into the document.
  cluster_answers ans;
  peer p{[this](const request &r) { return ans(r); }};
  http_test::topo_ptr tc;
  served_cluster(const std::string &file, const std::string &root_extra = "", int copies = 0) {
    ans.xml = http_test::retarget(http_test::read_file(http_test::example_path(file)), "127.0.0.1", {p.port()},
                                  root_extra, copies);
    tc = http_test::compile_xml(ans.xml);
    // The signature comes from the compiled document, so what "/state" announces matches what
    // "/topology/xml/" serves. Tests that want a mismatch change these fields afterwards. If
    // compiling fails, tc stays null and both strings stay empty.
    if (tc) ans.sig = ans.current = tc->hex_signature;
  }
  // Answers are read on peer threads; these tests set them before requests.
};

class Client : public testing::Test {
 protected:
  static void SetUpTestSuite() { libmirvel_init(); }
};

TEST_F(Client, BootUrlsGetASchemeWhenTheyHaveNone) {
  auto c = make_client({"10.0.0.1:8112", "https://node.example:8443", "http://a:1", "httpsx"});
  ASSERT_TRUE(c);
  EXPECT_STREQ(c->boot[0], "http://10.0.0.1:8112");
  EXPECT_STREQ(c->boot[1], "https://node.example:8443");
  EXPECT_STREQ(c->boot[2], "http://a:1");
  // Starting with the letters "https" is not enough to count as having a scheme; without "://" the
  // entry is treated as a bare host.
  EXPECT_STREQ(c->boot[3], "http://httpsx");
  EXPECT_EQ(c->boot[4], nullptr);
  EXPECT_EQ(c->ref_cnt, 1u);
  EXPECT_EQ(c->timeout, 30000);
  EXPECT_EQ(c->connecttimeout, 100);
  // The setters return the value they replace, so the second call gives back the 700 set by the
  // first.
  EXPECT_EQ(mirvel_client_set_timeout(c.get(), 700), 30000);
  EXPECT_EQ(mirvel_client_set_timeout(c.get(), 800), 700);
  EXPECT_EQ(mirvel_client_set_connecttimeout(c.get(), 50), 100);

  char *with_null[] = {const_cast<char *>("a:1"), nullptr};
  // A null entry within the counted range, or a negative count, gives no handle at all. A count of
  // zero is valid even with a null list: the handle exists but can never learn a topology, so its
  // node count is -1.
  EXPECT_EQ(mirvel_client_alloc(2, with_null), nullptr);
  EXPECT_EQ(mirvel_client_alloc(-1, with_null), nullptr);
  client_ptr empty(mirvel_client_alloc(0, nullptr));
  ASSERT_TRUE(empty);
  EXPECT_EQ(mirvel_client_node_count(empty.get()), -1);
}

TEST_F(Client, RefAndDerefShareOneHandle) {
  // Released from the smart pointer because the test drops the references by hand; keeping the
  // owner as well would free the handle twice.
  mirvel_client_t *c = make_client({"a:1"}).release();
  mirvel_client_ref(c);
  EXPECT_EQ(c->ref_cnt, 2u);
  mirvel_client_deref(c);
  EXPECT_EQ(c->ref_cnt, 1u);
  mirvel_client_free(c);  // the last reference; ASan sees any leak or reuse
}

TEST_F(Client, FetchesTheTopologyOnceAndAnswersLookups) {
  served_cluster sc("four-node.xml");
  ASSERT_PEER_UP(sc.p);
  ASSERT_TRUE(sc.tc);
  auto c = make_client({sc.p.base()});
  // This first question triggers the state query and the topology fetch. The lookups that follow
  // reuse the result, which the request counts at the end of the test confirm.
  EXPECT_EQ(mirvel_client_node_count(c.get()), 4);
  ASSERT_NE(c->active_topo_hash, nullptr);
  EXPECT_EQ(std::string(c->active_topo_hash), sc.ans.sig);

  urls all(4);
  ASSERT_EQ(mirvel_client_get_all_nodes(c.get(), all.p.data()), 4);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(all.p[static_cast<size_t>(i)],
              std::string("http://") + sc.tc->hc[i].id_str + ":" + std::to_string(sc.p.port()));

  for (int k = 0; k < 50; k++) {
    auto loc = make_locator("metric_" + std::to_string(k));
    host_config *want[MAX_W];
    // The same lookup made directly on the locally compiled topology gives the expected owners and
    // their order.
    int wn = topo_find_insertion_point_config_locator(sc.tc.get(), loc.get(), want, 0);
    // A count of 0 asks for as many copies as the topology writes, and 2 or 20 must give that same
    // number wn. Just a count of 1 shortens the answer, to the first owner.
    for (int cnt : {0, 1, 2, 20}) {
      urls got(MAX_W);
      int n = mirvel_client_find(c.get(), got.p.data(), cnt, loc.get());
      ASSERT_EQ(n, cnt == 1 ? 1 : wn) << cnt;
      for (int i = 0; i < n; i++)
        EXPECT_EQ(got.p[static_cast<size_t>(i)],
                  std::string("http://") + want[i]->id_str + ":" + std::to_string(sc.p.port()));
    }
  }
  auto seen = sc.p.requests();
  EXPECT_EQ(http_test::count_url(seen, "/state"), 1u);
  EXPECT_EQ(http_test::count_url(seen, "/topology/xml/"), 1u);
  EXPECT_EQ(mirvel_client_get_active_topo(c.get()), c->active_topo);
}

TEST_F(Client, BootNodeOnIpv6Loopback) {
  http_test::cluster_answers ans;
  http_test::peer_options o;
  o.ipv6 = true;
  peer p([&](const request &r) { return ans(r); }, o);
  ASSERT_PEER_UP(p);
  // Port 1 is a filler: the test counts the nodes and never contacts them, so just the boot URL
  // has to reach the IPv6 peer.
  ans.xml = http_test::retarget(http_test::read_file(http_test::example_path("three-node.xml")), "127.0.0.1", {1});
  auto tc = http_test::compile_xml(ans.xml);
  ans.sig = ans.current = tc->hex_signature;
  auto c = make_client({"[::1]:" + std::to_string(p.port())});
  EXPECT_STREQ(c->boot[0], ("http://[::1]:" + std::to_string(p.port())).c_str());
  EXPECT_EQ(mirvel_client_node_count(c.get()), 3);
}

TEST_F(Client, CountAboveTheCopiesGivesEveryCopy) {
  // The last argument rewrites write_copies to 3, so with three nodes each one owns the metric.
  // Asking for 20 is cut to 3, and asking for 0 must give the same URLs in the same order.
  served_cluster sc("three-node.xml", "", 3);
  ASSERT_PEER_UP(sc.p);
  auto c = make_client({sc.p.base()});
  auto loc = make_locator("cpu`idle");
  urls got(MAX_W);
  EXPECT_EQ(mirvel_client_find(c.get(), got.p.data(), 20, loc.get()), 3);
  urls got0(MAX_W);
  EXPECT_EQ(mirvel_client_find(c.get(), got0.p.data(), 0, loc.get()), 3);
  EXPECT_EQ(got.take(3), got0.take(3));
  EXPECT_EQ(std::set<std::string>(got.p.begin(), got.p.begin() + 3).size(), 3u);
}

TEST_F(Client, TlsTopologyGivesHttpsUrls) {
  // The leading blank matters: the text is inserted directly after "<nodes", giving "<nodes
  // use_tls="true" " before the attributes already there.
  served_cluster sc("three-node.xml", " use_tls=\"true\"");
  ASSERT_PEER_UP(sc.p);
  auto c = make_client({sc.p.base()});
  urls all(3);
  ASSERT_EQ(mirvel_client_get_all_nodes(c.get(), all.p.data()), 3);
  for (char *u : all.p) EXPECT_EQ(std::string(u).rfind("https://", 0), 0u) << u;
}

TEST_F(Client, RandomFillTopsUpWithOtherNodes) {
  served_cluster sc("four-node.xml");
  ASSERT_PEER_UP(sc.p);
  auto c = make_client({sc.p.base()});
  for (int k = 0; k < 20; k++) {
    auto loc = make_locator("fill." + std::to_string(k));
    urls owners(MAX_W);
    ASSERT_EQ(mirvel_client_find(c.get(), owners.p.data(), 2, loc.get()), 2);
    urls got(5);
    // Five are asked for but the cluster has four nodes, so the call returns 4 and leaves the
    // fifth slot null. The two owners come first and in their usual order; the fill then adds
    // nodes not yet listed, which is why the four URLs must differ.
    ASSERT_EQ(mirvel_client_find_with_random_fill(c.get(), got.p.data(), 5, loc.get()), 4);
    EXPECT_EQ(got.take(2), owners.take(2));
    EXPECT_EQ(std::set<std::string>(got.p.begin(), got.p.begin() + 4).size(), 4u);
    EXPECT_EQ(got.p[4], nullptr);
    urls three(3);
    ASSERT_EQ(mirvel_client_find_with_random_fill(c.get(), three.p.data(), 3, loc.get()), 3);
    EXPECT_EQ(three.take(2), owners.take(2));
  }
  // With no boot nodes there is no topology to choose from, and the call returns an error code
  // rather than a count.
  auto none = make_client({});
  auto loc = make_locator("x");
  urls got(5);
  EXPECT_EQ(mirvel_client_find_with_random_fill(none.get(), got.p.data(), 5, loc.get()), ERROR_TYPE_NO_ACTIVE_TOPO);
}

TEST_F(Client, NextBootNodeIsAskedWhenOneHasNoTopology) {
  served_cluster none("three-node.xml");
  ASSERT_PEER_UP(none.p);
  // A "-" in the state answer means that the node has no topology, so the client must move on
  // without asking it for a document.
  none.ans.current = "-";
  served_cluster good("three-node.xml");
  ASSERT_PEER_UP(good.p);
  // A peer is started just to obtain a port and then destroyed, which leaves a URL where
  // connecting fails. Its base URL has to be copied before the reset.
  auto dead = std::make_unique<peer>([](const request &) { return reply{}; });
  ASSERT_PEER_UP(*dead);
  std::string dead_url = dead->base();
  dead.reset();
  auto c = make_client({dead_url, none.p.base(), good.p.base()});
  EXPECT_EQ(mirvel_client_node_count(c.get()), 3);
  EXPECT_EQ(http_test::count_url(none.p.requests(), "/topology/"), 0u);
  EXPECT_EQ(http_test::count_url(good.p.requests(), "/topology/xml/"), 1u);
}

// One "/state" answer the client must not act on. A null logged text means that the log is not
// examined, not that it must be empty.
struct bad_state_case {
  const char *name;
  int status;
  std::string body;
  const char *logged;  // in the error log, or nullptr
};

void PrintTo(const bad_state_case &c, std::ostream *os) { *os << c.name; }

class ClientBadState : public testing::TestWithParam<bad_state_case> {
 protected:
  static void SetUpTestSuite() { libmirvel_init(); }
};

TEST_P(ClientBadState, CountsAsNoTopologyAndFetchesNothing) {
  const auto &bc = GetParam();
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  std::string body = bc.body;
  sc.ans.other = nullptr;
  // Just "/state" is replaced; the topology would still be served, so the zero count of
  // "/topology/" requests shows that the client chose not to ask.
  sc.p.set_handler([&](const request &r) {
    if (r.url == "/state") return reply{bc.status, body};
    return sc.ans(r);
  });
  topo_test::error_log_capture log;
  auto c = make_client({sc.p.base()});
  EXPECT_EQ(mirvel_client_node_count(c.get()), -1);
  EXPECT_EQ(mirvel_client_get_active_topo(c.get()), nullptr);
  EXPECT_EQ(c->active_topo_hash, nullptr);
  EXPECT_EQ(http_test::count_url(sc.p.requests(), "/topology/"), 0u);
  if (bc.logged) {
    EXPECT_NE(log.text().find(bc.logged), std::string::npos) << log.text();
  }
}

// Well formed as a signature: 64 lower-case hex digits. Cases built on it are turned down for
// another reason, such as the status, the member name or the size.
const std::string kSig64(64, 'a');

// The malformed cases each break one rule: letter case, length (63) or alphabet. In "path", the 12
// characters of "../../state?" plus 52 letters make exactly 64, so the length passes and the
// characters alone must cause the refusal. In "oversized", the signature is fine but the padding
// alone is 8192 bytes.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientBadState,
    testing::Values(
        bad_state_case{"dash", 200, "{\"current\":\"-\"}", nullptr},
        bad_state_case{"not_json", 200, "current=abc", "Error: Couldn't parse state data coming from"},
        bad_state_case{"status_500", 500, "{\"current\":\"" + kSig64 + "\"}", nullptr},
        bad_state_case{"no_member", 200, "{\"next\":\"" + kSig64 + "\"}", nullptr},
        bad_state_case{"not_a_string", 200, "{\"current\":12}", nullptr},
        bad_state_case{"upper_case", 200, "{\"current\":\"" + std::string(64, 'A') + "\"}", "malformed"},
        bad_state_case{"short", 200, "{\"current\":\"" + std::string(63, 'a') + "\"}", "malformed"},
        bad_state_case{"path", 200, "{\"current\":\"../../state?" + std::string(52, 'a') + "\"}", "malformed"},
        bad_state_case{"oversized", 200, "{\"current\":\"" + kSig64 + "\",\"pad\":\"" + std::string(8192, 'p') + "\"}",
                       nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Client, StateAnswerJustBelowTheBufferIsRead) {
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  std::string head = "{\"current\":\"" + sc.ans.sig + "\",\"pad\":\"";
  // Pads the answer to exactly 8191 bytes; the 2 accounts for the closing quote and brace. With a
  // 64-character signature the head is 85 bytes, so the padding is 8104. Together with the
  // "oversized" case this pins the limit from both sides.
  std::string body = head + std::string(8191 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), 8191u);
  sc.p.set_handler([&](const request &r) { return r.url == "/state" ? reply{200, body} : sc.ans(r); });
  auto c = make_client({sc.p.base()});
  EXPECT_EQ(mirvel_client_node_count(c.get()), 3);
}

TEST_F(Client, DocumentWithAnotherSignatureIsRejected) {
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  served_cluster other("four-node.xml");
  ASSERT_PEER_UP(other.p);
  sc.ans.xml = other.ans.xml;  // served under three-node's signature
  topo_test::error_log_capture log;
  auto c = make_client({sc.p.base()});
  // The document itself is valid, so the failure comes from compiling it against the signature
  // that was asked for. The client then ends up with no topology instead of the wrong one.
  EXPECT_EQ(mirvel_client_node_count(c.get()), -1);
  EXPECT_NE(log.text().find("topology compiler error: "), std::string::npos) << log.text();
}

TEST_F(Client, GetTopoRefusesBadArgumentsWithoutARequest) {
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  EXPECT_EQ(mirvel_client_get_topo(nullptr, sc.ans.sig.c_str()), nullptr);
  EXPECT_EQ(mirvel_client_get_topo(sc.p.base().c_str(), nullptr), nullptr);
  std::string upper = sc.ans.sig;
  for (auto &ch : upper) ch = static_cast<char>(toupper(ch));
  topo_test::error_log_capture log;
  EXPECT_EQ(mirvel_client_get_topo(sc.p.base().c_str(), upper.c_str()), nullptr);
  // The signature becomes part of the request path, so trailing text such as "/x" has to be
  // refused before a URL is built from it.
  EXPECT_EQ(mirvel_client_get_topo(sc.p.base().c_str(), (sc.ans.sig + "/x").c_str()), nullptr);
  EXPECT_TRUE(sc.p.requests().empty());
  EXPECT_NE(log.text().find("malformed"), std::string::npos);

  // The same URL with the unchanged signature succeeds, which shows that the refusals above came
  // from the arguments and not from the peer.
  http_test::topo_ptr tc(mirvel_client_get_topo(sc.p.base().c_str(), sc.ans.sig.c_str()));
  ASSERT_TRUE(tc);
  EXPECT_EQ(std::string(tc->hex_signature), sc.ans.sig);
}

TEST_F(Client, GetTopoFailuresAreLogged) {
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  // Cut off in the middle of a tag and 29 bytes long, the length that the log message must report.
  sc.ans.xml = "<nodes write_copies=\"2\"><node";
  {
    // The inner scope ends this capture before the second one below begins.
    topo_test::error_log_capture log;
    EXPECT_EQ(mirvel_client_get_topo(sc.p.base().c_str(), sc.ans.sig.c_str()), nullptr);
    EXPECT_NE(log.text().find("error parsing xml memory in mirvel_client_get_topo - len 29"), std::string::npos)
        << log.text();
  }
  auto dead = std::make_unique<peer>([](const request &) { return reply{}; });
  ASSERT_PEER_UP(*dead);
  std::string url = dead->base();
  dead.reset();
  topo_test::error_log_capture log;
  EXPECT_EQ(mirvel_client_get_topo(url.c_str(), sc.ans.sig.c_str()), nullptr);
  // Code 7 is libcurl's CURLE_COULDNT_CONNECT, as expected with nobody listening on the port.
  EXPECT_NE(log.text().find("mirvel_client_get_topo from " + url + "/topology/xml/" + sc.ans.sig +
                            " failed - code 7 ("),
            std::string::npos)
      << log.text();
  // No server sent this status. It is what the client reports when the transfer ended without an
  // answer.
  EXPECT_NE(log.text().find("httpcode 500"), std::string::npos);
}

TEST_F(Client, ForcedRefetchAsksTheBootListAgain) {
  served_cluster sc("three-node.xml");
  ASSERT_PEER_UP(sc.p);
  served_cluster bigger("four-node.xml");
  ASSERT_PEER_UP(bigger.p);
  auto c = make_client({sc.p.base()});
  ASSERT_EQ(mirvel_client_node_count(c.get()), 3);
  topo_config *first = mirvel_client_get_active_topo(c.get());
  // The cluster moves on: the boot node now serves the four-node topology.
  sc.p.set_handler([&](const request &r) { return bigger.ans(r); });
  EXPECT_EQ(mirvel_client_node_count(c.get()), 3);  // no re-fetch by itself
  // This drops the active topology but fetches nothing; the next node count does the fetch, which
  // is why "/state" has been asked twice by then.
  EXPECT_EQ(mirvel_client_force_retopo(c.get()), 0);
  EXPECT_EQ(c->active_topo, nullptr);
  EXPECT_EQ(mirvel_client_node_count(c.get()), 4);
  EXPECT_EQ(http_test::count_url(sc.p.requests(), "/state"), 2u);
  // The earlier topology stays usable by whoever holds it.
  EXPECT_EQ(first->host_count, 3);
}

// Six threads make 200 lookups each while another thread drops the topology up to five times. A
// lookup that finds the topology gone has to fetch it again and still return two owners, so a
// single other result fails the test.
TEST_F(Client, ManyThreadsShareOneHandleThroughRefetches) {
  served_cluster sc("four-node.xml");
  ASSERT_PEER_UP(sc.p);
  auto c = make_client({sc.p.base()});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 6; t++)
    th.emplace_back([&, t] {
      auto loc = make_locator("thread." + std::to_string(t));
      for (int i = 0; i < 200; i++) {
        urls got(MAX_W);
        int n = mirvel_client_find(c.get(), got.p.data(), 2, loc.get());
        if (n != 2) bad++;
        // Paired reference changes from six threads at once: a lost update would leave the final
        // count at something other than 1, or free the handle while it is in use.
        mirvel_client_ref(c.get());
        mirvel_client_deref(c.get());
      }
    });
  std::thread refetch([&] {
    for (int i = 0; i < 5 && !stop; i++) {
      mirvel_client_force_retopo(c.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto &x : th) x.join();
  // Set after the workers have finished, so the refetch loop stops early if it still has rounds
  // left. Both joins must come before the handle and the peer go out of scope.
  stop = true;
  refetch.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c->ref_cnt, 1u);
}

}  // namespace
