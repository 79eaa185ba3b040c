// The proxy buffer against real peers: bodies in unlinked files (contents,
// name pattern, descriptor hand-over), every outcome with its log line, the
// tracing and task headers, the header callback, the four request variants,
// interrupted and short writes, and a full disk through a file-size limit.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/cluster_fixture.hh"
#include "http/http_peer.hh"
#include "kest/kest_task.h"
#include "kest/kest_zipkin.h"
#include "topo/log_capture.hh"
#include "util/trel_proxy_buffer.h"
#include "util/trel_proxy_sys.hh"

namespace {

using http_test::peer;
using http_test::reply;
using http_test::request;

// Transfers whose timeout is not the point still end if a peer never answers.
constexpr int kBoundMs = 20000;

// Initialises the library once per process and returns the same directory afterwards. A second
// init ends the process, as the "twice" case at the end shows, so each fixture must come through
// here. The pid in the name keeps test processes that run at the same time apart.
std::string proxy_dir() {
  static std::string dir = std::string(testing::TempDir()) + "/proxy_" + std::to_string(getpid());
  static std::once_flag once;
  std::call_once(once, [] {
    trel_proxy_buffer_lib_init();
    trel_proxy_buffer_init(dir.c_str(), 2000);
  });
  return dir;
}

// Gives an empty list for an empty directory and also for one that cannot be opened.
std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Resolves a descriptor through /proc. For an unlinked file the kernel puts " (deleted)" after the
// old path, which lets a test check the name of a file that no directory lists. Returns an empty
// string on failure.
std::string fd_path(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Rewinds first, so the result does not depend on earlier reads. A read error ends the loop just
// like the end of the file and shows up as a body that is too short.
std::string read_all(trel_proxy_buffer_t *pb) {
  std::string s;
  EXPECT_TRUE(trel_proxy_buffer_reset_fd_position(pb));
  char b[65536];
  ssize_t n;
  while ((n = trel_proxy_buffer_read_fd(pb, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
  return s;
}

// Owns one proxy buffer for a scope. A test that destroys pb itself must set it to null, or the
// destructor would destroy it a second time.
struct buffer {
  trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
  ~buffer() { trel_proxy_buffer_destroy(pb); }
};

// Letters that differ by position: index 0 gives 'a', 1 gives 'h', and 251 gives (1757 + 1) % 26 =
// 16, 'q'. The i / 251 term stretches the period from 26 to 3263 bytes. That is odd, so a lost
// block of a power-of-two size shifts the letters and the comparison fails.
std::string pattern_body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// SetUp runs the one-time init before a test body creates its first buffer, so a test also works
// when it is run alone.
class ProxyBuffer : public testing::Test {
 protected:
  void SetUp() override { dir_ = proxy_dir(); }
  std::string dir_;
};

TEST_F(ProxyBuffer, NewBufferIsEmpty) {
  buffer b;
  // -1 means no file, because 0 is a valid descriptor.
  EXPECT_EQ(b.pb->fd, -1);
  EXPECT_EQ(b.pb->len, 0u);
  EXPECT_EQ(b.pb->state, PC_NONE);
  EXPECT_FALSE(trel_proxy_buffer_has_valid_fd(b.pb));
  EXPECT_EQ(trel_proxy_buffer_to_json_object(b.pb), nullptr);
  EXPECT_EQ(trel_proxy_buffer_mmap(b.pb, MAP_PRIVATE), nullptr);
  EXPECT_FALSE(trel_proxy_buffer_reset_fd_position(b.pb));
  EXPECT_EQ(trel_proxy_buffer_to_json_object(nullptr), nullptr);
}

// Follows one body through each way out of the buffer: read back, mapped, appended to an HTTP
// response, and handed over as a descriptor. Buffer a serves the first three and b the last.
TEST_F(ProxyBuffer, BodyLandsInAnUnlinkedNumberedFile) {
  // 3145745 bytes: too large for one network read, and ending in the middle of a page, so the
  // mapping has a partial last page.
  const std::string body = pattern_body(3 * 1024 * 1024 + 17);
  peer p([&](const request &) { return reply{200, body}; });
  ASSERT_PEER_UP(p);
  buffer a, b;
  ASSERT_EQ(trel_proxy_buffer_perform_curl(a.pb, nullptr, (p.base() + "/a").c_str(), 5000, nullptr, nullptr,
                                           nullptr),
            0);
  ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/b").c_str(), 5000, nullptr, nullptr,
                                           nullptr),
            0);
  EXPECT_EQ(trel_proxy_buffer_get_httpcode(a.pb), 200);
  EXPECT_EQ(trel_proxy_buffer_get_curl_error_code(a.pb), CURLE_OK);
  EXPECT_EQ(trel_proxy_buffer_get_len(a.pb), body.size());
  EXPECT_EQ(a.pb->state, PC_STARTED);
  EXPECT_EQ(read_all(a.pb), body);
  // Both buffers still hold their files here, yet the directory lists nothing: the names are
  // already gone and the open descriptors alone keep the data.
  EXPECT_TRUE(files_in(dir_ + "/proxy_tmp_files").empty());

  std::regex name(".*/proxy_tmp_files/proxy_data_([0-9a-f]+)_[A-Za-z0-9]{6} \\(deleted\\)");
  std::smatch ma, mb;
  std::string pa = fd_path(a.pb->fd), pbp = fd_path(b.pb->fd);
  ASSERT_TRUE(std::regex_match(pa, ma, name)) << pa;
  ASSERT_TRUE(std::regex_match(pbp, mb, name)) << pbp;
  // The file number is hexadecimal, so 1f is followed by 20. The step of exactly one holds because
  // no other request runs between the two.
  EXPECT_EQ(std::stoul(mb[1], nullptr, 16), std::stoul(ma[1], nullptr, 16) + 1);

  // Mapped: one mapping, read-only, the same bytes.
  uint8_t *m = trel_proxy_buffer_mmap(a.pb, MAP_PRIVATE);
  ASSERT_NE(m, nullptr);
  // Asking again with a different flag gives back the first address, so the flag counts only on
  // the call that creates the mapping.
  EXPECT_EQ(trel_proxy_buffer_mmap(a.pb, MAP_SHARED), m);
  EXPECT_EQ(memcmp(m, body.data(), body.size()), 0);

  // Into an HTTP response as a mapped file: the whole body, in order.
  kest_http_session_ctx *ctx = kest_http_session_ctx_new();
  EXPECT_TRUE(trel_proxy_buffer_kest_http_append_mmap_from_fd(a.pb, ctx, MAP_PRIVATE, 0));
  EXPECT_TRUE(kest_http_response_append_str(ctx, "|tail"));
  // The 5 extra bytes are for "|tail". Text appended after the mapped body must follow it and
  // count towards the total length.
  std::string copy(body.size() + 5, '\0');
  EXPECT_EQ(kest_http_response_body_copy(ctx, copy.data(), copy.size()), body.size() + 5);
  EXPECT_EQ(copy, body + "|tail");
  kest_http_session_ctx_free(ctx);

  // Handed over: the buffer forgets it, destroy leaves it open.
  int fd = trel_proxy_buffer_transfer_fd_ownership(b.pb);
  // After the transfer the descriptor belongs to the test, which has to close it.
  EXPECT_FALSE(trel_proxy_buffer_has_valid_fd(b.pb));
  trel_proxy_buffer_destroy(b.pb);
  b.pb = nullptr;
  // F_GETFD fails on a closed descriptor, so any other result proves that destroy did not close
  // it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  char first[4];
  // pread takes its own offset, so it reads the start of the body wherever the file position was
  // left.
  EXPECT_EQ(pread(fd, first, 4, 0), 4);
  EXPECT_EQ(std::string(first, 4), body.substr(0, 4));
  close(fd);
}

TEST_F(ProxyBuffer, JsonBody) {
  peer p([](const request &) { return reply{200, "{\"current\":\"-\",\"n\":3}"}; });
  ASSERT_PEER_UP(p);
  buffer b;
  ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/").c_str(), kBoundMs, nullptr, nullptr, nullptr),
            0);
  char skip[3];
  trel_proxy_buffer_read_fd(b.pb, skip, 3);  // parsing starts at the beginning anyway
  kest_json_object *o = trel_proxy_buffer_to_json_object(b.pb);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(kest_json_object_get_int(kest_json_object_object_get(o, "n")), 3);
  kest_json_object_put(o);
}

// One request and what must come of it. The result is 0 when the transfer completes, whatever the
// status, and -1 when it fails. The httpcode is the status received, or 500 when none arrived.
struct outcome_case {
  const char *name;
  reply r;
  // The peer is stopped before the request, so nothing listens on its port.
  bool refused;
  // Limit for the whole transfer in milliseconds; 0 sets none.
  int timeout_ms;
  int result;
  long httpcode;
  const char *log;  // expected in the error log ("" for none)
};

// Found by googletest through argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const outcome_case &c, std::ostream *os) { *os << c.name; }

class ProxyOutcome : public testing::TestWithParam<outcome_case> {
 protected:
  void SetUp() override { proxy_dir(); }
};

// Sets the timing and cut-off fields on a copy, so that a table entry can be written as one
// expression. A cut of npos sends the whole body.
reply with(reply r, int delay, int body_delay, size_t cut) {
  r.delay_ms = delay;
  r.body_delay_ms = body_delay;
  r.cut_at = cut;
  return r;
}

TEST_P(ProxyOutcome, ReturnsLogsAndKeepsOnlyA200Body) {
  const auto &oc = GetParam();
  // Held by pointer so that a refused case can stop the server early. The URL is built before
  // that, since the port is known only while the peer exists.
  auto p = std::make_unique<peer>([&](const request &) { return oc.r; });
  ASSERT_PEER_UP(*p);
  std::string url = p->base() + "/x";
  if (oc.refused) p.reset();
  buffer b;
  // Capture starts after the peer is up: a case that expects no log compares the whole captured
  // text with the empty string.
  topo_test::error_log_capture log;
  EXPECT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, url.c_str(), oc.timeout_ms, nullptr, nullptr, nullptr),
            oc.result);
  EXPECT_EQ(trel_proxy_buffer_get_httpcode(b.pb), oc.httpcode);
  std::string text = log.text();
  if (!*oc.log) {
    EXPECT_EQ(text, "");
  } else {
    // The port is chosen at run time, so the table holds the word URL and the real address goes in
    // here. The expected text is the subject of the replacement, not the pattern, so its
    // parentheses stay literal.
    std::string want = std::regex_replace(oc.log, std::regex("URL"), url);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    // The elapsed time differs from run to run, so just its unit and the line end are checked.
    EXPECT_NE(text.find("ms\n"), std::string::npos);
  }
  // A 404 completes but its text is dropped, and a 200 that breaks off keeps its status but not
  // the bytes that came. Callers must therefore look at both the result and the code before they
  // use the body.
  if (oc.result != 0 || oc.httpcode != 200) {
    EXPECT_EQ(b.pb->fd, -1);
    EXPECT_EQ(b.pb->len, 0u);
  }
}

