// The session context shared by the response builder and the server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kest/kest_http.h"

struct MHD_Connection;

namespace kest_http {

using pairs = std::vector<std::pair<std::string, std::string>>;

// One piece of a response body: bytes of its own or a read-only mapping.
struct piece {
  std::string bytes;
  void *map_base = nullptr;
  size_t map_size = 0;
  const char *map_data = nullptr;
  size_t map_len = 0;

  piece() = default;
  piece(const piece &) = delete;
  piece &operator=(const piece &) = delete;
  ~piece();
  bool mapped() const { return map_base != nullptr; }
  const char *data() const { return mapped() ? map_data : bytes.data(); }
  size_t size() const { return mapped() ? map_len : bytes.size(); }
};

using pieces = std::vector<std::unique_ptr<piece>>;

struct server_hooks;

}  // namespace kest_http

struct kest_http_session_ctx {
  // Request.
  std::string method, path, remote;
  kest_http::pairs query, headers;
  std::string body;
  kest_http_body_sink_f sink = nullptr;
  void *sink_closure = nullptr;
  bool failed = false;  // body refused: answered with the status set
  bool handled = false;
  bool responded = false;
  bool server_owned = false;
  kest_http_connection *conn = nullptr;
  struct MHD_Connection *mhd = nullptr;
  kest_http::server_hooks *hooks = nullptr;

  // Response.
  int status = 200;
  kest_http::pairs resp_headers;
  kest_http::pieces body_pieces;
  size_t body_len = 0;

  // Floating: guarded by mu.
  std::mutex mu;
  bool floated = false;
  bool suspended = false;
  std::atomic<bool> ended{false};
};

namespace kest_http {

// What the server does when a floated request ends.
struct server_hooks {
  virtual void resume(kest_http_session_ctx *ctx) = 0;
  virtual ~server_hooks() = default;
};

}  // namespace kest_http
