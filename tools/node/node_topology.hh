// The node's view of the cluster: the topology named by the configuration,
// loaded from the topology directory, registered and activated.
#pragma once

#include <string>

#include "node_config.hh"
#include "topo/topo.h"

namespace mirvel::node {

// Loads, compiles (checking the signature), registers and activates the
// configured topology, with this node and every other node marked
// transitioned. Returns NULL with a one-line message in *err when the file is
// missing, does not compile to the signature or does not name this node.
topo_config *topology_load(const config &c, std::string *err);

// The text of the topology file of signature `hex`; false when `hex` is not
// 64 lower-case hex digits or names no registered topology with a file.
bool topology_file_text(const char *hex, std::string *out);

}  // namespace mirvel::node