// The delays straddle the limits. With 250 ms allowed, an 800 ms wait before the status leaves no
// code (500), while the same wait after the headers keeps 200. A limit of 0 lets a 600 ms pause
// pass. The truncated case declares 200000 bytes and stops at 70000, which curl reports as error
// 18.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProxyOutcome,
    testing::Values(
        outcome_case{"ok_200", reply{200, "fine"}, false, 2000, 0, 200, ""},
        outcome_case{"empty_200", reply{200, ""}, false, 2000, 0, 200, ""},
        outcome_case{"not_found", reply{404, "no such thing"}, false, 2000, 0, 404, ""},
        outcome_case{"server_error", reply{503, "busy"}, false, 2000, 0, 503, ""},
        outcome_case{"refused", reply{}, true, 2000, -1, 500,
                     "trel_proxy_buffer_perform_curl_topo: curl to URL failed - curl error code 7 (\"Couldn't "
                     "connect to server\"), httpcode (not set) - total time "},
        outcome_case{"timeout_before_status", with(reply{200, "late"}, 800, 0, std::string::npos), false, 250, -1,
                     500,
                     "trel_proxy_buffer_perform_curl_topo: curl to URL failed - curl error code 28 (\"Timeout was "
                     "reached\"), httpcode (not set) - timeout set to 250ms - total time "},
        outcome_case{"timeout_after_status", with(reply{200, "late body"}, 0, 800, std::string::npos), false, 250,
                     -1, 200,
                     "trel_proxy_buffer_perform_curl_topo: curl to URL failed - curl error code 28 (\"Timeout was "
                     "reached\"), httpcode 200 - timeout set to 250ms - total time "},
        outcome_case{"no_total_timeout", with(reply{200, "slow but whole"}, 0, 600, std::string::npos), false, 0, 0,
                     200, ""},
        outcome_case{"truncated_body", with(reply{200, std::string(200000, 't')}, 0, 0, 70000), false, 2000, -1,
                     200,
                     "trel_proxy_buffer_perform_curl_topo: curl to URL failed - curl error code 18 (\"Transferred a "
                     "partial file\"), httpcode 200 - total time "}),
    [](const auto &i) { return std::string(i.param.name); });

