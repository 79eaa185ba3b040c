// parse_Mline on arbitrary bytes, in both line forms: never a crash, and
// whatever it hands back is released cleanly; its steps (split, identity,
// value) agree with it. The first byte picks the ignored-extension set's
// state so the lookup path is fuzzed too. A value's type byte may match no
// enumerator, so it is only ever read as a number.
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
    int kind;
    memcpy(&kind, &v.type, sizeof kind);
    if (rc == 1) {
      if (kind == MIRVEL_METRIC_STRING && !v.is_null) free(v.storage.v_string);
      mirvel_metric_locator_deref(ml);
    } else if (ml != nullptr) {
      abort();  // a refused line must not hand back a locator
    }
    // The steps give the same result, except -8 (only the locator can say).
    tallyerd_mline_t f;
    int step = tallyerd_mline_split(line.c_str(), strlen(line.c_str()), bundled, &f);
    unsigned char uuid[16];
    int account = 0;
    metric_value_t sv;
    memset(&sv, 0, sizeof sv);
    unsigned fit = 0;
    if (step == 1) step = tallyerd_mline_identity(&f, uuid, &account);
    if (step == 0 && line[0] == 'M') step = tallyerd_mline_value(&f, &sv, &fit) == 0 ? 1 : -9;
    if (step != rc && rc != -8) abort();
    if (step == 1 && (sv.is_null != v.is_null || memcmp(&sv.type, &v.type, sizeof v.type) != 0)) abort();
  }
  return 0;
}
