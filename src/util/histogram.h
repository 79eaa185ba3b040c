/* Histogram lines and lists of histogram entries.
 *
 * A histogram line is tab-separated text: two fields not interpreted (one
 * in a bundled line), the time in decimal seconds with an optional
 * fraction, the check field ending in the 36-character check UUID (with an
 * optional "`c_<account>" marker before it), the metric name with stream
 * tags, and the histogram's base64 text (quantabins) to the end of the line.
 *
 * Ownership. decode_histogram_string creates a locator the caller releases
 * with mirvel_metric_locator_deref, and a value whose v_string the caller
 * frees. An entry list (histogram_data_t) owns its entries; each entry holds
 * one locator reference, its own text copy and its decoded histogram, all
 * released by free_histogram_entry_chain. An entry's arf must be NULL again
 * before it is freed (fatal otherwise).
 *
 * Threads. Decoding is reentrant. Several threads may add to one list if
 * every one of them passes the same mutex; the list's links and count change
 * only under it. A chain is freed by one thread after every adder is done.
 *
 * Errors. Results are return values; messages go to kest_error. Allocation
 * failures while making entries are fatal. */
#ifndef MIRVEL_UTIL_HISTOGRAM_H
#define MIRVEL_UTIL_HISTOGRAM_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "libmirvel_defines.h"
#include "quantabins/quantabins.h"
#include "topo/topo.h"
#include "util/metric_locator.h"
#include "util/metric_value.h"

MIRVEL_BEGIN_DECLS

typedef struct histogram_entries histogram_entries_t;

struct histogram_entries {
  uint64_t offset; /* time in milliseconds since the Unix epoch */
  bool cumulative;
  mirvel_metric_locator_t *metric_locator; /* one reference held by the entry */
  char *histogram;                         /* base64 text owned by the entry, or NULL */
  histogram_t *materialized_histogram;     /* owned by the entry, or NULL */
  /* Zero when the entry is made; filled and used by the caller. */
  int account_id;
  void *arf; /* must be NULL when the entry is freed */
  histogram_entries_t *next;
  void *surrogate_value;
  int is_local;
  int target_count;
  host_config *targets[MAX_W];
};

typedef struct histogram_data {
  int count;                 /* entries on the list */
  histogram_entries_t *head; /* NULL when empty */
  histogram_entries_t *tail; /* NULL when empty */
} histogram_data_t;

/* Decodes one histogram line. On 1, *rawtime and value->whence_ms hold the
 * time in milliseconds, *metric_locator a new histogram-type locator, and
 * value is a string value ('s') holding a heap copy of the rest of the line
 * (trailing newlines included), or a null value when that text is empty or
 * is not a readable histogram (logged). Negative results, locator not
 * written unless said:
 *   -1 a first (or, unless is_bundled_line, second) field without a tab,
 *   -2 no tab after the time, -3 after the check field, -4 after the name,
 *   -6 a check field shorter than 36 characters, -7 a malformed UUID,
 *   -8 a name the locator refuses (*metric_locator set to NULL).
 * cid_str, when not NULL, receives at most cid_str_len characters of the
 * check field and a NUL (room for cid_str_len + 1 bytes); only then is an
 * account id read after the "`c_" marker in that copy, else it is 0. */
int decode_histogram_string(const char *line, uint64_t *rawtime, mirvel_metric_locator_t **metric_locator,
                            metric_value_t *value, bool is_bundled_line, char *cid_str, size_t cid_str_len);

/* Appends an entry for the base64 text in value (a non-null string value
 * with text) at rawtime; the entry takes a reference to metric_locator and a
 * copy of the text. On 1 the caller's text has been freed and value made
 * null. 0 (value untouched) for a null value, a value without text or of
 * another type, or a list whose head is set but tail is not. lock, when not
 * NULL, is held while the list changes. list and metric_locator must not be
 * NULL (fatal). */
int add_histogram_to_list(histogram_data_t *list, uint64_t rawtime, mirvel_metric_locator_t *metric_locator,
                          metric_value_t *value, bool cumulative, pthread_mutex_t *lock);

/* Appends an entry holding value, which the list takes over on 1. 0 (logged;
 * value stays the caller's) when an argument is NULL or the list's head is
 * set but its tail is not. */
int add_materialized_histogram_to_list(histogram_data_t *list, uint64_t rawtime,
                                       const mirvel_metric_locator_t *metric_locator, histogram_t *value,
                                       bool cumulative, pthread_mutex_t *lock);

/* Frees head and every entry after it; NULL is ignored. */
void free_histogram_entry_chain(histogram_entries_t *head);

MIRVEL_END_DECLS

#endif
