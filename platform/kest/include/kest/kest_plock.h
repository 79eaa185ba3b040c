/* Progressive lock word: one 64-bit word with three modes.
 *
 *   shared  any number of holders at once;
 *   seek    one holder at a time, compatible with shared holders;
 *   write   exclusive of every other holder.
 *
 * A seek holder may upgrade to write (kest_plock_s_to_w), which keeps new
 * shared holders out and waits until the present ones have left, and may
 * downgrade back to seek (kest_plock_w_to_s) without letting anyone else
 * take seek in between. kest_plock_take_w is take_s followed by s_to_w.
 *
 * A pending upgrade blocks new shared holders, so a stream of readers cannot
 * starve a writer. The modes do not nest: a shared holder must not take seek
 * or write on the same word (that waits forever for itself).
 *
 * Uncontended take and drop are one atomic operation each. Waiters spin and
 * then yield; hold times are meant to be short. A zeroed word is an unlocked
 * lock (KEST_PLOCK_INITIALIZER). All functions are thread-safe. */
#ifndef KEST_PLOCK_H
#define KEST_PLOCK_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef uint64_t kest_plock_t;

#define KEST_PLOCK_INITIALIZER ((kest_plock_t)0)

void kest_plock_init(kest_plock_t *l);

/* Shared mode. */
void kest_plock_take_r(kest_plock_t *l);
kest_boolean kest_plock_try_r(kest_plock_t *l);
void kest_plock_drop_r(kest_plock_t *l);

/* Seek mode. */
void kest_plock_take_s(kest_plock_t *l);
kest_boolean kest_plock_try_s(kest_plock_t *l);
void kest_plock_drop_s(kest_plock_t *l);

/* Write mode. */
void kest_plock_take_w(kest_plock_t *l);
/* Write mode only if it can be had without waiting. */
kest_boolean kest_plock_try_w(kest_plock_t *l);
void kest_plock_drop_w(kest_plock_t *l);

/* Seek to write (waits for the shared holders) and back. */
void kest_plock_s_to_w(kest_plock_t *l);
void kest_plock_w_to_s(kest_plock_t *l);

KEST_END_DECLS

#endif
