// Epoch-based reclamation.
//
// A global epoch only grows. A thread entering its outermost section
// publishes the epoch it saw; an item freed at epoch e waits until every
// published epoch is greater than e (or no section is open). The full fences
// in begin and in the scan pair up (store then load on both sides), so a
// reader whose publication the scan missed started after the item was
// unlinked and cannot reach it.
#include "kest/kest_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct pending {
  void *p;
  void (*f)(void *);
  uint64_t epoch;
};

struct record {
  std::atomic<uint64_t> active{0};  // epoch of the open section, 0 outside
  std::atomic<bool> in_use{false};
  record *next = nullptr;
  std::mutex mu;  // guards items; taken by its owner and by maintenance
  std::vector<pending> items;
  // Owner-only fields.
  uint32_t depth = 0;
  uint32_t ticks = 0;
};

std::atomic<uint64_t> g_epoch{1};

// A full fence. ThreadSanitizer does not model fences, so under it every
// fence is an RMW on one shared word instead: of two such RMWs the later
// synchronises with the earlier, which gives the same store-load ordering.
#if defined(__SANITIZE_THREAD__)
std::atomic<uint64_t> g_fence_word{0};
inline void full_fence() { g_fence_word.fetch_add(0, std::memory_order_acq_rel); }
#else
inline void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif
std::atomic<record *> g_records{nullptr};
// Items of threads that are already gone when they free (thread-local
// destructors running late).
record g_orphans;

void free_item(const pending &it) {
  if (it.f)
    it.f(it.p);
  else
    free(it.p);
}

record *claim_record() {
  for (record *r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return r;
  }
  // Records are never freed: scanners may walk the list at any time.
  auto *r = new record;
  r->in_use.store(true, std::memory_order_relaxed);
  record *head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

struct thread_slot {
  record *r = nullptr;
  bool dead = false;
  ~thread_slot() {
    dead = true;
    if (!r) return;
    r->depth = 0;
    r->ticks = 0;
    // A thread that ends inside a section must not hold back reclamation.
    r->active.store(0, std::memory_order_release);
    r->in_use.store(false, std::memory_order_release);
    r = nullptr;
  }
};

thread_local thread_slot t_slot;

record *self() {
  if (t_slot.dead) return nullptr;
  if (!t_slot.r) t_slot.r = claim_record();
  return t_slot.r;
}

// The smallest epoch published by an open section, UINT64_MAX if none.
uint64_t oldest_active() {
  full_fence();
  uint64_t oldest = UINT64_MAX;
  for (record *r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t a = r->active.load(std::memory_order_acquire);
    if (a && a < oldest) oldest = a;
  }
  return oldest;
}

// Moves out the items of r that no open section can still see.
void collect(record &r, uint64_t oldest, std::vector<pending> &ready) {
  std::lock_guard<std::mutex> g(r.mu);
  auto keep = r.items.begin();
  for (auto it = r.items.begin(); it != r.items.end(); ++it) {
    if (it->epoch < oldest)
      ready.push_back(*it);
    else
      *keep++ = *it;
  }
  r.items.erase(keep, r.items.end());
}

void reclaim(record *only) {
  // New sections start in a later epoch than every item pending now. Only
  // items deferred before this step may go: one deferred after the scan of
  // open sections may still be seen by a section the scan missed.
  uint64_t before = g_epoch.fetch_add(1, std::memory_order_acq_rel);
  uint64_t oldest = std::min(oldest_active(), before + 1);
  std::vector<pending> ready;
  if (only) {
    collect(*only, oldest, ready);
  } else {
    for (record *r = g_records.load(std::memory_order_acquire); r; r = r->next) collect(*r, oldest, ready);
    collect(g_orphans, oldest, ready);
  }
  for (auto &it : ready) free_item(it);
}

// Small steps of maintenance from the hot paths: this thread's own items
// often, everybody's (exited threads included) now and then.
void tick(record *r) {
  if (++r->ticks % 64 != 0) return;
  if (r->ticks % 4096 == 0) {
    reclaim(nullptr);
    return;
  }
  bool any;
  {
    std::lock_guard<std::mutex> g(r->mu);
    any = !r->items.empty();
  }
  if (any) reclaim(r);
}

void defer(void *p, void (*f)(void *)) {
  full_fence();
  uint64_t e = g_epoch.load(std::memory_order_acquire);
  record *r = self();
  record &dst = r ? *r : g_orphans;
  size_t n;
  {
    std::lock_guard<std::mutex> g(dst.mu);
    dst.items.push_back(pending{p, f, e});
    n = dst.items.size();
  }
  if (r && r->depth == 0 && n >= 256) reclaim(r);
}

}  // namespace

extern "C" {

void kest_memory_init(void) { (void)self(); }

void kest_memory_begin(void) {
  record *r = self();
  if (!r) return;
  if (r->depth++ > 0) return;
  r->active.store(g_epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
  full_fence();
}

void kest_memory_end(void) {
  record *r = self();
  if (!r || r->depth == 0) return;
  if (--r->depth > 0) return;
  r->active.store(0, std::memory_order_release);
  tick(r);
}

kest_boolean kest_memory_in_cs(void) {
  if (t_slot.dead || !t_slot.r) return false;
  return t_slot.r->depth > 0;
}

void kest_memory_safe_free(void *p) {
  if (p) defer(p, nullptr);
}

void kest_memory_safe_free_with(void *p, void (*f)(void *)) {
  if (p || f) defer(p, f);
}

char *kest_memory_safe_strdup(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  auto *c = static_cast<char *>(malloc(n));
  if (c) memcpy(c, s, n);
  return c;
}

void kest_memory_maintenance(void) { reclaim(nullptr); }

}  // extern "C"
