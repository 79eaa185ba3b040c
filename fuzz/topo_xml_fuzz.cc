// Topology documents: compilation must fail cleanly or yield a ring on which
// the fast and the reference lookups agree.
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>

#include "topo/topo.h"

namespace {

// Name resolution would leave the machine; only dotted addresses and
// localhost are compiled.
bool addresses_are_local(xmlDocPtr doc) {
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (!ctx) return false;
  xmlXPathObjectPtr obj = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>("//@address"), ctx);
  // A failed evaluation rejects the document, while one with no address attributes passes.
  bool ok = obj != nullptr;
  if (obj && obj->nodesetval) {
    for (int i = 0; ok && i < obj->nodesetval->nodeNr; i++) {
      xmlChar *v = xmlNodeGetContent(obj->nodesetval->nodeTab[i]);
      const char *s = reinterpret_cast<const char *>(v);
      ok = v && (strcmp(s, "localhost") == 0 || strspn(s, "0123456789.xX") == strlen(s));
      xmlFree(v);
    }
  }
  if (obj) xmlXPathFreeObject(obj);
  xmlXPathFreeContext(ctx);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The 65536-byte cap also keeps the cast of size to int lossless.
  if (size > 1 << 16) return 0;
  xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char *>(data), static_cast<int>(size), "fuzz.xml",
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return 0;
  if (addresses_are_local(doc)) {
    char *err = nullptr;
    topo_config *tc = topo_compile(doc, nullptr, &err);
    if (tc) {
      if (err) abort();
      for (uint8_t k = 0; k < 16; k++) {
        uint8_t key[32];
        // Multiplying by 17 repeats the hex digit, so k = 1 fills with 0x11 and k = 15 with 0xff,
        // the largest byte.
        memset(key, k * 17, sizeof key);
        host_config *a[MAX_W], *b[MAX_W];
        int na = topo_find_insertion_point_key(tc, key, a, 0);
        int nb = topo_find_insertion_point_key_slow(tc, key, b, 0);
        // Counts are compared first, so the loop below reads no entries beyond what both lookups
        // reported.
        if (na != nb || na != tc->w_count) abort();
        for (int i = 0; i < na; i++)
          if (a[i] != b[i]) abort();
      }
      topo_free(tc);
    } else if (!err) {
      // A rejected document must come with a message.
      abort();
    }
    free(err);
  }
  xmlFreeDoc(doc);
  return 0;
}
