/*
 * Keeps one task id per thread, 0 until one is set.
 */
#include "kest/kest_task.h"

namespace {
thread_local uint64_t t_task = 0;
}

extern "C" {
uint64_t kest_task_get_current_task(void *) { return t_task; }
void kest_task_set_current_task(void *, uint64_t task_id) { t_task = task_id; }
}
