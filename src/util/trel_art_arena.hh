// Memory of trees that use the default interposition: nodes and leaves are
// cut in insertion order from 2 MiB chunks that belong to one tree (huge
// pages from the second chunk on), so that a search of a large tree misses
// the TLB far less often than with small heap blocks spread over the heap.
//
// The arena of a tree is found from its root: every chunk begins with a
// header naming its arena, and chunks are aligned to their size. A global
// map of chunk addresses tells arena blocks from heap blocks, so a tree whose
// chunk could not be mapped goes on with heap blocks, and blocks larger than
// k_max_block always come from the heap.
//
// Threads: an arena is used only by its tree's writer; the chunk map is
// shared and updated atomically.
#pragma once

#include <cstddef>

#include "util/trel_art.h"

namespace mirvel::art::arena {

constexpr size_t k_max_block = 4096;

// A block of n bytes for tree t (whose root, if any, leads to its arena);
// never null (the heap is the last resort, as with malloc).
void *alloc(const trel_art_tree *t, size_t n);
// Gives back a block of n bytes from alloc. The last block of an arena
// returned unmaps the whole arena.
void release(void *p, size_t n);

}  // namespace mirvel::art::arena
