// parse_Mline on arbitrary bytes, in both line forms: never a crash, and
// whatever it hands back is released cleanly. The first byte picks the
// ignored-extension set's state so the lookup path is fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    tallyerd_rollup_init();
    mirvel_metric_locator_lib_init();
    mirvel_metric_name_lib_init();
    return true;
  }();
  (void)once;
  if (size > 0 && data[0] == 'X') {
    static bool ext = [] {
      store_extension_to_ignore("bar");
      store_extension_to_ignore("count");
      return true;
    }();
    (void)ext;
  }
  std::string line(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  for (bool bundled : {false, true}) {
    uint64_t ts = 0;
    mirvel_metric_locator_t *ml = nullptr;
    metric_value_t v;
    memset(&v, 0, sizeof v);
    int rc = parse_Mline(line.c_str(), &ts, &ml, &v, bundled);
    if (rc == 1) {
      if (v.type == MIRVEL_METRIC_STRING && !v.is_null) free(v.storage.v_string);
      mirvel_metric_locator_deref(ml);
    } else if (ml != nullptr) {
      abort();  // a refused line must not hand back a locator
    }
  }
  return 0;
}
