// `mirvel nnt`: inspect NNT rollup files (info, dump, verify). Files are
// opened read-only and read through a readfast image, so inspecting a file
// never changes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.hh"
#include "nnt/nnt.h"
#include "nnt/nnt_v1.h"

namespace {

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// An open file with its image; released on destruction.
struct nnt_file {
  nnt_handle *h = nullptr;
  nnt_handle_readfast *rf = nullptr;
  uint64_t slots = 0;
  ~nnt_file() {
    nnt_release_readfast(rf);
    nnt_close(h);
  }
};

// Opens path or explains in one line why not; returns 0 or the exit status.
int open_file(const char *path, nnt_file &f) {
  // Non-blocking, so that naming a FIFO cannot hang the tool before the
  // regular-file check refuses it.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(path, strerror(errno));
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  if (sized && !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(path, "not a regular file");
  }
  char *err = nullptr;
  f.h = nnt_open_fd_sync(fd, false, &err);
  if (!f.h) {
    std::string msg = err ? err : strerror(errno);
    free(err);
    if (sized && msg == "initialization failed")
      msg += ": size " + std::to_string(st.st_size) + " is not 16 + 32 * slots";
    else if (sized && msg == "could not read header")
      msg += ": " + std::to_string(st.st_size) + " bytes, a header is 16";
    return fail(path, msg);
  }
  f.rf = nnt_acquire_readfast(f.h);
  if (!f.rf) return fail(path, std::string("cannot map: ") + strerror(errno));
  f.slots = (f.rf->len - 16) / 32;
  return 0;
}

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
  snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
  return b;
}

uint64_t slot_time(const nnt_file &f, uint64_t slot) { return f.h->hdr.epoch + slot * f.h->hdr.period; }

int run_info(const char *path) {
  nnt_file f;
  if (int rc = open_file(path, f)) return rc;
  uint64_t apocalypse = 0, created = 0, absent = 0, nulls = 0, valued = 0, corrupt = 0;
  nnt_get_fast_apocalypse(f.rf, &apocalypse);
  nnt_get_create_time(f.h, &created);
  for (uint64_t s = 0; s < f.slots; s++) {
    nnt_multitype m;
    if (nnt_get_fast(f.rf, slot_time(f, s), &m) != 1)
      corrupt++;
    else if (m.type == NNT_TYPE_ABSENT)
      absent++;
    else if (m.type == NNT_TYPE_NULL)
      nulls++;
    else
      valued++;
  }
  printf("file: %s\nversion: %.4s\nperiod: %" PRIu32 "\nepoch: %" PRIu64 "\nslots: %" PRIu64
         "\napocalypse: %" PRIu64 "\ncreate_time: %" PRIu64 "\nabsent: %" PRIu64 "\nnull: %" PRIu64
         "\nvalued: %" PRIu64 "\ncorrupt: %" PRIu64 "\n",
         path, f.h->hdr.version, f.h->hdr.period, f.h->hdr.epoch, f.slots, apocalypse, created, absent, nulls,
         valued, corrupt);
  return 0;
}

