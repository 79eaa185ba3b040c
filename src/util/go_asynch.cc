/*
 * Wraps a function and its closure in an asynch event and puts it on a job queue, first detaching
 * the HTTP connection from its event loop when there is one to detach.
 */
#include "util/go_asynch.h"

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "util/module_streams.hh"

extern "C" {

int mirvel_go_asynch(eventer_jobq_t *jobq, eventer_func_t asynch_func, void *asynch_closure) {
  if (!jobq || !asynch_func) return -1;
  eventer_add_asynch(jobq, eventer_alloc_asynch(asynch_func, asynch_closure));
  return 0;
}

int mirvel_http_go_asynch(eventer_jobq_t *jobq, eventer_func_t asynch_func, void *asynch_closure,
                          kest_http_connection *connection) {
  if (!jobq || !asynch_func) return -1;
  kestL(mirvel::g_go_asynch_log.dbg(), "Descheduling for asynch merge completion...\n");
  eventer_t conne = kest_http_connection_event_float(connection);
  eventer_t job;
  if (conne) {
    // The descriptor must leave the loop before the job is queued, since a queue thread may start
    // the job at once.
    eventer_remove_fd(eventer_get_fd(conne));
    job = eventer_alloc_asynch(asynch_func, asynch_closure);
    eventer_set_owner(job, eventer_get_owner(conne));
  } else {
    // Without a floated event there is no owner to copy.
    job = eventer_alloc_asynch(asynch_func, asynch_closure);
  }
  eventer_add_asynch(jobq, job);
  return 0;
}

void mirvel_go_asynch_lib_init(void) {
  mirvel::module_init(mirvel::g_go_asynch_log, "debug/go_asynch", "error/go_asynch");
}

}  // extern "C"
