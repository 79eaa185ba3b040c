// A locator from arbitrary b64 path text (and sometimes an arbitrary UUID
// text) is NULL or round-trips through its own b64 path (a name that is
// empty once canonical has the UUID alone as its path).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kest/kest_b64.h"
#include "util/metric_locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  if (!in.empty() && (in[0] & 1) && in.size() >= 37) {
    uuid = in.substr(1, 36);
    in = in.substr(37);
  }
  mirvel_metric_locator_t *ml = mirvel_metric_locator_from_b64_path(uuid.c_str(), in.c_str());
  if (!ml) return 0;
  std::vector<char> path(38 + kest_b64_encode_len(mirvel_metric_locator_get_name_len_with_tags(ml)) + 1);
  if (mirvel_metric_locator_b64_path(ml, path.data(), path.size()) != 37) abort();
  // A name that canonicalises to nothing ("|ST[]") has the UUID alone as its
  // path, which names no locator: nothing to read back.
  if (mirvel_metric_locator_get_name_len_with_tags(ml) == 0) {
    if (path[36] != '\0') abort();
    mirvel_metric_locator_deref(ml);
    return 0;
  }
  mirvel_metric_locator_t *back = mirvel_metric_locator_from_b64_path(path.data(), path.data() + 37);
  if (!back || !mirvel_metric_locator_equal(ml, back)) abort();
  mirvel_metric_locator_deref(back);
  mirvel_metric_locator_deref(ml);
  return 0;
}
