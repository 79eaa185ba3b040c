/* Compile a topology and find the nodes that own a metric. */
#include <libxml/parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kest/kest_uuid.h"
#include "libmirvel_init.h"
#include "topo/topo.h"
#include "util/metric_locator.h"

/* Takes three nodes from XML text to a compiled topology, then looks up the owners of one metric
   by its locator. The XML document is needed only until topo_compile returns, while the config
   must last through the lookup and the printing. The exit status is 0 only if exactly two owners
   come back, matching write_copies. */
static const char topology[] =
    "<nodes write_copies=\"2\">"
    "<node id=\"b8a1abcd-1a69-46c7-8da4-f9fc3c6da5d7\" address=\"10.1.0.1\" port=\"8112\" apiport=\"8443\" "
    "weight=\"128\"/>"
    "<node id=\"1710cf53-27ac-435a-ba97-c643656412a9\" address=\"10.1.0.2\" port=\"8112\" apiport=\"8443\" "
    "weight=\"128\"/>"
    "<node id=\"8ca59966-66ce-4b36-8512-bd1311072231\" address=\"10.1.0.3\" port=\"8112\" apiport=\"8443\" "
    "weight=\"128\"/>"
    "</nodes>";

int main(void) {
  libmirvel_init();
  xmlDocPtr doc = xmlReadMemory(topology, (int)strlen(topology), NULL, NULL, XML_PARSE_NONET);
  if (!doc) return 1;
  char *err = NULL;
  topo_config *tc = topo_compile(doc, NULL, &err); /* NULL: no expected signature */
  xmlFreeDoc(doc);
  if (!tc) {
    fprintf(stderr, "topology refused: %s", err ? err : "?\n");
    /* The error text is the caller's to free. */
    free(err);
    return 1;
  }
  printf("signature %s, %d copies\n", tc->hex_signature, tc->w_count);

  unsigned char check[16];
  kest_uuid_parse("3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01", check);
  const char *name = "cpu.user";
  mem_reader_t r;
  mem_reader_init_mem(&r, name, strlen(name));
  mirvel_metric_locator_t *ml = mirvel_metric_locator_create(check, &r, METRIC_TYPE_NUMERIC);
  host_config *owners[MAX_W];
  /* The results point to hosts held by tc, so they are printed before topo_free. Without a locator
     n is 0, which prints nothing and makes the program exit with 1. */
  int n = ml ? topo_find_insertion_point_config_locator(tc, ml, owners, 0) : 0; /* 0: all copies */
  for (int i = 0; i < n; i++) printf("%s %s\n", i == 0 ? "primary" : "copy   ", owners[i]->url_prefix);
  if (ml) mirvel_metric_locator_deref(ml);
  topo_free(tc);
  return n == 2 ? 0 : 1;
}
