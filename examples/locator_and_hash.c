/* A metric's identity: its canonical name, its key text and the SHA-256 of
 * the key, which places it on the cluster's ring. */
#include <stdio.h>
#include <string.h>

#include "kest/kest_uuid.h"
#include "libmirvel_init.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"

int main(void) {
  libmirvel_init();
  unsigned char check[16];
  if (kest_uuid_parse("3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01", check) != 0) return 1;
  const char *name = "net.bytes_in|ST[iface:eth0,host:a]";
  mem_reader_t r;
  mem_reader_init_mem(&r, name, strlen(name));
  mirvel_metric_locator_t *ml = mirvel_metric_locator_create(check, &r, METRIC_TYPE_NUMERIC);
  if (!ml) return 1;

  char key[MAX_METRIC_NAME_WITH_UUID_LEN], hex[65];
  mirvel_metric_locator_get_key(ml, key, sizeof key);
  topo_hash_to_hex(mirvel_metric_locator_get_hash(ml), hex);
  printf("canonical: %s\nkey: %s\nsha256: %s\n", mirvel_metric_locator_get_name_with_tags(ml), key, hex);

  /* The placement key is the SHA-256 of the key text. */
  uint8_t again[32];
  topo_hash(key, strlen(key), again);
  int same = memcmp(again, mirvel_metric_locator_get_hash(ml), 32) == 0;
  mirvel_metric_locator_deref(ml);
  return same ? 0 : 1;
}
