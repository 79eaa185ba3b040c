// A real HTTP peer for tests: a libmicrohttpd server on 127.0.0.1 or ::1
// (OS-chosen port, optionally TLS) that records every request it receives
// and answers with what the test's handler says: a status, headers, a body,
// a delay before answering, a pause after the headers, or a body cut short.
#pragma once

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http_test {

struct request {
  std::string method, url, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;       // before the answer is queued
  int body_delay_ms = 0;  // after the status line and headers, before the body
  // Declared length stays body.size(); the connection is cut after this many
  // body bytes (npos: whole body).
  size_t cut_at = std::string::npos;
  // A large body served without a copy (overrides body when set).
  const char *static_body = nullptr;
  size_t static_len = 0;
};

struct peer_options {
  bool ipv6 = false;
  std::string cert_pem, key_pem;  // both set: TLS
};

// A test that talks to a peer first checks that it started, and shows why
// not when it did not.
#define ASSERT_PEER_UP(p) ASSERT_TRUE((p).ok()) << "the test peer did not start: " << (p).why()

inline bool tls_supported() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

class peer {
 public:
  using handler = std::function<reply(const request &)>;

  explicit peer(handler h, peer_options o = {}) : h_(std::move(h)), opt_(std::move(o)) {
    // Starting can fail for a moment on a loaded machine (threads, sockets
    // or ports short); a few spaced tries ride that out, and each failure
    // says why, so a test that still cannot start its peer shows the cause.
    for (int attempt = 1; attempt <= kStartAttempts && !ok(); attempt++) {
      if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(25 << attempt));
      if (start()) break;
      fprintf(stderr, "http_test::peer: start %d of %d failed: %s\n", attempt, kStartAttempts, why().c_str());
    }
  }
  ~peer() {
    if (d_) MHD_stop_daemon(d_);
  }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;

  bool ok() const { return d_ && port_; }
  // Why the last start failed (and what the server logged since).
  std::string why() const {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  int port() const { return port_; }
  std::string host() const { return opt_.ipv6 ? "[::1]" : "127.0.0.1"; }
  std::string base() const {
    return std::string(opt_.cert_pem.empty() ? "http://" : "https://") + host() + ":" + std::to_string(port_);
  }
  std::vector<request> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  void set_handler(handler h) {
    std::lock_guard<std::mutex> g(mu_);
    h_ = std::move(h);
  }

 private:
  struct conn_state {
    request req;
  };
  struct body_state {
    reply r;
    bool paused = false;
  };

  static constexpr int kStartAttempts = 5;

  bool start() {
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.clear();
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
    const bool tls = !opt_.cert_pem.empty();
    if (tls) flags |= MHD_USE_TLS;
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    const sockaddr *sa;
    if (opt_.ipv6) {
      flags |= MHD_USE_IPv6;
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      sa = reinterpret_cast<const sockaddr *>(&a6);
    } else {
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa = reinterpret_cast<const sockaddr *>(&a4);
    }
    errno = 0;
    if (tls)
      d_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &peer::access, this, MHD_OPTION_EXTERNAL_LOGGER, &peer::log,
                            this, MHD_OPTION_SOCK_ADDR, sa, MHD_OPTION_NOTIFY_COMPLETED, &peer::completed, this,
                            MHD_OPTION_HTTPS_MEM_KEY, opt_.key_pem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                            opt_.cert_pem.c_str(), MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    else
      d_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &peer::access, this, MHD_OPTION_EXTERNAL_LOGGER, &peer::log,
                            this, MHD_OPTION_SOCK_ADDR, sa, MHD_OPTION_NOTIFY_COMPLETED, &peer::completed, this,
                            MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    const int e = errno;
    if (!d_) {
      std::lock_guard<std::mutex> g(mu_);
      log_ += "MHD_start_daemon returned NULL (errno " + std::to_string(e) + " " + strerror(e) + ")";
      return false;
    }
    const union MHD_DaemonInfo *i = MHD_get_daemon_info(d_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = i ? i->port : 0;
    if (port_) return true;
    MHD_stop_daemon(d_);
    d_ = nullptr;
    std::lock_guard<std::mutex> g(mu_);
    log_ += "no bound port";
    return false;
  }

  static void log(void *cls, const char *fmt, va_list ap) {
    auto *self = static_cast<peer *>(cls);
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    size_t n = strlen(line);
    while (n && line[n - 1] == '\n') line[--n] = '\0';
    std::lock_guard<std::mutex> g(self->mu_);
    if (self->log_.size() < 4096) self->log_ += std::string(line) + "; ";
  }

  static MHD_Result collect(void *cls, MHD_ValueKind, const char *k, const char *v) {
    std::string key(k ? k : "");
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    static_cast<request *>(cls)->headers[key] = v ? v : "";
    return MHD_YES;
  }

  static ssize_t read_body(void *cls, uint64_t pos, char *buf, size_t max) {
    auto *b = static_cast<body_state *>(cls);
    if (!b->paused && b->r.body_delay_ms) {
      b->paused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(b->r.body_delay_ms));
    }
    const char *data = b->r.static_body ? b->r.static_body : b->r.body.data();
    size_t len = b->r.static_body ? b->r.static_len : b->r.body.size();
    size_t limit = std::min(len, b->r.cut_at);
    if (pos >= limit) return pos >= len ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
    size_t n = std::min(max, limit - static_cast<size_t>(pos));
    memcpy(buf, data + pos, n);
    return static_cast<ssize_t>(n);
  }

  static MHD_Result access(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                           const char *upload, size_t *upload_size, void **con_cls) {
    auto *self = static_cast<peer *>(cls);
    if (!*con_cls) {
      auto *s = new conn_state;
      s->req.method = method;
      s->req.url = url;
      MHD_get_connection_values(c, MHD_HEADER_KIND, &peer::collect, &s->req);
      *con_cls = s;
      return MHD_YES;
    }
    auto *s = static_cast<conn_state *>(*con_cls);
    if (*upload_size) {
      s->req.body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    handler h;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->seen_.push_back(s->req);
      h = self->h_;
    }
    reply r = h ? h(s->req) : reply{404, "no handler"};
    if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    MHD_Response *resp;
    if (r.body_delay_ms || r.cut_at != std::string::npos || r.static_body) {
      size_t len = r.static_body ? r.static_len : r.body.size();
      auto *b = new body_state{std::move(r)};
      resp = MHD_create_response_from_callback(len, 64 * 1024, &peer::read_body, b,
                                               [](void *p) { delete static_cast<body_state *>(p); });
      for (auto &kv : b->r.headers) MHD_add_response_header(resp, kv.first.c_str(), kv.second.c_str());
      MHD_Result q = MHD_queue_response(c, static_cast<unsigned>(b->r.status), resp);
      MHD_destroy_response(resp);
      return q;
    }
    resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    for (auto &kv : r.headers) MHD_add_response_header(resp, kv.first.c_str(), kv.second.c_str());
    MHD_Result q = MHD_queue_response(c, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return q;
  }

  static void completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<conn_state *>(*con_cls);
    *con_cls = nullptr;
  }

  handler h_;
  peer_options opt_;
  MHD_Daemon *d_ = nullptr;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<request> seen_;
  std::string log_;
};

}  // namespace http_test
