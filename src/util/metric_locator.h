/* Metric locators: the reference-counted identity of one metric, with its
 * activity record and latest values.
 *
 * Identity. A check UUID (16 bytes) and a canonical metric name with its
 * stream tags ("name|ST[cat:val,...]", see yarl/yarl.h). The key text is the
 * 36-character lower-case UUID, '-', and the canonical name; its SHA-256 is
 * the metric's placement key. The identity never changes after creation
 * (apart from the surrogate id) and is read without locks.
 *
 * Ownership. Every creator returns a locator with one reference, or NULL;
 * mirvel_metric_locator_ref adds one and mirvel_metric_locator_deref drops
 * one, freeing the locator with the last. JSON objects and histograms
 * returned here belong to the caller.
 *
 * Threads. The reference count is atomic. Last values are guarded by a
 * spin lock per locator, activity by a reader-writer lock word per locator.
 * Text and histogram strings are released through kest safe memory: read
 * them inside kest_memory_begin/kest_memory_end. Attribute setters are plain
 * stores for the owner, before the locator is shared. The global settings are
 * plain values set once at start-up. */
#ifndef MIRVEL_UTIL_METRIC_LOCATOR_H
#define MIRVEL_UTIL_METRIC_LOCATOR_H

/* Only the fetch-and-store lock: the rest of ck_spinlock.h is not C++-clean. */
#include <spinlock/fas.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kest/kest_json.h"
#include "kest/kest_log.h"
#include "libmirvel_defines.h"
#include "quantabins/quantabins.h"
#include "util/mem_reader.h"
#include "util/metric_value.h"
#include "util/oil.h"
#include "yarl/yarl.h"

MIRVEL_BEGIN_DECLS

/* A canonical name must be shorter than this. */
#define MAX_NAME_AND_TAG_LEN 4096
#define UUID_STR_LEN 36
#define UUID_PRINTABLE_STRING_LENGTH 37
/* A buffer of this size always holds a key text and its NUL. */
#define MAX_METRIC_NAME_WITH_UUID_LEN (MAX_NAME_AND_TAG_LEN + UUID_PRINTABLE_STRING_LENGTH + 1)
#define MIRVEL_METRIC_LOCATOR_UNKNOWN_ACCOUNT_ID 0

/* One activity window is 300 seconds: window = Unix seconds / 300. */
#define ACTIVITY_WINDOW_SECONDS 300
#define ACTIVITY_GAP ACTIVITY_INTERVAL_GAP

typedef enum {
  EGRESS_FUNCTION_UNSET = 0,
  EGRESS_FUNCTION_SUM = 1,
  EGRESS_FUNCTION_COUNT = 2,
  EGRESS_FUNCTION_DERIVATIVE = 3,
  EGRESS_FUNCTION_STDDEV = 4,
  EGRESS_FUNCTION_COUNTER = 5,
  EGRESS_FUNCTION_DERIVATIVE_STDDEV = 6,
  EGRESS_FUNCTION_COUNTER_STDDEV = 7,
  EGRESS_FUNCTION_AVG = 8
} metrics_db_egress_function_e;

typedef union {
  double n;
  int64_t l;
  uint64_t L;
} mirvel_metric_locator_numeric_value_t;

typedef uint8_t mirvel_metric_locator_numeric_type_t;
#define SML_EMPTY ((mirvel_metric_locator_numeric_type_t)0)
#define SML_DOUBLE ((mirvel_metric_locator_numeric_type_t)1)
#define SML_INT64 ((mirvel_metric_locator_numeric_type_t)2)
#define SML_UINT64 ((mirvel_metric_locator_numeric_type_t)3)

/* The two latest numeric values: slot 0 older, slot 1 newer (ms). */
typedef struct last_two_numeric {
  uint64_t whence_ms[2];
  mirvel_metric_locator_numeric_value_t value[2];
  mirvel_metric_locator_numeric_type_t type[2];
} last_two_numeric_t;

typedef struct last_text {
  uint64_t whence_ms;
  char *value; /* safe-memory string, may be NULL */
} last_text_t;

typedef struct last_hist {
  uint64_t whence_ms;
  char *serialized_value; /* base64 histogram text, safe-memory string, may be NULL */
} last_hist_t;

