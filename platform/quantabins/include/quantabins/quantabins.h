/* quantabins: log-linear histograms with two significant decimal digits.
 *
 * Buckets. A bucket is named by two signed bytes (val, exp). A valid bucket
 * is either the zero bucket (0, 0), which holds exactly 0, or has val in
 * 10..99 (positive) or -99..-10 (negative) and any exp in -128..127. Bucket
 * (val, exp) holds the values whose first two significant digits are |val|
 * at magnitude 10^exp, that is with val > 0 the half-open range
 *   [val * 10^(exp-1), (val+1) * 10^(exp-1))
 * and its mirror image below zero for val < 0. So (10, 0) holds [1.0, 1.1),
 * (99, 2) holds [990, 1000), (-25, -1) holds (-0.26, -0.25].
 *
 * Order. Buckets are kept in one fixed order, ascending by the values they
 * hold: negative buckets from the most negative up, then (0, 0), then the
 * positive buckets. Index 0 of hist_bucket_idx_bucket is the lowest bucket.
 * A histogram holds each bucket at most once.
 *
 * Counts are unsigned 64-bit. Sums wrap modulo 2^64, so a count may stand
 * for a negative number in two's complement (see hist_subtract_as_int64).
 *
 * Binary form, version 1 (all integers unsigned LEB128 varints, at most 10
 * bytes, shortest encoding):
 *   byte 0x01 (version), varint bucket count N, then N times:
 *   int8 val, int8 exp, varint count
 * with the buckets valid and strictly ascending, and nothing after them.
 * Text form: that byte string in standard base64 (RFC 4648 alphabet, '='
 * padding, no line breaks or spaces). The empty text is the empty histogram.
 *
 * Thread-safety: a histogram is a plain object with no lock; distinct
 * histograms may be used from distinct threads freely, and one histogram
 * may be read (never written) from several threads at once.
 *
 * Ownership: histograms returned by hist_alloc, hist_alloc_nbins and
 * hist_clone belong to the caller and are released with hist_free. */
#ifndef QUANTABINS_H
#define QUANTABINS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct histogram histogram_t;

struct hist_bucket {
  int8_t val;
  int8_t exp;
};
typedef struct hist_bucket hist_bucket_t;

/* A new empty histogram; NULL only if memory is exhausted. */
histogram_t *hist_alloc(void);
/* The same with room reserved for n buckets (n < 0 counts as 0). */
histogram_t *hist_alloc_nbins(int n);
/* Releases h; NULL is ignored. */
void hist_free(histogram_t *h);
/* An independent copy of h; NULL for NULL or when memory is exhausted. */
histogram_t *hist_clone(const histogram_t *h);
/* Removes every bucket. */
void hist_clear(histogram_t *h);

/* Number of buckets (0 for NULL). */
int hist_bucket_count(const histogram_t *h);
/* The bucket at position idx (0 .. count-1, in the order above) and its
 * count; either output may be NULL. Returns 1 if idx is valid, else 0 and
 * leaves the outputs alone. */
int hist_bucket_idx_bucket(const histogram_t *h, int idx, hist_bucket_t *bucket, uint64_t *count);

/* True (1) if b is a valid bucket name as described above. */
int hist_bucket_is_valid(hist_bucket_t b);
/* Three-way order of two valid buckets: <0, 0, >0. */
int hist_bucket_cmp(hist_bucket_t a, hist_bucket_t b);
/* The lower edge of b nearest zero: val/10 * 10^exp (0 for the zero bucket);
 * NaN for an invalid bucket. */
double hist_bucket_to_double(hist_bucket_t b);
/* The bucket that holds value. Returns 0, or -1 (bucket untouched) for NaN,
 * infinities and magnitudes of 10^128 or more. Magnitudes below 10^-128 go
 * to the zero bucket. */
int hist_bucket_from_double(double value, hist_bucket_t *bucket);

/* Appends bucket b with count after the last bucket without searching.
 * Returns 0, or -1 (nothing changed) if b is invalid or does not sort
 * strictly after the current last bucket. */
int hist_insert_raw_end(histogram_t *h, hist_bucket_t b, uint64_t count);
/* Adds count to the bucket of b (created if absent). 0, or -1 if invalid. */
int hist_insert_bucket(histogram_t *h, hist_bucket_t b, uint64_t count);
/* Adds count samples of value. 0, or -1 (nothing changed) for a value
 * hist_bucket_from_double refuses. */
int hist_insert(histogram_t *h, double value, uint64_t count);
/* Adds count samples of value * 10^scale, bucketed exactly from the decimal
 * digits of value. 0, or -1 if the magnitude is 10^128 or more; magnitudes
 * below 10^-128 go to the zero bucket. */
