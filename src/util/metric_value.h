/* One typed metric value, and the kinds of data a metric carries. */
#ifndef MIRVEL_UTIL_METRIC_VALUE_H
#define MIRVEL_UTIL_METRIC_VALUE_H

#include <stdbool.h>
#include <stdint.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* Each kind's number is the ASCII code of its letter in journal lines. */
typedef enum {
  MIRVEL_METRIC_ABSENT = 0,
  MIRVEL_METRIC_GUESS = '0',
  MIRVEL_METRIC_INT32 = 'i',
  MIRVEL_METRIC_UINT32 = 'I',
  MIRVEL_METRIC_INT64 = 'l',
  MIRVEL_METRIC_UINT64 = 'L',
  MIRVEL_METRIC_DOUBLE = 'n',
  MIRVEL_METRIC_STRING = 's',
  MIRVEL_METRIC_HISTOGRAM = 'h',
  MIRVEL_METRIC_HISTOGRAM_CUMULATIVE = 'H',
  MIRVEL_METRIC_HISTOGRAM_ENTRY = 16,
  MIRVEL_METRIC_HISTOGRAM_CUMULATIVE_ENTRY = 32
} mirvel_metric_type_t;

/* A histogram value held as a byte string. */
typedef struct {
  uint64_t len;
  void *data;
} metric_value_histogram_t;

typedef struct {
  uint64_t whence_ms; /* milliseconds since the Unix epoch */
  mirvel_metric_type_t type;
  bool is_null; /* storage is zero (v_string NULL) when set */
  union {
    int32_t v_int32;
    uint32_t v_uint32;
    int64_t v_int64;
    uint64_t v_uint64;
    double v_double;
    char *v_string; /* heap string freed by the holder of the value */
    metric_value_histogram_t *v_hist;
  } storage;
} metric_value_t;

/* Kinds of data a metric carries, as combinable bits (16 bits wide). */
typedef enum mirvel_metric_locator_metric_type {
  METRIC_TYPE_UNKNOWN = 0,
  METRIC_TYPE_NUMERIC = 1,
  METRIC_TYPE_HISTOGRAM = 2,
  METRIC_TYPE_TEXT = 4,
  METRIC_TYPE_ANY = 65535
} mirvel_metric_locator_metric_type_e;

MIRVEL_END_DECLS

#endif