typedef struct mirvel_metric_locator_immutable_data mirvel_metric_locator_immutable_data_t;

struct mirvel_metric_locator_immutable_data {
  yarl_metric_tagset_t stream_tags;
  uint64_t surrogate_id; /* caller-assigned, 0 until set */
  uint32_t key_len;      /* length of the canonical name */
  uint32_t untagged_metric_name_len;
  void (*release)(mirvel_metric_locator_immutable_data_t *data); /* called once, with the last reference */
  char *key_mem;             /* canonical name, key_len bytes and a NUL, no other NUL */
  unsigned char *hash;       /* 32 bytes: SHA-256 of the key text */
  unsigned char *check_uuid; /* 16 bytes */
};

typedef struct mirvel_metric_locator {
  oil_list_t *activity_oil;
  last_two_numeric_t *last_n;
  last_text_t *last_t;
  last_hist_t *last_h;
  int32_t account_id;
  uint32_t ref_cnt;
  ck_spinlock_fas_t last_update_lock;
  int32_t activity_oil_lock; /* kest_rwlock32_t */
  uint16_t type;             /* mirvel_metric_locator_metric_type_e bits */
  uint8_t egress_function;   /* metrics_db_egress_function_e */
  bool canonical_copy;
  mirvel_metric_locator_immutable_data_t *immutable;
} mirvel_metric_locator_t;

/* ---- creation ---- */

/* uuid: 16 bytes. metric_name_buf may be NULL (the empty name). NULL, with a
 * message on "error/metric_locator", for a name that cannot be canonicalised,
 * whose canonical form is 4096 bytes or more, or whose stream tags the name
 * parser refuses (two stream-tag blocks, reserved tag categories). Account 0. */
mirvel_metric_locator_t *mirvel_metric_locator_create(const unsigned char *uuid,
                                                      const mem_reader_t *metric_name_buf,
                                                      mirvel_metric_locator_metric_type_e type);
mirvel_metric_locator_t *mirvel_metric_locator_create_full(int account_id,
                                                           mirvel_metric_locator_metric_type_e type,
                                                           const unsigned char *uuid,
                                                           const mem_reader_t *metric_name_buf);
/* A locator sharing data, which the caller owns and must keep alive; data's
 * release is called with the last reference. Aborts if data's key_mem holds a
 * NUL before key_len. */
mirvel_metric_locator_t *mirvel_metric_locator_create_from_parts(
    const mirvel_metric_locator_immutable_data_t *data, int32_t account_id,
    mirvel_metric_locator_metric_type_e type);
/* Inverse of mirvel_metric_locator_b64_path: uuid_str is the 36-character
 * UUID, b64path the text after the '/'. Type numeric, account 0; NULL on any
 * malformed input. */
mirvel_metric_locator_t *mirvel_metric_locator_from_b64_path(const char *uuid_str, const char *b64path);
/* Inverse of mirvel_metric_locator_to_json; NULL unless obj is an object
 * with a string "check_uuid" holding a UUID, an integer "metric_type", a
 * string "metric_name" and, if present, an integer "account_id" (absent: -1). */
mirvel_metric_locator_t *mirvel_metric_locator_from_json(kest_json_object *obj);
/* Same identity, account, type and egress function, and a copy of the
 * activity record; the _without_activity_data form leaves activity out. */
mirvel_metric_locator_t *mirvel_metric_locator_clone(const mirvel_metric_locator_t *other);
mirvel_metric_locator_t *mirvel_metric_locator_clone_without_activity_data(
    const mirvel_metric_locator_t *other);

mirvel_metric_locator_t *mirvel_metric_locator_ref(mirvel_metric_locator_t *src);
/* NULL logs "Attempt to deref null metric locator!" and does nothing. */
void mirvel_metric_locator_deref(mirvel_metric_locator_t *ml);

/* ---- identity ---- */

const unsigned char *mirvel_metric_locator_get_hash(const mirvel_metric_locator_t *ml);
/* The key text and a NUL into buf; NULL (nothing written) if buf_len < key_len + 38. */
char *mirvel_metric_locator_get_key(const mirvel_metric_locator_t *ml, char *buf, size_t buf_len);
void mirvel_metric_locator_get_check_uuid(const mirvel_metric_locator_t *ml, unsigned char *out);
/* out views a caller buffer of at least 37 bytes; receives the 36-character
 * UUID and a NUL, out's size becomes 36. A smaller buffer is fatal. */