// Success does not imply a descriptor: a 200 without body bytes leaves the buffer as if new, and
// the JSON, mapping and append calls report that there is nothing.
TEST_F(ProxyBuffer, EmptyAnswerMakesNoFile) {
  peer p([](const request &) { return reply{200, ""}; });
  ASSERT_PEER_UP(p);
  buffer b;
  ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/").c_str(), kBoundMs, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(b.pb->state, PC_NONE);
  EXPECT_EQ(trel_proxy_buffer_to_json_object(b.pb), nullptr);
  kest_http_session_ctx *ctx = kest_http_session_ctx_new();
  EXPECT_FALSE(trel_proxy_buffer_kest_http_append_mmap_from_fd(b.pb, ctx, MAP_PRIVATE, 0));
  // Nothing may have been added by the failed append, so the response is still 0 bytes long.
  EXPECT_EQ(kest_http_response_body_copy(ctx, nullptr, 0), 0u);
  kest_http_session_ctx_free(ctx);
  EXPECT_EQ(trel_proxy_buffer_mmap(b.pb, MAP_PRIVATE), nullptr);
}

// The 404 leaves no body behind, yet it uses the buffer up. The next request on it fails even
// though the peer would answer with 200, and the old 404 is replaced by 500.
TEST_F(ProxyBuffer, ABufferServesOneRequest) {
  peer p([](const request &r) { return r.url == "/gone" ? reply{404, "gone"} : reply{200, "data"}; });
  ASSERT_PEER_UP(p);
  buffer b;
  ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/gone").c_str(), kBoundMs, nullptr, nullptr,
                                           nullptr),
            0);
  EXPECT_EQ(b.pb->state, PC_STARTED);
  topo_test::error_log_capture log;
  EXPECT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/ok").c_str(), kBoundMs, nullptr, nullptr,
                                           nullptr),
            -1);
  EXPECT_EQ(b.pb->httpcode, 500);
  EXPECT_NE(log.text().find("internal file handling error"), std::string::npos) << log.text();
}