bool parse_time(const char *s, uint64_t *out) {
  if (!s || !*s || *s == '-' || *s == '+') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(s, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

void print_datum(const nnt_file &f, uint64_t slot, const nnt_multitype &m, bool json, bool first) {
  const uint64_t t = slot_time(f, slot);
  const std::string sd = m.stddev_present ? float_text(m.stddev, json) : (json ? "null" : "-");
  if (json) {
    printf("%s\n  {\"slot\": %" PRIu64 ", \"time\": %" PRIu64
           ", \"type\": \"%s\", \"value\": %s, \"count\": %" PRIu32
           ", \"stddev\": %s, \"derivative\": %s, \"derivative_stddev\": %s, \"counter\": %s, "
           "\"counter_stddev\": %s}",
           first ? "" : ",", slot, t, type_name(m.type), value_text(m, true).c_str(), m.count, sd.c_str(),
           float_text(m.derivative, true).c_str(), float_text(m.derivative_stddev, true).c_str(),
           float_text(m.counter, true).c_str(), float_text(m.counter_stddev, true).c_str());
  } else {
    printf("%" PRIu64 " %s %s count=%" PRIu32
           " stddev=%s derivative=%s derivative_stddev=%s counter=%s "
           "counter_stddev=%s\n",
           t, type_name(m.type), value_text(m, false).c_str(), m.count, sd.c_str(),
           float_text(m.derivative, false).c_str(), float_text(m.derivative_stddev, false).c_str(),
           float_text(m.counter, false).c_str(), float_text(m.counter_stddev, false).c_str());
  }
}

int run_dump(int argc, char **argv) {
  const char *path = nullptr;
  bool json = false, has_from = false, has_to = false;
  uint64_t from = 0, to = 0;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--from" || a == "--to") {
      uint64_t *dst = a == "--from" ? &from : &to;
      if (i + 1 >= argc || !parse_time(argv[i + 1], dst))
        return usage_error("nnt", a + " needs a time (a non-negative integer)");
      (a == "--from" ? has_from : has_to) = true;
      i++;
    } else if (!path && a.rfind("--", 0) != 0) {
      path = argv[i];
    } else {
      return usage_error("nnt", "unexpected argument '" + a + "'");
    }
  }
  if (!path) return usage_error("nnt", "dump needs a FILE");
  nnt_file f;
  if (int rc = open_file(path, f)) return rc;
  const uint64_t epoch = f.h->hdr.epoch, period = f.h->hdr.period;
  uint64_t first = 0, last = f.slots;  // slots [first, last)
  // Slots whose start time lies in [from, to).
  auto slots_before = [&](uint64_t t) {
    if (t <= epoch) return uint64_t{0};
    const uint64_t d = t - epoch;
    return std::min<uint64_t>(d / period + (d % period != 0), f.slots);
  };
  if (has_from) first = slots_before(from);
  if (has_to) last = slots_before(to);
  if (json) printf("[");
  bool none = true;
  std::vector<uint64_t> corrupt;
  for (uint64_t s = first; s < last; s++) {
    nnt_multitype m;
    if (nnt_get_fast(f.rf, slot_time(f, s), &m) != 1) {
      corrupt.push_back(s);
      continue;
    }
    if (m.type == NNT_TYPE_ABSENT) continue;
    print_datum(f, s, m, json, none);
    none = false;
  }
  if (json) printf("%s]\n", none ? "" : "\n");
  if (!corrupt.empty()) {
    fflush(stdout);
    std::string msg = "corrupt datum at slot";
    for (size_t i = 0; i < corrupt.size(); i++) msg += (i ? ", " : " ") + std::to_string(corrupt[i]);
    return fail(path, msg);
  }
  return 0;
}

int run_verify(const char *path) {
  nnt_file f;
  if (int rc = open_file(path, f)) return rc;
  std::string bad;
  uint64_t n = 0;
  for (uint64_t s = 0; s < f.slots; s++) {
    nnt_multitype m;
    if (nnt_get_fast(f.rf, slot_time(f, s), &m) == 1) continue;
    bad += (n++ ? ", " : " ") + std::to_string(s);
  }
  if (n) return fail(path, std::to_string(n) + " corrupt datum" + (n == 1 ? "" : "s") + " at slot" + bad);
  printf("%s: %" PRIu64 " slots, all datums valid\n", path, f.slots);
  return 0;
}

int run_nnt(int argc, char **argv) {
  if (argc < 2) return usage_error("nnt", "expected info, dump or verify");
  const std::string sub = argv[1];
  if (sub == "dump") return run_dump(argc, argv);
  if (sub != "info" && sub != "verify") return usage_error("nnt", "unknown action '" + sub + "'");
  if (argc != 3) return usage_error("nnt", sub + " takes exactly one FILE");
  return sub == "info" ? run_info(argv[2]) : run_verify(argv[2]);
}

}  // namespace

MIRVEL_COMMAND(nnt, "nnt", "info FILE | dump FILE [--from T] [--to T] [--json] | verify FILE",
               "inspect, dump and verify NNT rollup files", run_nnt, nullptr,
               {{"info", "FILE",
                 "Shows the header (version, period, epoch), the number of slots, the apocalypse\n"
                 "(the end of the last slot), the creation time and how many slots are absent,\n"
                 "null, valued and corrupt. The file is only read.\n"},
                {"dump", "FILE [--from T] [--to T] [--json]",
                 "Prints every slot that holds a datum: its start time (seconds), type, value,\n"
                 "sample count, deviation, derivative and counter (per second) with their\n"
                 "deviations. Exit status 1 when a slot's checksum fails.\n"
                 "\n"
                 "  --from T    only slots that start at T or later (seconds; default: the epoch)\n"
                 "  --to T      only slots that start before T (default: the end of the file)\n"
                 "  --json      a JSON array of objects instead of one line per slot\n"},
                {"verify", "FILE",
                 "Checks the checksum of every datum; exit status 1 and the slot numbers of\n"
                 "the corrupt ones when any fails.\n"}});
