/* Metric filter hooks: functions that decide about a metric by its check id,
 * name and account before it is processed. Registration is lock-free and may
 * race with invocation; records are never freed. */
#ifndef MIRVEL_METRICS_METRICS_HOOKS_H
#define MIRVEL_METRICS_METRICS_HOOKS_H

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

typedef kest_hook_return_t (*metric_filter_hook_func_t)(void *closure, const char *id, const char *name,
                                                         int name_len, int account_id);

struct kest_hook_metric_filter_list {
  char *optional_name;
  const char *proto;
  metric_filter_hook_func_t func;
  void *closure;
  struct kest_hook_metric_filter_list *next;
};

/* Adds func (run before every earlier registration); name may be NULL. */
void metric_filter_hook_register(const char *name, metric_filter_hook_func_t func, void *closure);
/* Runs every function, newest first: ABORT stops the walk and is the result;
 * DONE makes the result DONE; anything else leaves it. CONTINUE when empty. */
kest_hook_return_t metric_filter_hook_invoke(const char *id, const char *name, int name_len, int account_id);
kest_boolean metric_filter_hook_exists(void);
/* "(void *closure, const char *id, const char *name, int name_len, int account_id)" */
const char *metric_filter_hook_proto(void);

MIRVEL_END_DECLS

#endif
