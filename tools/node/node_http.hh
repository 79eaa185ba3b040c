// The node's HTTP front: the kest HTTP server (libmicrohttpd underneath)
// collects each request whole, floats its connection and hands it to a job
// queue, so handlers may block (journal syncs, relayed reads) without
// holding up the connections of their event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct kest_http_server;
struct eventer_jobq;

namespace mirvel::node {

struct http_request {
  std::string method;
  std::string path;  // percent-decoded; the query is not part of it
  std::map<std::string, std::string> query;  // decoded names and values
  std::string body;
  bool relayed = false;  // X-Mirvel-Relayed: another node relayed it here
  std::string host;      // the Host header
};

struct http_response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  int fd = -1;  // when >= 0, the body is fd_len bytes of this file, mapped (the server closes it)
  uint64_t fd_len = 0;
};

using http_handler = std::function<void(const http_request &, http_response &)>;

class http_server {
 public:
  http_server() = default;
  ~http_server() { stop(); }
  http_server(const http_server &) = delete;
  http_server &operator=(const http_server &) = delete;

  // Listens on address:port (port 0: one chosen by the system). Returns the
  // bound port, or -1 with a message in *err.
  int start(const std::string &address, int port, uint64_t max_body, http_handler h, std::string *err);
  void stop();

 private:
  kest_http_server *s_ = nullptr;
  eventer_jobq *q_ = nullptr;
  http_handler handler_;
  friend struct http_glue;
};

// Every byte but unreserved ones as %XX.
std::string percent_encode(const std::string &in);

}  // namespace mirvel::node
