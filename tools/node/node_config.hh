// The node's configuration, read once at start from a kest XML file:
//
//   <mirvel>
//     <node id="UUID" address="127.0.0.1" apiport="PORT" datadir="DIR"/>
//     <topology path="TOPODIR" active="SIGNATURE"/>
//     <proxy dir="PROXYDIR"/>
//     <replication jobs="4" messages="1000"/>
//     <logs><log name="error/..." output="stderr"/></logs>
//   </mirvel>
//
// Optional attributes, each with its default:
//   node:        portfile=""      (write the bound API port there once listening)
//   rollup:      period="60" flush_ms="1000" threads="1"
//   replication: backoff_ms="100" max_backoff_ms="5000" timeout_ms="30000" idle_ms="50"
//   journal:     segment_bytes="67108864"
//   http:        max_body_bytes="268435456"
#pragma once

#include <cstdint>
#include <string>

namespace mirvel::node {

struct config {
  std::string id;  // lower-case UUID text
  unsigned char uuid[16] = {};
  std::string address;
  int apiport = 0;
  std::string datadir;
  std::string portfile;
  std::string topo_path;  // as configured; topo_find_topo_file resolves it
  std::string active;     // 64 lower-case hex digits
  std::string proxy_dir;
  int jobs = 4;
  long messages = 1000;
  int backoff_ms = 100;
  int max_backoff_ms = 5000;
  int send_timeout_ms = 30000;
  int idle_ms = 50;
  uint32_t period = 60;
  int flush_ms = 1000;
  uint64_t segment_bytes = uint64_t{64} << 20;
  unsigned rollup_threads = 1;
  uint64_t max_body_bytes = uint64_t{256} << 20;
};

// Loads path into the process configuration (kest_conf) and reads it.
// Returns false with a one-line message in *err.
bool config_load(const char *path, config *out, std::string *err);

}  // namespace mirvel::node
