/*
 * A reader-writer lock in one 32-bit word that puts waiting writers ahead of new readers. A writer
 * first wins the WRITE bit, then waits for the reader count to reach zero; a reader counts itself
 * in and backs out if WRITE is set. A thread that already reads must not lock again: with a writer
 * waiting, both would block.
 */
#include "kest/kest_rwlock32.h"

#include <atomic>

#include "kest_spin_wait.hh"

namespace {

using kest::wait_until;


// Low 30 bits: shared holders. WRITE: a writer holds or is waiting for the
// lock; new shared holders stay out.
constexpr int32_t kReaders = 0x3fffffff;
constexpr int32_t kWrite = 0x40000000;

std::atomic_ref<int32_t> word(kest_rwlock32_t *l) { return std::atomic_ref<int32_t>(*l); }

}  // namespace

extern "C" {

void kest_rwlock32_init(kest_rwlock32_t *l) { word(l).store(0, std::memory_order_release); }

kest_boolean kest_rwlock32_try_read_lock(kest_rwlock32_t *l) {
  auto w = word(l);
  if (!(w.fetch_add(1, std::memory_order_acquire) & kWrite)) return true;
  w.fetch_sub(1, std::memory_order_release);
  return false;
}

void kest_rwlock32_read_lock(kest_rwlock32_t *l) {
  while (!kest_rwlock32_try_read_lock(l)) wait_until(word(l), [](int32_t v) { return !(v & kWrite); });
}

void kest_rwlock32_read_unlock(kest_rwlock32_t *l) { word(l).fetch_sub(1, std::memory_order_release); }

void kest_rwlock32_write_lock(kest_rwlock32_t *l) {
  auto w = word(l);
  // An old value with WRITE set means another writer owns the bit, and setting it again changed
  // nothing. With three readers inside, the winner leaves this loop at once and waits below for
  // them.
  while (w.fetch_or(kWrite, std::memory_order_acq_rel) & kWrite)
    wait_until(w, [](int32_t v) { return !(v & kWrite); });
  wait_until(w, [](int32_t v) { return !(v & kReaders); });
}

kest_boolean kest_rwlock32_try_write_lock(kest_rwlock32_t *l) {
  int32_t expected = 0;
  return word(l).compare_exchange_strong(expected, kWrite, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void kest_rwlock32_write_unlock(kest_rwlock32_t *l) { word(l).fetch_and(~kWrite, std::memory_order_release); }

}  // extern "C"
