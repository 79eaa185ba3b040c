/* NNT rollup files: the rollup value and its arithmetic, the handle
 * structures, and the handle interface over a file's layout.
 *
 * An NNT file holds the rollups of one metric at one fixed period: a 16-byte
 * header and one 32-byte datum per slot, little-endian (layout in
 * "nnt/nnt_v1.h"). Times (whence, epoch, period, apocalypse) are in the
 * callers' time unit, as 64-bit unsigned numbers.
 *
 * Thread-safety: no function locks. A handle is used by one writer at a time
 * (and must not be closed while in use); a readfast handle is never modified
 * by reads and may be read from any number of threads at once. The arithmetic
 * functions are pure functions on caller memory.
 *
 * Errors: -1 (or NULL) for failure; the open functions also set errno and a
 * heap message (caller frees); nnt_merge sets a static message (not freed).
 */
#ifndef MIRVEL_NNT_NNT_H
#define MIRVEL_NNT_NNT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* ---- Rollup values ---------------------------------------------------- */

/* Kinds of a rollup value; the numbers are also the v1 type codes. */
typedef enum {
  NNT_TYPE_ABSENT = 0, /* no value at all */
  NNT_TYPE_NULL = 1,   /* samples were seen but carried no value */
  NNT_TYPE_INT32 = 2,
  NNT_TYPE_UINT32 = 3,
  NNT_TYPE_INT64 = 4,
  NNT_TYPE_UINT64 = 5,
  NNT_TYPE_DOUBLE = 6,
  NNT_TYPE_STRING = 7 /* cannot be stored in a v1 file */
} nnt_type_t;

/* One rollup value (64 bytes). min/max fields are carried, never computed
 * here, and not stored in v1 files. Rates are per second. */
typedef struct {
  nnt_type_t type;
  uint32_t count;         /* samples merged into this value */
  uint8_t stddev_present; /* non-zero: stddev holds a deviation */
  float stddev;           /* population standard deviation of the values */
  union {
    int32_t v_int32;
    uint32_t v_uint32;
    int64_t v_int64;
    uint64_t v_uint64;
    double v_double;
  } value; /* the mean, in the member named by type */
  float min, max;
  float derivative; /* mean rate of change */
  float derivative_stddev;
  float derivative_min, derivative_max;
  float counter; /* mean of the non-negative rates of change */
  float counter_stddev;
  float counter_min, counter_max;
} nnt_multitype;

/* Mean change of the derivative and of the counter per unit of time. */
typedef struct {
  float derivative;
  float counter;
  float derivative_stddev;
  float counter_stddev;
} second_order_derivative_t;

typedef struct {
  nnt_multitype v;
  second_order_derivative_t s;
} api_nnt_multitype;

/* Caller-owned collector of second-order samples; both arrays are the
 * caller's and must have room for every sample added. */
typedef struct {
  int32_t count; /* samples stored */
  int32_t weight;
  float derivative_sum;
  float counter_sum;
  float *derivative_values;
  float *counter_values;
} stddev_t;

/* Merges v into a: a_count/v_count weigh the values, a_drun/v_drun the
 * derivatives, a_crun/v_crun the counters. Returns the merged count
 * (a_count + v_count; v_count when a was ABSENT; 0 when both are ABSENT).
 * a->count is not read and is written only when a was ABSENT. */
int nnt_multitype_accum_counts(nnt_multitype *a, int a_count, int a_drun, int a_crun, const nnt_multitype *v,
                               int v_count, int v_drun, int v_crun);
/* Merges v into a with each side's own count as every weight; a->count
 * becomes the merged count capped at 65535. */
void nnt_multitype_accum(nnt_multitype *a, const nnt_multitype *v);
/* Rolls the vcnt values of v into a: values weighted by their counts,
 * rates by aweight for a and vweight for each input with a non-zero count. */
void nnt_multitype_rollup(nnt_multitype *a, int aweight, int vcnt, const nnt_multitype *v, int vweight);
/* Adds the second-order step from prev to curr (times in seconds) to a and
 * to the collector; *derivative_weight grows by curr_time - prev_time.
 * Nothing happens when either count is 0. */
void nnt_multitype_accum_second_order(api_nnt_multitype *a, const api_nnt_multitype *prev,
                                      const api_nnt_multitype *curr, int32_t prev_time, int32_t curr_time,
                                      stddev_t *stddev, int32_t *derivative_weight);

/* ---- Handle structures ------------------------------------------------ */

#define NNT_MAX_FILE_NAME_LENGTH 255

/* The 16-byte file header exactly as stored (little-endian). */
typedef struct {
  char version[4];
  uint32_t period; /* length of one slot; never 0 in a valid file */
  uint64_t epoch;  /* time of slot 0, a multiple of period */
} nnt_hdr;

struct nnt_opset;

/* An open NNT file. Owns fd and op_ctx; released by nnt_close. */
typedef struct nnt_handle {
  int fd;
  int dirty; /* set by put, put_range and delete; cleared by nnt_sync */
  nnt_hdr hdr;
  const struct nnt_opset *opset;
  void *op_ctx; /* the layout's private state */
  bool sync_on_close;
} nnt_handle;

