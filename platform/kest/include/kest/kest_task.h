/* Tasks: a 64-bit id naming the piece of work a thread is doing, carried to
 * peers with outgoing requests so that their logs can be matched up.
 *
 * The id is per thread (the `e` argument, an event, is NULL for the calling
 * thread; this framework treats every event as the calling thread). 0 means
 * no task. Thread-safe: each thread sees only its own id. */
#ifndef KEST_TASK_H
#define KEST_TASK_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

/* The current task id, 0 when none. */
uint64_t kest_task_get_current_task(void *e);
/* Sets (0 clears) the current task id. */
void kest_task_set_current_task(void *e, uint64_t task_id);

KEST_END_DECLS

#endif
