// mirvel hist: histogram lines and histogram series files.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.hh"
#include "common/hist_file.hh"
#include "kest/kest_compress.h"
#include "quantabins/quantabins.h"
#include "util/histogram.h"
#include "util/histogram_series.h"

namespace {

using mirvel::tool::at_byte;
using mirvel::tool::escaped;
using mirvel::tool::fail;
using mirvel::tool::shown_path;
using mirvel::tool::usage_error;

// Lets series_ptr release a series on every return path, and on reset when a check rejects it.
struct series_deleter {
  void operator()(histogram_series_t *s) const { histogram_series_free(s); }
};
using series_ptr = std::unique_ptr<histogram_series_t, series_deleter>;
struct hist_deleter {
  void operator()(histogram_t *h) const { hist_free(h); }
};
using hist_ptr = std::unique_ptr<histogram_t, hist_deleter>;

// The order ties q[0] to q[3] to the p50, p90, p99 and p999 labels in the output; a change here
// needs the array size in summary, the count passed in summarize and those labels to follow.
const double kQuantiles[] = {0.5, 0.9, 0.99, 0.999};

// JSON has no form for NaN or infinity, so those become null there and a dash in text. Other
// values keep six significant digits: 1234567 prints as 1.23457e+06.
std::string num(double x, bool json) {
  if (!std::isfinite(x)) return json ? "null" : "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

// The figures start as NAN, which num prints as missing rather than as a misleading zero.
struct summary {
  int buckets = 0;
  uint64_t count = 0;
  double mean = NAN;
  double q[4] = {NAN, NAN, NAN, NAN};
};

// When the quantiles cannot be computed, all four are set back to NAN, so no partly filled result
// is shown.
summary summarize(const histogram_t *h) {
  summary s;
  s.buckets = hist_bucket_count(h);
  s.count = hist_sample_count(h);
  s.mean = hist_approx_mean(h);
  if (hist_approx_quantile(h, kQuantiles, 4, s.q) != 0)
    for (double &q : s.q) q = NAN;
  return s;
}

// Names the negative results of decode_histogram_string. Values without a case, such as -5, share
// the general text, and the caller prints the number beside it to keep them apart.
const char *decode_reason(int rc) {
  switch (rc) {
    case -1:
      return "no TAB after the first fields";
    case -2:
      return "no TAB after the time";
    case -3:
      return "no TAB after the check field";
    case -4:
      return "no TAB after the metric name";
    case -6:
      return "check field shorter than a UUID";
    case -7:
      return "the check field does not end in a UUID";
    case -8:
      return "the metric name is refused";
  }
  return "not a histogram line";
}

// ---- decode ----

int run_decode(int argc, char **argv) {
  const char *line = nullptr;
  bool bundled = false;
  // Starts at 2 because argv[1] is the action's own name. The flag may stand before or after the
  // line.
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--bundled") == 0) {
      bundled = true;
    } else if (!line) {
      line = argv[i];
    } else {
      return usage_error("hist", "decode takes one LINE");
    }
  }
  if (!line) return usage_error("hist", "decode takes one LINE");
  uint64_t ms = 0;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v{};
  // As long as the line plus a terminator, so a part copied out of the line fits; the size passed
  // below leaves the terminator out.
  std::vector<char> cid(std::strlen(line) + 1);
  int rc = decode_histogram_string(line, &ms, &ml, &v, bundled, cid.data(), cid.size() - 1);
  // Only 1 is success; zero is refused as well as the negative codes.
  if (rc != 1) return fail("LINE", "result " + std::to_string(rc) + ": " + decode_reason(rc));
  char uuid[37];
  mem_reader_t u;
  mem_reader_init_mem(&u, uuid, sizeof uuid);
  mirvel_metric_locator_get_check_uuid_str_buf(ml, &u);
  std::printf("time_ms  %" PRIu64 "\n", ms);
  // The precision stops the print after the 36 characters of a UUID, so it does not depend on a
  // terminating NUL.
  std::printf("check    %.36s\n", uuid);
  std::printf("account  %d\n", mirvel_metric_locator_get_account_id(ml));
  std::printf("name     %s\n", escaped(mirvel_metric_locator_get_name_with_tags(ml)).c_str());
  // The locator is released only here, after the last value read from it has been printed.
  mirvel_metric_locator_deref(ml);
  // A null value is a valid line, so the result is 0; the string in v is not touched in that case.
  if (v.is_null) {
    std::printf("value    null\n");
    return 0;
  }
  // The value is copied so that the C string can be freed at once, ahead of the several returns
  // below. Line ends are then stripped, leaving just the base64 text for the decoder.
  std::string text(v.storage.v_string);
  std::free(v.storage.v_string);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  hist_ptr h(hist_alloc());
  if (!h || hist_deserialize_b64(h.get(), text.data(), text.size()) < 0)
    return fail("LINE", "histogram unreadable");
  summary s = summarize(h.get());
  std::printf("buckets  %d\ncount    %" PRIu64 "\nmean     %s\n", s.buckets, s.count,
              num(s.mean, false).c_str());
  std::printf("p50 %s  p90 %s  p99 %s  p999 %s\n", num(s.q[0], false).c_str(), num(s.q[1], false).c_str(),
              num(s.q[2], false).c_str(), num(s.q[3], false).c_str());
  std::printf("%6s %5s %20s  %s\n", "val", "exp", "count", "from");
  for (int i = 0; i < s.buckets; i++) {
    hist_bucket_t b;
    uint64_t c;
    // The index runs below the bucket count taken from this same histogram in summarize.
    hist_bucket_idx_bucket(h.get(), i, &b, &c);
    std::printf("%6d %5d %20" PRIu64 "  %s\n", b.val, b.exp, c, num(hist_bucket_to_double(b), false).c_str());
  }
  return 0;
}