// Collects published spans while it is in scope. The library holds its address, so it must stay in
// place, and the destructor unregisters it before the vector goes away.
struct span_sink {
  std::vector<std::string> spans;
  span_sink() {
    kest_zipkin_set_publish_sink([](const char *j, void *c) { static_cast<span_sink *>(c)->spans.push_back(j); },
                                 this);
  }
  ~span_sink() { kest_zipkin_set_publish_sink(nullptr, nullptr); }
};

// Pads to 16 lower-case digits, as the trace headers carry them: 255 becomes 00000000000000ff.
// Without the padding, an id with leading zeros would not compare equal.
std::string hex16(uint64_t v) {
  char b[17];
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Sends one request with no server span open, which must start a trace of its own, and one inside
// a server span, which must join that trace as a child.
TEST_F(ProxyBuffer, TracingAndTaskHeadersReachThePeer) {
  peer p([](const request &) { return reply{200, "{}"}; });
  ASSERT_PEER_UP(p);
  span_sink sink;
  {
    buffer b;
    ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/root").c_str(), kBoundMs, nullptr, nullptr,
                                             nullptr),
              0);
  }
  void *srv = kest_zipkin_server_begin("GET /data");
  // The largest unsigned 64-bit value; printed as a signed number it would arrive as -1.
  kest_task_set_current_task(nullptr, 18446744073709551615ull);
  {
    buffer b;
    ASSERT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, (p.base() + "/child").c_str(), kBoundMs, nullptr, nullptr,
                                             nullptr),
              0);
  }
  // The current task outlives this test, so it is set back before later tests run in the same
  // process.
  kest_task_set_current_task(nullptr, 0);
  // The ids are read while the server span is still open.
  std::string srv_trace = hex16(kest_zipkin_span_trace_id(srv)), srv_id = hex16(kest_zipkin_span_id(srv));
  kest_zipkin_server_end();

  // A copy of the peer's record in order of arrival. The two requests ran one after the other, so
  // the root is first.
  auto seen = p.requests();
  ASSERT_EQ(seen.size(), 2u);
  const request &root = seen[0], &child = seen[1];
  EXPECT_EQ(root.header("x-b3-traceid").size(), 16u);
  EXPECT_EQ(root.header("x-b3-spanid").size(), 16u);
  EXPECT_EQ(root.header("x-b3-sampled"), "1");
  EXPECT_EQ(root.headers.count("x-b3-parentspanid"), 0u);
  EXPECT_EQ(root.headers.count("x-mirvel-taskid"), 0u);
  EXPECT_EQ(child.header("x-b3-traceid"), srv_trace);
  EXPECT_EQ(child.header("x-b3-parentspanid"), srv_id);
  // The client span shares the trace but has an id of its own, with the server span as its parent.
  EXPECT_NE(child.header("x-b3-spanid"), srv_id);
  EXPECT_EQ(child.header("x-mirvel-taskid"), "18446744073709551615");

  // Each request's span was published by the transport, with its annotations.
  ASSERT_EQ(sink.spans.size(), 3u);  // two client spans, then the server span
  EXPECT_NE(sink.spans[0].find("\"name\":\"curl: request\""), std::string::npos);
  EXPECT_NE(sink.spans[0].find("\"id\":\"" + root.header("x-b3-spanid") + "\""), std::string::npos);
  EXPECT_NE(sink.spans[1].find("\"http.status_code\",\"type\":\"i32\",\"value\":200"), std::string::npos)
      << sink.spans[1];
}

