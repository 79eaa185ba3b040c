// mirvel node --config FILE: one member of a cluster (tools/node/).
#include <malloc.h>

#include <cstring>

#include "command.hh"
#include "node/node.hh"

namespace {

// Turns the command line into one configuration path, tunes the allocator for the whole process,
// then hands control to node_main, whose result becomes the command's own.
int run_node(int argc, char **argv) {
  const char *config = nullptr;
  for (int i = 1; i < argc; i++) {
    // A trailing --config with no value fails the length test and is reported as an unexpected
    // argument. When the option is repeated, the last FILE wins.
    if (strcmp(argv[i], "--config") == 0 && i + 1 < argc)
      config = argv[++i];
    else
      return mirvel::tool::usage_error("node", std::string("unexpected argument '") + argv[i] + "'");
  }
  // Reached with null only when no arguments were given, since any other input has set config or
  // returned.
  if (!config) return mirvel::tool::usage_error("node", "--config FILE is required");
  // Bodies and journal batches are megabytes each: kept on the heap for the
  // next request rather than mapped, faulted in and unmapped every time.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  // Free memory at the top of the heap is returned to the system only beyond 1 GiB (1 << 30
  // bytes).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return mirvel::node::node_main(config);
}

}  // namespace

// The synopsis and help text are written by hand, so they must change together with the parsing in
// run_node.
MIRVEL_COMMAND(node, "node", "--config FILE", "run a cluster node until SIGTERM", run_node,
               "Runs one node of a cluster as the configuration FILE describes:\n"
               "  <mirvel>\n"
               "    <node id=\"UUID\" address=\"127.0.0.1\" apiport=\"PORT\" datadir=\"DIR\"/>\n"
               "    <topology path=\"TOPODIR\" active=\"SIGNATURE\"/>\n"
               "    <proxy dir=\"PROXYDIR\"/>\n"
               "    <replication jobs=\"4\" messages=\"1000\"/>\n"
               "  </mirvel>\n"
               "The node takes M lines with PUT /write, journals every line for each of its owners\n"
               "before answering, keeps its own rollups under DIR/nnt/ (the layout of\n"
               "'mirvel ingest --out') and replicates DIR/journal/<peer uuid>/ to each peer.\n"
               "It answers GET /state, /topology/xml/SIG, /metric/UUID/NAME, /metrics and /.\n"
               "SIGTERM stops it cleanly; after SIGKILL a restart goes on from its journals.\n"
               "See docs/cluster.md for every setting and its default.\n"
               "\n"
               "  --config FILE   the node's configuration (required)\n");
