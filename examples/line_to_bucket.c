/* Parse journal lines of one metric and fold them into one rollup bucket. */
#include <stdio.h>
#include <stdlib.h>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"

int main(void) {
  libmirvel_init();
  const char *lines[] = {
      "M\t1\t1700000000.000\t3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01\trequests\tL\t1000",
      "M\t2\t1700000020.000\t3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01\trequests\tL\t1400",
      "M\t3\t1700000040.000\t3f1c2a7e-9b4d-4c61-8e2f-5a6b7c8d9e01\trequests\tL\t1800",
  };
  nnt_multitype bucket = {0}; /* one bucket per period: start each from zero */
  metric_value_t *last = NULL; /* the previous sample, kept across buckets */
  int drun = 0, crun = 0;
  for (int i = 0; i < 3; i++) {
    uint64_t ts_ms;
    mirvel_metric_locator_t *ml = NULL;
    metric_value_t v = {0};
    int rc = parse_Mline(lines[i], &ts_ms, &ml, &v, false);
    if (rc != 1) {
      fprintf(stderr, "line %d refused: %d\n", i + 1, rc);
      return 1;
    }
    add_data_to_bucket(&v, &last, &bucket, &drun, &crun);
    mirvel_metric_locator_deref(ml);
  }
  free(last);
  printf("samples %u, mean %llu, derivative %g/s, counter %g/s\n", bucket.count,
         (unsigned long long)bucket.value.v_uint64, bucket.derivative, bucket.counter);
  return bucket.count == 3 && bucket.derivative == 20.0f ? 0 : 1;
}
