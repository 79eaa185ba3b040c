/* Types of the replication journal's reader side: positions and intervals
 * of a segq journal, the parallel sending jobs, the node's journal and the
 * state of one parallel sender.
 *
 * Ownership. Every struct here belongs to the caller (the node server),
 * which allocates the job arrays and releases the sender handles and their
 * contexts. The statistics types are opaque: the server's statistics layer
 * defines them; this library only stores the pointers.
 *
 * Threads. No struct carries a lock for this library's functions; the
 * server's own fields (the mutexes and the spin lock) are for the server. */
#ifndef MIRVEL_JOURNAL_JOURNAL_TYPES_H
#define MIRVEL_JOURNAL_JOURNAL_TYPES_H

#include <curl/curl.h>
#include <pthread.h>
/* Only the fetch-and-store lock: the rest of ck_spinlock.h is not C++-clean. */
#include <spinlock/fas.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "kest/kest_dyn_buffer.h"
#include "kest/kest_eventer.h"
#include "libmirvel_defines.h"
#include "segq/segq.h"

MIRVEL_BEGIN_DECLS

/* Statistics of the server, opaque here. */
typedef struct stats_ns stats_ns_t;
typedef struct stats_handle stats_handle_t;

/* The multi-producer multi-consumer FIFO of Concurrency Kit (ck_fifo.h),
 * declared by tag so this header does not pull that one in. */
struct ck_fifo_mpmc;

/* A run of messages: for the global interval, start is the first message
 * to hand out and count the messages available; finish is the last one
 * handed out. */
typedef struct {
  segq_id start;
  segq_id finish;
  int64_t count;
} journal_interval_t;

/* One parallel job: interval.start is just before the job's first message
 * (its marker is one less), interval.count its number of messages;
 * interval.finish is not used. */
typedef struct {
  journal_interval_t interval;
  bool complete;
  uint64_t job_id; /* never 0 once assigned */
} job_data_t;

/* The journal of one peer node, owned by the server. This library reads
 * pathname and sender_jobq only. */
typedef struct {
  uint8_t hostid[16];
  segq_ctx *writer;
  struct ck_fifo_mpmc *send_job_fifo;
  pthread_t reader_thread;
  pthread_t indexer_thread;
  pthread_mutex_t writer_lock;
  pthread_mutex_t update_chkpt_lock;
  struct timeval last_write_ts;
  struct timeval last_put_ts;
  int need_update_chkpt;
  int update_chkpt_ret;
  segq_id update_chkpt;
  bool thread_done;
  eventer_jobq_t *jobq;
  eventer_jobq_t *sender_jobq;
  char pathname[4096]; /* the journal directory */
  stats_ns_t *journal_stats_ns;
  stats_handle_t *sent_stats_handle;
  stats_handle_t *delay_stats_handle;
  stats_handle_t *journal_writes;
  stats_handle_t *journal_reads;
  stats_handle_t *journal_name;
  stats_handle_t *journal_seconds_behind;
  char *node;
} journal_t;

/* The state of one parallel sender (one per job slot). */
typedef struct {
  ck_spinlock_fas_t lock;
  kest_dyn_buffer_t payload;
  struct curl_slist *headers;
  CURL *curl;
  segq_ctx *reader; /* this slot's journal reader */
  long last_httpcode;
  CURLcode last_curlcode;
  int timeout_ms;
  journal_t *j;
  job_data_t *job; /* the slot's current job */
  char subscriber_name[20];
  kest_dyn_buffer_t url;
  uint8_t live_hash[32];
  char id_str[37];
  stats_handle_t *sent_stats_handle;
} curl_handle_data_t;

MIRVEL_END_DECLS

#endif
