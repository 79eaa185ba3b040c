// Bulk put against a real node peer: the request as the node sees it (method,
// Host, headers in order, streamed body), the classification of its answers
// with the log block, and the failures before and during the transfer.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "kest/kest_hash.h"
#include "topo/log_capture.hh"
#include "topo/topo_client.h"

namespace {

using http_test::peer;
using http_test::reply;
using http_test::request;

// Runs bulk puts against a loopback peer and compares what the peer received with what the client
// reported. One peer serves both the topology requests and the puts, so the client can fetch a
// topology and then reach a node by UUID through it. A test sets the peer's answer in the fixture,
// puts the content of a temporary file and reads the recorded requests back. The answer must be
// set before the put that should get it.
struct tmp_file {
  std::string path;
  int fd = -1;
  explicit tmp_file(const std::string &content) {
    path = std::string(testing::TempDir()) + "/put_body_XXXXXX";
    fd = mkstemp(path.data());
    // Leaves the offset at the end of the content: a put that read on from the current offset
    // would send an empty body.
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~tmp_file() {
    close(fd);
    unlink(path.c_str());
  }
};

// One node cluster (three-node's first node would do as well): the client
// knows the topology, so node URLs reach the peer through the connection map.
struct node_fixture {
  // ans and put_reply are declared before p, so they exist before its handler can run and are
  // destroyed after it.
  http_test::cluster_answers ans;
  reply put_reply{200, "{}"};
  peer p{[this](const request &r) {
    if (r.url.rfind("/state", 0) == 0 || r.url.rfind("/topology/", 0) == 0) return ans(r);
    return put_reply;
  }};
  mirvel_client_t *c = nullptr;
  std::string node_url, node_id;
  // The order matters: the peer's port goes into the XML, the signature comes from that XML once
  // compiled, and both must be in ans before the client asks for them.
  node_fixture() {
    if (!p.ok()) return;  // the test's own check reports it
    ans.xml = http_test::retarget(http_test::read_file(http_test::example_path("three-node.xml")), "127.0.0.1",
                                  {p.port()});
    auto tc = http_test::compile_xml(ans.xml);
    ans.sig = ans.current = tc->hex_signature;
    std::string boot = p.base();
    char *b = boot.data();
    c = mirvel_client_alloc(1, &b);
    mirvel_client_set_timeout(c, 3000);
    mirvel_client_set_connecttimeout(c, 1000);
    // The strings are the caller's to free; node_url takes a copy first. It and node_id must use
    // the same index, since the Host check compares them.
    char *all[3];
    EXPECT_EQ(mirvel_client_get_all_nodes(c, all), 3);
    node_url = all[2];
    node_id = tc->hc[2].id_str;
    for (char *s : all) free(s);
  }
  ~node_fixture() { mirvel_client_free(c); }
  // Drops the topology requests by the same two prefixes the handler uses, so both places must
  // change together. The method is not looked at: a POST counts too.
  std::vector<request> puts() const {
    std::vector<request> out;
    for (auto &r : p.requests())
      if (r.url.rfind("/state", 0) != 0 && r.url.rfind("/topology/", 0) != 0) out.push_back(r);
    return out;
  }
};

TEST(ClientPut, StreamsTheFileWithItsHeadersToTheNode) {
  node_fixture f;
  ASSERT_PEER_UP(f.p);
  std::string body;
  // 748,890 bytes in all, far above libcurl's default 64 kB upload buffer, so the body has to go
  // out in many reads.
  for (int i = 0; i < 20000; i++) body += "M\t1700000000.000\tuuid\tmetric" + std::to_string(i) + "\tn\t1\n";
  tmp_file t(body);
  lseek(t.fd, 17, SEEK_SET);  // read from the start whatever the position
  kest_hash_table h{};
  kest_hash_store(&h, strdup("X-Mirvel-Account"), 16, strdup("7"));
  kest_hash_store(&h, strdup("X-Extra"), 7, strdup("yes"));
  int rc = 99;
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw?mode=bulk", t.fd, nullptr, &h, &rc),
            CLIENT_PUT_SUCCESSFUL);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kest_hash_size(&h), 0);
  auto puts = f.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].url, "/raw");
  EXPECT_EQ(puts[0].header("host"), f.node_id + ":" + std::to_string(f.p.port()));
  EXPECT_EQ(puts[0].header("x-mirvel-timeout"), "3000ms");
  EXPECT_EQ(puts[0].header("x-mirvel-account"), "7");
  EXPECT_EQ(puts[0].header("x-extra"), "yes");
  EXPECT_EQ(puts[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(puts[0].body, body);

  int rc2 = 99;
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, "POST", nullptr, &rc2), 0);
  ASSERT_EQ(f.puts().size(), 2u);
  EXPECT_EQ(f.puts()[1].method, "POST");
  EXPECT_EQ(f.puts()[1].body, body);
}

// result is what the call returns and ret_code what it stores. They part ways for {"errors":3}:
// the result is CLIENT_PUT_NON_FATAL_ERROR while ret_code is 0.
struct answer_case {
  const char *name;
  int status;
  const char *body;
  int result;
  int ret_code;
  const char *block;  // "fatal", "non-fatal" or nullptr for no log
};

