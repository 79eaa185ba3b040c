/*
 * Reads a segq journal through named subscribers and hands its backlog to sender jobs. The global
 * reader supplies the starting checkpoint, and create_readers pairs each job slot with a handle
 * that has its own reader. The caller then sets the interval's count, and partition_jobs cuts it
 * into bundles and queues one asynchronous event for each.
 */
#include "journal_fallback.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"

namespace {

[[noreturn]] void fatal(const char *what, segq_ctx *ctx) {
  kest_log_go_synch();
  kest_log(kest_error, nullptr, __FILE__, __LINE__, "[FATAL] %s, err code: %s\n", what, segq_ctx_err_string(ctx));
  abort();
}

// A known subscriber resumes at its checkpoint. An unknown one is added at the start of the
// journal and opened through a fresh context. Any other error aborts the process, so the result
// needs no check.
segq_ctx *open_as(const char *path, const char *name) {
  segq_ctx *c = segq_new(path);
  if (segq_ctx_open_reader(c, name) == 0) return c;
  if (segq_ctx_err(c) != SEGQ_ERR_INVALID_SUBSCRIBER) fatal("Cannot open reader", c);
  segq_ctx_add_subscriber(c, name, SEGQ_BEGIN);
  segq_ctx_close(c);
  c = segq_new(path);
  if (segq_ctx_open_reader(c, name) != 0) fatal("Cannot open reader", c);
  return c;
}

}  // namespace

extern "C" segq_ctx *journal_create_global_reader(const char *pathname, const char *, segq_id,
                                                  journal_interval_t *gi, bool) {
  segq_ctx *c = open_as(pathname, "global_reader");
  segq_ctx_remove_subscriber(c, "mirvel");
  segq_ctx_set_multi_process(c, 0);
  segq_id id{};
  segq_get_checkpoint(c, "global_reader", &id);
  // The interval starts out empty at the checkpoint; count is left for the caller to set.
  gi->start = gi->finish = id;
  return c;
}

extern "C" void create_readers(job_data_t *jobs, int32_t n, curl_handle_data_t **handles, segq_ctx *global,
                               journal_t *j, const char *id_str, stats_handle_t *stats, int32_t timeout_ms) {
  char **names = nullptr;
  int cnt = segq_ctx_list_subscribers(global, &names);
  // Removing job readers left from an earlier run makes open_as register them anew, so they do not
  // resume at old checkpoints.
  for (int i = 0; i < cnt; i++)
    if (names[i][0] == '~') segq_ctx_remove_subscriber(global, names[i]);
  if (cnt >= 0) segq_ctx_list_subscribers_dispose(global, names);
  segq_clean(j->pathname);
  for (int32_t i = 0; i < n; i++) {
    jobs[i] = job_data_t{};
    jobs[i].complete = true;
    auto *h = static_cast<curl_handle_data_t *>(calloc(1, sizeof(curl_handle_data_t)));
    kest_dyn_buffer_init(&h->payload);
    kest_dyn_buffer_init(&h->url);
    h->j = j;
    snprintf(h->id_str, sizeof h->id_str, "%s", id_str);
    h->sent_stats_handle = stats;
    h->timeout_ms = timeout_ms;
    snprintf(h->subscriber_name, sizeof h->subscriber_name, "%s_%d", "~jreader", i);
    h->reader = open_as(j->pathname, h->subscriber_name);
    segq_ctx_set_multi_process(h->reader, 0);
    handles[i] = h;
  }
}

// With 4 jobs, max 100, count 250 and start marker 11, the bundles hold 100, 100 and 50 messages
// and start at 10, 110 and 210, each one before its first message. finish.marker becomes 260, the
// last message covered. max must be positive.
extern "C" void partition_jobs(int32_t num_jobs, long max, uint32_t *rr, uint64_t *job_id, const uint8_t *live_hash,
                               curl_handle_data_t **handles, journal_interval_t *gi, job_data_t *jobs, journal_t *j,
                               eventer_func_t sender) {
  int64_t total = std::min<int64_t>(int64_t(num_jobs) * max, gi->count);
  gi->count = total;
  const int64_t n = total / max + (total % max != 0);
  uint32_t marker = gi->start.marker - 1;
  int64_t remaining = total;
  for (int64_t k = 0; k < n; k++) {
    // Consecutive counter values give each bundle its own slot: from 5 with n = 3, the values 6, 7
    // and 8 give slots 0, 1 and 2.
    const uint32_t slot = ++*rr % uint32_t(n);
    job_data_t &jd = jobs[slot];
    jd.interval.start = segq_id{gi->start.log, marker};
    jd.complete = false;
    jd.interval.count = std::min<int64_t>(remaining, max);
    jd.job_id = (*job_id)++;
    // Zero is the id of a job that was never queued, so it is skipped when the counter wraps.
    if (jd.job_id == 0) jd.job_id = (*job_id)++;
    marker += uint32_t(jd.interval.count);
    remaining -= jd.interval.count;
    handles[slot]->job = &jd;
    memcpy(handles[slot]->live_hash, live_hash, 32);
    // Queued last, since the sender may run on another thread at once and reads what was set
    // above.
    eventer_add_asynch(j->sender_jobq, eventer_alloc_asynch(sender, handles[slot]));
  }
  gi->finish.marker = marker;
}

extern "C" int libmirvel_repair_segq(const char *id_str, const char *fn, segq_ctx *reader, segq_id *start) {
  const int e = segq_ctx_err(reader);
  if (e != SEGQ_ERR_IDX_CORRUPT && e != SEGQ_ERR_FILE_CORRUPT) return -1;
  for (uint32_t log = start->log; log <= start->log + 1; log++) {
    segq_repair_datafile(reader, log);
    char idx[4096];
    snprintf(idx, sizeof idx, "%s/%08x.idx", reader->path, log);
    // The index describes the data file as it was before the repair, so it is removed. Log 26 has
    // the index 0000001a.idx.
    remove(idx);
  }
  kest_log(kest_error, nullptr, __FILE__, __LINE__, "%s: (%s) done repairing segq\n", fn, id_str);
  return 0;
}
