// Rollup buckets: the exact change between two samples and the fold of one
// sample into a period's nnt_multitype.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "util/module_streams.hh"

namespace {

kest_log_stream_t err_stream() {
  kest_log_stream_t s = mirvel::g_tallyer_log.err();
  return s ? s : kest_error;
}

[[noreturn]] void fatal_unknown_type(int type) {
  kest_log_go_synch();
  kest_log(err_stream(), nullptr, __FILE__, __LINE__, "[FATAL] Unknown type: 0x%04x\n", type);
  abort();
}

#define TALLYER_ASSERT(expr)                                                                                 \
  do {                                                                                                       \
    if (!(expr)) {                                                                                           \
      kest_log_go_synch();                                                                                   \
      kest_log(err_stream(), nullptr, __FILE__, __LINE__, "[FATAL] assertion (%s) at %s:%d failed\n", #expr, \
               __FILE__, __LINE__);                                                                          \
      abort();                                                                                               \
    }                                                                                                        \
  } while (0)

// A value's kind as its number: callers may hand in bytes that match no
// enumerator, and such a value must never be loaded as the enum.
int kind_of(const metric_value_t *v) {
  int code;
  memcpy(&code, &v->type, sizeof code);
  return code;
}

bool is_numeric_kind(int t) {
  switch (t) {
    case MIRVEL_METRIC_INT32:
    case MIRVEL_METRIC_UINT32:
    case MIRVEL_METRIC_INT64:
    case MIRVEL_METRIC_UINT64:
    case MIRVEL_METRIC_DOUBLE:
      return true;
    default:
      return false;
  }
}

double metric_value_double(const metric_value_t *v) {
  if (v->is_null) return libmirvel_private_nan_double;
  switch (kind_of(v)) {
    case MIRVEL_METRIC_INT32:
      return v->storage.v_int32;
    case MIRVEL_METRIC_UINT32:
      return v->storage.v_uint32;
    case MIRVEL_METRIC_INT64:
      return static_cast<double>(v->storage.v_int64);
    case MIRVEL_METRIC_UINT64:
      return static_cast<double>(v->storage.v_uint64);
    case MIRVEL_METRIC_DOUBLE:
      return v->storage.v_double;
    default:
      return libmirvel_private_nan_double;
  }
}

int64_t metric_value_int64(const metric_value_t *v) {
  switch (kind_of(v)) {
    case MIRVEL_METRIC_INT32:
      return v->storage.v_int32;
    case MIRVEL_METRIC_UINT32:
      return v->storage.v_uint32;
    case MIRVEL_METRIC_INT64:
      return v->storage.v_int64;
    default:
      fatal_unknown_type(kind_of(v));
  }
}

uint64_t metric_value_uint64(const metric_value_t *v) {
  switch (kind_of(v)) {
    case MIRVEL_METRIC_INT32:
      TALLYER_ASSERT(v->storage.v_int32 >= 0);
      return static_cast<uint64_t>(v->storage.v_int32);
    case MIRVEL_METRIC_UINT32:
      return v->storage.v_uint32;
    case MIRVEL_METRIC_INT64:
      TALLYER_ASSERT(v->storage.v_int64 >= 0);
      return static_cast<uint64_t>(v->storage.v_int64);
    case MIRVEL_METRIC_UINT64:
      return v->storage.v_uint64;
    default:
      fatal_unknown_type(kind_of(v));
  }
}

bool metric_value_is_negative(const metric_value_t *v) {
  switch (kind_of(v)) {
    case MIRVEL_METRIC_INT32:
      return v->storage.v_int32 < 0;
    case MIRVEL_METRIC_INT64:
      return v->storage.v_int64 < 0;
    case MIRVEL_METRIC_UINT32:
    case MIRVEL_METRIC_UINT64:
      return false;
    case MIRVEL_METRIC_DOUBLE:
      return v->storage.v_double < 0.0;
    default:
      fatal_unknown_type(kind_of(v));
  }
}

double through_doubles(const metric_value_t *p, const metric_value_t *c) {
  return metric_value_double(c) - metric_value_double(p);
}

// Neither side is 'L': the 64-bit signed difference, unless it overflows.
double signed_change(const metric_value_t *p, const metric_value_t *c) {
  int64_t a = metric_value_int64(p), b = metric_value_int64(c);
  auto d = static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
  if ((a > b && d > 0) || (a < b && d < 0)) return through_doubles(p, c);
  return static_cast<double>(d);
}

// At least one side is 'L'.
double unsigned_change(const metric_value_t *p, const metric_value_t *c) {
  bool p_l = kind_of(p) == MIRVEL_METRIC_UINT64, c_l = kind_of(c) == MIRVEL_METRIC_UINT64;
  if (p_l != c_l && metric_value_is_negative(p_l ? c : p)) return through_doubles(p, c);
  uint64_t a = metric_value_uint64(p), b = metric_value_uint64(c);
  if (a <= b) return static_cast<double>(b - a);
  if (a - b <= (uint64_t{1} << 63)) return static_cast<double>(static_cast<int64_t>(b - a));
  return through_doubles(p, c);
}

void copy_sample(metric_value_t *dst, const metric_value_t *src) {
  memset(dst, 0, sizeof *dst);
  dst->whence_ms = src->whence_ms;
  memcpy(&dst->type, &src->type, sizeof dst->type);
  dst->storage = src->storage;
}

nnt_type_t nnt_type_of(int kind) {
  switch (kind) {
    case MIRVEL_METRIC_INT32:
      return NNT_TYPE_INT32;
    case MIRVEL_METRIC_UINT32:
      return NNT_TYPE_UINT32;
    case MIRVEL_METRIC_INT64:
      return NNT_TYPE_INT64;
    case MIRVEL_METRIC_UINT64:
      return NNT_TYPE_UINT64;
    case MIRVEL_METRIC_DOUBLE:
      return NNT_TYPE_DOUBLE;
    default:
      return NNT_TYPE_NULL;
  }
}

// Sets the value of m from a numeric sample; false for other kinds. The
// value is copied as bits in the width of its kind.
bool set_value(nnt_multitype *m, const metric_value_t *v) {
  nnt_type_t t = nnt_type_of(kind_of(v));
  if (t == NNT_TYPE_NULL) return false;
  m->type = t;
  if (t == NNT_TYPE_INT32 || t == NNT_TYPE_UINT32)
    m->value.v_uint32 = v->storage.v_uint32;
  else
    m->value.v_uint64 = v->storage.v_uint64;
  return true;
}

// Run lengths add without signed overflow even across a wrapped dt.
int add_run(int run, int dt) {
  return static_cast<int>(static_cast<unsigned>(run) + static_cast<unsigned>(dt));
}

}  // namespace