TEST_F(ProxyBuffer, HeaderCallbackSeesTheAnswersHeaders) {
  peer p([](const request &) {
    reply r{200, "x"};
    r.headers = {{"X-Mirvel-Node", "n1"}, {"Content-Type", "application/json"}};
    return r;
  });
  ASSERT_PEER_UP(p);
  std::vector<std::pair<std::string, std::string>> got;
  buffer b;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // vector through the context argument.
  ASSERT_EQ(trel_proxy_buffer_perform_curl(
                b.pb, nullptr, (p.base() + "/").c_str(), kBoundMs, nullptr,
                [](const char *k, const char *v, void *c) {
                  static_cast<std::vector<std::pair<std::string, std::string>> *>(c)->emplace_back(k, v);
                },
                &got),
            0);
  // Names are looked up in lower case although the peer sent them in mixed case. If a name came
  // twice, the map would keep the first value.
  std::map<std::string, std::string> m(got.begin(), got.end());
  EXPECT_EQ(m["x-mirvel-node"], "n1");
  EXPECT_EQ(m["content-type"], "application/json");
}

// Neither the handle nor the list is taken over: both outlive the first buffer, the handle serves
// a second request, and the test frees both at the end.
TEST_F(ProxyBuffer, BorrowedHandleAndListStayTheCallers) {
  peer p([](const request &r) { return reply{200, "for " + r.url}; });
  ASSERT_PEER_UP(p);
  CURL *c = curl_easy_init();
  curl_slist *mine = curl_slist_append(nullptr, "X-Mine: 1");
  int header_calls = 0;
  {
    buffer b;
    ASSERT_EQ(trel_proxy_buffer_perform_borrow_curl(
                  b.pb, c, (p.base() + "/one").c_str(), kBoundMs, mine,
                  [](const char *, const char *, void *n) { ++*static_cast<int *>(n); }, &header_calls),
              0);
    EXPECT_EQ(read_all(b.pb), "for /one");
  }
  EXPECT_GT(header_calls, 0);
  // The caller's list now holds the tracing headers as well.
  int n = 0;
  bool has_trace = false;
  // Appending to a non-empty curl list keeps its head, so mine still points to the start after the
  // library has added to it. 14 is the length of "X-B3-TraceId: ".
  for (curl_slist *l = mine; l; l = l->next, n++) has_trace |= strncmp(l->data, "X-B3-TraceId: ", 14) == 0;
  // The caller's own header plus the trace id, span id and sampled headers.
  EXPECT_GE(n, 4);
  EXPECT_TRUE(has_trace);
  // The same handle serves a second request, without a list of the caller's;
  // the header context of the first is not touched again.
  int before = header_calls;
  {
    buffer b;
    ASSERT_EQ(trel_proxy_buffer_perform_borrow_curl(b.pb, c, (p.base() + "/two").c_str(), kBoundMs, nullptr, nullptr,
                                                    nullptr),
              0);
    EXPECT_EQ(read_all(b.pb), "for /two");
  }
  // An unchanged count shows that the first callback and its context were taken off the handle;
  // left there, they could be used after the caller's data is gone.
  EXPECT_EQ(header_calls, before);
  curl_easy_cleanup(c);
  curl_slist_free_all(mine);
  auto seen = p.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-mine"), "1");
  EXPECT_EQ(seen[1].headers.count("x-mine"), 0u);
}

