/*
 * Turns the configured topology into a registered, activated topo_config, and returns the text of
 * registered topology files. topology_load finds, reads, parses and compiles the file, then checks
 * that this node is listed; a failure at any of these steps sets *err and returns null before
 * anything is registered. topology_file_text relies on that registration, because it consults the
 * registry before looking for a file.
 */
#include "node_topology.hh"

#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace mirvel::node {

namespace {

bool read_file(const char *path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  *out = s.str();
  return true;
}

}  // namespace

topo_config *topology_load(const config &c, std::string *err) {
  std::unique_ptr<char, decltype(&free)> path(topo_find_topo_file(c.active.c_str()), free);
  if (!path) {
    *err = "no topology file " + c.active + " in the topology directory '" + c.topo_path + "'";
    return nullptr;
  }
  std::string text;
  if (!read_file(path.get(), &text)) {
    *err = std::string(path.get()) + ": cannot read";
    return nullptr;
  }
  // No network access and no entity substitution: the file is plain data.
  xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), path.get(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    *err = std::string(path.get()) + ": not well-formed XML";
    return nullptr;
  }
  char *cerr = nullptr;
  topo_config *tc = topo_compile(doc, c.active.c_str(), &cerr);
  // Freed before tc is tested, so neither outcome has to release the document later.
  xmlFreeDoc(doc);
  if (!tc) {
    *err = std::string(path.get()) + ": " + (cerr ? cerr : "does not compile");
    // *err already holds its own copy, and free accepts the null left when no message was given.
    free(cerr);
    while (!err->empty() && (err->back() == '\n' || err->back() == ' ')) err->pop_back();
    return nullptr;
  }
  unsigned char me[16];
  memcpy(me, c.uuid, 16);
  if (!topo_contains(tc, me)) {
    *err = std::string(path.get()) + ": node " + c.id + " is not in the topology";
    topo_free(tc);
    return nullptr;
  }
  if (topo_retrieve(tc->signature)) {  // a second load in one process
    // Fetched before topo_free because the lookup key is stored inside tc.
    topo_config *known = topo_retrieve(tc->signature);
    topo_free(tc);
    tc = known;
  } else {
    topo_retain(tc);
  }
  topo_initialize(tc, nullptr, me);
  topo_set_node(me);
  // This cluster has a single topology in force, so every member serves.
  for (int i = 0; i < tc->host_count; i++) host_activate(tc, &tc->hc[i], TOPO_ACTIVE_TRANSITIONED);
  return tc;
}

bool topology_file_text(const char *hex, std::string *out) {
  if (!topo_retrieve_hex(hex)) return false;
  std::unique_ptr<char, decltype(&free)> path(topo_find_topo_file(hex), free);
  // A registered signature whose file can't be found gives false without attempting a read.
  return path && read_file(path.get(), out);
}

}  // namespace mirvel::node