void mirvel_metric_locator_get_check_uuid_str_buf(const mirvel_metric_locator_t *ml, mem_reader_t *out);
/* The canonical name, NUL-terminated; NULL for NULL. The name without tags
 * is its first untagged_metric_name_len bytes (same pointer). */
const char *mirvel_metric_locator_get_name_with_tags(const mirvel_metric_locator_t *ml);
const char *mirvel_metric_locator_get_name_without_tags(const mirvel_metric_locator_t *ml);
uint32_t mirvel_metric_locator_get_name_len_with_tags(const mirvel_metric_locator_t *ml);
uint32_t mirvel_metric_locator_get_name_len_without_tags(const mirvel_metric_locator_t *ml);
mem_reader_t mirvel_metric_locator_get_name_buf_with_tags(const mirvel_metric_locator_t *ml);
mem_reader_t mirvel_metric_locator_get_name_buf_without_tags(const mirvel_metric_locator_t *ml);
const yarl_metric_tagset_t *mirvel_metric_locator_get_stream_tags(const mirvel_metric_locator_t *ml);

/* ---- attributes ---- */

int32_t mirvel_metric_locator_get_account_id(const mirvel_metric_locator_t *ml);
void mirvel_metric_locator_set_accountid(mirvel_metric_locator_t *ml, int32_t account_id);
uint16_t mirvel_metric_locator_get_type(const mirvel_metric_locator_t *ml);
void mirvel_metric_locator_set_type(mirvel_metric_locator_t *ml, uint16_t type);
metrics_db_egress_function_e mirvel_metric_locator_get_egress_function(const mirvel_metric_locator_t *ml);
void mirvel_metric_locator_set_egress_function(mirvel_metric_locator_t *ml, metrics_db_egress_function_e f);
uint64_t mirvel_metric_locator_get_surrogate_id(const mirvel_metric_locator_t *ml);
void mirvel_metric_locator_set_surrogate_id(mirvel_metric_locator_t *ml, uint64_t id);
void mirvel_metric_locator_mark_canonical(mirvel_metric_locator_t *ml);
bool mirvel_metric_locator_is_canonical(const mirvel_metric_locator_t *ml);
/* "unknown", "any", "numeric,histogram", ..., or "invalid: 0x%04x", at most
 * buf_len - 2 characters; buf_len >= 1. Returns buf. */
char *mirvel_metric_locator_get_type_str(const mirvel_metric_locator_t *ml, char *buf, int buf_len);

/* ---- comparison and text forms ---- */

/* Same UUID and canonical name (account and type are not compared); false if either is NULL. */
bool mirvel_metric_locator_equal(const mirvel_metric_locator_t *src, const mirvel_metric_locator_t *dst);
/* Same hash; true for two NULLs, false for one. */
bool mirvel_metric_locator_matches(const mirvel_metric_locator_t *left, const mirvel_metric_locator_t *right);
int mirvel_metric_locator_uuid_cmp(const mirvel_metric_locator_t *lhs, const mirvel_metric_locator_t *rhs);
/* "UUID/BASE64NAME" with '/' of the base64 written as '_' (the UUID alone
 * for the empty name). Returns the offset of the encoded name (37), 37 for
 * the empty name, 0 if out_len is too small. */
size_t mirvel_metric_locator_b64_path(const mirvel_metric_locator_t *ml, char *out, size_t out_len);
/* {"account_id", "check_uuid", "metric_name", "metric_type"}; caller owns it. */
kest_json_object *mirvel_metric_locator_to_json(const mirvel_metric_locator_t *ml);

/* ---- activity (Unix seconds) ---- */

bool mirvel_metric_locator_record_activity(mirvel_metric_locator_t *ml, uint64_t unix_epoch_seconds);
bool mirvel_metric_locator_was_active(mirvel_metric_locator_t *ml, uint64_t unix_epoch_seconds_start,
                                      uint64_t unix_epoch_seconds_end);