// ---- files ----

struct hist_file {
  std::string path, bytes;
  std::vector<mirvel::histfile::record> records;
};

// Reads and splits a file; on damage reports it and returns 1 (records
// before the damage stay in f for callers that go on).
int load_file(const char *path, hist_file &f, bool &damaged) {
  f.path = path;
  std::string err;
  // A nonzero return means the file could not be read at all, and callers stop there.
  if (!mirvel::tool::read_input(path, f.bytes, err)) return fail(shown_path(path), err);
  uint64_t at = 0;
  damaged = !mirvel::histfile::parse(f.bytes, f.records, err, at);
  // Damage is printed here, but the function still returns 0: callers turn the damaged flag into
  // exit status 1 and go on with the records split before that point.
  if (damaged) fail(at_byte(shown_path(path), at), err);
  return 0;
}

// The series of a record, checked against its header; NULL with why set.
series_ptr open_record(const mirvel::histfile::record &r, std::string &why) {
  // The result is null either when the payload cannot be decoded or when its base, window or entry
  // count differs from the header; why is set in both cases and left alone on success.
  series_ptr hs(histogram_series_deserialize(r.payload.data(), r.payload.size()));
  if (!hs) {
    why = "series form is corrupt, truncated or does not add up";
  } else if (hs->base_ms != r.base_ms || hs->window_ms != r.window_ms || hs->n_entries != r.entries) {
    why = "series does not match its record header";
    // Dropping the series is what signals the mismatch to the caller, which tests only the
    // pointer.
    hs.reset();
  }
  return hs;
}

// State that dump_entry keeps between calls. run_dump sets cumulative and window anew for each
// record, while first and damaged carry on through the whole file. json must stay the first
// member, because run_dump initialises it by position.
struct dump_ctx {
  bool json, first = true, cumulative;
  uint32_t window;
  uint64_t damaged = 0;
};

