/* Histogram series: the histograms of one metric within one time window,
 * and their compact serialized form.
 *
 * A series has a base time (a multiple of the window length) and entries
 * (time offset, histogram) in strictly increasing offset order; histograms
 * added at the same time are summed into one entry. Times are milliseconds
 * since the Unix epoch; both ends of [base_ms, base_ms + window_ms] belong
 * to the window.
 *
 * Serialized form (little-endian), compressed as one LZ4 frame:
 *   u64 base_ms, u32 window_ms, u32 N,
 *   N u32 offset slots (entry 0's offset, then each offset's increase),
 *   N u32 entry words (bits 0-29: end of the entry's data within the data
 *     area; bit 31 set: the entry is a difference from the one before),
 *   the data area: per entry, B exp bytes, B val bytes (a val whose exp
 *   equals the previous bucket's is stored as its difference modulo 256),
 *   B counts of 1 to 9 bytes (see bvl_limits), and B as u16.
 * At most MAX_DIFF_FRAMES differences follow an entry written in full.
 *
 * Read-back is lazy: histogram_series_deserialize checks the lengths and
 * rebuilds the offsets, and each histogram is decoded on first access. An
 * entry found damaged then (entry 0 marked as a difference, buckets, columns
 * or counts that do not fit its recorded bytes, offsets that do not add up,
 * buckets out of order, or the difference of a damaged entry) never makes a
 * read outside the working buffer: it has no histogram, so
 * histogram_series_at returns NULL for it and histogram_series_foreach
 * passes NULL for it to the callback. Serializing writes such an entry as an
 * empty histogram at its time.
 *
 * Ownership. Series from histogram_series_alloc and _deserialize belong to
 * the caller (histogram_series_free). Histograms returned by _at or passed
 * to a callback belong to the series and stay valid until it is freed;
 * adding at their time and serializing change their contents.
 *
 * Threads. None: a series belongs to one thread at a time, and even lookups
 * and iteration change it by loading entries.
 *
 * Errors. Refusals are NULL or false; nothing is logged. */
#ifndef MIRVEL_UTIL_HISTOGRAM_SERIES_H
#define MIRVEL_UTIL_HISTOGRAM_SERIES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "libmirvel_defines.h"
#include "quantabins/quantabins.h"

MIRVEL_BEGIN_DECLS

/* Marks an entry still only in the working buffer. */
#define HIST_NOT_LOADED ((histogram_t *)1)

#define HIST_SERIES_START_SIZE 32
#define MAX_DIFF_FRAMES 60
#define HSS_VAR_BASE 16 /* header bytes */
#define HIST_ENCODING_MASK 0xc0000000u
#define HIST_ENCODING_FULL 0u
#define HIST_ENCODING_DIFF 0x80000000u
#define HIST_END_MASK 0x3fffffffu

/* Lead byte of a count: a value 1..15 in the high nibble, or BLV1..BLV8
 * (1 to 8 value bytes following, least significant first); BLVC marks a
 * count stored as its bitwise complement (a negative difference). */
#define BVALMASK 0xf0
#define BLVC 0x8
#define BLVMASK 0x7
#define BLV1 0
#define BLV2 1
#define BLV3 2
#define BLV4 3
#define BLV5 4
#define BLV6 5
#define BLV7 6
#define BLV8 7

/* bvl_limits[k - 1] = 2^(8k) - 1, the largest count k value bytes hold. */
extern const uint64_t bvl_limits[7];

typedef struct histogram_series {
  uint64_t base_ms;
  histogram_t **histograms; /* owned; HIST_NOT_LOADED or NULL (damaged) possible */
  uint32_t *offsets_ms;     /* owned; time - base_ms, strictly increasing */
  uint32_t n_entries;
  uint32_t n_alloc;
  uint32_t window_ms;
  unsigned char *buff; /* owned: the decompressed form of a read-back series, or NULL */
  size_t buff_len;
} histogram_series_t;

typedef bool (*histogram_series_foreach_func)(uint64_t whence_ms, histogram_t *h, void *closure);

/* An empty series; NULL if window_ms is 0 or base_ms not a multiple of it. */
histogram_series_t *histogram_series_alloc(uint64_t base_ms, uint32_t window_ms);
/* Adds h at whence_ms (summed into an entry at the same time). With give the
 * series takes h over (and frees it when summed), else it stores a copy.
 * False, h untouched, for a time outside the window or memory exhausted. */
bool histogram_series_add(histogram_series_t *hs, uint64_t whence_ms, histogram_t *h, bool give);
/* The entry at exactly whence_ms, or NULL (no entry, or a damaged one). */
histogram_t *histogram_series_at(histogram_series_t *hs, uint64_t whence_ms);
/* Calls f for each entry in time order; false as soon as f returns false. */
bool histogram_series_foreach(histogram_series_t *hs, histogram_series_foreach_func f, void *closure);
/* Removal is not supported: changes nothing and returns false. */
bool histogram_series_remove(histogram_series_t *hs, uint64_t whence_ms);
/* Releases the series and everything it owns; NULL is ignored. */
void histogram_series_free(histogram_series_t *hs);

/* A buffer of this size always holds the serialized form (loads every
 * entry). */
size_t histogram_series_serialize_maxsize(histogram_series_t *hs);
/* Writes the compressed form into buff. *actual_size is set to the size
 * needed: on true with *actual_size <= buff_len, buff holds the frame; on
 * true with a larger *actual_size, retry with that much room. False when
 * buff_len cannot hold the uncompressed form (*actual_size then is the
 * maxsize), a histogram has more than 65535 buckets, or compression fails
 * (*actual_size 0). Strips zero-count buckets from entries written in full. */
bool histogram_series_serialize(histogram_series_t *hs, void *buff, size_t buff_len, size_t *actual_size);
/* A series read back from the compressed form, or NULL for an empty, corrupt
 * or truncated frame and for a form whose lengths do not add up. */
histogram_series_t *histogram_series_deserialize(const void *buff, size_t buff_len);

MIRVEL_END_DECLS

#endif
