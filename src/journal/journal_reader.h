/* The reader side of a node's replication journal (a segq journal): the
 * global reader, whose checkpoint marks how far the journal has been handed
 * out; one reader per parallel job (subscribers "~jreader_0", "~jreader_1",
 * ...); the split of unread messages into jobs for the sender job queue; and
 * the repair of damaged journal files after a failed read.
 *
 * Order of use: journal_create_global_reader, create_readers once for a set
 * of job slots, then partition_jobs for each round of sending. The contexts
 * and handles returned belong to the caller.
 *
 * Failures. The reader set-up cannot go on without its readers: a reader
 * that cannot be opened is logged on kest_error as "[FATAL] ..." (after
 * kest_log_go_synch) and the process aborts. The repair functions never end
 * the process. Every line goes to kest_error.
 *
 * Threads. No function takes a lock; call them from one thread at a time.
 * partition_jobs rewrites jobs and handles without looking at their
 * complete flags: call it only when every job of the previous round is done.
 * The repair's caller keeps other readers and writers of the journal off the
 * affected segments while it runs. */
#ifndef MIRVEL_JOURNAL_JOURNAL_READER_H
#define MIRVEL_JOURNAL_JOURNAL_READER_H

#include <stdbool.h>
#include <stdint.h>

#include "journal/journal_types.h"
#include "kest/kest_eventer.h"
#include "libmirvel_defines.h"
#include "segq/segq.h"

MIRVEL_BEGIN_DECLS

/* Opens the journal in pathname as the subscriber "global_reader" (created
 * at SEGQ_BEGIN when missing; with copy_checkpoint it then takes over the
 * checkpoint of the old subscriber "mirvel" if there is one), removes
 * "mirvel", and sets global_interval->start and ->finish to the global
 * reader's checkpoint (count is left alone). id_str names the journal in
 * log lines; last_checkpoint is not used. */
segq_ctx *journal_create_global_reader(const char *pathname, const char *id_str, segq_id last_checkpoint,
                                       journal_interval_t *global_interval, bool copy_checkpoint);

/* Removes every subscriber whose name begins with '~', cleans the journal,
 * and sets up num_jobs slots: inflight_jobs[i] all zero and complete;
 * curl_handles[i] a new zero-filled handle (free it, its buffers and its
 * reader when done) with its reader opened as "~jreader_<i>". Arrays of
 * num_jobs entries; id_str holds at least 37 bytes. */
void create_readers(job_data_t *inflight_jobs, int32_t num_jobs, curl_handle_data_t **curl_handles,
                    segq_ctx *global_reader, journal_t *j, const char *id_str,
                    stats_handle_t *sent_stats_handle, int32_t max_timeout_ms);

/* Splits the unread messages of global_interval (start: the first to hand
 * out, count: how many are available; all in segment start.log) into at
 * most num_jobs runs of at most max_bundled_messages (positive) and queues
 * journal_sender on j->sender_jobq with each run's handle as closure.
 * Sets global_interval->count to the messages handed out and ->finish.marker
 * to the last one's marker. The two counters are the caller's, kept across
 * calls: the round-robin counter rotates which slot gets which run; job ids
 * come from the global counter and are never 0. */
void partition_jobs(int32_t num_jobs, long max_bundled_messages, uint32_t *inflight_round_robin,
                    uint64_t *global_job_id, const uint8_t *live_hash, curl_handle_data_t **curl_handles,
                    journal_interval_t *global_interval, job_data_t *inflight_jobs, journal_t *j,
                    eventer_func_t journal_sender);

/* After a failed read by reader at start: when the reader's error is
 * SEGQ_ERR_IDX_CORRUPT or SEGQ_ERR_FILE_CORRUPT, repairs the data files of
 * segments start->log and start->log + 1 and removes their index files;
 * returns 0. Any other error: nothing is done, -1. */
int libmirvel_repair_segq(const char *id_str, const char *function_name, segq_ctx *reader, segq_id *start);
/* Repairs the data file of one segment and logs the outcome; returns what
 * segq_repair_datafile returned (damaged pieces removed, negative on
 * failure). */
int libmirvel_segq_repair_datafile(const char *id_str, const char *function_name, segq_ctx *ctx,
                                   uint32_t log);

MIRVEL_END_DECLS

#endif