/* A read-only view of a whole file image in memory. Owns the image through
 * dealloc; released by nnt_release_readfast. Safe to read from many threads. */
typedef struct nnt_handle_readfast {
  void *addr; /* first byte of the image (the header) */
  size_t len; /* image length in bytes, header included */
  nnt_hdr hdr;
  const struct nnt_opset *opset;
  void *op_ctx;
  void (*dealloc)(struct nnt_handle_readfast *rf); /* releases addr */
} nnt_handle_readfast;

/* Result of a raw range read: a zero-copy stretch of an image. */
typedef struct {
  uint64_t original_epoch;
  uint64_t original_apocalypse;
  uint32_t datapoints; /* datums in data */
  nnt_hdr *new_hdr;    /* heap header for the stretch; the caller frees it */
  int data_size;       /* bytes in data: datapoints * 32 */
  const void *data;    /* points into the image; not owned */
} nnt_range_raw_data;

/* The operations of one file layout, in this slot order. */
typedef struct nnt_opset {
  int (*init)(nnt_handle *h);
  void (*close)(nnt_handle *h);
  int (*get)(nnt_handle *h, uint64_t whence, nnt_multitype *v);
  int (*get_range)(nnt_handle *h, uint64_t whence, int cnt, nnt_multitype *v);
  int (*get_raw_range)(const nnt_handle_readfast *rf, uint64_t whence, int cnt, nnt_range_raw_data *data);
  int (*put)(nnt_handle *h, uint64_t whence, const nnt_multitype *v);
  int (*put_range)(nnt_handle *h, uint64_t whence, int cnt, const nnt_multitype *v);
  int (*rewind_epoch)(nnt_handle *h, uint64_t whence, int fd);
  int (*merge)(nnt_handle *dst, nnt_handle *src, const char **error);
  void (*init_readfast)(nnt_handle_readfast *rf, nnt_handle *h);
  void (*uninit_readfast)(nnt_handle_readfast *rf);
  int (*getfast)(const nnt_handle_readfast *rf, uint64_t whence, nnt_multitype *v);
  int (*getfast_apocalypse)(const nnt_handle_readfast *rf, uint64_t *whence);
  int (*del)(nnt_handle *h, nnt_handle *h2, uint64_t end);
  int (*get_apocalypse)(nnt_handle *h, uint64_t *whence);
  int (*get_create_time)(nnt_handle *h, uint64_t *whence);
} nnt_opset;

/* ---- Creation and opening --------------------------------------------- */

/* Creates file (exclusively, mode m) holding only a header with epoch e and
 * period t; version's first four bytes, or "NNT1" when NULL. 0 or -1 (e not
 * a multiple of t, t = 0, file exists, write failed: nothing is left). */
int nnt_create(const char *version, const char *file, uint64_t e, uint64_t t, mode_t m);
/* Creates file (exclusively, mode m) with its header (epoch e, period t) and
 * the cnt values of v at consecutive slots from whence, in one write: the
 * fewest calls a new file can cost (open, write, close). Entries before the
 * epoch are skipped; the first one kept must lie in slot 0 (whence rounded
 * down to the period equals e), else EINVAL. cnt may be 0 (header only).
 * Returns the number of datums written (the file is then a valid file of
 * them; fewer than asked when the disk filled up, errno set), or -1 with
 * errno: EEXIST when a file with at least a header is already there (open
 * it and extend it), EINVAL for bad geometry, a STRING entry or a single
 * ABSENT entry (nothing is created), or the error of open or write (nothing
 * is left). What a crash can leave is mended: a file shorter than a header
 * is taken as new and rewritten; an existing file that ends inside a datum
 * is cut back to its last whole datum (EEXIST then, as for any existing
 * file). Thread-safe for different files. */
int nnt_create_range(const char *version, const char *file, uint64_t e, uint64_t t, mode_t m, uint64_t whence,
                     int cnt, const nnt_multitype *v);
/* Writes the cnt values of v at consecutive slots from whence into the
 * existing file, without a handle, in the fewest calls the checks allow:
 * open, one read (the header, and for a file shorter than a page its size
 * as well; a longer file costs an fstat), put_range's one write, close. The
 * file is checked as nnt_open_sync checks it. Returns:
 *   >= 0 or -1  what put_range returns (datums written; -1 the write failed,
 *               errno set, a torn tail cut off);
 *   -2          nothing written: the file's period is not t, or whence lies
 *               before its epoch; *hdr (when not NULL) holds its header;
 *   -3          the file could not be opened (errno from open: ENOENT when
 *               there is none) or fails the checks (errno EIO); *error (when
 *               not NULL) is a heap message as nnt_open_sync gives it.
 * Thread-safe for different files. */
int nnt_put_range_file(const char *file, uint64_t t, uint64_t whence, int cnt, const nnt_multitype *v, nnt_hdr *hdr,
                       char **error);
/* As nnt_create on a new unlinked file named from filebase; returns its
 * descriptor (read-write, caller closes) or -1. m is not applied. */
