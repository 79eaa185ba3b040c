// `mirvel node`: one member of a cluster, a thin program over libmirvel's
// public API and the platform libraries. See docs/cluster.md for the design
// (threads, the write path, replication, restart).
#pragma once

namespace mirvel::node {

// Runs the node of the configuration file until SIGTERM or SIGINT. Returns
// the exit status: 0 after a clean stop, 1 when it could not start (the
// reason on standard error).
int node_main(const char *config_path);

}  // namespace mirvel::node
