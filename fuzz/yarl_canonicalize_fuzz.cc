// Canonicalisation never crashes, always fits what it reports, and is
// idempotent; tag-set parsing of the same bytes never leaks or crashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "yarl/yarl.h"

extern "C" ssize_t yarl_fuzz_canonicalize_full(const char *in, size_t in_len, char *out, size_t out_len,
                                               bool sort_tags, bool merge_blocks);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *in = reinterpret_cast<const char *>(data);
  std::vector<char> out(size * 4 + 64);
  bool sort = size > 0 && (data[0] & 1);
  bool merge = size > 0 && (data[0] & 2);
  ssize_t n = yarl_metric_canonicalize_ex(in, size, out.data(), out.size(), sort || !merge, true, merge);
  // The shortcuts for names already canonical must agree with the full path.
  std::vector<char> full(out.size());
  ssize_t f = yarl_fuzz_canonicalize_full(in, size, full.data(), full.size(), sort || !merge, merge);
  if (f != n || (n > 0 && memcmp(full.data(), out.data(), (size_t)n) != 0)) abort();
  if (n >= 0) {
    if ((size_t)n >= out.size()) abort();  // canonical text grows by at most 4/3 plus quoting
    std::vector<char> again(out.size() + 64);
    ssize_t m = yarl_metric_canonicalize_ex(out.data(), (size_t)n, again.data(), again.size(), sort || !merge,
                                            true, merge);
    if (m != n || memcmp(out.data(), again.data(), (size_t)n) != 0) abort();
    if (memchr(out.data(), '\0', (size_t)n)) abort();
  }
  yarl_metric_tagset_t set;
  if (yarl_metric_tagset_init(&set, in, size) == 0) {
    for (int i = 0; i < set.tag_count; i++)
      if (set.tags[i].category_size == 0 || set.tags[i].category_size > set.tags[i].total_size) abort();
    yarl_metric_tagset_cleanup(&set);
  }
  return 0;
}
