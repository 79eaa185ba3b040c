// TLS to nodes for real: loopback peers serving certificates of a throwaway
// CA whose names are the node UUIDs. The topology's CA file beats the
// process-wide one; a wrong CA and a wrong name are refused.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "http/tls_certs.hh"
#include "topo/log_capture.hh"
#include "topo/topo_client.h"
#include "topo/topo_http.h"
#include "util/trel_proxy_buffer.h"

namespace {

using http_test::peer;
using http_test::reply;
using http_test::request;

// One TLS peer per node of three-node.xml, each with its own certificate.
class Tls : public testing::Test {
 protected:
  // Runs once, before the first trel_proxy_buffer_new. dir is static so that the pointer handed to
  // init stays valid after this function returns.
  static void SetUpTestSuite() {
    static std::string dir = std::string(testing::TempDir()) + "/tls_proxy_" + std::to_string(getpid());
    trel_proxy_buffer_init(dir.c_str(), 2000);
  }
  // The steps depend on one another: the node UUIDs must be known to issue the certificates, the
  // peers need certificates to start, and only running peers have the ports for the final XML.
  // This relies on retargeting leaving the UUIDs alone.
  void SetUp() override {
    if (!http_test::tls_supported()) GTEST_SKIP() << "libmicrohttpd was built without TLS support";
    if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command to make certificates";
    std::string base = http_test::read_file(http_test::example_path("three-node.xml"));
    auto plain = http_test::compile_xml(base);
    ASSERT_TRUE(plain);
    good_ca_ = certs_.make_ca("good-ca");
    // A valid CA that signs none of the peers' certificates.
    wrong_ca_ = certs_.make_ca("wrong-ca");
    for (int i = 0; i < 3; i++) ids_.push_back(plain->hc[i].id_str);
    for (int i = 0; i < 3; i++) {
      // Node 2 presents node 0's name: a valid certificate for the wrong node.
      const std::string &name = i == 2 ? ids_[0] : ids_[static_cast<size_t>(i)];
      auto leaf = certs_.make_leaf("good-ca", "node" + std::to_string(i), "DNS:" + name + ",IP:127.0.0.1");
      ASSERT_TRUE(certs_.ok());
      http_test::peer_options o;
      o.cert_pem = leaf.cert_pem;
      o.key_pem = leaf.key_pem;
      // The handler calls answers_ through this, so answers_ can be filled in below, once the
      // ports are known.
      peers_.push_back(std::make_unique<peer>([this](const request &r) { return answers_(r); }, o));
      ASSERT_PEER_UP(*peers_.back());
    }
    std::vector<int> ports;
    for (auto &p : peers_) ports.push_back(p->port());
    answers_.xml = http_test::retarget(base, "127.0.0.1", ports, " use_tls=\"true\"");
    tc_ = http_test::compile_xml(answers_.xml);
    ASSERT_TRUE(tc_);
    answers_.sig = answers_.current = tc_->hex_signature;
    answers_.other = [](const request &r) { return reply{200, "node " + r.header("host")}; };
  }

  // One request to node i's URL; libcurl's result.
  CURLcode get(int i, topo_config *tc, std::string *body = nullptr) {
    // The outcome is read from the buffer's curl_return_code, not from the call's result, and
    // before the buffer is destroyed.
    trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
    std::string url = std::string(tc_->hc[i].url_prefix) + "/data";
    trel_proxy_buffer_perform_curl_topo(pb, nullptr, url.c_str(), 5000, nullptr, nullptr, nullptr, tc);
    CURLcode rc = pb->curl_return_code;
    if (body && pb->fd >= 0) {
      body->assign(pb->len, '\0');
      EXPECT_EQ(pread(pb->fd, body->data(), pb->len, 0), static_cast<ssize_t>(pb->len));
    }
    trel_proxy_buffer_destroy(pb);
    return rc;
  }

