// JSON parsing of arbitrary bytes: no fault, no leak, and what parses
// serialises to text that parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kest/kest_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *err = nullptr;
  kest_json_object *o = kest_json_tokener_parse_len(reinterpret_cast<const char *>(data), size, &err);
  if (!o) {
    free(err);
    return 0;
  }
  if (err) abort();
  std::string text = kest_json_object_to_json_string(o);
  kest_json_object *again = kest_json_tokener_parse_len(text.data(), text.size(), nullptr);
  if (!again || text != kest_json_object_to_json_string(again)) abort();
  kest_json_object_put(again);
  kest_json_object_put(o);
  return 0;
}
