/*
 * Keeps filter callbacks in a lock-free linked list: registration pushes a record at the head, and
 * invocation walks from there, combining the verdicts into one.
 */
#include "metrics/metrics_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char k_proto[] =
    "(void *closure, const char *id, const char *name, int name_len, int account_id)";
std::atomic<kest_hook_metric_filter_list *> g_head{nullptr};
}  // namespace

extern "C" {

void metric_filter_hook_register(const char *name, metric_filter_hook_func_t func, void *closure) {
  auto *rec = static_cast<kest_hook_metric_filter_list *>(calloc(1, sizeof(kest_hook_metric_filter_list)));
  if (!rec) abort();
  // The name is copied, but closure is kept as a bare pointer.
  rec->optional_name = name ? strdup(name) : nullptr;
  rec->proto = k_proto;
  rec->func = func;
  rec->closure = closure;
  auto *head = g_head.load(std::memory_order_relaxed);
  // A failed swap reloads head, so next is set again on each try; release ordering publishes the
  // filled record to acquiring readers.
  do rec->next = head;
  while (!g_head.compare_exchange_weak(head, rec, std::memory_order_release, std::memory_order_relaxed));
}

kest_hook_return_t metric_filter_hook_invoke(const char *id, const char *name, int name_len, int account_id) {
  kest_hook_return_t result = KEST_HOOK_CONTINUE;
  for (auto *rec = g_head.load(std::memory_order_acquire); rec; rec = rec->next) {
    if (!rec->func) continue;
    kest_hook_return_t r = rec->func(rec->closure, id, name, name_len, account_id);
    if (r == KEST_HOOK_ABORT) return KEST_HOOK_ABORT;
    // A later CONTINUE does not undo this: DONE then CONTINUE gives DONE, but DONE then ABORT
    // gives ABORT.
    if (r == KEST_HOOK_DONE) result = KEST_HOOK_DONE;
  }
  return result;
}

kest_boolean metric_filter_hook_exists(void) { return g_head.load(std::memory_order_acquire) != nullptr; }

const char *metric_filter_hook_proto(void) { return k_proto; }

}  // extern "C"
