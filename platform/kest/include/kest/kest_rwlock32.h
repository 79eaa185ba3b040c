/* Reader-writer lock in one 32-bit word.
 *
 * Shared holders exclude writers; writers exclude each other. A writer first
 * marks the word, which keeps new shared holders out, then waits until the
 * shared holders already inside have left, so readers cannot starve it.
 * Not recursive: a holder must not take the lock again on the same word.
 *
 * Waiters spin and then yield. A zeroed word is an unlocked lock
 * (KEST_RWLOCK32_INITIALIZER). All functions are thread-safe. */
#ifndef KEST_RWLOCK32_H
#define KEST_RWLOCK32_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef int32_t kest_rwlock32_t;

#define KEST_RWLOCK32_INITIALIZER ((kest_rwlock32_t)0)

void kest_rwlock32_init(kest_rwlock32_t *l);

void kest_rwlock32_read_lock(kest_rwlock32_t *l);
kest_boolean kest_rwlock32_try_read_lock(kest_rwlock32_t *l);
void kest_rwlock32_read_unlock(kest_rwlock32_t *l);

void kest_rwlock32_write_lock(kest_rwlock32_t *l);
/* Write mode only if it can be had without waiting. */
kest_boolean kest_rwlock32_try_write_lock(kest_rwlock32_t *l);
void kest_rwlock32_write_unlock(kest_rwlock32_t *l);

KEST_END_DECLS

#endif