int nnt_create_tmp(const char *version, const char *filebase, uint64_t e, uint64_t t, mode_t m);

/* Opens and validates a file. On failure NULL, errno EIO (or open's errno),
 * *error a heap message the caller frees ("could not read header", "unknown
 * version", "invalid period", "epoch misaligned", "bad epoch",
 * "initialization failed"), and fd is closed. error may be NULL. */
nnt_handle *nnt_open_fd_sync(int fd, bool sync_on_close, char **error);
nnt_handle *nnt_open_sync(const char *file, bool sync_on_close, char **error);
nnt_handle *nnt_open(const char *file, char **error);
nnt_handle *nnt_open_fd(int fd, char **error);
/* Epoch into *e and period into *t, each only when not NULL. */
void nnt_get_metadata(nnt_handle *h, uint64_t *e, uint64_t *t);

/* ---- Reading and writing ---------------------------------------------- */

/* 1 with v filled (ABSENT before the epoch or past the end), -1 on an I/O
 * error or a corrupt datum. */
int nnt_get(nnt_handle *h, uint64_t whence, nnt_multitype *v);
/* Reads cnt consecutive slots from whence; corrupt datums read as ABSENT.
 * cnt, or -1 on an I/O error. */
int nnt_get_range(nnt_handle *h, uint64_t whence, int cnt, nnt_multitype *v);
int nnt_get_raw_range(const nnt_handle_readfast *rf, uint64_t whence, int cnt, nnt_range_raw_data *data);
/* Writes one value: 1, 0 (before the epoch) or -1 (ABSENT, STRING, I/O). */
int nnt_put(nnt_handle *h, uint64_t whence, const nnt_multitype *v);
/* Writes cnt values to consecutive slots from whence, skipping those before
 * the epoch: the number of datums written, 0, or -1 (a STRING entry, a
 * single ABSENT entry, an I/O error, or a write that ended inside a datum;
 * a torn tail is then cut back to the last whole datum). The range is
 * encoded whole and written with one pwrite; the process keeps one encode
 * buffer of up to 32 MiB for the next large write. */
int nnt_put_range(nnt_handle *h, uint64_t whence, int cnt, const nnt_multitype *v);
/* Copies h's slots from h2's epoch on into h2 (end is ignored by v1):
 * datums copied, 0, or -1. Marks both handles dirty. */
int nnt_delete(nnt_handle *h, nnt_handle *h2, uint64_t end);
/* Writes into fd (an empty file at offset 0) a copy of h's file whose epoch
 * is whence rounded down to the period. 0 or -1 (whence 0 or not before h's
 * epoch, I/O). */
int nnt_rewind_epoch(nnt_handle *h, uint64_t whence, int fd);
/* Overlays every slot of src onto dst (same period, src's epoch not before
 * dst's). 0, or -1 with *err a static text. */
int nnt_merge(nnt_handle *dst, nnt_handle *src, const char **err);
/* Time just past the last slot. 0 or -1 (h NULL, I/O). */
int nnt_get_apocalypse(nnt_handle *h, uint64_t *whence);
/* File's access time at open, in seconds. 0 or -1 (h NULL). */
int nnt_get_create_time(nnt_handle *h, uint64_t *whence);
/* fsyncs when dirty (failures ignored), then clears dirty. */
void nnt_sync(nnt_handle *h);
/* Syncs when sync_on_close, closes the descriptor, frees h. NULL: nothing. */
void nnt_close(nnt_handle *h);
/* Copies src's slot i into dest's slot i for every slot of src. 0 or -1. */
int nnt_image_from(nnt_handle *dest, nnt_handle *src);

/* ---- Readfast handles ------------------------------------------------- */

/* Maps h's whole file read-only (its size now); NULL on failure. May outlive
 * h. Slots written later beyond the mapped length are not visible. */
nnt_handle_readfast *nnt_acquire_readfast(nnt_handle *h);
/* Takes a heap buffer (malloc) holding a file image, freed on release. NULL
 * when len < 16, the version is not "NNT1" or the period is 0; the buffer
 * then stays the caller's. */
nnt_handle_readfast *nnt_acquire_transient(void *addr, size_t len);
/* The same over a caller's memory map, unmapped (addr, len) on release. */
nnt_handle_readfast *nnt_acquire_transient_mmap(void *addr, size_t len);
/* No system calls: 1 with v filled (ABSENT outside the image), -1 with v
 * zeroed for a corrupt datum or rf NULL. */
int nnt_get_fast(const nnt_handle_readfast *rf, uint64_t whence, nnt_multitype *v);
int nnt_get_fast_epoch(const nnt_handle_readfast *rf, uint64_t *whence);
int nnt_get_fast_apocalypse(const nnt_handle_readfast *rf, uint64_t *whence);
/* NULL: nothing. */
void nnt_release_readfast(nnt_handle_readfast *rf);
/* The two dealloc functions; nothing for a NULL handle or addr. */
void nnt_handle_readfast_free(nnt_handle_readfast *rf);
void nnt_handle_readfast_munmap(nnt_handle_readfast *rf);

MIRVEL_END_DECLS

#endif