extern "C" nnt_type_t metric_to_nnt_type(mirvel_metric_type_t in) {
  int code;
  memcpy(&code, &in, sizeof code);
  return nnt_type_of(code);
}

extern "C" void calculate_change(metric_value_t *v1, metric_value_t *v2, double *dy, int *dt) {
  const metric_value_t *p = v1, *c = v2;
  *dt = static_cast<int>(static_cast<uint32_t>(c->whence_ms - p->whence_ms));
  // Text, histograms and absent values have no change (and must not reach
  // the integer readers, which treat other kinds as fatal).
  if (!is_numeric_kind(kind_of(p)) || !is_numeric_kind(kind_of(c))) {
    *dy = libmirvel_private_nan_double;
    return;
  }
  if (p->is_null || c->is_null) {
    kestL(err_stream(), "calculate_change on null metric, lhs is_null? %d; rhs is_null? %d.\n",
          p->is_null ? 1 : 0, c->is_null ? 1 : 0);
    *dy = libmirvel_private_nan_double;
    return;
  }
  if (kind_of(p) == MIRVEL_METRIC_DOUBLE || kind_of(c) == MIRVEL_METRIC_DOUBLE)
    *dy = through_doubles(p, c);
  else if (kind_of(p) != MIRVEL_METRIC_UINT64 && kind_of(c) != MIRVEL_METRIC_UINT64)
    *dy = signed_change(p, c);
  else
    *dy = unsigned_change(p, c);
}

extern "C" void add_data_to_bucket(metric_value_t *current_value, metric_value_t **last_value,
                                   nnt_multitype *bucket, int *drun, int *crun) {
  const metric_value_t *cur = current_value;
  if (cur->is_null) return;
  if (*last_value == nullptr) {
    if (!set_value(bucket, cur)) fatal_unknown_type(kind_of(cur));
    bucket->count = 1;
    auto *last = static_cast<metric_value_t *>(calloc(1, sizeof(metric_value_t)));
    TALLYER_ASSERT(last != nullptr);
    copy_sample(last, cur);
    *last_value = last;
    return;
  }
  if (nnt_type_of(kind_of(cur)) == NNT_TYPE_NULL) return;  // a later non-numeric sample is ignored

  double dy;
  int dt;
  calculate_change(*last_value, current_value, &dy, &dt);
  double rate;
  if (dt <= 0) {
    dt = 0;
    rate = libmirvel_private_nan_double;
  } else {
    rate = dy * 1000.0 / dt;
  }

  const bool counts = rate >= 0;  // false for negative and NaN rates
  // Merging into an absent bucket copies the sample record, so the record
  // is built in the bucket itself: a copy would read back the record's
  // fresh narrow stores with wide loads, which wait for every store before.
  const bool absent = bucket->type == NNT_TYPE_ABSENT;
  nnt_multitype sample;
  nnt_multitype &t = absent ? *bucket : sample;
  memset(&t, 0, sizeof t);
  set_value(&t, cur);
  const float nanf = libmirvel_private_nan_float;
  t.count = 1;
  t.stddev_present = 1;
  t.min = t.max = nanf;
  t.derivative_min = t.derivative_max = nanf;
  t.counter_min = t.counter_max = nanf;
  t.derivative = static_cast<float>(rate);
  t.counter = counts ? static_cast<float>(rate) : nanf;
  const int n = absent ? 1
                       : nnt_multitype_accum_counts(bucket, static_cast<int>(bucket->count), *drun, *crun, &t, 1,
                                                    dt, counts ? dt : 0);
  if (std::isnan(bucket->stddev)) bucket->stddev = 0;
  *drun = add_run(*drun, dt);
  if (counts) *crun = add_run(*crun, dt);
  bucket->count = static_cast<uint32_t>(n);
  copy_sample(*last_value, cur);
}
