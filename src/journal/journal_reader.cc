/*
 * Opens the journal's readers and deals out unread messages to parallel senders. The global
 * reader's checkpoint seeds the interval, create_readers builds one handle per job slot, and
 * partition_jobs cuts the interval into runs, ties each run's job to the handle of the same slot
 * and queues that handle. It updates the interval's count and finish.marker but leaves start
 * alone.
 */
#include "journal/journal_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "journal/journal_log.hh"

using mirvel::journal::fatal;
using mirvel::journal::log_error;
using mirvel::journal::text;

namespace {

constexpr const char *k_global = "global_reader";
constexpr const char *k_old = "mirvel";

// Opens a context on pathname as subscriber, adding the subscriber at the
// start of the journal when it does not exist yet. NULL (with *err holding
// the failed context's error text in *err) when it cannot be opened.
segq_ctx *open_as(const char *pathname, const char *subscriber, bool *added, std::string *err) {
  segq_ctx *ctx = segq_new(pathname);
  *added = false;
  if (segq_ctx_open_reader(ctx, subscriber) == 0) return ctx;
  if (segq_ctx_err(ctx) == SEGQ_ERR_INVALID_SUBSCRIBER) {
    segq_ctx_add_subscriber(ctx, subscriber, SEGQ_BEGIN);
    // The second attempt uses a new context, not the one whose open failed.
    segq_ctx_close(ctx);
    ctx = segq_new(pathname);
    *added = true;
    if (segq_ctx_open_reader(ctx, subscriber) == 0) return ctx;
  }
  *err = text(segq_ctx_err_string(ctx));
  segq_ctx_close(ctx);
  return nullptr;
}

}  // namespace