/* Active within the last 86400 seconds. */
bool mirvel_metric_locator_is_active(mirvel_metric_locator_t *ml);
bool mirvel_metric_locator_merge_oil(mirvel_metric_locator_t *ml, const oil_list_t *ol);
/* Replaces the activity with a copy of al (none for NULL). */
void mirvel_metric_locator_set_activity(mirvel_metric_locator_t *ml, const oil_list_t *al);
/* activity: an array of [start, end] pairs in Unix seconds; malformed
 * elements are skipped. False unless activity is an array. */
bool mirvel_metric_locator_set_activity_from_json(mirvel_metric_locator_t *ml,
                                                  const kest_json_object *activity);
/* The list itself: hold the activity lock around its use. */
oil_list_t *mirvel_metric_locator_get_activity(mirvel_metric_locator_t *ml);
/* A copy the caller frees with oil_free. */
oil_list_t *mirvel_metric_locator_get_activity_clone(mirvel_metric_locator_t *ml);
void mirvel_metric_locator_oil_dump(mirvel_metric_locator_t *ml);
void mirvel_metric_locator_oil_lock(mirvel_metric_locator_t *ml);
void mirvel_metric_locator_oil_unlock(mirvel_metric_locator_t *ml);
void mirvel_metric_locator_oil_shared_lock(mirvel_metric_locator_t *ml);
void mirvel_metric_locator_oil_shared_unlock(mirvel_metric_locator_t *ml);

/* Activity before this time (Unix seconds) was not recorded: ranges that
 * start before it count as active. Default 0. */
void mirvel_metric_locator_set_global_active_before(uint64_t unix_epoch_seconds);
/* Numeric values later than this (ms) are ignored. Default: no bound. */
void mirvel_metric_locator_set_global_future_bound(uint64_t whence_ms);
/* When true, every update creates a missing last-value record; otherwise
 * only updates with instantiate true do. Default false. */
void mirvel_metric_locator_set_global_implicit_latest(bool on);

/* ---- last values (ms) ---- */

/* val points to the 8-byte value of the given type. */
void mirvel_metric_locator_update_numeric(mirvel_metric_locator_t *ml, uint64_t whence_ms,
                                          mirvel_metric_locator_numeric_type_t type, void *val,
                                          bool instantiate);
/* text is copied; NULL stores NULL. */
void mirvel_metric_locator_update_text(mirvel_metric_locator_t *ml, uint64_t whence_ms, const char *text,
                                       bool instantiate);
/* s: base64 text of a histogram, copied. Logs on "debug/metric_locator" or on debug_ls (none for NULL). */
void mirvel_metric_locator_update_hist(mirvel_metric_locator_t *ml, uint64_t whence_ms, const char *s,
                                       bool instantiate);
void mirvel_metric_locator_update_hist_withstream(mirvel_metric_locator_t *ml, uint64_t whence_ms,
                                                  const char *s, bool instantiate,
                                                  kest_log_stream_public_t debug_ls);
/* Each output is an array of two, older first; false without a record. */
bool mirvel_metric_locator_last2_numeric(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                         mirvel_metric_locator_numeric_type_t *out_type,
                                         mirvel_metric_locator_numeric_value_t *out_value);
/* Must be called inside a safe-memory section (fatal otherwise); the string
 * stays readable until the section ends. False without a record. */
bool mirvel_metric_locator_last_text(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                     const char **out_text);
bool mirvel_metric_locator_last_hist_b64(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                         const char **out_hist);
/* A decoded copy (caller frees with hist_free; NULL when the stored text is
 * NULL). False without a record or when the text does not decode. */
bool mirvel_metric_locator_last_hist(mirvel_metric_locator_t *ml, uint64_t *out_whence_ms,
                                     histogram_t **out_hist);
/* Orders the most recently updated first: -1 if lhs is later, 1 if rhs is. */
int mirvel_metric_locator_compare_last2_numeric(mirvel_metric_locator_t *lhs, mirvel_metric_locator_t *rhs);
/* The bits of the type whose last-value record is absent. */
mirvel_metric_locator_metric_type_e mirvel_metric_locator_last_missing(mirvel_metric_locator_t *ml);

/* Opens "debug/metric_locator" and "error/metric_locator"; idempotent. */
void mirvel_metric_locator_lib_init(void);

MIRVEL_END_DECLS

#endif
