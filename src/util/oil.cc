/*
 * Keeps sorted lists of closed number intervals and answers position, overlap and equality
 * questions about them. A put runs under the seek mode and first tries to stretch a neighbouring
 * interval with single atomic stores; only when none is near enough does it upgrade to write, open
 * a slot and drop back. Readers hold the shared mode through a scope guard and load bounds
 * atomically, since a put may move them meanwhile. Comparing and merging copy one list first, so
 * that no thread holds two lists' locks. Helpers ending in _locked take no lock themselves.
 */
#include "util/oil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/module_streams.hh"

namespace {

constexpr uint32_t G = ACTIVITY_INTERVAL_GAP;

// Bounds change in place under the seek mode while readers look: each is
// one aligned 32-bit store, read and written atomically.
uint32_t ld(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
void st(uint32_t &v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// Readers get a const list but must still change its lock word.
kest_plock_t *lockword(const oil_list_t *oil) { return const_cast<kest_plock_t *>(&oil->lock); }

// Holds the shared mode for a scope, so early returns release it too. Not copyable, since a copy
// would drop the mode twice.
class shared_guard {
 public:
  explicit shared_guard(const oil_list_t *oil) : l_(lockword(oil)) { kest_plock_take_r(l_); }
  ~shared_guard() { kest_plock_drop_r(l_); }
  shared_guard(const shared_guard &) = delete;
  shared_guard &operator=(const shared_guard &) = delete;

 private:
  kest_plock_t *l_;
};

kest_log_stream_t err_stream() {
  auto s = mirvel::g_oil_log.err();
  return s ? s : kest_error;
}
kest_log_stream_t dbg_stream() {
  auto s = mirvel::g_oil_log.dbg();
  return s ? s : kest_debug;
}

// Capacity 0, as in the clone of an empty list, goes straight to 16.
uint32_t grown_capacity(uint32_t cap) {
  if (cap == 1) return 2;
  if (cap == 2) return 8;
  if (cap <= 8) return 16;
  return cap + 16;
}

// The position rule: found -> index; else -1 below, i between i and i+1,
// n above, 0 when empty. First and last intervals are tested directly, the
// interior by bisection.
bool find_locked(const oil_list_t *oil, uint32_t target, int32_t *pos) {
  uint32_t n = oil->size;
  const oil_interval_t *e = oil->entries;
  if (n == 0) {
    *pos = 0;
    return false;
  }
  if (target < ld(e[0].first)) {
    *pos = -1;
    return false;
  }
  if (target <= ld(e[0].last)) {
    *pos = 0;
    return true;
  }
  if (target > ld(e[n - 1].last)) {
    *pos = static_cast<int32_t>(n);
    return false;
  }
  if (target >= ld(e[n - 1].first)) {
    *pos = static_cast<int32_t>(n - 1);
    return true;
  }
  // Only lists of two or more intervals get here, with target between the first interval's end and
  // the last one's start. With (10,20),(200,210),(400,410) and target 300, mid = 1 moves lo to 1;
  // 300 > 210, so the result is false with position 1.
  uint32_t lo = 0, hi = n - 1;  // e[lo].first <= target < e[hi].first
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (ld(e[mid].first) <= target)
      lo = mid;
    else
      hi = mid;
  }
  *pos = static_cast<int32_t>(lo);
  return target <= ld(e[lo].last);
}

// Logging is made synchronous first, because abort() ends the process without a normal shutdown.
[[noreturn]] void fatal_no_memory(const oil_list_t *oil) {
  kest_log_go_synch();
  kest_log(err_stream(), nullptr, __FILE__, __LINE__,
           "[FATAL] Couldn't get oil_last_locked in oil_append_after_locked - oil->size = %d\n",
           static_cast<int>(oil->size));
  abort();
}

// When full, the two halves are copied around the new slot into a larger array and the old one is
// freed, so pointers and references into entries are dead afterwards. The zero-length checks also
// keep a null entries pointer out of memcpy.
void expand_locked(oil_list_t *oil, int32_t pos) {
  uint32_t n = oil->size;
  uint32_t at = (pos < 0 || static_cast<uint32_t>(pos) > n) ? n : static_cast<uint32_t>(pos);
  if (n == oil->capacity) {
    uint32_t cap = grown_capacity(oil->capacity);
    auto *fresh = static_cast<oil_interval_t *>(malloc(sizeof(oil_interval_t) * cap));
    if (!fresh) fatal_no_memory(oil);
    if (at) memcpy(fresh, oil->entries, sizeof(oil_interval_t) * at);
    if (n > at) memcpy(fresh + at + 1, oil->entries + at, sizeof(oil_interval_t) * (n - at));
    free(oil->entries);
    oil->entries = fresh;
    oil->capacity = cap;
  } else if (n > at) {
    memmove(oil->entries + at + 1, oil->entries + at, sizeof(oil_interval_t) * (n - at));
  }
  oil->entries[at] = {0, 0};
  oil->size = n + 1;
}

// One put. With `exclusive` the caller holds write for the whole operation;
// otherwise it holds seek and upgrades only to add a slot.
class putter {
 public:
  putter(oil_list_t *oil, bool exclusive) : oil_(oil), exclusive_(exclusive) {}

  bool put(uint32_t first, uint32_t last) {
    uint32_t n = oil_->size;
    if (n == 0) return add_slot(0, first, last);
    oil_interval_t &tail = e(n - 1);
    // With a tail of (100,200), a range starting at 296 still stretches the tail, while 297 opens
    // a new slot.
    if (first > tail.last + G) return add_slot(static_cast<int32_t>(n), first, last);
    if (first > tail.last || (first >= tail.first && last > tail.last)) {
      st(tail.last, last);
      return true;
    }
    if (first >= tail.first) return false;  // already covered
    int32_t p, q;
    // From here on first lies below the tail interval. If both ends fall into the same gap, no
    // interval is met and insert_after decides alone.
    bool found1 = find_locked(oil_, first, &p);
    if (found1 && last <= e(p).last) return false;
    if (!found1 && !find_locked(oil_, last, &q) && q == p) return insert_after(p, first, last);

    bool changed = false;
    uint32_t cursor;
    int32_t i;
    // The range starts below the list and reaches e(0) at least, so e(0) is lowered to first.
    // cursor is the next number not yet covered.
    if (p == -1) {
      st(e(0).first, first);
      changed = true;
      cursor = e(0).last + 1;
      i = (n > 1 && cursor >= e(1).first) ? 1 : 0;
    } else {
      cursor = first;
      i = p;
    }
    if (last < cursor) return changed;
    for (;;) {
      if (last <= e(i).last) return changed;
      // Closes the hole before the next interval by lowering its start; touching intervals stay
      // separate, since slots are never removed. Putting (15,205) into (10,20),(200,210) gives
      // start = max(15, 21) = 21 and the list (10,20),(21,210).
      if (static_cast<uint32_t>(i) + 1 < n && e(i + 1).first <= last + G + 1) {
        uint32_t start = std::max(cursor, e(i).last + 1);
        if (e(i + 1).first != start) {
          st(e(i + 1).first, start);
          changed = true;
        }
        cursor = e(i + 1).last + 1;
        // Steps over an interval that already touches the one just handled, as there is no hole
        // between them.
        i = (static_cast<uint32_t>(i) + 2 < n && cursor >= e(i + 2).first) ? i + 2 : i + 1;
        if (last < cursor) return changed;
      } else {
        return insert_after(i, first, last);
      }
    }
  }

 private:
  oil_interval_t &e(int32_t i) { return oil_->entries[i]; }

  // [first, last] lies in the gap after e[p] (before e[0] for p = -1).
  bool insert_after(int32_t p, uint32_t first, uint32_t last) {
    uint32_t n = oil_->size;
    bool has_next = static_cast<uint32_t>(p + 1) < n;
    if (p >= 0) {
      // A next interval starting within 96 of last pulls last up against it. Putting (50,120) into
      // (10,20),(200,210) sets last to 199; 20 + 96 > 50, so the first interval becomes (10,199).
      if (has_next && e(p + 1).first <= last + G) last = e(p + 1).first - 1;
      if (e(p).last + G > first) {
        st(e(p).last, last);
        return true;
      }
      if (has_next && first + G > e(p + 1).first) {
        st(e(p + 1).first, first);
        return true;
      }
    }
    // Also catches a last stretched above: (200,350) put into (10,20),(400,410) has last = 399 and
    // turns the second interval into (200,410). Before e[0] nothing was stretched, so only a range
    // that touches e[0] joins it.
    if (has_next && last + 1 >= e(p + 1).first && e(p + 1).last >= last) {
      st(e(p + 1).first, first);
      return true;
    }
    return add_slot(p + 1, first, last);
  }

  // The upgrade is needed because readers may be walking the array that expand_locked shifts or
  // frees. The seek mode has kept other writers out, so the position found earlier still holds.
  bool add_slot(int32_t at, uint32_t first, uint32_t last) {
    if (!exclusive_) kest_plock_s_to_w(&oil_->lock);
    expand_locked(oil_, at);
    oil_->entries[at] = {first, last};
    if (!exclusive_) kest_plock_w_to_s(&oil_->lock);
    return true;
  }

  oil_list_t *oil_;
  bool exclusive_;
};

// The largest accepted bound is 4294967198; adding 96 + 1 gives 4294967295, which still fits 32
// bits. Checking last is enough, as first is not above it.
bool put_refused(uint32_t first, uint32_t last) {
  return first > last || (first == 0 && last == 0) || last >= OIL_BOUND_LIMIT;
}

// Size and slots stay fixed under the guard, but a concurrent oil_put may move bounds during the
// copy, so the result can mix values from before and after it.
std::vector<oil_interval_t> snapshot(const oil_list_t *oil) {
  shared_guard g(oil);
  std::vector<oil_interval_t> v(oil->size);
  for (uint32_t i = 0; i < oil->size; i++) v[i] = {ld(oil->entries[i].first), ld(oil->entries[i].last)};
  return v;
}

}  // namespace

extern "C" {

void oil_lib_init(void) { mirvel::module_init(mirvel::g_oil_log, "debug/oil", "error/oil"); }

oil_list_t *oil_alloc_cap(uint32_t cap) {
  auto *oil = static_cast<oil_list_t *>(calloc(1, sizeof(oil_list_t)));
  if (!oil) return nullptr;
  if (cap) {
    oil->entries = static_cast<oil_interval_t *>(calloc(cap, sizeof(oil_interval_t)));
    if (!oil->entries) {
      free(oil);
      return nullptr;
    }
  }
  oil->capacity = cap;
  kest_plock_init(&oil->lock);
  return oil;
}

oil_list_t *oil_alloc(void) { return oil_alloc_cap(1); }

void oil_free(oil_list_t *oil) {
  if (!oil) return;
  // Never dropped, because the lock word lies in the memory being freed. No other thread may use
  // the list from here on.
  kest_plock_take_r(&oil->lock);
  free(oil->entries);
  free(oil);
}

oil_list_t *oil_clone(const oil_list_t *src) {
  if (!src) return oil_alloc();
  shared_guard g(src);
  oil_list_t *c = oil_alloc_cap(src->size);
  if (!c) return nullptr;
  for (uint32_t i = 0; i < src->size; i++)
    c->entries[i] = {ld(src->entries[i].first), ld(src->entries[i].last)};
  c->size = src->size;
  return c;
}

uint32_t oil_size(const oil_list_t *oil) {
  if (!oil) return 0;
  shared_guard g(oil);
  return oil->size;
}

uint32_t oil_capacity(const oil_list_t *oil) {
  if (!oil) return 0;
  shared_guard g(oil);
  return oil->capacity;
}

bool oil_put(oil_list_t *oil, uint32_t first, uint32_t last) {
  if (!oil || put_refused(first, last)) return false;
  // Seek admits one putter at a time while readers continue. add_slot returns to seek after its
  // upgrade, so the drop below fits both paths.
  kest_plock_take_s(&oil->lock);
  bool changed = putter(oil, false).put(first, last);
  kest_plock_drop_s(&oil->lock);
  return changed;
}

bool oil_epoch_apoc(const oil_list_t *oil, uint32_t *first, uint32_t *last) {
  if (!oil) return false;
  shared_guard g(oil);
  if (oil->size == 0) return false;
  if (first) *first = ld(oil->entries[0].first);
  if (last) *last = ld(oil->entries[oil->size - 1].last);
  return true;
}

bool oil_find(const oil_list_t *oil, uint32_t target, int32_t *pos) {
  if (!oil) return false;
  int32_t p;
  bool found;
  {
    shared_guard g(oil);
    found = find_locked(oil, target, &p);
  }
  if (pos) *pos = p;
  return found;
}

// Looks up first before testing for an empty range, so pos is filled in that case too.
bool oil_range_contains(const oil_list_t *oil, uint32_t first, uint32_t last, int32_t *pos) {
  if (!oil) return false;
  int32_t p, q;
  bool hit;
  {
    shared_guard g(oil);
    bool found = find_locked(oil, first, &p);
    if (first > last) {
      hit = false;  // an empty range meets nothing
    } else if (found) {
      hit = true;
    } else if (!find_locked(oil, last, &q) && q == p) {
      hit = false;  // both ends in one gap
    } else {
      hit = true;
      // Turns the gap position into the index of the interval after it: for (50,205) on
      // (10,20),(200,210), position 0 becomes 1.
      p++;
    }
  }
  if (pos) *pos = p;
  return hit;
}

bool oil_exact_match(const oil_list_t *aa, const oil_list_t *bb) {
  if (aa == bb) return true;
  if (!aa || !bb) return oil_size(aa ? aa : bb) == 0;
  // Compare against a snapshot so that two shared modes are never held at
  // once (a pending writer on one could otherwise close a wait cycle).
  std::vector<oil_interval_t> a = snapshot(aa);
  shared_guard g(bb);
  if (a.size() != bb->size) return false;
  for (uint32_t i = 0; i < bb->size; i++)
    if (a[i].first != ld(bb->entries[i].first) || a[i].last != ld(bb->entries[i].last)) return false;
  return true;
}

bool oil_merge_inplace(oil_list_t **dst, const oil_list_t *src) {
  if (!dst || !src) return false;
  if (!*dst) {
    *dst = oil_alloc();
    if (!*dst) return false;
  }
  if (*dst == src) {
    kestL(err_stream(), "warning: oil_merge_inplace - src (%p) == dst (%p) - size %d\n",
          static_cast<const void *>(src), static_cast<void *>(*dst), static_cast<int>(oil_size(src)));
    return false;
  }
  std::vector<oil_interval_t> items = snapshot(src);
  // A list created above stays in *dst even when this returns false.
  if (items.empty()) return false;
  oil_list_t *d = *dst;
  // Write is held for the whole batch, so readers see either none or all of the merge.
  kest_plock_take_w(&d->lock);
  bool changed = false;
  putter p(d, true);
  for (auto &iv : items)
    if (!put_refused(iv.first, iv.last)) changed |= p.put(iv.first, iv.last);
  kest_plock_drop_w(&d->lock);
  return changed;
}

bool oil_valid(const oil_list_t *oil) {
  if (!oil) return true;
  shared_guard g(oil);
  if (oil->capacity < oil->size) return false;
  // Neither the starts nor the ends may decrease from one interval to the next.
  for (uint32_t i = 0; i < oil->size; i++) {
    uint32_t f = ld(oil->entries[i].first), l = ld(oil->entries[i].last);
    if (l < f) return false;
    if (i > 0 && l < ld(oil->entries[i - 1].last)) return false;
    if (i + 1 < oil->size && ld(oil->entries[i + 1].first) < f) return false;
  }
  return true;
}

// The callback must not put into this list: adding a slot would wait for the shared mode held
// here.
void oil_iter(const oil_list_t *oil, oil_iter_func_t f, void *closure) {
  if (!oil || !f) return;
  shared_guard g(oil);
  for (uint32_t i = 0; i < oil->size; i++)
    f(closure, i, oil->size, ld(oil->entries[i].first), ld(oil->entries[i].last));
}

size_t oil_print(const oil_list_t *oil, char *buff, size_t len) {
  if (buff && len > 0) buff[0] = '\0';
  if (!oil) return 0;
  std::string text = "[";
  {
    shared_guard g(oil);
    // The longest piece, a comma and two ten-digit bounds, takes 24 characters plus the NUL.
    char one[32];
    for (uint32_t i = 0; i < oil->size; i++) {
      snprintf(one, sizeof one, "%s(%u,%u)", i ? "," : "", ld(oil->entries[i].first),
               ld(oil->entries[i].last));
      text += one;
    }
  }
  text += "]";
  if (buff && len > 0) {
    // A return value of len or more tells the caller the text was cut: "[(1,2)]" with len 5 stores
    // "[(1," and returns 7.
    size_t n = std::min(len - 1, text.size());
    memcpy(buff, text.data(), n);
    buff[n] = '\0';
  }
  return text.size();
}

void oil_debug(const oil_list_t *oil) {
  if (!oil) return;
  std::string text;
  {
    shared_guard g(oil);
    char one[128];
    snprintf(one, sizeof one, "OIL [%p] size[%u] cap[%u] entries[%p][", static_cast<const void *>(oil),
             oil->size, oil->capacity, static_cast<const void *>(oil->entries));
    text = one;
    for (uint32_t i = 0; i < oil->size; i++) {
      snprintf(one, sizeof one, "%s(%u,%u)", i ? "," : "", ld(oil->entries[i].first),
               ld(oil->entries[i].last));
      text += one;
    }
  }
  text += "]\n";
  // Printed after the guard is gone, so slow output does not hold up writers.
  fputs(text.c_str(), stderr);
}

void oil_dump(const oil_list_t *oil) {
  if (!oil) return;
  kest_log_stream_t ls = dbg_stream();
  shared_guard g(oil);
  kestL(ls, "OIL [%p] size[%u] cap[%u] entries[%p][", static_cast<const void *>(oil), oil->size,
        oil->capacity, static_cast<const void *>(oil->entries));
  for (uint32_t i = 0; i < oil->size; i++) {
    if (i) kestL(ls, ",");
    kestL(ls, "(%u,%u)", ld(oil->entries[i].first), ld(oil->entries[i].last));
  }
  kestL(ls, "]\n");
}

// Takes no lock itself.
void PRV_oil_expand(oil_list_t *oil, int32_t pos) {
  if (oil) expand_locked(oil, pos);
}

}  // extern "C"
