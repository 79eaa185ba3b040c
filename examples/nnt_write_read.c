/* Write a few rollup values into an NNT file and read them back, through
 * the handle and through a read-only image. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "libmirvel_init.h"
#include "nnt/nnt.h"

int main(void) {
  libmirvel_init();
  char dir[] = "/tmp/mirvel-nnt-example-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char path[64];
  snprintf(path, sizeof path, "%s/cpu.60.nnt", dir);

  /* One slot per minute from 1700000040 on. */
  const uint64_t epoch = 1700000040, period = 60;
  if (nnt_create(NULL, path, epoch, period, 0644) != 0) return 1;
  char *err = NULL;
  nnt_handle *h = nnt_open(path, &err);
  if (!h) {
    fprintf(stderr, "%s: %s\n", path, err);
    return 1;
  }
  for (int i = 0; i < 3; i++) {
    nnt_multitype m = {0};
    m.type = NNT_TYPE_DOUBLE;
    m.value.v_double = 40.0 + i;
    m.count = 6;
    if (nnt_put(h, epoch + i * period, &m) != 1) return 1;
  }

  nnt_multitype back = {0};
  int ok = nnt_get(h, epoch + period, &back) == 1 && back.value.v_double == 41.0;
  nnt_handle_readfast *rf = nnt_acquire_readfast(h); /* readable from any thread */
  ok = ok && rf && nnt_get_fast(rf, epoch + 2 * period + 30, &back) == 1 && back.value.v_double == 42.0;
  printf("slot 2: %s %g from %u samples\n", back.type == NNT_TYPE_DOUBLE ? "double" : "?", back.value.v_double,
         back.count);
  nnt_release_readfast(rf);
  nnt_close(h);
  unlink(path);
  rmdir(dir);
  return ok ? 0 : 1;
}
