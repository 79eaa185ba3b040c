/* Join counters: run a completion once every piece of work a join waits for
 * has finished. A join may itself be one piece of a parent join, so joins
 * form a tree that completes from the leaves up.
 *
 * Holds. libmirvel_join_create gives the join one hold, its creator's,
 * released by libmirvel_join_commit (or _commit_nextcycle). Each piece of
 * work handed out takes one more (libmirvel_join_wait_more, before the hand
 * over) and releases it when done (libmirvel_join_one). A child holds one
 * hold on its parent from creation until its own completion.
 *
 * Ownership. The join frees itself on the release that takes the last hold;
 * it must not be touched after a release that returned true, nor after the
 * caller's own last release. There is no cancel and no destroy.
 *
 * Threads. Holds are taken and released with atomic operations from any
 * threads; exactly one release sees the count reach 0 and runs, on its own
 * thread, the completion, then the release of the parent's hold (which may
 * complete the parent, and so on up), then the free. A deferred commit runs
 * on the event loop of the thread that asked for it, on its next pass, so
 * ask for it on a thread that runs its loop (a handler or a COMPLETE phase,
 * not a job queue's WORK phase).
 *
 * Errors. None are reported; releasing more holds than were taken is a
 * programming error. Out of memory is fatal. */
#ifndef MIRVEL_UTIL_LIBMIRVEL_JOIN_H
#define MIRVEL_UTIL_LIBMIRVEL_JOIN_H

#include <stdbool.h>
#include <stdint.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

typedef void (*libmirvel_join_completion_f)(void *closure);

typedef struct _libmirvel_join_t libmirvel_join_t;
struct _libmirvel_join_t {
  uint32_t wait_count; /* outstanding holds; changed only atomically */
  libmirvel_join_completion_f completion; /* may be NULL */
  void *closure;
  libmirvel_join_t *parent; /* the join this one is a hold on, or NULL */
};

/* A new join holding its creator's hold; takes a hold on parent if given. */
libmirvel_join_t *libmirvel_join_create(libmirvel_join_t *parent, libmirvel_join_completion_f completion,
                                        void *closure);
/* Adds wait_count holds. */
void libmirvel_join_wait_more(libmirvel_join_t *joiner, uint32_t wait_count);
/* Releases one hold; true when it was the last (the join is then gone). */
bool libmirvel_join_one(libmirvel_join_t *joiner);
/* The creator's release; the same as libmirvel_join_one. */
bool libmirvel_join_commit(libmirvel_join_t *joiner);
/* The creator's release, on the next pass of the calling thread's event loop. */
void libmirvel_join_commit_nextcycle(libmirvel_join_t *joiner);
/* Registers "libmirvel_join_commit_helper" and opens the log streams, once. */
void libmirvel_join_init(void);

MIRVEL_END_DECLS

#endif
