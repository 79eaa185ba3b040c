// Topology documents for tests: built from a short node list, parsed with
// libxml2 and compiled.
#pragma once

#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "topo/topo.h"

namespace topo_test {

// Tests fill this as an aggregate, as in {id, weight, side, address, port, apiport}, so the order
// of the fields matters. The strings go into the XML unescaped.
struct node {
  std::string id;
  int weight = 1;
  std::string side;  // "" for none
  std::string address = "127.0.0.1";
  int port = 8112, apiport = 8112;
};

inline std::string uuid_n(int i) {
  char b[37];
  // 36 characters and the terminator fill b exactly. Distinct i give distinct ids: uuid_n(1) is
  // 10000001-0000-4000-8000-000000001eef, since 7919 is 0x1eef.
  snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", 0x10000000 + i, i * 7919);
  return b;
}

inline std::string doc_text(const std::vector<node> &nodes, const std::string &root_attrs) {
  std::string x = "<nodes " + root_attrs + ">\n";
  for (auto &n : nodes) {
    x += "<node id=\"" + n.id + "\" address=\"" + n.address + "\" port=\"" + std::to_string(n.port) +
         "\" apiport=\"" + std::to_string(n.apiport) + "\" weight=\"" + std::to_string(n.weight) + "\"";
    if (!n.side.empty()) x += " side=\"" + n.side + "\"";
    x += "/>\n";
  }
  return x + "</nodes>\n";
}

struct doc_deleter {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_deleter>;

inline doc_ptr parse(const std::string &xml) {
  return doc_ptr(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "topo.xml", nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

struct topo_deleter {
  void operator()(topo_config *t) const { topo_free(t); }
};
using topo_ptr = std::unique_ptr<topo_config, topo_deleter>;

struct compiled {
  topo_ptr tc;
  std::string err;  // empty on success
};

// hexhash is the signature the caller expects, or null for no expectation. The parsed document
// dies with d on return, while the topology lives on in the result.
inline compiled compile_text(const std::string &xml, const char *hexhash = nullptr) {
  auto d = parse(xml);
  char *err = nullptr;
  compiled c;
  c.tc.reset(topo_compile(d.get(), hexhash, &err));
  if (err) {
    // The text is copied before the C buffer is freed, so the caller has nothing to release by
    // hand.
    c.err = err;
    free(err);
  }
  return c;
}

inline compiled compile_nodes(const std::vector<node> &nodes, const std::string &root_attrs = "") {
  return compile_text(doc_text(nodes, root_attrs));
}

// n nodes of one weight; side "ab" alternates a and b.
inline std::vector<node> uniform(int n, int weight, bool sided = false) {
  std::vector<node> v;
  // Position 0 is on side a, so with four nodes 0 and 2 are a, 1 and 3 are b.
  for (int i = 0; i < n; i++) v.push_back({uuid_n(i), weight, sided ? (i % 2 ? "b" : "a") : ""});
  return v;
}

}  // namespace topo_test
