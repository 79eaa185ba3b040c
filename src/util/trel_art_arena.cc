// Per-tree chunk arenas for the radix tree (see trel_art_arena.hh).
#include "util/trel_art_arena.hh"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace mirvel::art::arena {

namespace {

constexpr unsigned k_chunk_shift = 21;
constexpr size_t k_chunk = size_t{1} << k_chunk_shift;
// One free list per block size in 8-byte steps, indexed by size / 8: with k_max_block at 4096 the
// highest index is 512.
constexpr unsigned k_classes = k_max_block / 8 + 1;

// Which 2 MiB slots of the 47-bit address space hold a chunk: 2^13 leaves
// of 2^13 bits, made on first use and never freed (1 KiB each).
constexpr unsigned k_slot_bits = 47 - k_chunk_shift;
constexpr unsigned k_leaf_bits = 13;
std::atomic<std::atomic<uint64_t> *> g_map[size_t{1} << (k_slot_bits - k_leaf_bits)];

std::atomic<uint64_t> *map_leaf(uintptr_t slot, bool make) {
  auto &top = g_map[slot >> k_leaf_bits];
  std::atomic<uint64_t> *leaf = top.load(std::memory_order_acquire);
  if (leaf || !make) return leaf;
  auto *fresh = new (std::nothrow) std::atomic<uint64_t>[(size_t{1} << k_leaf_bits) / 64]();
  if (!fresh) return nullptr;
  // Two threads may build the same leaf at once. The loser's failed exchange loads the winner's
  // pointer into leaf, so it drops its own copy and returns the shared one.
  if (!top.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) {
    delete[] fresh;
    return leaf;
  }
  return fresh;
}

bool mark(const void *chunk, bool on) {
  uintptr_t slot = reinterpret_cast<uintptr_t>(chunk) >> k_chunk_shift;
  if (slot >> k_slot_bits) return false;
  std::atomic<uint64_t> *leaf = map_leaf(slot, on);
  if (!leaf) return false;
  uint64_t bit = uint64_t{1} << (slot & 63);
  // The low 13 bits of the slot pick the bit: slot 8200 lies in leaf 1 as bit 8, which is word 0,
  // bit 8.
  auto &word = leaf[(slot & ((size_t{1} << k_leaf_bits) - 1)) >> 6];
  if (on)
    word.fetch_or(bit, std::memory_order_release);
  else
    word.fetch_and(~bit, std::memory_order_release);
  return true;
}

bool in_chunk(const void *p) {
  uintptr_t slot = reinterpret_cast<uintptr_t>(p) >> k_chunk_shift;
  if (slot >> k_slot_bits) return false;
  std::atomic<uint64_t> *leaf = map_leaf(slot, false);
  return leaf && (leaf[(slot & ((size_t{1} << k_leaf_bits) - 1)) >> 6].load(std::memory_order_acquire) >>
                  (slot & 63)) &
                     1;
}

struct arena_t;

struct chunk_head {
  arena_t *owner;
  chunk_head *next;
};

struct arena_t {
  chunk_head *chunks = nullptr;  // newest first; the arena lives in the oldest
  char *cur = nullptr, *end = nullptr;
  uint64_t live = 0;
  void *free_[k_classes] = {};
};

// Clears the low 21 bits, so 0x40234568 gives 0x40200000. Only valid once in_chunk has accepted p;
// a heap pointer would lead to unrelated memory.
chunk_head *head_of(const void *p) {
  return reinterpret_cast<chunk_head *>(reinterpret_cast<uintptr_t>(p) & ~(k_chunk - 1));
}

// A chunk aligned to its size, registered; null when none can be mapped.
chunk_head *map_chunk(bool huge) {
  // Twice the size is mapped so that an aligned chunk must fit inside. If m is at 5 MiB, the chunk
  // starts at 6 MiB, and 1 MiB is cut off on either side.
  void *m =
      mmap(nullptr, 2 * k_chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t a = reinterpret_cast<uintptr_t>(m), at = (a + k_chunk - 1) & ~(k_chunk - 1);
  if (at > a) munmap(m, at - a);
  if (a + 2 * k_chunk > at + k_chunk)
    munmap(reinterpret_cast<void *>(at + k_chunk), a + 2 * k_chunk - at - k_chunk);
  auto *c = reinterpret_cast<chunk_head *>(at);
  // An unregistered chunk cannot be used: release would take its blocks for heap blocks and pass
  // them to free.
  if (!mark(c, true)) {
    munmap(c, k_chunk);
    return nullptr;
  }
  // The first chunk of a tree stays in small pages: a small tree touches
  // only what it uses.
  if (huge) madvise(c, k_chunk, MADV_HUGEPAGE);
  return c;
}

void unmap_all(arena_t *a) {
  chunk_head *c = a->chunks;  // the arena itself is in the last one
  while (c) {
    chunk_head *next = c->next;
    // The bit is cleared while the chunk is still mapped; afterwards the address may be reused,
    // and a stale bit would claim foreign memory.
    mark(c, false);
    munmap(c, k_chunk);
    c = next;
  }
}

bool grow(arena_t *a) {
  chunk_head *c = map_chunk(true);
  if (!c) return false;
  c->owner = a;
  // Chunks go in at the front, which keeps the one holding the arena last for unmap_all.
  c->next = a->chunks;
  a->chunks = c;
  a->cur = reinterpret_cast<char *>(c) + sizeof(chunk_head);
  a->end = reinterpret_cast<char *>(c) + k_chunk;
  return true;
}

arena_t *make_arena() {
  chunk_head *c = map_chunk(false);
  if (!c) return nullptr;
  auto *a = new (reinterpret_cast<char *>(c) + sizeof(chunk_head)) arena_t;
  c->owner = a;
  c->next = nullptr;
  a->chunks = c;
  a->cur = reinterpret_cast<char *>(a) + (sizeof(arena_t) + 63) / 64 * 64;
  a->end = reinterpret_cast<char *>(c) + k_chunk;
  return a;
}

arena_t *arena_of(const trel_art_tree *t) {
  // Each call made while the root is null creates another arena, so the first block must become
  // the root before more are requested.
  if (!t->root) return make_arena();
  const void *r = reinterpret_cast<const void *>(t->root & ~trel_art_pin{1});
  return in_chunk(r) ? head_of(r)->owner : nullptr;
}

}  // namespace

void *alloc(const trel_art_tree *t, size_t n) {
  size_t size = (n + 7) & ~size_t{7};
  arena_t *a = size <= k_max_block ? arena_of(t) : nullptr;
  if (!a) return std::malloc(n);
  unsigned cls = static_cast<unsigned>(size / 8);
  void *p = a->free_[cls];
  if (p) {
    a->free_[cls] = *static_cast<void **>(p);
  } else {
    if (static_cast<size_t>(a->end - a->cur) < size && !grow(a)) {
      // Other blocks still live here, so the arena stays and only this block comes from the heap;
      // release tells them apart by address.
      if (a->live) return std::malloc(n);
      unmap_all(a);  // made for this block alone
      return std::malloc(n);
    }
    p = a->cur;
    a->cur += size;
  }
  a->live++;
  return p;
}

// No size is stored with a block, so n must round up to the same multiple of 8 as in alloc, or the
// block joins the wrong free list.
void release(void *p, size_t n) {
  if (!p) return;
  if (!in_chunk(p)) return std::free(p);
  arena_t *a = head_of(p)->owner;
  if (--a->live == 0) return unmap_all(a);
  unsigned cls = static_cast<unsigned>(((n + 7) & ~size_t{7}) / 8);
  *static_cast<void **>(p) = a->free_[cls];
  a->free_[cls] = p;
}

}  // namespace mirvel::art::arena
