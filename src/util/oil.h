/* Ordered interval lists: sorted, non-overlapping closed intervals of
 * unsigned 32-bit numbers, kept short by merging intervals that lie within
 * ACTIVITY_INTERVAL_GAP of each other.
 *
 * Bounds must be below OIL_BOUND_LIMIT (2^32 - 97) so that last + gap + 1
 * cannot wrap; oil_put refuses larger ones.
 *
 * Locking: every list carries a progressive lock word (kest/kest_plock.h).
 * Readers take the shared mode. oil_put takes seek, changes bounds in place
 * (one aligned 32-bit store each) while readers run, and upgrades to write
 * only to add a slot. oil_merge_inplace holds write on the destination and
 * reads a snapshot of the source, so merges in opposite directions cannot
 * deadlock. oil_iter's callback runs with the shared mode held and must not
 * change the list. Lists are never shrunk.
 *
 * Ownership: lists from oil_alloc, oil_alloc_cap, oil_clone and the one
 * oil_merge_inplace creates belong to the caller; release with oil_free.
 * Allocation failure while growing a list is fatal. */
#ifndef MIRVEL_UTIL_OIL_H
#define MIRVEL_UTIL_OIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kest/kest_plock.h"
#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

#define ACTIVITY_INTERVAL_GAP 96
/* Smallest bound oil_put refuses. */
#define OIL_BOUND_LIMIT 4294967199u

typedef struct oil_interval_s {
  uint32_t first; /* inclusive */
  uint32_t last;  /* inclusive, >= first */
} oil_interval_t;

typedef struct oil_list_s {
  uint32_t size;           /* intervals in use */
  uint32_t capacity;       /* slots allocated */
  oil_interval_t *entries; /* capacity slots, owned */
  kest_plock_t lock;
} oil_list_t;

/* Called by oil_iter for each interval in order. */
typedef void (*oil_iter_func_t)(void *closure, uint32_t index, uint32_t size, uint32_t first, uint32_t last);

/* A new empty list with cap slots (oil_alloc: 1 slot); NULL if memory is
 * exhausted. */
oil_list_t *oil_alloc_cap(uint32_t cap);
oil_list_t *oil_alloc(void);
/* Releases the list (waits out any writer); NULL is ignored. */
void oil_free(oil_list_t *oil);
/* A copy with capacity equal to its size; an empty 1-slot list for NULL. */
oil_list_t *oil_clone(const oil_list_t *src);

/* The counts; 0 for NULL. */
uint32_t oil_size(const oil_list_t *oil);
uint32_t oil_capacity(const oil_list_t *oil);

/* Adds [first, last]. False, with no change, for first > last, for [0, 0],
 * for a bound of OIL_BOUND_LIMIT or more, for NULL, and when the range is
 * already covered; true if the list changed. */
bool oil_put(oil_list_t *oil, uint32_t first, uint32_t last);

/* The first interval's first and the last interval's last (either pointer
 * may be NULL); false for NULL or an empty list. */
bool oil_epoch_apoc(const oil_list_t *oil, uint32_t *first, uint32_t *last);

/* Whether target lies in an interval. *pos (pos may be NULL) receives: the
 * interval's index when found; -1 below the first interval; i between
 * intervals i and i+1; size above the last one; 0 for an empty list.
 * False for NULL. */
bool oil_find(const oil_list_t *oil, uint32_t target, int32_t *pos);

/* Whether any interval meets [first, last] (false for first > last, an
 * empty range). *pos (pos may be NULL): the
 * interval holding first if there is one, else the index of the first
 * interval inside the range, or the gap position when there is none. */
bool oil_range_contains(const oil_list_t *oil, uint32_t first, uint32_t last, int32_t *pos);

/* True if both are NULL, one is NULL and the other empty, or both hold the
 * same intervals. */
bool oil_exact_match(const oil_list_t *aa, const oil_list_t *bb);

/* Puts every interval of src into *dst (creating *dst if NULL). False for a
 * NULL or empty src or when src is *dst; true if *dst changed. */
bool oil_merge_inplace(oil_list_t **dst, const oil_list_t *src);

/* Checks the ordering invariants and size <= capacity; true for NULL. */
bool oil_valid(const oil_list_t *oil);

void oil_iter(const oil_list_t *oil, oil_iter_func_t f, void *closure);

/* Writes "[(first,last),...]" into buff, truncated to len bytes with the NUL
 * (buff is emptied first when len > 0). Returns the length the whole text
 * needs without the NUL; 0 for a NULL list. */
size_t oil_print(const oil_list_t *oil, char *buff, size_t len);
/* The list's heading and intervals on the "debug/oil" stream, or on
 * standard error. */
void oil_dump(const oil_list_t *oil);
void oil_debug(const oil_list_t *oil);

/* The caller holds the write mode: opens a zeroed slot at pos (-1 or size
 * for the end), growing the array when full (1 -> 2 -> 8 -> 16, then +16).
 * Positions beyond size count as the end. */
void PRV_oil_expand(oil_list_t *oil, int32_t pos);

void oil_lib_init(void);

MIRVEL_END_DECLS

#endif