  // Member order counts: answers_ comes before peers_, so the peers are destroyed first, while the
  // answers their handlers call still exist.
  http_test::tls_dir certs_;
  std::string good_ca_, wrong_ca_;
  std::vector<std::string> ids_;
  http_test::cluster_answers answers_;
  std::vector<std::unique_ptr<peer>> peers_;
  http_test::topo_ptr tc_;
};

TEST_F(Tls, NodeNamedByUuidIsVerifiedWithTheTopologysCa) {
  // The process-wide default is the wrong CA here, so success can come only from the topology's
  // own file.
  topo_set_ca_chain(nullptr, wrong_ca_.c_str());
  topo_set_ca_chain(tc_.get(), good_ca_.c_str());
  EXPECT_TRUE(topo_curl_tls_enabled(tc_.get()));
  EXPECT_EQ(std::string(tc_->hc[1].url_prefix).rfind("https://", 0), 0u);
  std::string body;
  topo_test::error_log_capture log;
  ASSERT_EQ(get(1, tc_.get(), &body), CURLE_OK) << log.text();
  EXPECT_EQ(body, "node " + ids_[1] + ":" + std::to_string(peers_[1]->port()));
}

TEST_F(Tls, TopologyWithoutItsOwnCaUsesTheDefault) {
  topo_set_ca_chain(nullptr, good_ca_.c_str());
  // tc_ is compiled afresh for this test and has no CA file of its own, so the default decides.
  EXPECT_EQ(get(0, tc_.get()), CURLE_OK);
  // Replacing the default takes effect on the next request.
  topo_set_ca_chain(nullptr, wrong_ca_.c_str());
  EXPECT_EQ(get(0, tc_.get()), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(Tls, WrongCaIsRefused) {
  topo_set_ca_chain(nullptr, good_ca_.c_str());
  topo_set_ca_chain(tc_.get(), wrong_ca_.c_str());  // the topology's file wins, and is wrong
  topo_test::error_log_capture log;
  EXPECT_EQ(get(0, tc_.get()), CURLE_PEER_FAILED_VERIFICATION);
  // 60 is the value of CURLE_PEER_FAILED_VERIFICATION.
  EXPECT_NE(log.text().find("curl error code 60"), std::string::npos) << log.text();
}

TEST_F(Tls, CertificateOfAnotherNodeIsRefused) {
  topo_set_ca_chain(tc_.get(), good_ca_.c_str());
  EXPECT_EQ(get(0, tc_.get()), CURLE_OK);
  // Same CA, but node 2's certificate carries node 0's UUID: the chain verifies and the name check
  // fails, with the same code a wrong CA gives. The counts below show that no /data request got
  // past that handshake.
  EXPECT_EQ(get(2, tc_.get()), CURLE_PEER_FAILED_VERIFICATION);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(http_test::count_url(peers_[i]->requests(), "/data"), i == 0 ? 1u : 0u) << i;
}

TEST_F(Tls, ClientFetchesOverTlsAndPutsToANode) {
  topo_set_ca_chain(nullptr, good_ca_.c_str());
  // The boot URL is an address, which the certificate's IP entry covers. No topology exists yet,
  // so the default CA verifies this fetch.
  std::string boot = peers_[1]->base();
  ASSERT_EQ(boot.rfind("https://127.0.0.1:", 0), 0u);
  char *b = boot.data();
  mirvel_client_t *c = mirvel_client_alloc(1, &b);
  mirvel_client_set_connecttimeout(c, 2000);
  ASSERT_EQ(mirvel_client_node_count(c), 3);
  char *all[3];
  ASSERT_EQ(mirvel_client_get_all_nodes(c, all), 3);
  std::string node1 = all[1];
  for (char *s : all) free(s);
  EXPECT_EQ(node1, "https://" + ids_[1] + ":" + std::to_string(peers_[1]->port()));
  // The fetched topology's own CA file applies to the put.
  topo_set_ca_chain(nullptr, wrong_ca_.c_str());
  topo_set_ca_chain(mirvel_client_get_active_topo(c), good_ca_.c_str());
  // A request with another method would get an error key and so a fatal result; success therefore
  // also proves the PUT.
  answers_.other = [](const request &r) { return reply{200, r.method == "PUT" ? "{}" : "{\"error\":1}"}; };
  char path[] = "/tmp/mirvel_tls_put_XXXXXX";
  int fd = mkstemp(path);
  // The file lives on through fd, and no name is left behind if a check below fails.
  unlink(path);
  ASSERT_EQ(write(fd, "payload", 7), 7);
  int rc = 99;
  EXPECT_EQ(mirvel_client_api_put(c, node1.c_str(), "/raw", fd, nullptr, nullptr, &rc), CLIENT_PUT_SUCCESSFUL);
  EXPECT_EQ(rc, 0);
  close(fd);
  mirvel_client_free(c);
  // This peer served the topology fetch as well as the put, which came last.
  auto seen = peers_[1]->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, "payload");
  EXPECT_EQ(seen.back().header("host"), ids_[1] + ":" + std::to_string(peers_[1]->port()));
}

}  // namespace