// The peer echoes the Host header, so the body tells which name the request used, while its
// arrival shows that the name led to the peer's address.
TEST_F(ProxyBuffer, TopologyVariantsReachTheNodeByUuid) {
  peer p([](const request &r) { return reply{200, r.header("host")}; });
  ASSERT_PEER_UP(p);
  std::string xml = http_test::retarget(http_test::read_file(http_test::example_path("sided-four-node.xml")),
                                        "127.0.0.1", {p.port()});
  auto tc = http_test::compile_xml(xml);
  ASSERT_TRUE(tc);
  std::string url = std::string(tc->hc[3].url_prefix) + "/data";
  std::string host = std::string(tc->hc[3].id_str) + ":" + std::to_string(p.port());
  {
    buffer b;
    // The owning variant takes a handle it is given, and the list.
    ASSERT_EQ(trel_proxy_buffer_perform_curl_topo(b.pb, curl_easy_init(), url.c_str(), 2000,
                                                  curl_slist_append(nullptr, "X-A: b"), nullptr, nullptr, tc.get()),
              0);
    EXPECT_EQ(read_all(b.pb), host);
  }
  {
    buffer b;
    CURL *c = curl_easy_init();
    ASSERT_EQ(trel_proxy_buffer_perform_borrow_curl_topo(b.pb, c, url.c_str(), 2000, nullptr, nullptr, nullptr,
                                                         tc.get()),
              0);
    EXPECT_EQ(read_all(b.pb), host);
    curl_easy_cleanup(c);
  }
  buffer b;
  topo_test::error_log_capture log;
  // The same URL without the topology must fail, which shows that the id is not a name the
  // ordinary resolver knows.
  EXPECT_EQ(trel_proxy_buffer_perform_curl(b.pb, nullptr, url.c_str(), 2000, nullptr, nullptr, nullptr), -1);
  // The space after the 6 keeps codes such as 60 from matching.
  EXPECT_NE(log.text().find("curl error code 6 "), std::string::npos) << log.text();
}