void PrintTo(const answer_case &c, std::ostream *os) { *os << c.name; }

class ClientPutAnswer : public testing::TestWithParam<answer_case> {};

TEST_P(ClientPutAnswer, IsClassified) {
  const auto &ac = GetParam();
  node_fixture f;
  ASSERT_PEER_UP(f.p);
  f.put_reply = reply{ac.status, ac.body};
  tmp_file t("M\tdata\n");
  topo_test::error_log_capture log;
  int rc = 99;
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, nullptr, nullptr, &rc), ac.result);
  EXPECT_EQ(rc, ac.ret_code);
  std::string text = log.text();
  if (!ac.block) {
    EXPECT_EQ(text, "");
  } else {
    char status[8];
    snprintf(status, sizeof status, "%03d", ac.status);
    std::string want = std::string("(") + ac.block + ") - >>>>>>\n" + f.node_url + "/raw\n" + status + ">>>\n" +
                       ac.body + "\n>>>>>>\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;
  }
}

// The string "3" in errors passes while the number 3 does not; an error key is fatal even when
// null and even beside errors 0; and a 201 with a good body is as fatal as a 500.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClientPutAnswer,
    testing::Values(answer_case{"empty_object", 200, "{}", CLIENT_PUT_SUCCESSFUL, 0, nullptr},
                    answer_case{"errors_zero", 200, "{\"errors\":0}", CLIENT_PUT_SUCCESSFUL, 0, nullptr},
                    answer_case{"errors_text", 200, "{\"errors\":\"3\"}", CLIENT_PUT_SUCCESSFUL, 0, nullptr},
                    answer_case{"errors_three", 200, "{\"errors\":3}", CLIENT_PUT_NON_FATAL_ERROR, 0, "non-fatal"},
                    answer_case{"error_beats_errors", 200, "{\"error\":\"bad\",\"errors\":0}",
                                CLIENT_PUT_FATAL_ERROR, -1, "fatal"},
                    answer_case{"error_null", 200, "{\"error\":null}", CLIENT_PUT_FATAL_ERROR, -1, "fatal"},
                    answer_case{"not_json", 200, "ok then", CLIENT_PUT_FATAL_ERROR, -1, "fatal"},
                    answer_case{"status_500", 500, "{}", CLIENT_PUT_FATAL_ERROR, -1, "fatal"},
                    answer_case{"status_404", 404, "", CLIENT_PUT_FATAL_ERROR, -1, "fatal"},
                    answer_case{"status_201", 201, "{}", CLIENT_PUT_FATAL_ERROR, -1, "fatal"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ClientPut, FailuresBeforeAndDuringTheTransfer) {
  node_fixture f;
  ASSERT_PEER_UP(f.p);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int rc = 99;
  // A pipe cannot supply the body, and the call gives up before sending. The -1 in rc cannot be
  // confused with a CURLcode, which is not negative.
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", p[0], nullptr, nullptr, &rc), -1);
  EXPECT_EQ(rc, -1);
  close(p[0]);
  close(p[1]);
  EXPECT_TRUE(f.puts().empty());

  tmp_file t("x");
  // An answer that does not fit the 8192-byte buffer fails in the write step.
  f.put_reply = reply{200, "{\"errors\":0,\"pad\":\"" + std::string(9000, 'x') + "\"}"};
  // errors is 0 in this answer, so its size alone makes the put fail. rc is not reset between
  // steps, but each step expects a code unlike the one before it.
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, nullptr, nullptr, &rc), -1);
  EXPECT_EQ(rc, CURLE_WRITE_ERROR);

  // The total timeout is the client's.
  f.put_reply = reply{200, "{}"};
  f.put_reply.delay_ms = 600;
  mirvel_client_set_timeout(f.c, 200);
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, nullptr, nullptr, &rc), -1);
  EXPECT_EQ(rc, CURLE_OPERATION_TIMEDOUT);

  // Without a topology the UUID cannot be resolved.
  mirvel_client_force_retopo(f.c);
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, nullptr, nullptr, &rc), -1);
  EXPECT_EQ(rc, CURLE_COULDNT_RESOLVE_HOST);
  // NULL ret_code is allowed.
  EXPECT_EQ(mirvel_client_api_put(f.c, f.node_url.c_str(), "/raw", t.fd, nullptr, nullptr, nullptr), -1);
}

TEST(ClientPut, RefusedConnectionGivesLibcurlsCode) {
  auto dead = std::make_unique<peer>([](const request &) { return reply{}; });
  ASSERT_PEER_UP(*dead);
  std::string url = dead->base();
  // The port was in use a moment ago and is closed now, so the connection is refused. The URL is
  // an address, so the put needs no topology to get that far.
  dead.reset();
  char *b = url.data();
  mirvel_client_t *c = mirvel_client_alloc(1, &b);
  tmp_file t("x");
  int rc = 99;
  EXPECT_EQ(mirvel_client_api_put(c, url.c_str(), "/raw", t.fd, nullptr, nullptr, &rc), -1);
  EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
  mirvel_client_free(c);
}

}  // namespace
