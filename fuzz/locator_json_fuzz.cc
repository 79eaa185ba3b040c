// A locator from arbitrary JSON is NULL or round-trips through its JSON form.
#include <cstdint>
#include <cstdlib>

#include "kest/kest_json.h"
#include "util/metric_locator.h"

// Bytes that parse as JSON and yield a locator go out to JSON and back into a second locator,
// which must agree with the first; other input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_json_object *o = kest_json_tokener_parse_len(reinterpret_cast<const char *>(data), size, nullptr);
  if (!o) return 0;
  mirvel_metric_locator_t *ml = mirvel_metric_locator_from_json(o);
  // Released before the null check, so a refused locator leaks no tree; ml is used afterwards and
  // must not point into it.
  kest_json_object_put(o);
  if (!ml) return 0;
  kest_json_object *again = mirvel_metric_locator_to_json(ml);
  mirvel_metric_locator_t *back = mirvel_metric_locator_from_json(again);
  kest_json_object_put(again);
  // The null test comes first, so the getters never see a null back. Account id and type are
  // compared separately, whatever the equality call covers.
  if (!back || !mirvel_metric_locator_equal(ml, back) ||
      mirvel_metric_locator_get_account_id(back) != mirvel_metric_locator_get_account_id(ml) ||
      mirvel_metric_locator_get_type(back) != mirvel_metric_locator_get_type(ml))
    abort();
  mirvel_metric_locator_deref(back);
  mirvel_metric_locator_deref(ml);
  return 0;
}