// Interruptions and short writes are carried on; a write that cannot go on
// fails the transfer.
struct write_fault {
  // Static, because the hook is a plain function with no context argument. Set it to 0 before each
  // run, since the call number decides what happens.
  static inline int calls = 0;
  static inline int mode = 0;  // 0 EINTR/short alternately, 1 ENOSPC from the 3rd call
  static ssize_t fn(int fd, const void *b, size_t n) {
    calls++;
    // Calls 1 and 2 still behave as in mode 0, so part of the body is already written when the
    // error comes. Each later call fails as well.
    if (mode == 1 && calls >= 3) {
      errno = ENOSPC;
      return -1;
    }
    // The pattern repeats every three calls. For 16384 bytes: call 1 is interrupted, call 2 writes
    // 8192, and call 3 writes the remaining 8192.
    if (calls % 3 == 1) {
      errno = EINTR;
      return -1;
    }
    // A single byte is written whole, since half of 1 is 0 and such a write would make no
    // progress.
    if (calls % 3 == 2 && n > 1) return ::write(fd, b, n / 2);
    return ::write(fd, b, n);
  }
};

TEST_F(ProxyBuffer, InterruptedAndShortWritesKeepTheBodyWhole) {
  const std::string body = pattern_body(1 << 20);
  peer p([&](const request &) { return reply{200, body}; });
  ASSERT_PEER_UP(p);
  // The hook is global. It is swapped after the last check that can leave the test early and put
  // back before the results are examined, so a failure cannot leave it in place for other tests.
  auto saved = mirvel::proxy::g_write;
  mirvel::proxy::g_write = write_fault::fn;
  write_fault::calls = 0;
  write_fault::mode = 0;
  buffer ok;
  int r1 = trel_proxy_buffer_perform_curl(ok.pb, nullptr, (p.base() + "/").c_str(), kBoundMs, nullptr, nullptr, nullptr);
  write_fault::calls = 0;
  write_fault::mode = 1;
  buffer full;
  // Capture starts after the first transfer, so the log text belongs to the failing one.
  topo_test::error_log_capture log;
  int r2 = trel_proxy_buffer_perform_curl(full.pb, nullptr, (p.base() + "/").c_str(), kBoundMs, nullptr, nullptr, nullptr);
  mirvel::proxy::g_write = saved;
  EXPECT_EQ(r1, 0);
  // Proves that the second run got as far as the third write, the first that fails with ENOSPC.
  EXPECT_GT(write_fault::calls, 2);
  EXPECT_EQ(read_all(ok.pb), body);
  EXPECT_EQ(r2, -1);
  EXPECT_EQ(full.pb->httpcode, 500);
  EXPECT_EQ(full.pb->fd, -1);
  EXPECT_NE(log.text().find("internal file handling error"), std::string::npos);
}

