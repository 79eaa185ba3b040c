/*
 * Connects the callback style of the kest HTTP server to a handler that may block. An event loop
 * runs on_request, which copies the request into a heap job and queues it; a queue thread then
 * runs the handler, sends its response and deletes the job. Server and queue live from start to
 * stop.
 */
#include "node_http.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kest/kest_eventer.h"
#include "kest/kest_http.h"

namespace mirvel::node {

// Up to 32 requests can sit in handlers while these four loops go on serving connections; further
// ones wait in the queue.
constexpr int kWorkers = 4;   // event loops serving connections
constexpr int kHandlers = 32;  // threads that may block in handlers at once

struct http_glue {
  struct job {
    http_server *srv;
    kest_http_session_ctx *ctx;
    http_request req;
  };

  static void on_request(kest_http_session_ctx *ctx, void *closure) {
    // The job owns copies of all it needs from the request, since the handler runs later on
    // another thread.
    auto *j = new job{static_cast<http_server *>(closure), ctx, {}};
    j->req.method = kest_http_request_method(ctx);
    j->req.path = kest_http_request_uri_str(ctx);
    const size_t nq = kest_http_request_querystring_count(ctx);
    for (size_t i = 0; i < nq; i++) {
      const char *k, *v;
      // emplace keeps the first value of a repeated name: "a=1&a=2" gives a=1. A name without a
      // value maps to "".
      if (kest_http_request_querystring_at(ctx, i, &k, &v) && k) j->req.query.emplace(k, v ? v : "");
    }
    // Only the header's presence counts, not its value.
    j->req.relayed = kest_http_request_header(ctx, "X-Mirvel-Relayed") != nullptr;
    if (const char *host = kest_http_request_header(ctx, "Host")) j->req.host = host;
    size_t len = 0;
    const void *body = kest_http_request_body(ctx, &len);
    if (body && len) j->req.body.assign(static_cast<const char *>(body), len);
    // The connection is floated before the job is queued, as a queue thread may answer at once.
    // From the next line on, run owns j and may already have deleted it.
    kest_http_connection_event_float(kest_http_session_connection(ctx));
    eventer_add_asynch(j->srv->q_, eventer_alloc_asynch(&http_glue::run, j));
  }

  static int run(eventer_t, int mask, void *closure, struct timeval *) {
    // Other masks must not touch closure: the work call deletes the job.
    if (mask != EVENTER_ASYNCH_WORK) return 0;
    auto *j = static_cast<job *>(closure);
    http_response r;
    try {
      j->srv->handler_(j->req, r);
    } catch (const std::exception &e) {
      // The descriptor is closed before r is reset, which would lose its number. The reset also
      // drops whatever the handler had half filled in.
      if (r.fd >= 0) close(r.fd);
      r = http_response{};
      r.status = 500;
      r.body = std::string("{\"error\": \"internal: ") + e.what() + "\"}";
    }
    kest_http_response_status_set(j->ctx, r.status);
    kest_http_response_header_set(j->ctx, "Content-Type", r.content_type.c_str());
    if (r.fd >= 0) {
      // A length of zero skips the mapping, since mmap refuses it, and the body stays empty. A
      // mapping outlives the close of its descriptor below.
      if (r.fd_len && !kest_http_response_append_mmap(j->ctx, r.fd, size_t(r.fd_len), MAP_PRIVATE, 0)) {
        kest_http_response_status_set(j->ctx, 500);
        kest_http_response_append_str(j->ctx, "{\"error\": \"cannot map the relayed body\"}");
      }
      close(r.fd);
    } else {
      kest_http_response_append(j->ctx, r.body.data(), r.body.size());
    }
    kest_http_response_end(j->ctx);
    delete j;
    return 0;
  }
};

int http_server::start(const std::string &address, int port, uint64_t max_body, http_handler h, std::string *err) {
  // Handler and queue are set before the server exists, because requests can arrive as soon as it
  // listens. If creation fails, the queue stays until stop.
  handler_ = std::move(h);
  q_ = eventer_jobq_create("node/http");
  eventer_jobq_set_concurrency(q_, kHandlers);
  kest_http_server_config c{};
  c.address = address.c_str();
  c.port = static_cast<unsigned short>(port);
  c.threads = kWorkers;
  c.max_body = size_t(max_body);
  c.idle_timeout_s = 120;
  c.handler = &http_glue::on_request;
  c.closure = this;
  char *e = nullptr;
  s_ = kest_http_server_create(&c, &e);
  if (!s_) {
    *err = "cannot listen on " + address + ":" + std::to_string(port) + (e ? std::string(": ") + e : "");
    free(e);
    return -1;
  }
  return kest_http_server_port(s_);
}

// Can be called again, as the destructor does after an explicit stop: both pointers are cleared.
void http_server::stop() {
  // The server waits for every floated request, so the jobs end first.
  if (s_) kest_http_server_destroy(s_);
  s_ = nullptr;
  if (q_) eventer_jobq_destroy(q_);
  q_ = nullptr;
}

std::string percent_encode(const std::string &in) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up give valid indexes into hex. '/' is 0x2F: 2 and 15 give "%2F".
  for (unsigned char c : in) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace mirvel::node