// Called once per entry by histogram_series_foreach. A null histogram marks an entry that could
// not be decoded; it is counted and shown in its place, so the times in the output have no silent
// gap. The return value turns false once writing the output has failed.
bool dump_entry(uint64_t t, histogram_t *h, void *closure) {
  auto &d = *static_cast<dump_ctx *>(closure);
  if (!h) {
    d.damaged++;
    if (d.json) {
      // The comma goes before each object except the first, so the array never ends in one,
      // whichever entry turns out to be the last.
      std::printf("%s\n  {\"time_ms\": %" PRIu64 ", \"damaged\": true}", d.first ? "" : ",", t);
      d.first = false;
    } else {
      std::printf("%" PRIu64 "  damaged\n", t);
    }
    return !mirvel::tool::output_failed();
  }
  summary s = summarize(h);
  if (d.json) {
    std::printf("%s\n  {\"time_ms\": %" PRIu64
                ", \"window_ms\": %u, \"cumulative\": %s, \"buckets\": %d, "
                "\"count\": %" PRIu64 ", \"mean\": %s, \"p50\": %s, \"p90\": %s, \"p99\": %s, \"p999\": %s}",
                d.first ? "" : ",", t, d.window, d.cumulative ? "true" : "false", s.buckets, s.count,
                num(s.mean, true).c_str(), num(s.q[0], true).c_str(), num(s.q[1], true).c_str(),
                num(s.q[2], true).c_str(), num(s.q[3], true).c_str());
    d.first = false;
  } else {
    std::printf("%" PRIu64 "  buckets %d  count %" PRIu64 "  mean %s  p50 %s  p90 %s  p99 %s  p999 %s\n", t,
                s.buckets, s.count, num(s.mean, false).c_str(), num(s.q[0], false).c_str(),
                num(s.q[1], false).c_str(), num(s.q[2], false).c_str(), num(s.q[3], false).c_str());
  }
  return !mirvel::tool::output_failed();
}

int run_dump(int argc, char **argv) {
  const char *path = nullptr;
  bool json = false;
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (!path) {
      path = argv[i];
    } else {
      return usage_error("hist", "dump takes one FILE");
    }
  }
  if (!path) return usage_error("hist", "dump takes one FILE");
  hist_file f;
  bool damaged = false;
  if (int rc = load_file(path, f, damaged)) return rc;
  // Damage found while splitting already fixes the exit status, even if the remaining records
  // print well.
  int status = damaged ? 1 : 0;
  dump_ctx d{json};
  if (json) std::printf("[");
  for (auto &r : f.records) {
    std::string why;
    series_ptr hs = open_record(r, why);
    if (!hs) {
      // A bad record does not end the dump; later records are still printed, and no good one
      // resets the status.
      status = fail(at_byte(shown_path(path), r.at), why);
      continue;
    }
    d.cumulative = r.flags & mirvel::histfile::kCumulative;
    d.window = r.window_ms;
    if (!json)
      std::printf("# window %" PRIu64 " + %u ms, %u entries%s\n", r.base_ms, r.window_ms, r.entries,
                  d.cumulative ? ", cumulative" : "");
    // The counter runs over the whole file, so the difference gives this window's share: 2 before
    // and 5 after means 3 damaged entries here.
    uint64_t before = d.damaged;
    histogram_series_foreach(hs.get(), dump_entry, &d);
    if (d.damaged != before)
      status = fail(
          at_byte(shown_path(path), r.at),
          std::to_string(d.damaged - before) + " damaged entries in window " + std::to_string(r.base_ms));
  }
  // With no entries this closes the bracket at once and gives "[]", which is still valid JSON.
  if (json) std::printf("%s]\n", d.first ? "" : "\n");
  return status;
}

// Every entry decodes, offsets rise and stay in the window.
bool check_series(histogram_series_t *hs, std::string &why) {
  // Offsets must rise strictly, so duplicates fail too: 0, 10, 10 is refused at entry 2. An offset
  // equal to the window length is still accepted. The test on i keeps entry 0 from looking at a
  // predecessor.
  for (uint32_t i = 0; i < hs->n_entries; i++) {
    if (hs->offsets_ms[i] > hs->window_ms || (i && hs->offsets_ms[i] <= hs->offsets_ms[i - 1])) {
      why = "entry " + std::to_string(i) + " at offset " + std::to_string(hs->offsets_ms[i]) +
            " ms is out of order or outside the window";
      return false;
    }
  }
  // Entries are fetched by time, not by index, so this pass comes after the one that proves each
  // offset distinct; a null result means the entry does not decode.
  for (uint32_t i = 0; i < hs->n_entries; i++) {
    if (!histogram_series_at(hs, hs->base_ms + hs->offsets_ms[i])) {
      why = "entry " + std::to_string(i) + " at " + std::to_string(hs->base_ms + hs->offsets_ms[i]) +
            " ms is damaged";
      return false;
    }
  }
  return true;
}

int run_verify(const char *path) {
  hist_file f;
  bool damaged = false;
  if (int rc = load_file(path, f, damaged)) return rc;
  int status = damaged ? 1 : 0;
  uint64_t entries = 0, prev_base = 0;
  for (size_t k = 0; k < f.records.size(); k++) {
    auto &r = f.records[k];
    std::string why;
    series_ptr hs = open_record(r, why);
    if (hs && !check_series(hs.get(), why)) hs.reset();
    // Bases must rise strictly from one good window to the next. The test on k spares the first
    // record, which has nothing before it.
    if (hs && k && r.base_ms <= prev_base) {
      why = "window " + std::to_string(r.base_ms) + " does not follow the one before";
      hs.reset();
    }
    if (!hs) {
      status = fail(at_byte(shown_path(path), r.at), why);
      continue;
    }
    // Only a good window moves the mark. With bases 100, 900 and 200, where the 900 one is
    // damaged, 200 is compared with 100 and passes.
    prev_base = r.base_ms;
    entries += r.entries;
  }
  // The summary appears only when nothing failed, including the splitting in load_file.
  if (status == 0)
    std::printf("%s: ok, %zu windows, %" PRIu64 " entries\n", shown_path(path).c_str(), f.records.size(),
                entries);
  return status;
}

// The form before compression; empty on failure.
std::string inflate(std::string_view frame) {
  // Decompresses an LZ4 frame of unknown final size into a growing buffer. Here at counts the
  // input consumed and used the output written.
  std::string out;
  kest_stream_decompress_ctx_t *ctx = kest_create_stream_decompress_ctx();
  if (!ctx || kest_stream_decompress_init(ctx, KEST_COMPRESS_LZ4F) != 0) {
    kest_stream_decompress_destroy(ctx);
    return out;
  }
  size_t at = 0, used = 0;
  out.resize(1 << 17);
  for (;;) {
    // Keeps at least 4096 bytes free for each call; the size doubles from 128 KiB, and resize
    // preserves what is already written.
    if (out.size() - used < 4096) out.resize(out.size() * 2);
    // Both counts work in two directions: they go in as the bytes available and come back as the
    // bytes taken and written.
    size_t consumed = frame.size() - at, produced = out.size() - used;
    if (kest_stream_decompress(ctx, reinterpret_cast<const unsigned char *>(frame.data()) + at, &consumed,
                               reinterpret_cast<unsigned char *>(out.data()) + used, &produced) != 0) {
      // A count of zero makes the final resize return an empty string, the failure sign callers
      // look for.
      used = 0;
      break;
    }
    at += consumed;
    used += produced;
    // A call that neither takes nor writes anything means no more progress is possible; whether
    // that is a proper end is decided below.
    if (consumed == 0 && produced == 0) break;
  }
  // Input left over, or a frame that ends too early, voids the whole result instead of returning a
  // part of it.
  if (at != frame.size() || kest_stream_decompress_finish(ctx) != 0) used = 0;
  kest_stream_decompress_destroy(ctx);
  out.resize(used);
  return out;
}

int run_stats(const char *path) {
  hist_file f;
  bool damaged = false;
  if (int rc = load_file(path, f, damaged)) return rc;
  int status = damaged ? 1 : 0;
  uint64_t entries = 0, full = 0, diff = 0, buckets = 0, raw_bytes = 0, frame_bytes = 0, windows = 0;
  for (auto &r : f.records) {
    std::string why;
    series_ptr hs = open_record(r, why);
    // The series object gives the decoded entries, but how each was encoded is read from the raw
    // form, so the payload is decompressed here as well.
    std::string form = hs ? inflate(r.payload) : std::string();
    if (!hs || form.size() < 16) {
      status = fail(at_byte(shown_path(path), r.at), hs ? "series form unreadable" : why);
      continue;
    }
    windows++;
    entries += hs->n_entries;
    for (uint32_t i = 0; i < hs->n_entries; i++) {
      // The words come after 16 leading bytes and one 4-byte value per entry. With 3 entries, the
      // word of entry 1 is at 16 + 12 + 4 = 32.
      size_t w = 16 + 4 * size_t(hs->n_entries) + 4 * size_t(i);
      // Put together low byte first, so the result does not depend on the host's byte order: 01 02
      // 00 00 gives 513. The uint8_t casts keep a char above 127 from being sign-extended into the
      // higher bits.
      uint32_t word = uint32_t(uint8_t(form[w])) | uint32_t(uint8_t(form[w + 1])) << 8 |
                      uint32_t(uint8_t(form[w + 2])) << 16 | uint32_t(uint8_t(form[w + 3])) << 24;
      ((word & HIST_ENCODING_MASK) == HIST_ENCODING_DIFF ? diff : full)++;
      buckets += uint64_t(hist_bucket_count(histogram_series_at(hs.get(), hs->base_ms + hs->offsets_ms[i])));
    }
    // Both sums grow only for windows that passed the checks, the same ones whose buckets were
    // counted, so the ratios below compare like with like.
    raw_bytes += form.size();
    frame_bytes += r.payload.size();
  }
  std::printf("file               %s (%zu bytes)\n", shown_path(path).c_str(), f.bytes.size());
  std::printf("windows            %" PRIu64 "\n", windows);
  std::printf("entries            %" PRIu64 " (%" PRIu64 " full, %" PRIu64 " difference frames)\n", entries,
              full, diff);
  std::printf("buckets            %" PRIu64 "\n", buckets);
  // Guards the division, as a file can have no readable window or only empty histograms. 5000 form
  // bytes, 2500 compressed bytes and 1000 buckets print as 5.000 and 2.500.
  if (buckets) {
    std::printf("bytes per bucket   %.3f before LZ4, %.3f after (raw exp, val and 8-byte count: 10)\n",
                double(raw_bytes) / double(buckets), double(frame_bytes) / double(buckets));
  } else {
    std::printf("bytes per bucket   - (no buckets)\n");
  }
  return status;
}

int run_hist(int argc, char **argv) {
  if (argc < 2) return usage_error("hist", "expected decode, dump, verify or stats");
  const std::string sub = argv[1];
  if (sub == "decode") return run_decode(argc, argv);
  if (sub == "dump") return run_dump(argc, argv);
  // decode and dump take flags and check their own arguments, so they have left by now. The action
  // is checked before the argument count, so a misspelt one is reported as unknown whatever
  // follows it.
  if (sub != "verify" && sub != "stats") return usage_error("hist", "unknown action '" + sub + "'");
  if (argc != 3) return usage_error("hist", sub + " takes exactly one FILE");
  return sub == "verify" ? run_verify(argv[2]) : run_stats(argv[2]);
}

}  // namespace

MIRVEL_COMMAND(hist, "hist", "decode LINE [--bundled] | dump FILE [--json] | verify FILE | stats FILE",
               "decode histogram lines; dump, verify and measure histogram series files", run_hist, nullptr,
               {{"decode", "LINE [--bundled]",
                 "Decodes one histogram line (TAB-separated: two fields not read, seconds,\n"
                 "check field ending in the check UUID, metric name, base64 histogram) and\n"
                 "prints its time in ms, check UUID, account, canonical name, the bucket and\n"
                 "sample counts, mean and quantiles, then every bucket. Exit status 1 with\n"
                 "the result code when the line is refused.\n"
                 "\n"
                 "  --bundled    the line lacks the second field\n"},
                {"dump", "FILE [--json]",
                 "Prints every entry of every window in a histogram series file: its time in\n"
                 "ms, bucket count, sample count, mean and p50/p90/p99/p999. Exit status 1 when\n"
                 "a record or entry is damaged ('-' reads standard input).\n"
                 "\n"
                 "  --json    a JSON array of objects instead of one line per entry\n"},
                {"verify", "FILE",
                 "Checks every record header, every series form and every entry (offsets rising\n"
                 "within the window, windows in order). Prints a summary, or one line per\n"
                 "damaged record with its byte position and exit status 1.\n"},
                {"stats", "FILE",
                 "Counts windows, entries (full and difference frames) and buckets, and the\n"
                 "bytes per bucket of the series forms before and after LZ4.\n"}});
