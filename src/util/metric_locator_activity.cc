// A locator's activity windows and latest values.
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "kest/kest_memory.h"
#include "kest/kest_rwlock32.h"
#include "kest/kest_util.h"
#include "kest/kest_uuid.h"
#include "util/metric_locator.h"
#include "util/metric_locator_internal.hh"

using mirvel::locator::dbg;
using mirvel::locator::err;

namespace {

// Set once at start-up, before the locators are shared.
uint64_t g_active_before = 0;
// Milliseconds, compared with a strict greater-than, so a value stamped exactly at the bound is
// accepted and the default UINT64_MAX rejects nothing. Only the numeric update consults it; text
// and histogram updates do not.
uint64_t g_future_bound = UINT64_MAX;
bool g_implicit_latest = false;

// 86400 / 300 = 288, so the first and last window numbers that is_active asks about differ by
// exactly 288.
constexpr uint64_t kActiveSpanSeconds = 86400;
const char kHistFn[] = "mirvel_metric_locator_update_hist_withstream";

kest_rwlock32_t *oil_lock(mirvel_metric_locator_t *ml) { return &ml->activity_oil_lock; }

// ThreadSanitizer cannot see through Concurrency Kit's inline assembly, so
// the lock's ordering is spelled out for it.
#if defined(__SANITIZE_THREAD__)
inline void tsan_acquired(void *l) { __tsan_acquire(l); }
inline void tsan_releasing(void *l) { __tsan_release(l); }
#else
inline void tsan_acquired(void *) {}
inline void tsan_releasing(void *) {}
#endif

// Holds one locator's last_update_lock for a scope, so early returns release it too. The lock is
// not recursive: a thread that takes it twice on one locator spins forever. Copying is deleted
// because a copy would unlock a second time.
struct spin_guard {
  ck_spinlock_fas_t *l;
  explicit spin_guard(ck_spinlock_fas_t *lock) : l(lock) {
    ck_spinlock_fas_lock_eb(l);
    tsan_acquired(l);
  }
  ~spin_guard() {
    // Must come before the unlock; afterwards another thread could already own the lock before the
    // release had been recorded.
    tsan_releasing(l);
    ck_spinlock_fas_unlock(l);
  }
  spin_guard(const spin_guard &) = delete;
  spin_guard &operator=(const spin_guard &) = delete;
};

// Pairs begin and end of a safe-memory section. Where a function also takes a spin_guard, the
// section is declared first, so the lock is dropped before the section ends.
struct section {
  section() { kest_memory_begin(); }
  ~section() { kest_memory_end(); }
  section(const section &) = delete;
  section &operator=(const section &) = delete;
};

// Record pointers are published once under the spin lock and read before it
// by the fast paths, so they are accessed atomically.
template <class T>
T *load(T *const &p) {
  // The acquire pairs with the release in publish: a thread that sees a non-null record pointer
  // also sees the zeroed record behind it.
  return std::atomic_ref<T *const>(p).load(std::memory_order_acquire);
}
template <class T>
void publish(T *&p, T *v) {
  std::atomic_ref<T *>(p).store(v, std::memory_order_release);
}
// Times are re-checked under the lock; the unlocked first look only needs
// to be a torn-free read.
uint64_t peek(const uint64_t &v) {
  return std::atomic_ref<const uint64_t>(v).load(std::memory_order_relaxed);
}
// Called with the spin lock held. The store is atomic only because peek may read the same field
// without the lock; relaxed order is enough since the lock orders everything else.
void poke(uint64_t &v, uint64_t x) { std::atomic_ref<uint64_t>(v).store(x, std::memory_order_relaxed); }

bool admitted(bool instantiate) { return g_implicit_latest || instantiate; }

// Double-checked creation of a last-value record. Once published, a record stays at the same
// address until release_bookkeeping, so callers may keep the pointer after the lock is dropped. A
// new record is all zero: time 0, null string, type SML_EMPTY. An update stamped 0 is therefore
// never later than a fresh record and stores nothing. Returns null when creation is not admitted
// or the allocation fails.
template <class T>
T *get_or_create(mirvel_metric_locator_t *ml, T *&slot, bool instantiate) {
  T *r = load(slot);
  if (r) return r;
  if (!admitted(instantiate)) return nullptr;
  spin_guard g(&ml->last_update_lock);
  // Another thread may have created the record between the first look and the lock; without this
  // second look its record would be overwritten and leaked. A plain read is enough because
  // publishing happens under this lock.
  r = slot;
  if (!r) {
    r = static_cast<T *>(calloc(1, sizeof(T)));
    if (r) publish(slot, r);
  }
  return r;
}

// Stores a new string if whence_ms is later than the record's time; the old
// string goes to the deferred free because readers may still hold it.
template <class T>
void update_string(mirvel_metric_locator_t *ml, T *rec, char *T::*field, uint64_t whence_ms, const char *s,
                   kest_log_stream_t ls) {
  const char *name = ml->immutable->key_mem;
  section cs;
  // Equal times are rejected, so the first string stored for a given millisecond stays. With 5000
  // stored, an update at 5000 or 4000 leaves here without copying the string or touching the lock.
  if (whence_ms <= peek(rec->whence_ms)) {
    if (ls)
      kestL(ls, "%s: %s not updated, whence %lu was not later\n", kHistFn, name, (unsigned long)whence_ms);
    return;
  }
  if (ls)
    kestL(ls, "%s: %s whence %lu seems later, going for lock\n", kHistFn, name, (unsigned long)whence_ms);
  // Copied before the lock: the lock is held only for a few stores.
  char *copy = kest_memory_safe_strdup(s);
  {
    spin_guard g(&ml->last_update_lock);
    // The unlocked look may be out of date. With 5000 stored, updates at 6000 and 7000 can both
    // pass it; if 7000 gets the lock first, 6000 must be dropped here or time would run backwards.
    if (whence_ms <= rec->whence_ms) {
      free(copy);
      return;
    }
    if (ls)
      kestL(ls, "%s: %s whence %lu confirmed later, updating last time and value\n", kHistFn, name,
            (unsigned long)whence_ms);
    poke(rec->whence_ms, whence_ms);
    char *old = std::atomic_ref<char *>(rec->*field).exchange(copy, std::memory_order_acq_rel);
    kest_memory_safe_free(old);
  }
}

// Time and pointer are read under one lock, so they come from the same update. The pointer
// outlives the lock, and only the caller's safe-memory section keeps a concurrent update from
// having the string freed under the reader; hence the assertion.
template <class T>
bool read_string(mirvel_metric_locator_t *ml, T *rec, char *T::*field, uint64_t *out_whence_ms,
                 const char **out) {
  kestAssert(kest_memory_in_cs());
  spin_guard g(&ml->last_update_lock);
  if (out_whence_ms) *out_whence_ms = rec->whence_ms;
  if (out) *out = rec->*field;
  return true;
}

}  // namespace