int hist_insert_intscale(histogram_t *h, int64_t value, int scale, uint64_t count);

/* Adds the counts of src[0 .. cnt-1] into dst (bucket by bucket, modulo
 * 2^64). NULL entries are skipped. Returns 0, or -1 for a NULL dst, a NULL
 * src with cnt > 0, or cnt < 0 (dst unchanged). dst may be among the sources. */
int hist_accumulate(histogram_t *dst, const histogram_t *const *src, int cnt);
/* dst += src bucket by bucket, counts read as signed 64-bit. Refused
 * (nonzero, dst unchanged) if any sum leaves the signed 64-bit range, or for
 * NULL arguments. Buckets whose sum is 0 are kept. */
int hist_add_as_int64(histogram_t *dst, const histogram_t *src);
/* dst -= src bucket by bucket, counts read as signed 64-bit. A bucket only
 * in src appears in dst with the negated count; a bucket whose difference is
 * 0 is dropped, so the result lists only what differs. Refused (nonzero, dst
 * unchanged) if any difference leaves the signed 64-bit range, or for NULL
 * arguments. dst == src is allowed and empties dst. */
int hist_subtract_as_int64(histogram_t *dst, const histogram_t *src);
/* Drops every bucket whose count is 0; returns how many were dropped. */
int hist_remove_zeroes(histogram_t *h);

/* Bulk construction, for callers that already hold buckets in order (a
 * decoder of a stored form). Both return a new histogram made in one
 * allocation, or NULL (nothing allocated) if n < 0, an array is NULL with
 * n > 0, a bucket is invalid or the buckets are not strictly ascending, or
 * memory is exhausted.
 * hist_alloc_sorted: exactly the n buckets buckets[i] with counts[i] (zero
 * counts kept); the same as hist_insert_raw_end of each in turn.
 * hist_alloc_sum_as_int64: base plus those n buckets, counts read as signed
 * 64-bit, with every bucket whose resulting count is 0 left out (base's own
 * zero buckets included); the same as a clone of base, hist_add_as_int64 of
 * them and hist_remove_zeroes. NULL as well for a NULL base or if any sum
 * leaves the signed 64-bit range. base is not changed. */
histogram_t *hist_alloc_sorted(const hist_bucket_t *buckets, const uint64_t *counts, int n);
histogram_t *hist_alloc_sum_as_int64(const histogram_t *base, const hist_bucket_t *buckets,
                                     const uint64_t *counts, int n);

/* Total of the counts read as unsigned (modulo 2^64). */
uint64_t hist_sample_count(const histogram_t *h);
/* Mean of the samples, each bucket standing at its midpoint and counts read
 * as unsigned; NaN for NULL or an empty histogram. */
double hist_approx_mean(const histogram_t *h);
/* For each of the nq quantiles q_in[i] (each in [0, 1], any order), writes
 * an estimate to q_out[i], interpolating linearly inside the bucket that
 * holds the rank q * total. q = 0 gives the lower edge of the lowest
 * nonempty bucket, q = 1 the upper edge of the highest. Returns 0, or -1
 * (q_out untouched) for NULL arguments, nq < 0, a q outside [0, 1] or NaN,
 * or a histogram with no samples. */
int hist_approx_quantile(const histogram_t *h, const double *q_in, int nq, double *q_out);

/* Binary form. hist_serialize_estimate is the exact length hist_serialize
 * writes. hist_serialize returns the bytes written, or -1 if len is too
 * small (or h NULL). hist_deserialize replaces h's buckets with the decoded
 * ones and returns len, or -1 for any malformed input (h unchanged). */
size_t hist_serialize_estimate(const histogram_t *h);
ssize_t hist_serialize(const histogram_t *h, void *buf, size_t len);
ssize_t hist_deserialize(histogram_t *h, const void *buf, size_t len);

/* Text form. hist_serialize_b64_estimate is the room the text needs with its
 * terminating NUL. hist_serialize_b64 writes the text and a NUL and returns
 * the text length without the NUL, or -1 if len is too small (or h NULL).
 * hist_deserialize_b64 reads exactly len bytes of text (no NUL needed),
 * replaces h's buckets and returns the decoded binary length (0 for the
 * empty text), or -1 for any malformed input (h unchanged). */
size_t hist_serialize_b64_estimate(const histogram_t *h);
ssize_t hist_serialize_b64(const histogram_t *h, char *buf, size_t len);
ssize_t hist_deserialize_b64(histogram_t *h, const void *b64, size_t len);

#ifdef __cplusplus
}
#endif

#endif
