/* segq: a durable, segmented message queue kept in one directory, with named
 * subscribers that each keep a checkpoint.
 *
 * Model. A journal is a directory. Its messages live in segments numbered
 * from 0; within a segment, messages are numbered (markers) from 1. A
 * position is a segq_id {log, marker}. One writer appends to the highest
 * segment; segq_ctx_next_segment starts the next one. Segment numbers are
 * consecutive from the lowest present: a reader goes from segment n to
 * n + 1, and n + 1 existing tells it that n is complete. A subscriber is a
 * name with a checkpoint: the position of the last message it has consumed.
 * A reader reads the messages after its read position, across segments, in
 * order; reading does not move the checkpoint, segq_ctx_read_checkpoint does
 * (and sets the read position too).
 *
 * Files in the directory (all integers little-endian):
 *   %08x       segment data: records back to back, no file header. A record
 *              is a 20-byte header {u32 len, u32 marker, u64 XXH3-64 of the
 *              payload seeded with marker << 32 | len, u32 header check} and
 *              the payload, stored verbatim.
 *              The header check is the low 32 bits of XXH3-64 (seed
 *              0x5e67a11) over the first 16 header bytes. Markers rise
 *              strictly within a segment; they may skip numbers (after a
 *              repair, or after a crash lost unsynced messages).
 *   %08x.idx   index of a segment: "SQIX", u32 version 1, u32 log, u32
 *              count, u64 data length covered, then count entries {u64
 *              offset, u32 marker, u32 len}, then u64 XXH3-64 of all the
 *              bytes before it. It may describe a prefix of a data file
 *              that grew since; it is only an accelerator and is rebuilt
 *              by scanning the data file when missing.
 *   NAME.cp    checkpoint of subscriber NAME: "SQCP", u32 version 1, u32
 *              log, u32 marker, u32 low 32 bits of XXH3-64 of those 16
 *              bytes. Replaced atomically (temporary file, fsync, rename,
 *              directory fsync).
 *   segq.lock, writer.lock   advisory lock files (flock).
 * Subscriber names are 1 to 128 bytes of [A-Za-z0-9._~@+-], not starting
 * with '.'. Temporary files start with ".tmp.".
 *
 * Durability. Everything written before a segq_ctx_sync that returned 0 is
 * durable. Subscriber changes are durable when their call returns. A crash
 * at any instant leaves a journal that opens: the next writer cuts a torn
 * tail of the last segment (a damaged run with no valid record after it),
 * and checkpoints are their old or their new value.
 *
 * Errors. Functions return 0 (or a count) on success and -1 on failure,
 * with the code in segq_ctx_err and a text in segq_ctx_err_string.
 * A damaged record fails its read with SEGQ_ERR_FILE_CORRUPT; the read
 * position moves past it, so the next read gives the next good message.
 *
 * Threads. A context is used by one thread at a time. Any number of
 * contexts, in any number of threads and processes, may work on one journal
 * at once; at most one of them is open as its writer (a second gets
 * SEGQ_ERR_LOCKED). Subscriber changes and segq_clean are serialised by a
 * lock on segq.lock.
 *
 * Ownership. segq_new returns a context that segq_ctx_close frees. The
 * data returned by segq_ctx_read_message points into the context's read
 * buffer, which the next call on that context (or its close) may overwrite
 * or free: copy what must outlive it. */
#ifndef SEGQ_SEGQ_H
#define SEGQ_SEGQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _segq_id {
  uint32_t log;    /* segment number */
  uint32_t marker; /* message number within the segment, from 1 */
} segq_id;

struct segq_ctx_state;

typedef struct segq_ctx {
  char *path;                   /* the journal directory, as given to segq_new */
  struct segq_ctx_state *state; /* private */
} segq_ctx;

/* Where a new subscriber starts: before the first message of the lowest
 * segment, or at the last message now in the journal. */
#define SEGQ_BEGIN 0
#define SEGQ_END 1

/* The largest message, in bytes. */
#define SEGQ_MAX_MESSAGE (256u * 1024u * 1024u)

/* Error codes (segq_ctx_err). */
#define SEGQ_OK 0
#define SEGQ_ERR_INVALID_ARG 2 /* NULL, bad name, oversized message, bad whence */
#define SEGQ_ERR_WRONG_MODE 3  /* not open as needed, or already open */
#define SEGQ_ERR_LOCKED 4      /* another context is the journal's writer */
#define SEGQ_ERR_NO_MEMORY 5
#define SEGQ_ERR_IDX_CORRUPT 13  /* an index file fails its check */
#define SEGQ_ERR_FILE_OPEN 16    /* a file or the directory cannot be opened or made */
#define SEGQ_ERR_FILE_WRITE 17   /* write, truncate, rename or remove failed */
#define SEGQ_ERR_FILE_CORRUPT 18 /* a record fails its check */
#define SEGQ_ERR_FILE_READ 19    /* read or stat failed */
#define SEGQ_ERR_FILE_SYNC 20    /* fsync failed; the writer stays failed until reopened */
#define SEGQ_ERR_CHECKPOINT_CORRUPT 21
#define SEGQ_ERR_PAST_END 22 /* a checkpoint beyond the last message */
#define SEGQ_ERR_SUBSCRIBER_EXISTS 24
#define SEGQ_ERR_INVALID_SUBSCRIBER 25 /* no such subscriber */