namespace mirvel::locator {

// Takes neither of the locator's locks, so no other thread may still be using the locator itself.
// Only strings can outlive it in a reader's hands: the read functions hand out string pointers but
// never record pointers, which is why the records are freed at once and the strings are deferred.
// The locator and its immutable data are left to the caller.
void release_bookkeeping(mirvel_metric_locator_t *ml) {
  oil_free(ml->activity_oil);
  ml->activity_oil = nullptr;
  // Strings other threads may still read go to the deferred free.
  if (ml->last_t || ml->last_h) {
    kest_memory_begin();
    if (ml->last_t) kest_memory_safe_free(ml->last_t->value);
    if (ml->last_h) kest_memory_safe_free(ml->last_h->serialized_value);
    free(ml->last_t);
    free(ml->last_h);
    ml->last_t = nullptr;
    ml->last_h = nullptr;
    kest_memory_end();
  }
  free(ml->last_n);
  ml->last_n = nullptr;
}

}  // namespace mirvel::locator

extern "C" {

void mirvel_metric_locator_set_global_active_before(uint64_t unix_epoch_seconds) {
  g_active_before = unix_epoch_seconds;
}
void mirvel_metric_locator_set_global_future_bound(uint64_t whence_ms) { g_future_bound = whence_ms; }
void mirvel_metric_locator_set_global_implicit_latest(bool on) { g_implicit_latest = on; }

// Exclusive side of the activity lock, needed for changing the list or replacing the pointer to
// it. It is separate from the spin lock, so activity and last-value updates do not wait for each
// other.
void mirvel_metric_locator_oil_lock(mirvel_metric_locator_t *ml) { kest_rwlock32_write_lock(oil_lock(ml)); }
void mirvel_metric_locator_oil_unlock(mirvel_metric_locator_t *ml) {
  kest_rwlock32_write_unlock(oil_lock(ml));
}
void mirvel_metric_locator_oil_shared_lock(mirvel_metric_locator_t *ml) {
  kest_rwlock32_read_lock(oil_lock(ml));
}
void mirvel_metric_locator_oil_shared_unlock(mirvel_metric_locator_t *ml) {
  kest_rwlock32_read_unlock(oil_lock(ml));
}

// Maps the second to its window and adds that single window: 1000 / 300 = 3, so every second from
// 900 to 1199 lands in window 3. The result is what oil_put reports, or false for a null locator
// or when no list can be allocated.
bool mirvel_metric_locator_record_activity(mirvel_metric_locator_t *ml, uint64_t unix_epoch_seconds) {
  if (!ml) return false;
  uint64_t w = unix_epoch_seconds / ACTIVITY_WINDOW_SECONDS;
  // Windows are stored in 32 bits; without this test the cast below would wrap a far-future time
  // into an early window.
  if (w > UINT32_MAX) return false;
  mirvel_metric_locator_oil_lock(ml);
  // The list is created on first use, under the exclusive lock, so two recorders cannot each
  // allocate one.
  if (!ml->activity_oil) ml->activity_oil = oil_alloc();
  bool changed = ml->activity_oil && oil_put(ml->activity_oil, (uint32_t)w, (uint32_t)w);
  mirvel_metric_locator_oil_unlock(ml);
  return changed;
}

// The order of the tests matters. The range 0 to 0 counts as active whatever is recorded, a
// reversed range does not, and a start before the global threshold is active without looking at
// the list: with the threshold at 10000, a range from 9000 is active, while one from 10000 goes on
// to the list. Start 1000 and end 1500 then become windows 3 to 5.
bool mirvel_metric_locator_was_active(mirvel_metric_locator_t *ml, uint64_t start, uint64_t end) {
  if (!ml) return false;
  if (start == 0 && end == 0) return true;
  if (start > end) return false;
  if (g_active_before > start) return true;
  uint64_t first = start / ACTIVITY_WINDOW_SECONDS;
  uint64_t last = end / ACTIVITY_WINDOW_SECONDS;
  if (first > UINT32_MAX) return false;
  // Only the end is clamped. A range that starts beyond the last 32-bit window has already been
  // answered with false.
  if (last > UINT32_MAX) last = UINT32_MAX;
  mirvel_metric_locator_oil_shared_lock(ml);
  bool r = ml->activity_oil && oil_range_contains(ml->activity_oil, (uint32_t)first, (uint32_t)last, nullptr);
  mirvel_metric_locator_oil_shared_unlock(ml);
  return r;
}

bool mirvel_metric_locator_is_active(mirvel_metric_locator_t *ml) {
  if (!ml) return false;
  mirvel_metric_locator_oil_shared_lock(ml);
  bool has = ml->activity_oil != nullptr;
  mirvel_metric_locator_oil_shared_unlock(ml);
  // A locator without a list is inactive here, even where was_active would say true because of the
  // global threshold. The lock is released before was_active takes it again, and that function
  // tests the pointer anew.
  if (!has) return false;
  uint64_t now = kest_now_ms() / 1000;
  // Keeps the unsigned subtraction from wrapping when the clock reads less than a day after the
  // epoch.
  uint64_t start = now > kActiveSpanSeconds ? now - kActiveSpanSeconds : 0;
  return mirvel_metric_locator_was_active(ml, start, now);
}

// The exclusive lock covers this locator's list only; the caller must keep ol unchanged during the
// merge. Merging the locator's own list into itself is skipped and returns false, as is null into
// a locator that has no list.
bool mirvel_metric_locator_merge_oil(mirvel_metric_locator_t *ml, const oil_list_t *ol) {
  if (!ml) return false;
  mirvel_metric_locator_oil_lock(ml);
  bool r = false;
  if (ol != ml->activity_oil) r = oil_merge_inplace(&ml->activity_oil, ol);
  mirvel_metric_locator_oil_unlock(ml);
  return r;
}

void mirvel_metric_locator_set_activity(mirvel_metric_locator_t *ml, const oil_list_t *al) {
  if (!ml) return;
  oil_list_t *old = nullptr;
  mirvel_metric_locator_oil_lock(ml);
  // Passing the locator's own list is a no-op; otherwise it would be replaced by a copy of itself
  // for nothing. The old list is freed after the unlock to keep the exclusive section short.
  if (al != ml->activity_oil) {
    old = ml->activity_oil;
    ml->activity_oil = al ? oil_clone(al) : nullptr;
  }
  mirvel_metric_locator_oil_unlock(ml);
  oil_free(old);
}

// Builds a private list first and installs it in one step, so readers see either the old activity
// or the complete new one. An array without a single usable pair still replaces the old activity,
// with an empty list. The private list is freed here because set_activity stores a clone.
bool mirvel_metric_locator_set_activity_from_json(mirvel_metric_locator_t *ml,
                                                  const kest_json_object *activity) {
  auto *arr = const_cast<kest_json_object *>(activity);
  if (!ml || !kest_json_object_is_type(arr, KEST_JSON_TYPE_ARRAY)) return false;
  oil_list_t *list = oil_alloc();
  if (!list) return false;
  size_t n = kest_json_object_array_length(arr);
  for (size_t i = 0; i < n; i++) {
    kest_json_object *e = kest_json_object_array_get_idx(arr, i);
    if (!kest_json_object_is_type(e, KEST_JSON_TYPE_ARRAY) || kest_json_object_array_length(e) != 2) continue;
    kest_json_object *a = kest_json_object_array_get_idx(e, 0);
    kest_json_object *b = kest_json_object_array_get_idx(e, 1);
    if (!kest_json_object_is_type(a, KEST_JSON_TYPE_INT) || !kest_json_object_is_type(b, KEST_JSON_TYPE_INT))
      continue;
    // 32-bit seconds; truncating division as the format has it.
    int32_t s = (int32_t)kest_json_object_get_int(a);
    int32_t t = (int32_t)kest_json_object_get_int(b);
    // The pair [600, 1250] becomes windows 2 to 4.
    oil_put(list, (uint32_t)(s / ACTIVITY_WINDOW_SECONDS), (uint32_t)(t / ACTIVITY_WINDOW_SECONDS));
  }
  mirvel_metric_locator_set_activity(ml, list);
  oil_free(list);
  return true;
}

// The pointer is read without locking, so the activity lock must be held before this call, not
// just before the list is used: set_activity may swap the list and free it.
oil_list_t *mirvel_metric_locator_get_activity(mirvel_metric_locator_t *ml) {
  return ml ? ml->activity_oil : nullptr;
}

oil_list_t *mirvel_metric_locator_get_activity_clone(mirvel_metric_locator_t *ml) {
  if (!ml) return nullptr;
  mirvel_metric_locator_oil_shared_lock(ml);
  oil_list_t *c = oil_clone(ml->activity_oil);
  mirvel_metric_locator_oil_shared_unlock(ml);
  return c;
}

void mirvel_metric_locator_oil_dump(mirvel_metric_locator_t *ml) {
  if (!ml) return;
  mirvel_metric_locator_oil_shared_lock(ml);
  oil_dump(ml->activity_oil);
  mirvel_metric_locator_oil_shared_unlock(ml);
}

// With slots at 1000 and 5000, a value at 6000 shifts them to 5000 and 6000, one at 3000 replaces
// the 1000, and one at 5000, 1000 or 500 is dropped. On a fresh record, a first value at 1000
// leaves slot 0 at time 0 and type SML_EMPTY; a later arrival stamped 500 then fills slot 0.
void mirvel_metric_locator_update_numeric(mirvel_metric_locator_t *ml, uint64_t whence_ms,
                                          mirvel_metric_locator_numeric_type_t type, void *val,
                                          bool instantiate) {
  if (!ml || !val) return;
  last_two_numeric_t *r = get_or_create(ml, ml->last_n, instantiate);
  if (!r) return;
  // Tested after the record is obtained, so a value beyond the bound can still create an empty
  // record.
  if (whence_ms > g_future_bound) return;
  mirvel_metric_locator_numeric_value_t v;
  // Eight bytes are copied whatever the type, so val must have that many readable bytes; memcpy
  // spares it any alignment requirement.
  memcpy(&v, val, sizeof v);
  if (whence_ms >= peek(r->whence_ms[1])) {
    spin_guard g(&ml->last_update_lock);
    if (whence_ms > r->whence_ms[1]) {
      // The newer slot is moved down before it is overwritten; in the other order both slots would
      // hold the new value.
      poke(r->whence_ms[0], r->whence_ms[1]);
      r->value[0] = r->value[1];
      r->type[0] = r->type[1];
      poke(r->whence_ms[1], whence_ms);
      r->value[1] = v;
      r->type[1] = type;
    }
    return;
  }
  if (whence_ms <= peek(r->whence_ms[0])) return;
  spin_guard g(&ml->last_update_lock);
  // Between the two: replaces the older, provided it is still between.
  if (whence_ms > r->whence_ms[0] && whence_ms < r->whence_ms[1]) {
    poke(r->whence_ms[0], whence_ms);
    r->value[0] = v;
    r->type[0] = type;
  }
}

void mirvel_metric_locator_update_text(mirvel_metric_locator_t *ml, uint64_t whence_ms, const char *text,
                                       bool instantiate) {
  if (!ml) return;
  last_text_t *r = get_or_create(ml, ml->last_t, instantiate);
  if (r) update_string(ml, r, &last_text_t::value, whence_ms, text, nullptr);
}

// The text is stored without being decoded; malformed text shows up only when
// mirvel_metric_locator_last_hist reads it.
void mirvel_metric_locator_update_hist_withstream(mirvel_metric_locator_t *ml, uint64_t whence_ms,
                                                  const char *s, bool instantiate,
                                                  kest_log_stream_public_t debug_ls) {
  if (!ml) return;
  const char *name = ml->immutable->key_mem;
  if (debug_ls) kestL(debug_ls, "%s: Update hist %s with %lu\n", kHistFn, name, (unsigned long)whence_ms);
  last_hist_t *r = get_or_create(ml, ml->last_h, instantiate);
  if (!r) {
    if (debug_ls)
      kestL(debug_ls, "%s: Not updated %s with %lu, implicit and instantiate are both false", kHistFn, name,
            (unsigned long)whence_ms);
    return;
  }
  update_string(ml, r, &last_hist_t::serialized_value, whence_ms, s, debug_ls);
}

void mirvel_metric_locator_update_hist(mirvel_metric_locator_t *ml, uint64_t whence_ms, const char *s,
                                       bool instantiate) {
  mirvel_metric_locator_update_hist_withstream(ml, whence_ms, s, instantiate, dbg());
}

// Both slots are copied under one hold of the lock, so a shift in progress is never seen half
// done. Null outputs are skipped. A record with a single value reports time 0 and SML_EMPTY in
// slot 0.
bool mirvel_metric_locator_last2_numeric(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                         mirvel_metric_locator_numeric_type_t *out_type,
                                         mirvel_metric_locator_numeric_value_t *out_value) {
  if (!ml) return false;
  last_two_numeric_t *r = load(ml->last_n);
  if (!r) return false;
  spin_guard g(&ml->last_update_lock);
  for (int i = 0; i < 2; i++) {
    if (out_whence_ms) out_whence_ms[i] = r->whence_ms[i];
    if (out_type) out_type[i] = r->type[i];
    if (out_value) out_value[i] = r->value[i];
  }
  return true;
}

bool mirvel_metric_locator_last_text(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                     const char **out_text) {
  if (!ml) return false;
  last_text_t *r = load(ml->last_t);
  if (!r) return false;
  return read_string(ml, r, &last_text_t::value, out_whence_ms, out_text);
}

bool mirvel_metric_locator_last_hist_b64(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                         const char **out_hist) {
  if (!ml) return false;
  last_hist_t *r = load(ml->last_h);
  if (!r) {
    kestL(dbg(), "Last hist b64, metric %s, no last found\n", ml->immutable->key_mem);
    return false;
  }
  return read_string(ml, r, &last_hist_t::serialized_value, out_whence_ms, out_hist);
}

// Opens its own safe-memory section and decodes while holding the spin lock, so unlike the two
// string readers it needs no section from the caller. The time is written before decoding and is
// therefore set even when the text fails to decode; the histogram output is null then.
bool mirvel_metric_locator_last_hist(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                     histogram_t **out_hist) {
  if (!ml) return false;
  last_hist_t *r = load(ml->last_h);
  if (!r) {
    kestL(dbg(), "Last hist, metric %s, no last found\n", ml->immutable->key_mem);
    return false;
  }
  section cs;
  spin_guard g(&ml->last_update_lock);
  if (out_whence_ms) *out_whence_ms = r->whence_ms;
  const char *s = r->serialized_value;
  if (!s) {
    if (out_hist) *out_hist = nullptr;
    return true;
  }
  histogram_t *h = hist_alloc();
  if (h && hist_deserialize_b64(h, s, strlen(s)) >= 0) {
    if (out_hist)
      *out_hist = h;
    else
      hist_free(h);
    return true;
  }
  hist_free(h);
  if (out_hist) *out_hist = nullptr;
  char uuid_str[UUID_PRINTABLE_STRING_LENGTH];
  kest_uuid_unparse_lower(ml->immutable->check_uuid, uuid_str);
  kestL(err(), "%s: could not deserialize histogram for metric %s:%s\n", "mirvel_metric_locator_last_hist",
        uuid_str, ml->immutable->key_mem);
  return false;
}

int mirvel_metric_locator_compare_last2_numeric(mirvel_metric_locator_t *lhs, mirvel_metric_locator_t *rhs) {
  // Needed for more than speed: locking the same locator twice below would never finish.
  if (lhs == rhs) return 0;
  // One order for every pair, by address, so opposite comparisons cannot
  // wait on each other.
  mirvel_metric_locator_t *first = lhs < rhs ? lhs : rhs;
  mirvel_metric_locator_t *second = lhs < rhs ? rhs : lhs;
  spin_guard g1(&first->last_update_lock);
  spin_guard g2(&second->last_update_lock);
  const last_two_numeric_t *a = lhs->last_n;
  const last_two_numeric_t *b = rhs->last_n;
  // A locator without a record sorts after one with a record.
  if (!a && !b) return 0;
  if (!b) return -1;
  if (!a) return 1;
  // Newer times are compared first and the older ones break a tie: 1000 and 5000 against 2000 and
  // 5000 gives 1, because the right side's older value is later.
  for (int i = 1; i >= 0; i--) {
    if (a->whence_ms[i] > b->whence_ms[i]) return -1;
    if (a->whence_ms[i] < b->whence_ms[i]) return 1;
  }
  return 0;
}

// For a type of text and numeric with only a numeric record, the result is the text bit. A record
// whose string is null still counts as present. No lock is taken, so another thread may create a
// record right after it was reported absent.
mirvel_metric_locator_metric_type_e mirvel_metric_locator_last_missing(mirvel_metric_locator_t *ml) {
  unsigned missing = 0;
  if (!ml) return METRIC_TYPE_UNKNOWN;
  if ((ml->type & METRIC_TYPE_TEXT) && !load(ml->last_t)) missing |= METRIC_TYPE_TEXT;
  if ((ml->type & METRIC_TYPE_HISTOGRAM) && !load(ml->last_h)) missing |= METRIC_TYPE_HISTOGRAM;
  if ((ml->type & METRIC_TYPE_NUMERIC) && !load(ml->last_n)) missing |= METRIC_TYPE_NUMERIC;
  return static_cast<mirvel_metric_locator_metric_type_e>(missing);
}

}  // extern "C"
