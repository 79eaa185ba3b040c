// Sequences of puts and merges from arbitrary bytes: the list must stay
// sorted and free of overlaps, and cover every number ever put.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "util/oil.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

uint32_t take32(const uint8_t *&p, const uint8_t *end) {
  uint32_t v = 0;
  size_t n = std::min<size_t>(4, static_cast<size_t>(end - p));
  memcpy(&v, p, n);
  p += n;
  return v;
}

void check_list(const oil_list_t *o, const std::set<std::pair<uint32_t, uint32_t>> &puts) {
  check(oil_valid(o));
  for (uint32_t i = 1; i < o->size; i++) check(o->entries[i].first > o->entries[i - 1].last);
  for (auto &[f, l] : puts) {
    check(oil_find(o, f, nullptr) && oil_find(o, l, nullptr));
    check(oil_range_contains(o, f, l, nullptr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *p = data, *end = data + size;
  oil_list_t *a = oil_alloc(), *b = oil_alloc_cap(0);
  std::set<std::pair<uint32_t, uint32_t>> put_a, put_b;
  while (p < end) {
    uint8_t op = *p++;
    uint32_t x = take32(p, end), span = take32(p, end);
    // Mostly small numbers near each other, so the merge rules interact;
    // sometimes raw values, to reach the refused and the largest bounds.
    uint32_t first = (op & 0x80) ? x : x % 2048, last = first + ((op & 0x40) ? span : span % 300);
    if (last < first) last = first;
    oil_list_t *o = (op & 1) ? b : a;
    auto &log = (op & 1) ? put_b : put_a;
    if ((op & 0x0e) == 0x0e) {
      oil_list_t *from = (op & 1) ? a : b;
      auto &from_log = (op & 1) ? put_a : put_b;
      oil_merge_inplace(&o, from);
      log.insert(from_log.begin(), from_log.end());
    } else {
      bool changed = oil_put(o, first, last);
      bool refused = (first == 0 && last == 0) || last >= OIL_BOUND_LIMIT;
      if (refused) check(!changed);
      if (!refused) log.emplace(first, last);
    }
  }
  check_list(a, put_a);
  check_list(b, put_b);
  oil_list_t *c = oil_clone(a);
  check(oil_exact_match(a, c));
  oil_free(c);
  char text[64];
  check(oil_print(a, text, sizeof text) >= 2);
  oil_free(a);
  oil_free(b);
  return 0;
}
