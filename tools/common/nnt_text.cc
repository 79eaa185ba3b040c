/*
 * Turns stored NNT datums into text, up to a whole file as one JSON array. dump_json opens and
 * maps the file, gets the half-open slot interval for the requested times from slot_range, and
 * hands the present, readable datums to datum_json. That builds one array element with value_text
 * and float_text, whose json flag turns non-finite numbers into null because JSON has no token for
 * them. Nothing is kept between calls: results and error text go into the caller's strings.
 */
#include "common/nnt_text.hh"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirvel::nnt_text {

const char *type_name(nnt_type_t t) {
  switch (t) {
    case NNT_TYPE_ABSENT:
      return "absent";
    case NNT_TYPE_NULL:
      return "null";
    case NNT_TYPE_INT32:
      return "int32";
    case NNT_TYPE_UINT32:
      return "uint32";
    case NNT_TYPE_INT64:
      return "int64";
    case NNT_TYPE_UINT64:
      return "uint64";
    case NNT_TYPE_DOUBLE:
      return "double";
    default:
      return "string";
  }
}

std::string value_text(const nnt_multitype &m, bool json) {
  char b[64];
  switch (m.type) {
    case NNT_TYPE_INT32:
      snprintf(b, sizeof b, "%" PRId32, m.value.v_int32);
      break;
    case NNT_TYPE_UINT32:
      snprintf(b, sizeof b, "%" PRIu32, m.value.v_uint32);
      break;
    case NNT_TYPE_INT64:
      snprintf(b, sizeof b, "%" PRId64, m.value.v_int64);
      break;
    case NNT_TYPE_UINT64:
      snprintf(b, sizeof b, "%" PRIu64, m.value.v_uint64);
      break;
    case NNT_TYPE_DOUBLE:
      if (json && !std::isfinite(m.value.v_double)) return "null";
      snprintf(b, sizeof b, "%.17g", m.value.v_double);
      break;
    default:
      return json ? "null" : "-";
  }
  return b;
}

std::string float_text(float x, bool json) {
  if (json && !std::isfinite(x)) return "null";
  char b[32];
  // Nine significant digits are enough to read the same float back, as the 17 in value_text are
  // for a double.
  snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
  return b;
}

std::string datum_json(uint64_t slot, uint64_t t, const nnt_multitype &m, bool first, const std::string &extra) {
  const std::string sd = m.stddev_present ? float_text(m.stddev, true) : "null";
  char b[1024];
  snprintf(b, sizeof b,
           "%s\n  {\"slot\": %" PRIu64 ", \"time\": %" PRIu64
           "%s, \"type\": \"%s\", \"value\": %s, \"count\": %" PRIu32
           ", \"stddev\": %s, \"derivative\": %s, \"derivative_stddev\": %s, \"counter\": %s, "
           "\"counter_stddev\": %s}",
           first ? "" : ",", slot, t, extra.c_str(), type_name(m.type), value_text(m, true).c_str(), m.count,
           sd.c_str(),
           float_text(m.derivative, true).c_str(), float_text(m.derivative_stddev, true).c_str(),
           float_text(m.counter, true).c_str(), float_text(m.counter_stddev, true).c_str());
  return b;
}

void slot_range(uint64_t epoch, uint64_t period, uint64_t slots, bool has_from, uint64_t from, bool has_to,
                uint64_t to, uint64_t *first, uint64_t *last) {
  // Counts the slots that start before t, so one function serves both the inclusive first and the
  // exclusive last. With epoch 100 and period 60, t = 160 gives 1 and t = 161 gives 2, because
  // slot 1 starts at 160. The test against epoch keeps the unsigned subtraction from wrapping, and
  // the cap holds late times to the end of the file.
  auto slots_before = [&](uint64_t t) {
    if (t <= epoch) return uint64_t{0};
    const uint64_t d = t - epoch;
    return std::min<uint64_t>(d / period + (d % period != 0), slots);
  };
  *first = has_from ? slots_before(from) : 0;
  *last = has_to ? slots_before(to) : slots;
}

bool dump_json(const char *path, bool has_from, uint64_t from, bool has_to, uint64_t to, std::string *out,
               std::string *err) {
  err->clear();
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) *err = std::string(path) + ": " + strerror(errno);
    return false;
  }
  char *e = nullptr;
  nnt_handle *h = nnt_open_fd_sync(fd, false, &e);
  if (!h) {
    *err = std::string(path) + ": " + (e ? e : "cannot open");
    free(e);
    return false;
  }
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  if (!rf) {
    nnt_close(h);
    *err = std::string(path) + ": cannot map";
    return false;
  }
  const uint64_t slots = (rf->len - 16) / 32, epoch = h->hdr.epoch, period = h->hdr.period;
  uint64_t first, last;
  slot_range(epoch, period, slots, has_from, from, has_to, to, &first, &last);
  out->assign(1, '[');
  // Turns false at the first datum written, not the first slot visited, so skipped slots leave no
  // stray comma; with no datum at all the text is "[]".
  bool none = true;
  for (uint64_t s = first; s < last; s++) {
    nnt_multitype m;
    if (nnt_get_fast(rf, epoch + s * period, &m) != 1 || m.type == NNT_TYPE_ABSENT) continue;
    out->append(datum_json(s, epoch + s * period, m, none));
    none = false;
  }
  out->append(none ? "]\n" : "\n]\n");
  nnt_release_readfast(rf);
  nnt_close(h);
  return true;
}

}  // namespace mirvel::nnt_text
