// Example topologies served by real peers: the document of an example file
// with its nodes' addresses and API ports pointed at loopback peers, compiled
// for its signature, and a peer that answers "/state" and
// "/topology/xml/<signature>" like a node of that cluster.
#pragma once

#include <libxml/parser.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_peer.hh"
#include "topo/topo.h"

namespace http_test {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::string example_path(const std::string &name) {
  return std::string(MIRVEL_SOURCE_DIR) + "/examples/topologies/" + name;
}

struct topo_deleter {
  void operator()(topo_config *t) const { topo_free(t); }
};
using topo_ptr = std::unique_ptr<topo_config, topo_deleter>;

inline topo_ptr compile_xml(const std::string &xml, const char *hex = nullptr) {
  xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "t.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  char *err = nullptr;
  topo_config *tc = topo_compile(d, hex, &err);
  free(err);
  xmlFreeDoc(d);
  return topo_ptr(tc);
}

// The example's text with every node at `address` and node i's API port
// ports[i % ports.size()]; extra root attributes (as ` use_tls="true"`) and a
// copy count when given.
inline std::string retarget(const std::string &xml, const std::string &address, const std::vector<int> &ports,
                            const std::string &root_extra = "", int copies = 0) {
  std::string out;
  std::regex node_re("<node ([^>]*)/>");
  auto begin = std::sregex_iterator(xml.begin(), xml.end(), node_re);
  size_t last = 0, i = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it, ++i) {
    std::string attrs = (*it)[1];
    attrs = std::regex_replace(attrs, std::regex("address=\"[^\"]*\""), "address=\"" + address + "\"");
    attrs = std::regex_replace(attrs, std::regex("apiport=\"[^\"]*\""),
                               "apiport=\"" + std::to_string(ports[i % ports.size()]) + "\"");
    out += xml.substr(last, static_cast<size_t>(it->position()) - last) + "<node " + attrs + "/>";
    last = static_cast<size_t>(it->position() + it->length());
  }
  out += xml.substr(last);
  if (copies) out = std::regex_replace(out, std::regex("write_copies=\"[0-9]+\""), "write_copies=\"" + std::to_string(copies) + "\"");
  if (!root_extra.empty()) out = std::regex_replace(out, std::regex("<nodes "), "<nodes" + root_extra + " ");
  return out;
}

// What a node answers for its cluster: "/state" with `current` (the
// signature unless overridden), "/topology/xml/<sig>" with the document;
// anything else goes to `other` (404 when unset).
struct cluster_answers {
  std::string current;
  std::string sig;
  std::string xml;
  peer::handler other;
  reply operator()(const request &r) const {
    if (r.url == "/state") return {200, "{\"current\":\"" + current + "\"}"};
    if (r.url == "/topology/xml/" + sig) return {200, xml};
    if (other) return other(r);
    return {404, "not here"};
  }
};

inline size_t count_url(const std::vector<request> &rs, const std::string &prefix) {
  size_t n = 0;
  for (auto &r : rs) n += r.url.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace http_test
