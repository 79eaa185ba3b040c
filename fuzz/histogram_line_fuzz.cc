// decode_histogram_string on arbitrary bytes: never a crash, nothing leaked,
// and the locator written only where the result says so. The first byte
// picks the line form and the size of the check-field copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libmirvel_init.h"
#include "util/histogram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mirvel_metric_locator_lib_init();
    mirvel_metric_name_lib_init();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  bool bundled = data[0] & 1;
  size_t cid_len = data[0] >> 1;  // 0 to 127; 0 passes no copy
  std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<char> cid(cid_len + 1);
  uint64_t ms = 0;
  auto *unset = reinterpret_cast<mirvel_metric_locator_t *>(0x10);
  mirvel_metric_locator_t *ml = unset;
  metric_value_t v;
  std::memset(&v, 0, sizeof v);
  int rc =
      decode_histogram_string(line.c_str(), &ms, &ml, &v, bundled, cid_len ? cid.data() : nullptr, cid_len);
  if (rc == 1) {
    if (!ml) abort();
    // The list takes the text (and frees the caller's) or refuses a null value.
    histogram_data_t list{};
    if (add_histogram_to_list(&list, ms, ml, &v, false, nullptr) != 1 && !v.is_null) abort();
    free_histogram_entry_chain(list.head);
    mirvel_metric_locator_deref(ml);
  } else if (rc == -8 ? ml != nullptr : ml != unset) {
    abort();
  }
  return 0;
}
