/* Journal metric lines and rollup buckets.
 *
 * parse_Mline turns one tab-separated journal "M" line into a millisecond
 * timestamp, a metric locator and a typed value; add_data_to_bucket folds
 * the successive numeric samples of one metric into one nnt_multitype per
 * period (mean with deviation, derivative and counter rates per second).
 *
 * Times are milliseconds since the Unix epoch; rates are per second.
 * Thread-safety: parse_Mline may run on any number of threads once the
 * ignored extensions are registered; store_extension_to_ignore must finish
 * before other threads parse. A series (last value, bucket, runs) is used by
 * one thread at a time. Logs go to "debug/tallyer" and "error/tallyer". */
#ifndef MIRVEL_TALLYERD_ROLLUP_H
#define MIRVEL_TALLYERD_ROLLUP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "libmirvel_defines.h"
#include "nnt/nnt.h"
#include "util/metric_locator.h"
#include "util/metric_value.h"

MIRVEL_BEGIN_DECLS

/* The metric's name extension is in the ignored set. */
#define IGNORE_METRIC_ERROR (-10)

/* Parses one line (NUL-terminated; a trailing newline is part of the value).
 * The bundled form lacks the second field. Results:
 *    1  parsed: *ts_ms, *metric_locator (a new reference the caller derefs)
 *       and *value filled; a 's' value owns a heap copy in v_string (caller
 *       frees);
 *    0  not a metric line (first character not 'M'); *ts_ms and
 *       value->whence_ms are still set;
 *   -1  no TAB after the record type (or after the second field)
 *   -2  no TAB after the timestamp      -3  no TAB after the check field
 *   -4  no TAB after the metric name    -5  no TAB after the type field
 *   -6  check field under 36 characters -7  bad check UUID (logged)
 *   -8  the locator could not be made (*metric_locator NULL)
 *   -9  non-null value of a type other than i I l L n s
 *  -10  IGNORE_METRIC_ERROR
 * Fields already read (timestamp, whence_ms, type) stay written on failure;
 * nothing is left allocated. */
int parse_Mline(const char *line, uint64_t *ts_ms, mirvel_metric_locator_t **metric_locator,
                metric_value_t *value, bool is_bundled_line);

/* The steps of parse_Mline, for callers that resolve a metric's identity
 * themselves (and so make a locator only for a metric they have not seen):
 * split, then identity, then value give exactly parse_Mline's results in
 * its order, without allocating anything. */

/* A metric line's fields, as views into the line. */
typedef struct {
  const char *line, *end; /* the whole line; *end is its terminating NUL */
  uint64_t ts_ms;         /* timestamp in milliseconds */
  const char *check;      /* check field (UUID text at its end, optional account marker) */
  size_t check_len;
  const char *name; /* metric name as written, not canonical; the TAB after the check */
  size_t name_len;  /* field lies between them, so [check, name + name_len) is contiguous */
  const char *type; /* type field: its first byte is the type letter */
  const char *value;
  size_t value_len; /* value text to the end of the line */
} tallyerd_mline_t;

/* Splits line (len bytes, line[len] == '\0'; bytes after an embedded NUL
 * are seen as parse_Mline would not see them, so callers refuse such lines
 * first). Results as parse_Mline: 1 a metric line (every field set), 0 not
 * a metric line, -1 to -5 a missing TAB; f->ts_ms is set for every result
 * but -1. */
int tallyerd_mline_split(const char *line, size_t len, bool is_bundled_line, tallyerd_mline_t *f);

/* The check UUID (16 bytes) and account id of a split line: 0, or -6 (check
 * field under 36 characters), -7 (bad UUID; logged on "debug/tallyer") or
 * IGNORE_METRIC_ERROR. */
int tallyerd_mline_identity(const tallyerd_mline_t *f, unsigned char *uuid, int *account_id);

/* How a value text fit its type (bits; 0 when the text is exactly one
 * number the type holds). parse_Mline takes every value as the standard
 * conversions give it; these bits let a caller refuse the ones that lost
 * information. */
#define TALLYERD_VALUE_PARTIAL 1u   /* no number at all, or text after it (one final newline aside) */
#define TALLYERD_VALUE_RANGE 2u     /* beyond the conversion (ERANGE), or a '-' for 'I' or 'L' */
#define TALLYERD_VALUE_TRUNCATED 4u /* 'i' or 'I' beyond 32 bits: its low 32 bits are kept */

/* value->whence_ms, type (the letter's byte: it may match no enumerator,
 * so read it as a number), is_null and storage, as parse_Mline fills them,
 * except that a 's' value is not copied: v_string is NULL and the text is
 * f->value. 0, or -9 for a non-null value of a letter other than i I l L n s.
 * *fit (may be NULL) gets the TALLYERD_VALUE_ bits for numeric values. */
int tallyerd_mline_value(const tallyerd_mline_t *f, metric_value_t *value, unsigned *fit);

/* Ignores metrics whose name ends in ":" extension (its strlen bytes). The
 * text is copied, so the caller may free it. Not thread-safe. */
void store_extension_to_ignore(const char *extension);

/* *dt = v2's time minus v1's in milliseconds (low 32 bits, signed);
 * *dy = v2 - v1, exact for integer kinds up to the final conversion to
 * double; NaN when either side is ABSENT, text, or null (null is logged). */
void calculate_change(metric_value_t *v1, metric_value_t *v2, double *dy, int *dt);

/* 'i' 'I' 'l' 'L' 'n' to their nnt_type_t; anything else NNT_TYPE_NULL. */
nnt_type_t metric_to_nnt_type(mirvel_metric_type_t in);

/* Adds one sample to bucket. *last_value holds the previous sample of the
 * series (NULL before the first; allocated here on the first sample with
 * malloc, and the caller frees it when the series ends). *drun and *crun
 * are the milliseconds of intervals merged into the derivative and the
 * counter. Null samples and non-numeric later samples are ignored; a
 * non-numeric first sample is fatal. The caller resets bucket (all zero),
 * *drun and *crun for each new period and keeps *last_value. */
void add_data_to_bucket(metric_value_t *current_value, metric_value_t **last_value, nnt_multitype *bucket,
                        int *drun, int *crun);

MIRVEL_END_DECLS

#endif
