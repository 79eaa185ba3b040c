/* The smallest form of the library's journal readers (journal_reader.h):
 * the global reader, the per-job readers and the split of a backlog into
 * sender jobs, with the same names and meanings. Built only while libmirvel
 * does not export them yet; delete this file and journal_fallback.cc once it
 * does. */
#ifndef MIRVEL_NODE_JOURNAL_FALLBACK_H
#define MIRVEL_NODE_JOURNAL_FALLBACK_H

#include <curl/curl.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "kest/kest_dyn_buffer.h"
#include "kest/kest_eventer.h"
#include "segq/segq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  /* For partition_jobs, the global start is the first message to send, while a job's start is the
     marker just before its first message. */
  segq_id start, finish;
  int64_t count;
} journal_interval_t;

typedef struct {
  journal_interval_t interval;
  /* True while the slot is idle: create_readers sets it, and partition_jobs clears it when it
     queues a bundle. */
  bool complete;
  uint64_t job_id;
} job_data_t;

typedef void stats_handle_t;

/* The fallback functions use only pathname and sender_jobq from this struct. */
typedef struct {
  unsigned char hostid[16];
  segq_ctx *writer;
  void *send_job_fifo;
  pthread_t reader_thread, indexer_thread;
  pthread_mutex_t writer_lock, update_chkpt_lock;
  struct timeval last_write_ts, last_put_ts;
  int need_update_chkpt;
  int update_chkpt_ret;
  segq_id update_chkpt;
  bool thread_done;
  eventer_jobq_t *jobq, *sender_jobq;
  char pathname[4096];
  void *journal_stats_ns;
  stats_handle_t *sent_stats_handle, *delay_stats_handle, *journal_writes, *journal_reads, *journal_name,
      *journal_seconds_behind;
  char *node;
} journal_t;

/* One per job slot, allocated zero-filled by create_readers. The journal, job and statistics
   pointers are borrowed; the reader is opened for this handle alone. */
typedef struct {
  int lock;
  kest_dyn_buffer_t payload;
  struct curl_slist *headers;
  CURL *curl;
  segq_ctx *reader;
  long last_httpcode;
  CURLcode last_curlcode;
  int timeout_ms;
  journal_t *j;
  job_data_t *job;
  /* Exactly fits the longest name: "~jreader_" takes 9 characters, the largest int32_t 10, and the
     terminating NUL one. */
  char subscriber_name[20];
  kest_dyn_buffer_t url;
  uint8_t live_hash[32];
  /* Room for a 36-character UUID and its NUL; create_readers cuts longer text. */
  char id_str[37];
  stats_handle_t *sent_stats_handle;
} curl_handle_data_t;

/* The fallback ignores id_str, last_checkpoint and copy_checkpoint, and starts from the checkpoint
   stored for its own subscriber. */
segq_ctx *journal_create_global_reader(const char *pathname, const char *id_str, segq_id last_checkpoint,
                                       journal_interval_t *global_interval, bool copy_checkpoint);
/* Both arrays need room for num_jobs entries, and must outlive the queued jobs that point into
   them. */
void create_readers(job_data_t *inflight_jobs, int32_t num_jobs, curl_handle_data_t **curl_handles,
                    segq_ctx *global_reader, journal_t *j, const char *id_str, stats_handle_t *sent_stats_handle,
                    int32_t max_timeout_ms);
void partition_jobs(int32_t num_jobs, long max_bundled_messages, uint32_t *inflight_round_robin,
                    uint64_t *global_job_id, const uint8_t *live_hash, curl_handle_data_t **curl_handles,
                    journal_interval_t *global_interval, job_data_t *inflight_jobs, journal_t *j,
                    eventer_func_t journal_sender);
/* Returns -1 and changes nothing unless the reader's last error is a corrupt index or data file. */
int libmirvel_repair_segq(const char *id_str, const char *function_name, segq_ctx *reader, segq_id *start);

#ifdef __cplusplus
}
#endif

#endif
