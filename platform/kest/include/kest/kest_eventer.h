/* Events: one event loop per thread (epoll) with timers and descriptor
 * watches, and named job queues that are pools of worker threads.
 *
 * Loops. Every thread has its own loop, made on first use. eventer_add puts
 * an event on the calling thread's loop; the loop runs only while its thread
 * calls eventer_loop_once (or eventer_loop_run). Callbacks of a loop run on
 * its thread, one at a time. The loop of a thread is also the target of the
 * completions of jobs owned by that thread (below). When a thread exits, the
 * events still on its loop are freed without being called.
 *
 * Event kinds and who frees them.
 * - Timer (eventer_alloc_timer): due at an absolute wall-clock time. Once
 *   added, the loop owns it: it calls f(e, EVENTER_TIMER, closure, now) once
 *   and then frees it. A timer added by a callback during a pass runs on a
 *   later pass, even when it is already due.
 * - Descriptor (eventer_alloc_fd): a watch on fd for the mask's
 *   EVENTER_READ/WRITE/EXCEPTION bits (level-triggered). Once added, the loop
 *   owns it: f(e, ready_bits, closure, now) returns the new mask; 0 stops the
 *   watch and frees the event (the descriptor is never closed by the loop).
 *   eventer_remove_fd stops the watch and hands the event back to whoever
 *   holds its pointer, who frees it (eventer_free) or adds it again.
 * - Job (eventer_alloc_asynch): queued with eventer_add_asynch, after which
 *   the queue owns it. On one of the queue's threads f runs with
 *   EVENTER_ASYNCH_WORK, then with EVENTER_ASYNCH_CLEANUP. Then
 *   EVENTER_ASYNCH_COMPLETE runs: on the owner thread's loop (its next pass)
 *   when an owner was set with eventer_set_owner, else at once on the queue
 *   thread. The event is freed after COMPLETE. Return values of job phases
 *   and the job's mask are ignored by the queue.
 * An event not (or no longer) owned by a loop or queue is freed with
 * eventer_free. Events are never shared between loops.
 *
 * Threads. Job queues, eventer_add_asynch, eventer_set_owner (before the
 * job is queued) and the named callbacks are thread-safe. eventer_add,
 * eventer_remove_fd and eventer_loop_once act on the calling thread's loop.
 * An event's accessors may be used by whoever owns it at that moment.
 *
 * Errors. Constructors return NULL only for a NULL callback (or a negative
 * descriptor); memory exhaustion aborts. */
#ifndef KEST_EVENTER_H
#define KEST_EVENTER_H

#include <pthread.h>
#include <sys/time.h>

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef struct eventer *eventer_t;
typedef struct eventer_jobq eventer_jobq_t;
typedef int (*eventer_func_t)(eventer_t e, int mask, void *closure, struct timeval *now);

#define EVENTER_READ 1
#define EVENTER_WRITE 2
#define EVENTER_EXCEPTION 4
#define EVENTER_TIMER 8
#define EVENTER_ASYNCH_WORK 16
#define EVENTER_ASYNCH_CLEANUP 32
#define EVENTER_ASYNCH_COMPLETE 48
/* The mask of a job event as allocated. */
#define EVENTER_ASYNCH EVENTER_ASYNCH_COMPLETE

/* Workers of a queue made without an explicit concurrency. */
#define EVENTER_JOBQ_DEFAULT_CONCURRENCY 4

/* A named queue with its own worker threads (started with the first job).
 * A second queue of an existing name is a new queue; lookups find the
 * first. NULL for a NULL name. Queues live until eventer_jobq_destroy. */
eventer_jobq_t *eventer_jobq_create(const char *name);
/* The first queue created under name, or NULL. */
eventer_jobq_t *eventer_jobq_retrieve(const char *name);
const char *eventer_jobq_get_name(eventer_jobq_t *q);
/* Sets the number of worker threads (at least 1). Before the first job any
 * count is taken; afterwards the pool only grows. Returns the count now in
 * effect. */
int eventer_jobq_set_concurrency(eventer_jobq_t *q, int workers);
int eventer_jobq_get_concurrency(eventer_jobq_t *q);
/* 0 once every job queued before the call has finished its queue-side
 * phases (WORK, CLEANUP and, for jobs without an owner, COMPLETE); -1 when
 * timeout_ms passes first (a negative timeout waits without limit). Must not
 * be called from one of q's own workers. */
int eventer_jobq_drain(eventer_jobq_t *q, int timeout_ms);
/* Runs the jobs already queued, stops the workers and frees q. Not from one
 * of q's workers. */
void eventer_jobq_destroy(eventer_jobq_t *q);

eventer_t eventer_alloc_asynch(eventer_func_t f, void *closure);
/* f runs WORK once on a queue thread, then CLEANUP, then COMPLETE. */
void eventer_add_asynch(eventer_jobq_t *q, eventer_t e);

/* A timer due at *when (wall clock, as gettimeofday); NULL when: now. */
eventer_t eventer_alloc_timer(eventer_func_t f, void *closure, struct timeval *when);
/* A watch on fd for mask (EVENTER_READ | EVENTER_WRITE | EVENTER_EXCEPTION). */
eventer_t eventer_alloc_fd(eventer_func_t f, void *closure, int fd, int mask);
/* Frees an event that no loop or queue owns. NULL is ignored. */
void eventer_free(eventer_t e);

void eventer_set_mask(eventer_t e, int mask);
int eventer_get_mask(eventer_t e);
/* The watched descriptor, -1 for timers and jobs. */
int eventer_get_fd(eventer_t e);
void *eventer_get_closure(eventer_t e);
void eventer_set_closure(eventer_t e, void *closure);
eventer_func_t eventer_get_callback(eventer_t e);
/* The thread whose loop runs (or will run) the event; for a job, the thread
 * that receives its completion. 0 when unset. */
pthread_t eventer_get_owner(eventer_t e);
void eventer_set_owner(eventer_t e, pthread_t owner);
/* The due time of a timer. */
struct timeval eventer_get_whence(eventer_t e);

/* Adds a timer or descriptor event to the calling thread's loop. A second
 * watch on a descriptor already watched replaces nothing: the call aborts,
 * since two owners of one descriptor is a programming error. */
void eventer_add(eventer_t e);
/* Stops watching fd on the calling thread's loop; the event is not freed.
 * Unknown descriptors are ignored. */
void eventer_remove_fd(int fd);
/* Removes a pending timer from the calling thread's loop; true if it was
 * there (the caller then owns it). */
kest_boolean eventer_remove_timer(eventer_t e);

/* One pass of the calling thread's loop: waits up to timeout_ms (0: not at
 * all, negative: until something happens) for due timers, ready descriptors
 * or arriving completions, runs them, and returns how many ran. */
int eventer_loop_once(int timeout_ms);
/* Runs the calling thread's loop until eventer_loop_stop names the thread. */
void eventer_loop_run(void);
/* Ends eventer_loop_run of thread t (from any thread). */
void eventer_loop_stop(pthread_t t);
/* Wakes the loop of thread t out of its wait (from any thread). */
void eventer_loop_wakeup(pthread_t t);

/* Callbacks by name, so configuration and peers can refer to them. A later
 * registration of a name replaces the earlier. Unknown names give NULL. */
void eventer_name_callback(const char *name, eventer_func_t f);
eventer_func_t eventer_callback_for_name(const char *name);

KEST_END_DECLS

#endif
