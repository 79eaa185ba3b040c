// The node transport: the fixed response buffer, the file-streaming read
// callback, the connection map that turns a node's UUID into its address,
// and the client span a request is recorded on.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "kest/kest_zipkin.h"
#include "topo/topo_http.h"
#include "topo/topo_http.hh"

namespace {

using http_test::peer;
using http_test::reply;
using http_test::request;

// Calls the two libcurl callbacks directly, without a transfer, and then runs topo_curl_perform
// against a loopback peer. curl_handle collects the body of such a transfer, span_sink catches the
// spans published meanwhile, and span_view takes the JSON of one span apart for the checks. A span
// test has to set the sink and open the client span before the transfer, because the transfer
// picks up the current span and publishes it at its end.
struct response_case {
  const char *name;
  int size, len;  // buffer capacity and bytes already stored
  size_t chunk;
  bool accepted;
};

void PrintTo(const response_case &c, std::ostream *os) { *os << c.name; }

class OnStackRead : public testing::TestWithParam<response_case> {};

// A chunk is accepted when len plus chunk stays below size, which leaves a byte for the NUL: with
// size 16 and len 10, 5 bytes fit and 6 do not. A refusal leaves len as it was.
TEST_P(OnStackRead, KeepsRoomForTheNul) {
  const auto &c = GetParam();
  // Filled with x, so a NUL found at len below must have been written by the call, even for the
  // empty chunk.
  std::vector<char> mem(static_cast<size_t>(c.size), 'x');
  onstackread r{mem.data(), c.size, c.len};
  // Refused chunks are never read, so a huge count needs no memory behind it.
  std::string chunk(std::min<size_t>(c.chunk, 64), 'a');
  size_t got = onstackread_func(chunk.data(), 1, c.chunk, reinterpret_cast<FILE *>(&r));
  if (c.accepted) {
    EXPECT_EQ(got, c.chunk);
    EXPECT_EQ(r.len, c.len + static_cast<int>(c.chunk));
    EXPECT_EQ(mem[static_cast<size_t>(r.len)], '\0');
  } else {
    // Differs from the count offered, which libcurl takes as a write error and ends the transfer.
    EXPECT_EQ(got, static_cast<size_t>(-1));
    EXPECT_EQ(r.len, c.len);
  }
}

// In huge_chunk the low 32 bits of the count are zero, so a sum narrowed to int too early would
// take it for an empty chunk and accept it.
INSTANTIATE_TEST_SUITE_P(Cases, OnStackRead,
                         testing::Values(response_case{"exactly_size_minus_one", 16, 0, 15, true},
                                         response_case{"one_byte_more", 16, 0, 16, false},
                                         response_case{"fills_the_rest", 16, 10, 5, true},
                                         response_case{"past_the_rest", 16, 10, 6, false},
                                         response_case{"empty_chunk_on_full_buffer", 16, 15, 0, true},
                                         response_case{"huge_chunk", 16, 0, size_t{1} << 40, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(SimpleReadfile, ReadsTheDescriptorAndAbortsOnErrors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello", 5), 5);
  // With the write end closed, the second read meets the end of the data and returns 0 instead of
  // blocking.
  close(p[1]);
  char buf[16];
  EXPECT_EQ(simple_readfile(buf, 1, sizeof buf, static_cast<FILE *>(mirvel::topo::fd_closure(p[0]))), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(simple_readfile(buf, 1, sizeof buf, static_cast<FILE *>(mirvel::topo::fd_closure(p[0]))), 0u);
  close(p[0]);
  // The descriptor is closed, so the read fails. A plain 0 would look like a normal end of the
  // body; the abort code makes libcurl give up the upload.
  EXPECT_EQ(simple_readfile(buf, 1, sizeof buf, static_cast<FILE *>(mirvel::topo::fd_closure(p[0]))),
            static_cast<size_t>(CURL_READFUNC_ABORT));
}

TEST(HexSignature, OnlyLowerCaseHexOfLength64) {
  std::string good(64, 'a');
  good[3] = '9';
  EXPECT_TRUE(mirvel::topo::is_hex_signature(good.c_str()));
  // The "/../" entry is 60 + 4 = 64 characters long, so it must fail on its characters, not its
  // length.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                          std::string(60, 'a') + "/../", std::string(), std::string(64, 'g')})
    EXPECT_FALSE(mirvel::topo::is_hex_signature(bad.c_str())) << bad;
  EXPECT_FALSE(mirvel::topo::is_hex_signature(nullptr));
}

// Must stay where it was built: libcurl holds the address of body.
struct curl_handle {
  CURL *h = curl_easy_init();
  std::string body;
  explicit curl_handle(const std::string &url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // curl_easy_setopt is variadic, so the + turns the lambda into a plain function pointer before
    // it is passed.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char *p, size_t s, size_t n, void *v) {
      static_cast<std::string *>(v)->append(p, s * n);
      return s * n;
    });
  }
  ~curl_handle() { curl_easy_cleanup(h); }
};

TEST(Transport, ConnectionMapReachesTheNodeByUuid) {
  peer p([](const request &) { return reply{200, "node answer"}; });
  ASSERT_PEER_UP(p);
  std::string xml = http_test::retarget(http_test::read_file(http_test::example_path("three-node.xml")),
                                        "127.0.0.1", {p.port()});
  auto tc = http_test::compile_xml(xml);
  ASSERT_TRUE(tc);
  const host_config *hc = &tc->hc[1];
  std::string prefix = topo_host_config_url_prefix(hc);
  EXPECT_EQ(prefix, std::string("http://") + hc->id_str + ":" + std::to_string(p.port()));
  ASSERT_NE(topo_curl_connect_to(tc.get()), nullptr);
  EXPECT_EQ(topo_curl_connect_to(nullptr), nullptr);
  EXPECT_FALSE(topo_curl_tls_enabled(tc.get()));

  curl_handle c(prefix + "/probe");
  ASSERT_EQ(topo_curl_perform(c.h, tc.get()), CURLE_OK);
  EXPECT_EQ(c.body, "node answer");
  auto seen = p.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host"), std::string(hc->id_str) + ":" + std::to_string(p.port()));

  // Without the map the UUID is not a name anyone can resolve.
  curl_handle bare(prefix + "/probe");
  EXPECT_NE(topo_curl_perform(bare.h, nullptr), CURLE_OK);
  EXPECT_EQ(p.requests().size(), 1u);
}

// Registers its own address as the sink's closure, so it must not be copied, and it clears the
// sink on the way out before spans is gone.
struct span_sink {
  std::vector<std::string> spans;
  span_sink() {
    kest_zipkin_set_publish_sink([](const char *j, void *c) { static_cast<span_sink *>(c)->spans.push_back(j); },
                                 this);
  }
  ~span_sink() { kest_zipkin_set_publish_sink(nullptr, nullptr); }
};

// key -> JSON text of the value, for each binary annotation; and the plain
// annotation values in order.
struct span_view {
  std::map<std::string, std::string> binary;
  std::vector<std::string> annotations;
  explicit span_view(const std::string &text) {
    json_object *o = json_tokener_parse(text.c_str());
    json_object *a = nullptr, *b = nullptr;
    json_object_object_get_ex(o, "annotations", &a);
    json_object_object_get_ex(o, "binary_annotations", &b);
    for (size_t i = 0; i < json_object_array_length(a); i++) {
      json_object *v;
      json_object_object_get_ex(json_object_array_get_idx(a, i), "value", &v);
      annotations.push_back(json_object_get_string(v));
    }
    for (size_t i = 0; i < json_object_array_length(b); i++) {
      json_object *k, *v;
      json_object_object_get_ex(json_object_array_get_idx(b, i), "key", &k);
      json_object_object_get_ex(json_object_array_get_idx(b, i), "value", &v);
      // json_object_get_string renders a value that is not a string as JSON text, so a status
      // compares as "201" whichever way it is stored.
      binary[json_object_get_string(k)] = json_object_get_string(v);
    }
    json_object_put(o);
  }
};

TEST(Transport, WithoutSpanNothingIsRecorded) {
  peer p([](const request &) { return reply{200, "x"}; });
  ASSERT_PEER_UP(p);
  span_sink sink;
  curl_handle c(p.base() + "/");
  EXPECT_EQ(topo_curl_perform(c.h, nullptr), CURLE_OK);
  EXPECT_TRUE(sink.spans.empty());
}

struct span_case {
  const char *name;
  bool ipv6;
  bool refused;
};

void PrintTo(const span_case &c, std::ostream *os) { *os << c.name; }

class TransportSpan : public testing::TestWithParam<span_case> {};

TEST_P(TransportSpan, AnnotatesAndPublishes) {
  const auto &sc = GetParam();
  http_test::peer_options o;
  o.ipv6 = sc.ipv6;
  auto p = std::make_unique<peer>([](const request &) { return reply{201, "made"}; }, o);
  ASSERT_PEER_UP(*p);
  std::string url = p->base() + "/thing";
  if (sc.refused) p.reset();  // the port is closed now
  span_sink sink;
  // Becomes the current client span, which topo_curl_perform finds without being given it.
  ASSERT_NE(kest_zipkin_client_new(nullptr, "curl: request", true), nullptr);
  curl_handle c(url);
  CURLcode rc = topo_curl_perform(c.h, nullptr);
  EXPECT_EQ(rc == CURLE_OK, !sc.refused);
  EXPECT_EQ(kest_zipkin_client_span(nullptr), nullptr);
  ASSERT_EQ(sink.spans.size(), 1u);
  span_view v(sink.spans[0]);
  EXPECT_EQ(v.annotations, (std::vector<std::string>{"cs", "cr"}));
  // A refused connection still yields both annotations and a published span, with status 0 as no
  // response came.
  EXPECT_EQ(v.binary["http.status_code"], sc.refused ? "0" : "201");
  EXPECT_EQ(v.binary["http.uri"], url);
  if (sc.refused) {
    // count, because [] would insert the missing key.
    EXPECT_EQ(v.binary.count("peer.port"), 0u);
  } else {
    // The last colon precedes the port, with an IPv6 address too: if it is at 16 and /thing at 21,
    // this takes 21 - 16 - 1 = 4 digits.
    EXPECT_EQ(v.binary["peer.port"], url.substr(url.rfind(':') + 1, url.find("/thing") - url.rfind(':') - 1));
    if (sc.ipv6)
      EXPECT_EQ(v.binary["peer.ipv6"], "::1");
    else
      EXPECT_EQ(v.binary["peer.ipv4"], "127.0.0.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TransportSpan,
                         testing::Values(span_case{"ipv4", false, false}, span_case{"ipv6", true, false},
                                         span_case{"refused", false, true}),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
