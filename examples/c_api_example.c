/* A plain C program against libmirvel's public headers: start the library,
 * hash a metric key and split it with a reader. */
#include <stdio.h>
#include <string.h>

#include "libmirvel_init.h"
#include "topo/topo_hash.h"
#include "util/mem_reader.h"

int main(void) {
  const char *key = "8a3e8a8e-43fa-4a4e-9f3d-5c1e2b7a9d10-cpu`idle";
  uint8_t sig[32];
  char hex[65];
  mem_reader_t all, rest;
  size_t pos;

  libmirvel_init();
  topo_hash(key, strlen(key), sig);
  topo_hash_to_hex(sig, hex);

  mem_reader_init_mem(&all, key, strlen(key));
  pos = mem_reader_find_pos_after_sep_from_end(&all, '`', &rest);
  printf("key %s\nsha256 %s\nafter '`' at %zu: %.*s\n", key, hex, pos, (int)mem_reader_get_buffer_size(&rest),
         mem_reader_get_buffer(&rest));
  return (strlen(hex) == 64 && pos > 0) ? 0 : 1;
}