extern "C" {

segq_ctx *journal_create_global_reader(const char *pathname, const char *id_str, segq_id last_checkpoint,
                                       journal_interval_t *global_interval, bool copy_checkpoint) {
  (void)last_checkpoint;
  bool added = false;
  std::string err;
  segq_ctx *ctx = open_as(pathname, k_global, &added, &err);
  if (!ctx) fatal("Cannot open global reader, err code: {}\n", err);
  segq_id old;
  // Only a newly added global_reader takes over the old checkpoint; an existing one keeps its own
  // position across restarts.
  if (added && copy_checkpoint && segq_get_checkpoint(ctx, k_old, &old) == 0) {
    if (segq_ctx_read_checkpoint(ctx, &old) != 0) {
      err = text(segq_ctx_err_string(ctx));
      // Not half taken over: the next start tries again from scratch.
      segq_ctx_remove_subscriber(ctx, k_global);
      fatal("Cannot read checkpoint, err code: {}\n", err);
    }
    log_error("{}: updated global_reader checkpoint from old mirvel checkpoint: {:08x}:{:08x}\n",
              text(id_str), old.log, old.marker);
  }
  // Must follow the takeover above, which still reads this subscriber's checkpoint.
  segq_ctx_remove_subscriber(ctx, k_old);
  segq_ctx_set_multi_process(ctx, 0);
  segq_id cp{0, 0};
  segq_get_checkpoint(ctx, k_global, &cp);
  if (global_interval) global_interval->start = global_interval->finish = cp;
  return ctx;
}

void create_readers(job_data_t *inflight_jobs, int32_t num_jobs, curl_handle_data_t **curl_handles,
                    segq_ctx *global_reader, journal_t *j, const char *id_str,
                    stats_handle_t *sent_stats_handle, int32_t max_timeout_ms) {
  char **names = nullptr;
  const int n = segq_ctx_list_subscribers(global_reader, &names);
  // Temporary subscribers of an earlier run: every job reader starts anew.
  for (int i = 0; i < n; i++)
    if (names[i][0] == '~') segq_ctx_remove_subscriber(global_reader, names[i]);
  segq_ctx_list_subscribers_dispose(global_reader, names);
  segq_clean(j->pathname);

  for (int32_t i = 0; i < num_jobs; i++) {
    job_data_t &job = inflight_jobs[i];
    job.interval = journal_interval_t{};
    job.complete = true;
    job.job_id = 0;

    // Zero-filling leaves headers, curl and job null until something sets them.
    auto *h = static_cast<curl_handle_data_t *>(calloc(1, sizeof(curl_handle_data_t)));
    if (!h) fatal("Cannot allocate reader {}\n", i);
    ck_spinlock_fas_init(&h->lock);
    kest_dyn_buffer_init(&h->payload);
    kest_dyn_buffer_init(&h->url);
    h->j = j;
    if (id_str) {
      // Copies the full 37 bytes whatever the string's length, so id_str must be readable that
      // far.
      memcpy(h->id_str, id_str, sizeof h->id_str);
      h->id_str[sizeof h->id_str - 1] = '\0';
    }
    h->sent_stats_handle = sent_stats_handle;
    h->timeout_ms = max_timeout_ms;
    // Slot 3 becomes "~jreader_3"; the leading '~' is what the cleanup loop above looks for on the
    // next start. Nine characters, up to ten digits and the terminator just fit the 20 bytes.
    snprintf(h->subscriber_name, sizeof h->subscriber_name, "%s_%d", "~jreader", int(i));

    bool added = false;
    std::string err;
    h->reader = open_as(j->pathname, h->subscriber_name, &added, &err);
    if (!h->reader) fatal("Cannot open reader: {}, err code: {}\n", h->subscriber_name, err);
    segq_ctx_set_multi_process(h->reader, 0);
    curl_handles[i] = h;
  }
}

void partition_jobs(int32_t num_jobs, long max_bundled_messages, uint32_t *inflight_round_robin,
                    uint64_t *global_job_id, const uint8_t *live_hash, curl_handle_data_t **curl_handles,
                    journal_interval_t *global_interval, job_data_t *inflight_jobs, journal_t *j,
                    eventer_func_t journal_sender) {
  const segq_id start = global_interval->start;
  // Job starts are exclusive, so this runs one behind the next message: with start.marker 101 it
  // begins at 100.
  uint32_t marker = start.marker - 1;
  if (max_bundled_messages <= 0 || num_jobs <= 0) {
    global_interval->count = 0;
    // Nothing is handed out, so finish lies one before start.
    global_interval->finish.marker = marker;
    return;
  }
  const int64_t max = max_bundled_messages;
  const int64_t allowed = int64_t(num_jobs) * max;
  // Caps the round at what the slots can carry and turns a negative count into 0: 4 jobs of 100
  // take 400 out of 1000 available.
  const int64_t total = std::max<int64_t>(0, std::min(allowed, global_interval->count));
  global_interval->count = total;
  // Rounds up: 250 messages at 100 each make 3 runs of 100, 100 and 50.
  const int64_t n = total / max + (total % max != 0 ? 1 : 0);
  int64_t remaining = total;
  // Slots follow the counter's successive values, taken without the 32-bit
  // wrap: across it, value % n would repeat a slot and leave another out,
  // and two runs would share one handle.
  const uint64_t base = *inflight_round_robin;
  for (int64_t k = 0; k < n; k++) {
    ++*inflight_round_robin;
    // n successive values modulo n hit each slot from 0 to n - 1 once. With the counter at 4 and n
    // = 3, the values 5, 6 and 7 give slots 2, 0 and 1.
    const uint32_t slot = uint32_t((base + 1 + uint64_t(k)) % uint64_t(n));
    job_data_t *job = &inflight_jobs[slot];
    job->interval.start = segq_id{start.log, marker};
    job->complete = false;
    job->interval.count = std::min(remaining, max);
    uint64_t id = (*global_job_id)++;
    // 0 is skipped, both for a counter starting there and after a wrap.
    if (id == 0) id = (*global_job_id)++;
    job->job_id = id;
    // Now the marker of this run's last message, which is the exclusive start of the next: from
    // 100, runs of 100, 100 and 50 give 200, 300 and 350.
    marker += uint32_t(job->interval.count);
    remaining -= job->interval.count;
    curl_handle_data_t *h = curl_handles[slot];
    h->job = job;
    if (live_hash) memcpy(h->live_hash, live_hash, sizeof h->live_hash);
    // Queued last, because the sender may run on another thread at once and needs the job and
    // handle complete.
    eventer_add_asynch(j->sender_jobq, eventer_alloc_asynch(journal_sender, h));
  }
  global_interval->finish.marker = marker;
}

}  // extern "C"
