/*
 * Runs the HTTP server on loopback and talks to it through libcurl, and also tests the response
 * body builder on contexts that have no server. fetch performs one blocking request and returns
 * the status, body and headers for the test to compare. Handlers are plain function pointers, so
 * state they share with a test sits in statics or in g_jobq and g_rv, set before the server
 * starts. In the floated tests the handler detaches the connection and queues a job, which appends
 * the body and ends the response later. There the server is destroyed before the queue, because
 * its handlers still post to that queue.
 */
#include "kest/kest_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A status of 0 means that no response arrived; rc then holds libcurl's reason.
struct reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  CURLcode rc = CURLE_OK;
};

// May be called many times for one body, so it appends. Returning anything but sz * n would make
// libcurl abort the transfer.
size_t on_body(char *p, size_t sz, size_t n, void *ud) {
  static_cast<std::string *>(ud)->append(p, sz * n);
  return sz * n;
}

// Receives one header line per call. The status line has no colon and is skipped, "X-Answer:
// two\r\n" is stored as "two", and a repeated name overwrites the earlier value. Names keep the
// case in which they arrive.
size_t on_header(char *p, size_t sz, size_t n, void *ud) {
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string> *>(ud))[line.substr(0, colon)] = v;
  }
  return sz * n;
}

reply fetch(const std::string &url, const char *method = "GET", const std::string *body = nullptr,
            std::vector<std::string> headers = {}) {
  reply r;
  CURL *c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Requests run on several threads at once, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Changes only the method word. Whether a body is sent depends on the POSTFIELDS option below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (body) {
    // libcurl keeps this pointer without copying, so body must live until the transfer is done.
    // The explicit size allows NUL bytes inside it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  struct curl_slist *hl = nullptr;
  for (auto &h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // Freed only after the transfer, since libcurl reads the list while sending.
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// Echoes what the server parsed, one "key=value" line each.
void echo(kest_http_session_ctx *ctx, void *) {
  std::string out;
  out += "method=" + std::string(kest_http_request_method(ctx)) + "\n";
  out += "path=" + std::string(kest_http_request_uri_str(ctx)) + "\n";
  const char *a = kest_http_request_querystring(ctx, "a");
  // Building a std::string from a null pointer is undefined, so a missing parameter or header is
  // replaced by a visible marker.
  out += "a=" + std::string(a ? a : "(none)") + "\n";
  out += "nq=" + std::to_string(kest_http_request_querystring_count(ctx)) + "\n";
  const char *h = kest_http_request_header(ctx, "x-test");
  out += "x-test=" + std::string(h ? h : "(none)") + "\n";
  size_t len;
  const void *b = kest_http_request_body(ctx, &len);
  out += "body=" + std::string(static_cast<const char *>(b), len) + "\n";
  out += "remote=" + std::string(kest_http_request_remote_addr(ctx)) + "\n";
  kest_http_response_status_set(ctx, 201);
  kest_http_response_header_set(ctx, "X-Answer", "one");
  kest_http_response_header_set(ctx, "x-answer", "two");  // replaces
  // CR LF inside a value would begin a header line of its own, so the call must refuse it. The
  // client side checks that no such header arrives.
  EXPECT_FALSE(kest_http_response_header_add(ctx, "X-Bad", "a\r\nInjected: 1"));
  kest_http_response_append_str(ctx, out.c_str());
}

// Stops the server even when an assertion leaves the test early. Tests that destroy it themselves
// set s to null, so destroy has to accept null.
struct server_guard {
  kest_http_server *s = nullptr;
  ~server_guard() { kest_http_server_destroy(s); }
};

class HttpAddr : public ::testing::TestWithParam<const char *> {};

TEST_P(HttpAddr, RequestPartsReachTheHandlerAndTheResponseGoesBack) {
  kest_http_server_config cfg{};
  cfg.address = GetParam();
  cfg.handler = echo;
  char *err = nullptr;
  server_guard g{kest_http_server_create(&cfg, &err)};
  if (!g.s && std::string(GetParam()) == "::1") GTEST_SKIP() << "no IPv6 loopback: " << err;
  ASSERT_NE(g.s, nullptr) << err;
  // The config names no port, so the one in use has to be asked for.
  unsigned short port = kest_http_server_port(g.s);
  ASSERT_NE(port, 0);
  // An IPv6 address needs brackets in a URL, so "::1" becomes "[::1]" and its colons are not taken
  // for the port separator.
  std::string host = std::string(GetParam()).find(':') != std::string::npos ? "[" + std::string(GetParam()) + "]"
                                                                              : GetParam();
  std::string body = "hello body";
  // %61 is "a", so the handler should see /some/path, and %20 makes the value of a "1 2". The bare
  // b counts as a parameter too, which gives nq=2.
  reply r = fetch("http://" + host + ":" + std::to_string(port) + "/some/p%61th?a=1%202&b", "PUT", &body,
                  {"X-Test: yes"});
  ASSERT_EQ(r.rc, CURLE_OK);
  EXPECT_EQ(r.status, 201);
  // Works for either spelling of the name, since the absent one yields an empty string. Had both
  // headers been sent, the sum would be "onetwo".
  EXPECT_EQ(r.headers["X-Answer"] + r.headers["x-answer"], "two");
  EXPECT_EQ(r.headers.count("Injected"), 0u);
  EXPECT_NE(r.body.find("method=PUT\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("path=/some/path\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("a=1 2\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("nq=2\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("x-test=yes\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("body=hello body\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("remote=" + std::string(GetParam()) + "\n"), std::string::npos) << r.body;
}

// Test names may hold only letters, digits and underscores, so the addresses cannot serve as names
// themselves.
INSTANTIATE_TEST_SUITE_P(Loopback, HttpAddr, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto &p) { return std::string(p.index == 0 ? "ipv4" : "ipv6"); });

TEST(HttpServer, BadAddressIsAnError) {
  kest_http_server_config cfg{};
  cfg.address = "not-an-address";
  cfg.handler = echo;
  char *err = nullptr;
  EXPECT_EQ(kest_http_server_create(&cfg, &err), nullptr);
  ASSERT_NE(err, nullptr);
  // The message is allocated for the caller, who releases it with free.
  free(err);
  cfg.handler = nullptr;
  cfg.address = nullptr;
  // Here the missing handler is the error, and a null err shows that the message is optional.
  EXPECT_EQ(kest_http_server_create(&cfg, nullptr), nullptr);
}

std::string url_of(kest_http_server *s, const std::string &path) {
  return "http://127.0.0.1:" + std::to_string(kest_http_server_port(s)) + path;
}

TEST(HttpServer, BodyOverTheLimitIs413AndTheHandlerNeverRuns) {
  // Static because the handler lambda cannot capture, and reset because it survives a repeated
  // run.
  static std::atomic<int> calls;
  calls = 0;
  kest_http_server_config cfg{};
  cfg.max_body = 1000;
  cfg.threads = 1;
  cfg.handler = [](kest_http_session_ctx *ctx, void *) {
    calls++;
    size_t len;
    kest_http_request_body(ctx, &len);
    kest_http_response_append_str(ctx, std::to_string(len).c_str());
  };
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  std::string at_limit(1000, 'x'), over(1001, 'x');
  reply ok = fetch(url_of(g.s, "/"), "POST", &at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1000");
  reply big = fetch(url_of(g.s, "/"), "POST", &over);
  EXPECT_EQ(big.status, 413);
  // Chunked: no length up front, so the limit trips while reading.
  reply chunked = fetch(url_of(g.s, "/"), "POST", &over, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 413);
  // Only the request at the limit reached the handler; both refused ones ended before it.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, StreamedBodyHasNoLimit) {
  struct tally {
    std::atomic<size_t> bytes{0};
    std::atomic<uint64_t> sum{0};
  };
  static tally t;
  t.bytes = 0;
  t.sum = 0;
  kest_http_server_config cfg{};
  cfg.max_body = 1024;
  // The begin callback runs before the body is read, which is the time to choose a sink over
  // buffering.
  cfg.begin = [](kest_http_session_ctx *ctx, void *) {
    if (std::string(kest_http_request_uri_str(ctx)) == "/refuse")
      kest_http_request_set_body_sink(
          ctx,
          [](kest_http_session_ctx *c, const void *, size_t, void *) -> kest_boolean {
            // The status has to be set before returning false, because the refusal ends the
            // request with whatever status is there.
            kest_http_response_status_set(c, 507);
            return false;
          },
          nullptr);
    if (std::string(kest_http_request_uri_str(ctx)) == "/stream")
      kest_http_request_set_body_sink(
          ctx,
          [](kest_http_session_ctx *, const void *d, size_t n, void *) -> kest_boolean {
            uint64_t s = 0;
            // Summed as unsigned bytes, as in the expected value below; with a signed char the two
            // could differ.
            for (size_t i = 0; i < n; i++) s += static_cast<const unsigned char *>(d)[i];
            t.sum += s;
            t.bytes += n;
            return true;
          },
          nullptr);
  };
  cfg.handler = [](kest_http_session_ctx *ctx, void *) {
    size_t len;
    // A body that went to a sink is not buffered as well, so the length is 0 for /stream.
    kest_http_request_body(ctx, &len);
    kest_http_response_append_str(ctx, ("buffered " + std::to_string(len)).c_str());
  };
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  // 5 << 20 is 5242880 bytes, far beyond the max_body of 1024 that applies to buffered bodies.
  std::string big(5 << 20, '\0');
  uint64_t want = 0;
  for (size_t i = 0; i < big.size(); i++) {
    // The conversion keeps the low eight bits: i = 36 gives 255, and i = 37 gives 262, stored as
    // 6.
    big[i] = char(i * 7 + 3);
    want += static_cast<unsigned char>(big[i]);
  }
  reply r = fetch(url_of(g.s, "/stream"), "PUT", &big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "buffered 0");
  EXPECT_EQ(t.bytes.load(), big.size());
  EXPECT_EQ(t.sum.load(), want);
  // A sink that refuses ends the request with its status; no handler runs.
  std::string some(100000, 'y');
  reply refused = fetch(url_of(g.s, "/refuse"), "PUT", &some);
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "");
}

// Owns a file under /tmp and its open descriptor, and removes both when it goes out of scope.
struct temp_file {
  std::string path;
  int fd = -1;
  explicit temp_file(const std::string &content) {
    // mkstemp replaces the X characters in place, so this must be a writable array, and path is
    // copied only after the call.
    char tmpl[] = "/tmp/kest_http_XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  }
  ~temp_file() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
};

TEST(HttpSessionCtx, PiecesKeepTheirOrder) {
  std::string content(10000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i % 26);
  temp_file f(content);
  kest_http_session_ctx *ctx = kest_http_session_ctx_new();
  // A context made by hand has no connection and no request, so these getters return null instead
  // of failing.
  EXPECT_EQ(kest_http_session_connection(ctx), nullptr);
  EXPECT_EQ(kest_http_request_method(ctx), nullptr);
  EXPECT_EQ(kest_http_response_body_length(ctx), 0u);
  EXPECT_TRUE(kest_http_response_append_str(ctx, "<"));
  // mmap itself takes only page-aligned offsets. With 4096-byte pages, 4097 means mapping from
  // 4096 and skipping one byte.
  EXPECT_TRUE(kest_http_response_append_mmap(ctx, f.fd, 5000, 0, 4097));  // unaligned offset
  EXPECT_TRUE(kest_http_response_append_str(ctx, "|"));
  EXPECT_TRUE(kest_http_response_append_mmap(ctx, f.fd, 3, MAP_SHARED, 0));
  EXPECT_TRUE(kest_http_response_append_str(ctx, ">"));
  std::string want = "<" + content.substr(4097, 5000) + "|" + content.substr(0, 3) + ">";
  std::string got(want.size(), '\0');
  // The return value is the full body length, here 1 + 5000 + 1 + 3 + 1 = 5006.
  EXPECT_EQ(kest_http_response_body_copy(ctx, got.data(), got.size()), want.size());
  EXPECT_EQ(got, want);
  char small[4] = {};
  // A short buffer gets the first 3 bytes while the result is still 5006, so a caller can detect
  // truncation. The fourth byte of small stays zero and ends the string.
  EXPECT_EQ(kest_http_response_body_copy(ctx, small, 3), want.size());
  EXPECT_EQ(std::string(small), want.substr(0, 3));
  kest_http_session_ctx_free(ctx);
}

TEST(HttpSessionCtx, BadMappingsAreRefused) {
  temp_file f("abc");
  kest_http_session_ctx *ctx = kest_http_session_ctx_new();
  EXPECT_FALSE(kest_http_response_append_mmap(ctx, f.fd, 0, 0, 0));
  EXPECT_FALSE(kest_http_response_append_mmap(ctx, -1, 3, 0, 0));
  // The file holds 3 bytes. Touching mapped pages beyond the end of a file raises SIGBUS, so the
  // range has to be checked when the piece is added.
  EXPECT_FALSE(kest_http_response_append_mmap(ctx, f.fd, 4, 0, 0));  // past the end of the file
  EXPECT_FALSE(kest_http_response_append_mmap(ctx, f.fd, 1, 0, 9));
  // A mapping for reading needs a descriptor opened for reading, whatever the file's own
  // permissions are.
  int wr = open(f.path.c_str(), O_WRONLY);
  EXPECT_FALSE(kest_http_response_append_mmap(ctx, wr, 3, 0, 0));  // not readable
  close(wr);
  EXPECT_FALSE(kest_http_response_append_mmap(nullptr, f.fd, 3, 0, 0));
  // None of the refused pieces may leave anything behind in the body.
  EXPECT_EQ(kest_http_response_body_length(ctx), 0u);
  kest_http_session_ctx_free(ctx);
  kest_http_session_ctx_free(nullptr);
}

TEST(HttpServer, MappedPiecesAreServedInOrder) {
  static std::string content;
  content.assign(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 31);
  // Lets the handler, which cannot capture, reach the local file below.
  static temp_file *f;
  temp_file file(content);
  f = &file;
  kest_http_server_config cfg{};
  cfg.handler = [](kest_http_session_ctx *ctx, void *) {
    kest_http_response_append_str(ctx, "head");
    kest_http_response_append_mmap(ctx, f->fd, 200000, 0, 100000);
    kest_http_response_append_str(ctx, "tail");
  };
  // Declared after file, so the server is destroyed before the file is closed and unlinked.
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  reply r = fetch(url_of(g.s, "/"));
  EXPECT_EQ(r.status, 200);
  // A plain comparison keeps 200008 binary bytes out of the failure output.
  EXPECT_TRUE(r.body == "head" + content.substr(100000, 200000) + "tail");
}

// A floated request: the handler detaches the connection, a job does the
// work and its completion, on the connection's loop, ends the response.
struct floated_job {
  kest_http_session_ctx *ctx;
  // The thread that ran the handler, which is the connection's loop; completion must come back to
  // it.
  pthread_t handler_thread;
  // Names the type ahead of its definition below, which is enough for a pointer.
  struct rendezvous *rv;
};

struct rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int need = 0;
};

// Set by each test before its server is created, since handlers read it from the server's threads.
eventer_jobq_t *g_jobq;
rendezvous *g_rv;

// The work phase builds the body on a queue thread, and completion ends the response on the loop.
// Completion is the last phase, so j can be deleted there and nowhere earlier.
int floated_work(eventer_t, int mask, void *closure, struct timeval *) {
  auto *j = static_cast<floated_job *>(closure);
  if (mask == EVENTER_ASYNCH_WORK) {
    std::unique_lock g(j->rv->mu);
    j->rv->arrived++;
    j->rv->cv.notify_all();
    // Ten seconds is less than the client's 20 s limit, so a failed rendezvous comes back as
    // "alone" rather than as a timeout.
    bool all = j->rv->cv.wait_for(g, 10s, [&] { return j->rv->arrived >= j->rv->need; });
    kest_http_response_append_str(j->ctx, all ? "together" : "alone");
  } else if (mask == EVENTER_ASYNCH_COMPLETE) {
    EXPECT_TRUE(pthread_equal(pthread_self(), j->handler_thread));
    kest_http_response_end(j->ctx);
    delete j;
  }
  return 0;
}

void float_handler(kest_http_session_ctx *ctx, void *) {
  kest_http_connection *conn = kest_http_session_connection(ctx);
  eventer_t e = kest_http_connection_event_float(conn);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(kest_http_connection_event_float(conn), nullptr);  // once
  EXPECT_GE(eventer_get_fd(e), 0);
  EXPECT_TRUE(pthread_equal(eventer_get_owner(e), pthread_self()));
  // Takes the connection's descriptor off the loop while the job has the request.
  eventer_remove_fd(eventer_get_fd(e));
  auto *j = new floated_job{ctx, pthread_self(), g_rv};
  eventer_t job = eventer_alloc_asynch(floated_work, j);
  // Sends the completion to the connection's thread. It must be set before the job is queued, as a
  // worker may start it immediately.
  eventer_set_owner(job, eventer_get_owner(e));
  eventer_add_asynch(g_jobq, job);
}

TEST(HttpServer, FloatedRequestsDoNotBlockTheirLoop) {
  rendezvous rv;
  rv.need = 4;
  g_rv = &rv;
  g_jobq = eventer_jobq_create("http_float");
  eventer_jobq_set_concurrency(g_jobq, 4);
  kest_http_server_config cfg{};
  // The jobs wait for one another, so a handler that held this single loop would let only one
  // request arrive and the bodies would read "alone".
  cfg.threads = 1;  // all four requests on one loop
  cfg.handler = float_handler;
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  std::vector<std::thread> clients;
  std::vector<reply> replies(4);
  // Each client writes its own element of a vector sized beforehand, so no lock is needed.
  for (int i = 0; i < 4; i++) clients.emplace_back([&, i] { replies[i] = fetch(url_of(g.s, "/x")); });
  for (auto &t : clients) t.join();
  for (auto &r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "together");
  }
  // Keep-alive: the same connection floats again on its next request.
  rv.arrived = 0;
  // Requests now come one after another. With need still at 4, each would wait out its ten seconds
  // and answer "alone".
  rv.need = 1;
  // One handle serves both requests, because fetch makes a new handle, and so a new connection,
  // every time.
  CURL *c = curl_easy_init();
  std::string b1, b2;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_URL, url_of(g.s, "/y").c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &b1);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &b2);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  long reused = 0;
  // Counts the new connections made by the last transfer only, so 0 means the second request
  // reused the first one's.
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reused);
  EXPECT_EQ(reused, 0);
  curl_easy_cleanup(c);
  EXPECT_EQ(b1 + b2, "togethertogether");
  // No handler can post to g_jobq once the server is gone, so the queue may follow. Clearing s
  // keeps the guard from destroying the server twice.
  kest_http_server_destroy(g.s);
  g.s = nullptr;
  eventer_jobq_destroy(g_jobq);
}

// The response ended straight from a queue thread, without coming back to
// the connection's loop: the loop must still be woken to send it.
int end_in_work(eventer_t, int mask, void *closure, struct timeval *) {
  if (mask != EVENTER_ASYNCH_WORK) return 0;
  auto *ctx = static_cast<kest_http_session_ctx *>(closure);
  std::string body = std::string("done ") + kest_http_request_uri_str(ctx);
  kest_http_response_append_str(ctx, body.c_str());
  // Comes last: everything needed from ctx is read and appended before the response is handed over
  // for sending.
  kest_http_response_end(ctx);
  return 0;
}

TEST(HttpServer, ResponsesEndedFromQueueThreads) {
  g_jobq = eventer_jobq_create("http_end_in_work");
  eventer_jobq_set_concurrency(g_jobq, 8);
  kest_http_server_config cfg{};
  cfg.threads = 2;
  cfg.handler = [](kest_http_session_ctx *ctx, void *) {
    ASSERT_NE(kest_http_connection_event_float(kest_http_session_connection(ctx)), nullptr);
    // No owner is set, so nothing brings this job back to the connection's loop by itself.
    eventer_add_asynch(g_jobq, eventer_alloc_asynch(end_in_work, ctx));
  };
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Every request has its own path, so a reply delivered to the wrong client would not
        // match. Six clients with 20 requests each give the 120 expected below.
        std::string path = "/w" + std::to_string(t) + "/" + std::to_string(i);
        reply r = fetch(url_of(g.s, path));
        if (r.status == 200 && r.body == "done " + path) good++;
      }
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(good.load(), 120);
  kest_http_server_destroy(g.s);
  g.s = nullptr;
  eventer_jobq_destroy(g_jobq);
}

TEST(HttpServer, ManyClientsAtOnce) {
  kest_http_server_config cfg{};
  cfg.threads = 3;
  cfg.handler = [](kest_http_session_ctx *ctx, void *) {
    // Echoing the path ties each reply to its request: 8 clients times 25 requests must give 200
    // matches across three server threads.
    kest_http_response_append_str(ctx, kest_http_request_uri_str(ctx));
  };
  server_guard g{kest_http_server_create(&cfg, nullptr)};
  ASSERT_NE(g.s, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        std::string path = "/c" + std::to_string(t) + "/" + std::to_string(i);
        reply r = fetch(url_of(g.s, path));
        if (r.status == 200 && r.body == path) good++;
      }
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace
