// `mirvel nnt`: inspect NNT rollup files (info, dump, verify). Files are
// opened read-only and read through a readfast image, so inspecting a file
// never changes it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "command.hh"
#include "common/nnt_text.hh"
#include "nnt/nnt.h"
#include "nnt/nnt_v1.h"

namespace {

using mirvel::nnt_text::datum_json;
using mirvel::nnt_text::float_text;
using mirvel::nnt_text::slot_range;
using mirvel::nnt_text::type_name;
using mirvel::nnt_text::value_text;

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// An open file with its image; released on destruction. A file that ends
// inside a datum has no handle, only an image of its whole slots (info
// shows what it can of such a file).
struct nnt_file {
  mirvel::tool::output_file spool;  // standard input, copied
  nnt_handle *h = nullptr;
  nnt_handle_readfast *rf = nullptr;
  nnt_hdr hdr{};
  uint64_t slots = 0;
  uint64_t torn = 0;  // bytes after the last whole slot
  uint64_t created = 0;
  ~nnt_file() {
    nnt_release_readfast(rf);
    nnt_close(h);
  }
};

// The image of a file whose header is valid but whose length is not a whole
// number of slots.
int open_torn(const char *path, int fd, const struct stat &st, nnt_file &f) {
  const size_t len = static_cast<size_t>(st.st_size);
  void *addr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail(path, std::string("cannot map: ") + strerror(errno));
  f.rf = nnt_acquire_transient_mmap(addr, len);
  if (!f.rf) {
    munmap(addr, len);
    return fail(path, "initialization failed");
  }
  f.hdr = f.rf->hdr;
  f.slots = (len - 16) / 32;
  f.torn = (len - 16) % 32;
  f.created = static_cast<uint64_t>(st.st_atim.tv_sec);
  return 0;
}

// Opens path or explains in one line why not; returns 0 or the exit status.
// "-" is standard input, copied to a temporary file to be mapped.
int open_file(const char *arg, nnt_file &f, bool allow_torn = false) {
  std::string err_text;
  const std::string name = mirvel::tool::shown_path(arg);
  const std::string file = mirvel::tool::input_file(arg, f.spool, err_text);
  if (file.empty()) return fail(name, err_text);
  const char *path = file.c_str();
  // Non-blocking, so that naming a FIFO cannot hang the tool before the
  // regular-file check refuses it.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(name, strerror(errno));
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0;
  if (sized && !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(name, "not a regular file");
  }
  // Kept for a torn file: the library closes the one it is given.
  const int spare = allow_torn && sized ? dup(fd) : -1;
  char *err = nullptr;
  f.h = nnt_open_fd_sync(fd, false, &err);
  if (!f.h) {
    std::string msg = err ? err : strerror(errno);
    free(err);
    int rc = -1;
    if (spare >= 0 && msg == "initialization failed" && st.st_size > 16)
      rc = open_torn(name.c_str(), spare, st, f);
    if (spare >= 0) close(spare);
    if (rc >= 0) return rc;
    if (sized && msg == "initialization failed")
      msg += ": size " + std::to_string(st.st_size) + " is not 16 + 32 * slots";
    else if (sized && msg == "could not read header")
      msg += ": " + std::to_string(st.st_size) + " bytes, a header is 16";
    return fail(name, msg);
  }
  if (spare >= 0) close(spare);
  f.hdr = f.h->hdr;
  nnt_get_create_time(f.h, &f.created);
  f.rf = nnt_acquire_readfast(f.h);
  if (!f.rf) return fail(name, std::string("cannot map: ") + strerror(errno));
  f.slots = (f.rf->len - 16) / 32;
  return 0;
}

uint64_t slot_time(const nnt_file &f, uint64_t slot) { return f.hdr.epoch + slot * f.hdr.period; }

int run_info(const char *path) {
  nnt_file f;
  if (int rc = open_file(path, f, true)) return rc;
  const uint64_t apocalypse = f.hdr.epoch + f.slots * f.hdr.period;
  uint64_t absent = 0, nulls = 0, valued = 0, corrupt = 0;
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
         mirvel::tool::shown_path(path).c_str(), f.hdr.version, f.hdr.period, f.hdr.epoch, f.slots,
         apocalypse, f.created, absent, nulls, valued, corrupt);
  if (f.torn) {
    printf("incomplete: 1 slot (%" PRIu64 " of its 32 bytes)\n", f.torn);
    return fail(path, "truncated inside slot " + std::to_string(f.slots) + ": 1 slot incomplete, " +
                          std::to_string(f.slots) + " whole");
  }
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

// Seconds since 1970 as UTC in ISO 8601 ("2023-11-14T22:13:20Z").
std::string iso_time(uint64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char b[40];
  if (t > static_cast<uint64_t>(INT64_MAX) || !gmtime_r(&tt, &tm) ||
      !strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm))
    return std::to_string(t);
  return b;
}

// The columns of the text dump, with their units; rates are per second.
const char *dump_header(bool iso) {
  return iso ? "# time[UTC] type value count stddev derivative[/s] derivative_stddev[/s] counter[/s] "
               "counter_stddev[/s]\n"
             : "# time[s] type value count stddev derivative[/s] derivative_stddev[/s] counter[/s] "
               "counter_stddev[/s]\n";
}

void print_datum(const nnt_file &f, uint64_t slot, const nnt_multitype &m, bool json, bool iso, bool first) {
  const uint64_t t = slot_time(f, slot);
  const std::string sd = m.stddev_present ? float_text(m.stddev, json) : (json ? "null" : "-");
  if (json) {
    const std::string iso_field = iso ? ", \"iso_time\": \"" + iso_time(t) + "\"" : "";
    fputs(datum_json(slot, t, m, first, iso_field).c_str(), stdout);
  } else {
    const std::string when = iso ? iso_time(t) : std::to_string(t);
    printf("%s %s %s %" PRIu32 " %s %s %s %s %s\n", when.c_str(), type_name(m.type),
           value_text(m, false).c_str(), m.count, sd.c_str(), float_text(m.derivative, false).c_str(),
           float_text(m.derivative_stddev, false).c_str(), float_text(m.counter, false).c_str(),
           float_text(m.counter_stddev, false).c_str());
  }
}

int run_dump(int argc, char **argv) {
  const char *path = nullptr;
  bool json = false, iso = false, has_from = false, has_to = false;
  uint64_t from = 0, to = 0;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--iso") {
      iso = true;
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
  uint64_t first, last;  // the slots whose start time lies in [from, to)
  slot_range(f.hdr.epoch, f.hdr.period, f.slots, has_from, from, has_to, to, &first, &last);
  if (json)
    printf("[");
  else
    fputs(dump_header(iso), stdout);
  bool none = true;
  std::vector<uint64_t> corrupt;
  for (uint64_t s = first; s < last; s++) {
    nnt_multitype m;
    if (nnt_get_fast(f.rf, slot_time(f, s), &m) != 1) {
      corrupt.push_back(s);
      continue;
    }
    if (m.type == NNT_TYPE_ABSENT) continue;
    print_datum(f, s, m, json, iso, none);
    none = false;
  }
  if (json) printf("%s]\n", none ? "" : "\n");
  if (!corrupt.empty()) {
    mirvel::tool::flush_output();
    std::string msg = "corrupt datum at slot";
    for (size_t i = 0; i < corrupt.size(); i++) msg += (i ? ", " : " ") + std::to_string(corrupt[i]);
    return fail(path, msg);
  }
  return 0;
}

// The period that the ingest layout puts in a file's name
// ("<name>.<period>.nnt"), or 0 when the name does not follow it.
uint64_t period_in_name(const char *path) {
  std::string name = path;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  const std::string ext = ".nnt";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return 0;
  name.resize(name.size() - ext.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot - 1 > 10) return 0;
  uint64_t p = 0;
  for (size_t i = dot + 1; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return 0;
    p = p * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return p;
}

// The header carries no checksum. Opening already checked its fields
// against each other and the size (a period, an epoch that is a multiple of
// it and not beyond the largest, 16 + 32 * slots bytes); what is left to
// catch a flipped bit in the period is the period that the ingest layout
// writes into the name. Empty when consistent.
std::string header_problem(const char *path, const nnt_file &f) {
  const uint64_t named = period_in_name(path);
  if (named != 0 && named != f.hdr.period)
    return "header: period " + std::to_string(f.hdr.period) + ", but the file name says " +
           std::to_string(named);
  return {};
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
  const std::string hdr = header_problem(path, f);
  if (!hdr.empty()) return fail(path, hdr + (n ? "; " + std::to_string(n) + " corrupt datums" : ""));
  if (n) return fail(path, std::to_string(n) + " corrupt datum" + (n == 1 ? "" : "s") + " at slot" + bad);
  printf("%s: %" PRIu64 " slots, header consistent, all datums valid\n",
         mirvel::tool::shown_path(path).c_str(), f.slots);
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

MIRVEL_COMMAND(nnt, "nnt", "info FILE | dump FILE [--from T] [--to T] [--iso] [--json] | verify FILE",
               "inspect, dump and verify NNT rollup files", run_nnt, nullptr,
               {{"info", "FILE",
                 "Shows the header (version, period, epoch), the number of slots, the apocalypse\n"
                 "(the end of the last slot), the creation time and how many slots are absent,\n"
                 "null, valued and corrupt. The file is only read. A file that ends inside a\n"
                 "slot is shown up to its last whole slot, with the incomplete one named, and\n"
                 "the exit status is 1.\n"},
                {"dump", "FILE [--from T] [--to T] [--iso] [--json]",
                 "Prints every slot that holds a datum, one line each under a line naming the\n"
                 "columns: start time, type, value, sample count, deviation, derivative and\n"
                 "counter (per second of the value's unit) with their deviations. The value is\n"
                 "the mean of the slot's samples; a whole mean is stored as an integer kind\n"
                 "(uint64 or int64) and shown as that number. Exit status 1 when a slot's\n"
                 "checksum fails.\n"
                 "\n"
                 "  --from T    only slots that start at T or later (seconds; default: the epoch)\n"
                 "  --to T      only slots that start before T (default: the end of the file)\n"
                 "  --iso       times as UTC in ISO 8601 (JSON: an added \"iso_time\" field)\n"
                 "  --json      a JSON array of objects instead of one line per slot\n"},
                {"verify", "FILE",
                 "Checks the checksum of every datum and the header against the file: its\n"
                 "fields against each other, the file size and, for names of the ingest layout\n"
                 "(NAME.PERIOD.nnt), the period in the name. Exit status 1 and the slot numbers\n"
                 "of the corrupt datums, or what is wrong with the header.\n"}});
