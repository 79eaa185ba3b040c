/* Hand-off of work to job queues, plain and for HTTP requests.
 *
 * The job is func(e, mask, closure, now) with the job phases of
 * kest/kest_eventer.h: EVENTER_ASYNCH_WORK and then EVENTER_ASYNCH_CLEANUP on
 * a thread of jobq, then EVENTER_ASYNCH_COMPLETE on the loop of the job's
 * owner thread (on the queue thread when it has none). The queue owns and
 * frees the job event; the closure stays the caller's.
 *
 * The HTTP variant first detaches the request's connection from its event
 * loop (it is no longer watched and its response waits), and gives the job
 * the connection's loop thread as owner, so the completion runs where the
 * request is served and ends it there (kest_http_response_end).
 *
 * Threads: any thread; the HTTP variant from the request's handler. Both
 * return 0 (-1 only without a queue or a function). */
#ifndef MIRVEL_UTIL_GO_ASYNCH_H
#define MIRVEL_UTIL_GO_ASYNCH_H

#include "kest/kest_eventer.h"
#include "kest/kest_http.h"
#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

int mirvel_go_asynch(eventer_jobq_t *jobq, eventer_func_t asynch_func, void *asynch_closure);
int mirvel_http_go_asynch(eventer_jobq_t *jobq, eventer_func_t asynch_func, void *asynch_closure,
                          kest_http_connection *connection);
/* Opens "debug/go_asynch" and "error/go_asynch", once. */
void mirvel_go_asynch_lib_init(void);

MIRVEL_END_DECLS

#endif