/* A new, unopened context for the journal in path (copied). NULL if path
 * is NULL or empty, or on allocation failure. Touches no file. */
segq_ctx *segq_new(const char *path);
/* Closes and frees ctx (NULL is ignored). A writer is flushed and synced
 * first, and the index of its current segment written. */
void segq_ctx_close(segq_ctx *ctx);

/* Opens ctx as the journal's writer, creating the directory (and missing
 * parents) when needed. Cuts a torn tail of the last segment and goes on
 * appending to it. */
int segq_ctx_open_writer(segq_ctx *ctx);
/* Appends one message of len bytes (0 allowed). Buffered: readers see it
 * after the next sync, segment switch or a full buffer. */
int segq_ctx_write(segq_ctx *ctx, const void *data, size_t len);
/* Everything written before is durable on return 0. */
int segq_ctx_sync(segq_ctx *ctx);
/* Syncs, then later writes go to a new segment. */
int segq_ctx_next_segment(segq_ctx *ctx);

/* Opens ctx as a reader for subscriber, at its checkpoint.
 * SEGQ_ERR_INVALID_SUBSCRIBER if there is no such subscriber,
 * SEGQ_ERR_FILE_OPEN if the journal directory does not exist. */
int segq_ctx_open_reader(segq_ctx *ctx, const char *subscriber);
/* The next message after the read position: 0 with *id, *data and *len set;
 * 1 when there is none yet; -1 on error (*id then names the failing
 * position: its log is the segment). */
int segq_ctx_read_message(segq_ctx *ctx, segq_id *id, const void **data, size_t *len);
/* Sets the open reader's checkpoint and read position to *id.
 * SEGQ_ERR_PAST_END beyond the last message in the journal. */
int segq_ctx_read_checkpoint(segq_ctx *ctx, const segq_id *id);

/* Subscriber operations: on any context of an existing journal. */
int segq_get_checkpoint(segq_ctx *ctx, const char *subscriber, segq_id *id);
/* whence is SEGQ_BEGIN or SEGQ_END. SEGQ_ERR_SUBSCRIBER_EXISTS leaves an
 * existing subscriber as it is. */
int segq_ctx_add_subscriber(segq_ctx *ctx, const char *name, int whence);
int segq_ctx_remove_subscriber(segq_ctx *ctx, const char *name);
/* The number of subscribers, *names set to a sorted array of that many
 * names (release it with segq_ctx_list_subscribers_dispose); -1 on error. */
int segq_ctx_list_subscribers(segq_ctx *ctx, char ***names);
void segq_ctx_list_subscribers_dispose(segq_ctx *ctx, char **names);

/* on (the default): another process may change this journal's subscribers
 * while ctx works, so every checkpoint update takes segq.lock and checks
 * that its subscriber still exists. off: only this process uses the
 * journal; a checkpoint that moves forward is written without the lock (do
 * not remove a subscriber while its reader runs). */
int segq_ctx_set_multi_process(segq_ctx *ctx, int on);

int segq_ctx_err(segq_ctx *ctx);
/* Text of the last error, with the file concerned; "ok" when none. */
const char *segq_ctx_err_string(segq_ctx *ctx);

/* Removes the segments below every subscriber's checkpoint log, never the
 * highest one, and none when there are no subscribers. Returns the number
 * removed, -1 on error (nothing is removed when a checkpoint is unreadable).
 * Also removes index files left without their segment and temporary files
 * of processes that no longer run. */
int segq_clean(const char *path);
/* Rewrites the data file of segment log without its damaged records
 * (temporary file, fsync, rename) and removes its index. Returns the number
 * of damaged pieces dropped (0: the file is untouched), -1 when there is no
 * such data file or it cannot be rewritten. Refused (SEGQ_ERR_LOCKED) for the
 * segment that another context is writing. */
int segq_repair_datafile(segq_ctx *ctx, uint32_t log);

/* Checks every record of segment log and its index without changing
 * anything. Calls bad(offset, marker, torn_tail, arg) for each damaged piece
 * (marker 0 when unknown; torn_tail nonzero for damage with no good record
 * after it, which the next writer of the highest segment cuts). Returns the
 * number of good messages, -1 on error. *idx_state is set to 0 valid, 1
 * missing, 2 corrupt (fails its check), 3 stale (disagrees with the data
 * file; readers then ignore it). */
typedef void (*segq_verify_cb)(uint64_t offset, uint32_t marker, int torn_tail, void *arg);
int64_t segq_verify_segment(segq_ctx *ctx, uint32_t log, segq_verify_cb bad, void *arg, int *idx_state);

/* The number of messages after position *after, over all segments; -1 on
 * error. Reads every record header. */
int64_t segq_count_after(segq_ctx *ctx, const segq_id *after);

/* The segments present, ascending: returns the count and sets *logs to a
 * malloc'd array (free it), -1 on error. */
int segq_list_segments(segq_ctx *ctx, uint32_t **logs);

#ifdef __cplusplus
}
#endif

#endif
