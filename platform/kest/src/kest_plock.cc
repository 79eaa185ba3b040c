/*
 * Packs a shared, seek and write lock into one 64-bit word. Seek excludes other seekers but lets
 * readers in; a writer takes seek, raises WRITE to turn new readers away and waits for the present
 * ones to leave. Each release must match the mode held.
 */
#include "kest/kest_plock.h"

#include <atomic>

#include "kest_spin_wait.hh"

namespace {

using kest::wait_until;


// Low 32 bits: shared holders. SEEK: the seek (or write) owner. WRITE: the
// seek owner has upgraded or is upgrading; new shared holders stay out.
constexpr uint64_t kReaders = 0xffffffffu;
constexpr uint64_t kSeek = uint64_t{1} << 32;
constexpr uint64_t kWrite = uint64_t{1} << 33;

std::atomic_ref<uint64_t> word(kest_plock_t *l) { return std::atomic_ref<uint64_t>(*l); }

}  // namespace

extern "C" {

void kest_plock_init(kest_plock_t *l) { word(l).store(0, std::memory_order_release); }

kest_boolean kest_plock_try_r(kest_plock_t *l) {
  auto w = word(l);
  // The count is raised before WRITE is checked, so a failed attempt shows briefly as a reader. It
  // must be taken back, or a writer would wait for it forever.
  if (!(w.fetch_add(1, std::memory_order_acquire) & kWrite)) return true;
  w.fetch_sub(1, std::memory_order_release);
  return false;
}

void kest_plock_take_r(kest_plock_t *l) {
  while (!kest_plock_try_r(l)) wait_until(word(l), [](uint64_t v) { return !(v & kWrite); });
}

void kest_plock_drop_r(kest_plock_t *l) { word(l).fetch_sub(1, std::memory_order_release); }

kest_boolean kest_plock_try_s(kest_plock_t *l) {
  return !(word(l).fetch_or(kSeek, std::memory_order_acquire) & kSeek);
}

void kest_plock_take_s(kest_plock_t *l) {
  while (!kest_plock_try_s(l)) wait_until(word(l), [](uint64_t v) { return !(v & kSeek); });
}

void kest_plock_drop_s(kest_plock_t *l) { word(l).fetch_and(~kSeek, std::memory_order_release); }

// The caller must hold seek and no shared hold, or it would wait for itself. With two readers
// inside, WRITE is set at once and the call returns when both have dropped.
void kest_plock_s_to_w(kest_plock_t *l) {
  auto w = word(l);
  if (!(w.fetch_or(kWrite, std::memory_order_acq_rel) & kReaders)) return;
  wait_until(w, [](uint64_t v) { return !(v & kReaders); });
}

void kest_plock_w_to_s(kest_plock_t *l) { word(l).fetch_and(~kWrite, std::memory_order_release); }

void kest_plock_take_w(kest_plock_t *l) {
  kest_plock_take_s(l);
  kest_plock_s_to_w(l);
}

// Succeeds only from an all-zero word, so a single reader or seeker is enough to refuse.
kest_boolean kest_plock_try_w(kest_plock_t *l) {
  uint64_t expected = 0;
  return word(l).compare_exchange_strong(expected, kSeek | kWrite, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void kest_plock_drop_w(kest_plock_t *l) { word(l).fetch_and(~(kSeek | kWrite), std::memory_order_release); }

}  // extern "C"
