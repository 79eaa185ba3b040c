// What the node shows about itself: the Prometheus text of GET /metrics and
// the HTML status page of GET /.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct topo_config topo_config;

namespace mirvel::node {

struct peer_view {
  std::string id;
  uint64_t backlog = 0;
  uint64_t lines_sent = 0;
  uint64_t rounds_failed = 0;
  bool up = true;
};

struct node_view {
  std::string id;
  uint64_t accepted = 0, refused = 0, replica_accepted = 0, reads = 0, relayed_reads = 0;
  uint64_t journal_errors = 0, rollup_write_errors = 0, rollup_rebuilds = 0, replica_duplicates = 0;
  std::vector<peer_view> peers;
};

std::string metrics_text(const node_view &v);
std::string status_page(const node_view &v, topo_config *tc);

}  // namespace mirvel::node
