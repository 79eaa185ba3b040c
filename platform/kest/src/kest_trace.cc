#include "kest/kest_log.h"

namespace {
// No span is active until the tracing layer installs one for this thread.
thread_local void *t_active_span = nullptr;
}  // namespace

extern "C" {
int kest_zipkin_spans_active = 0;
void *kest_zipkin_active_span(void *) { return t_active_span; }
kest_boolean kest_zipkin_span_logs_attached(void *span) { return span != nullptr; }
}