// A disk that fills after `bytes`: the kernel refuses the write that would
// pass the file-size limit (EFBIG once SIGXFSZ is ignored). It holds in this
// process for one scope only; a forked child would be simpler to limit, but
// a fork beside the peer's threads can inherit a lock one of them holds (the
// sanitizer's allocator's) and hang for good.
struct file_size_limit {
  rlimit saved{};
  struct sigaction old_xfsz {};
  bool set = false;
  explicit file_size_limit(rlim_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // The signal is ignored before the limit drops, because its default action would end the test
    // process at the first write that is too long.
    sigaction(SIGXFSZ, &ign, &old_xfsz);
    if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
    rlimit rl = saved;
    // Lowers the soft limit alone and never above the hard one, so that the destructor can raise
    // it again without privileges.
    rl.rlim_cur = std::min(bytes, saved.rlim_max);
    set = setrlimit(RLIMIT_FSIZE, &rl) == 0;
  }
  // Undoes the steps in reverse: the limit goes up first, so no write can raise the signal once
  // its old handling is back. If the limit was not set, just the signal handling is restored.
  ~file_size_limit() {
    if (set) setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
  }
};

TEST_F(ProxyBuffer, FullDiskEndsTheTransferAtTheFailingWrite) {
  const std::string body = pattern_body(4 << 20);
  peer p([&](const request &) { return reply{200, body}; });
  ASSERT_PEER_UP(p);
  std::string url = p.base() + "/big";
  buffer b;
  topo_test::error_log_capture log;
  int r;
  {
    // The 4 MiB body passes the limit after 262144 bytes. The limit applies to each file the
    // process writes, so the scope holds the transfer alone and ends before the results are
    // checked.
    file_size_limit full(256 * 1024);
    ASSERT_TRUE(full.set) << strerror(errno);
    r = trel_proxy_buffer_perform_curl(b.pb, nullptr, url.c_str(), 10000, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(b.pb->httpcode, 500);
  EXPECT_EQ(b.pb->fd, -1);
  EXPECT_EQ(b.pb->len, 0u);
  EXPECT_TRUE(b.pb->error);
  EXPECT_NE(log.text().find("trel_proxy_buffer_perform_curl_topo: curl to " + url +
                            " failed - internal file handling error - total time "),
            std::string::npos)
      << log.text();
}

// The number picks the branch to run, and the message is a regular expression matched against what
// the dying process prints to stderr.
struct init_case {
  const char *name;
  int which;
  const char *message;
};

void PrintTo(const init_case &c, std::ostream *os) { *os << c.name; }

class ProxyInitDeath : public testing::TestWithParam<init_case> {};

TEST_P(ProxyInitDeath, EndsTheProcess) {
  // This style runs the test binary anew for the child instead of continuing from a fork. The
  // child thus starts without the state of earlier tests, above all without a directory already
  // set by proxy_dir().
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto &ic = GetParam();
  std::string file = std::string(testing::TempDir()) + "/proxy_not_a_dir_" + std::to_string(getpid());
  // An ordinary file where a directory is needed, so creating anything below it fails with
  // ENOTDIR.
  FILE *f = fopen(file.c_str(), "w");
  if (f) fclose(f);
  auto run = [&] {
    if (ic.which == 0) trel_proxy_buffer_init(nullptr, 1);
    if (ic.which == 1) {
      // The first call has to succeed so that the second one is what ends the process.
      trel_proxy_buffer_init(testing::TempDir().c_str(), 1);
      trel_proxy_buffer_init(testing::TempDir().c_str(), 1);
    }
    if (ic.which == 2) trel_proxy_buffer_init(file.c_str(), 1);
  };
  EXPECT_DEATH(run(), ic.message);
  unlink(file.c_str());
}

// Parentheses and brackets are escaped because the messages are regular expressions; the ".*"
// stands for the path, which differs from run to run.
INSTANTIATE_TEST_SUITE_P(
    Init, ProxyInitDeath,
    testing::Values(init_case{"no_dir", 0, "assertion \\(dir != NULL\\)"},
                    init_case{"twice", 1, "assertion \\(proxy_dir == NULL\\)"},
                    init_case{"not_a_directory", 2,
                              "\\[FATAL\\] trel_proxy_buffer_init: could not create dir for .*proxy_tmp_files/dummy - "
                              "20 \\(Not a directory\\)"}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
