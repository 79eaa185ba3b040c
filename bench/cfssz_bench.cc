// Record codec on (timestamp int64 delta-of-delta, value double XOR) records,
// against the raw 16-byte records (a plain copy) and against LZ4 frames of the
// raw records, all measured in the same run. Series: (a) 10-second
// timestamps with a random walk of two-decimal values, (b) constant values,
// (c) a rising counter stored as a double, (d) uniform random doubles, (e)
// timestamps with jitter and gaps. Counters: ns per record and bytes per
// record of each, and their ratios ("vs_raw", "vs_lz4": codec / baseline).
//
// Real values: each public series under ../shared/data/timeseries (if
// present) coded as one double XOR field; bits per value beside the figure
// published for Gorilla's XOR coding on the full data set.
#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/cfssz.h"

namespace {

// Two 8-byte members leave no padding, so a record is exactly the 16 raw bytes of the baseline,
// and memcmp over whole records compares nothing but data.
struct point {
  int64_t ts;
  double value;
};

constexpr size_t kRecords = 100000;

// Definitions and coder states are handed out by the library as raw pointers and released with
// std::free, not delete.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using def_ptr = std::unique_ptr<cfssz_definition, free_deleter>;
using state_ptr = std::unique_ptr<cfssz_state, free_deleter>;

// Describes a point to the codec: where each field lies in the record, its type and its coding.
// The array of field pointers ends with a null entry in place of a count.
def_ptr point_definition() {
  cfssz_field ts{}, v{};
  ts.field_offset = offsetof(point, ts);
  ts.field_type = CFSSZ_INT64;
  ts.field_enc = CFSSZ_DELTADELTA_VARBIT;
  v.field_offset = offsetof(point, value);
  v.field_type = CFSSZ_DOUBLE;
  v.field_enc = CFSSZ_XOR_VARBIT;
  const cfssz_field *f[] = {&ts, &v, nullptr};
  return def_ptr(cfssz_compile_definition(1, f));
}

// The record is a bare double, so field_offset keeps the 0 that {} gave it. This lets a plain
// array of doubles be coded with a stride of 8.
def_ptr value_definition() {
  cfssz_field v{};
  v.field_type = CFSSZ_DOUBLE;
  v.field_enc = CFSSZ_XOR_VARBIT;
  const cfssz_field *f[] = {&v, nullptr};
  return def_ptr(cfssz_compile_definition(2, f));
}

// Adding hundredths to a double builds up rounding error. Rounding after each step keeps the walk
// on two-decimal values: 50.126 becomes 5012.6, then 5013, then 50.13.
double two_decimals(double x) { return std::round(x * 100) / 100; }

// The kind seeds the generator, so the encode and decode benchmarks of one kind work on identical
// records.
std::vector<point> make_series(char kind) {
  std::mt19937_64 rng(kind);
  std::vector<point> s(kRecords);
  int64_t ts = 1700000000000;  // milliseconds
  double v = 50;
  for (size_t i = 0; i < kRecords; i++) {
    if (kind == 'e') {
      // rng() % 101 gives 0 to 100, so the step lies between 9950 and 10050 ms and the timestamps
      // keep rising.
      ts += 10000 + int64_t(rng() % 101) - 50;                   // +-50 ms jitter
      // About one record in a hundred gets a gap of 0 to 99 extra periods, at most 990000 ms. A
      // draw of 0 leaves the record without one.
      if (rng() % 100 == 0) ts += 10000 * int64_t(rng() % 100);  // a gap
    } else {
      ts += 10000;
    }
    switch (kind) {
      case 'a':
      case 'e':
        // The step is -10 to 10 hundredths. The cast to int comes before the subtraction because
        // the generator's unsigned result would wrap below zero.
        v = two_decimals(v + double(int(rng() % 21) - 10) / 100);
        break;
      case 'b':
        v = 42.5;
        break;
      case 'c':
        // Steps are whole numbers from 0 to 999, so the counter never falls, and at this length
        // the sums stay exact in a double.
        v += double(rng() % 1000);
        break;
      case 'd':
        v = std::uniform_real_distribution<double>(0, 1)(rng);
        break;
    }
    s[i] = {ts, v};
  }
  return s;
}

const char *series_name(char kind) {
  switch (kind) {
    case 'a':
      return "walk_2dec";
    case 'b':
      return "constant";
    case 'c':
      return "counter";
    case 'd':
      return "uniform_random";
    default:
      return "jitter_gaps";
  }
}

// Encodes into buf (grown as asked); returns the stream length.
size_t encode_into(const cfssz_definition *def, const void *recs, size_t stride, size_t n,
                   std::vector<uint8_t> &buf) {
  // A fresh state for each call makes every call code the series from its first record.
  state_ptr enc(cfssz_enc_state_alloc(def));
  auto *p = static_cast<const uint8_t *>(recs);
  for (size_t i = 0; i < n; i++) {
    size_t need;
    // A return of 0 means the record was taken. Any other value is the buffer size needed, and the
    // same record is offered again after growing. Doubling keeps the number of resizes low, and
    // need covers the cases where doubling is too little, such as an empty buffer. buf keeps its
    // size between calls, so repeated passes over one series need not grow it again.
    while ((need = cfssz_enc_state_add(enc.get(), buf.data(), buf.size(), p + i * stride)) != 0)
      buf.resize(std::max(need, buf.size() * 2));
  }
  return cfssz_enc_state_finalize(enc.get(), buf.data(), buf.size());
}

std::vector<uint8_t> encode(const cfssz_definition *def, const void *recs, size_t stride, size_t n,
                            std::vector<uint8_t> &buf) {
  // The stream is copied out of the front of buf, which stays at its full size for the next call.
  size_t len = encode_into(def, recs, stride, n, buf);
  return std::vector<uint8_t>(buf.begin(), buf.begin() + long(len));
}

// out must have room for as many records as the stream holds, since no capacity is passed. The
// loop ends on the first result that is not positive, so callers compare the returned count with
// the expected one to notice a stream that stopped early.
size_t decode(const cfssz_definition *def, const std::vector<uint8_t> &s, void *out, size_t stride) {
  state_ptr dec(cfssz_dec_state_alloc(def, s.data(), s.size()));
  auto *p = static_cast<uint8_t *>(out);
  size_t n = 0;
  while (cfssz_dec_state_next(dec.get(), s.data(), s.size(), p + n * stride) > 0) n++;
  return n;
}

// ns per call of fn, repeated for at least 100 ms.
template <class Fn>
double time_ns(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  size_t rounds = 0;
  // fn runs at least once, so the divisor is never 0 even if a single call exceeds the limit.
  do {
    fn();
    rounds++;
  } while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         double(rounds);
}

size_t lz4_compress_into(const std::vector<point> &s, std::vector<uint8_t> &out) {
  size_t src = s.size() * sizeof(point);
  // The bound covers the worst case, so compression cannot fail for lack of room. After the first
  // call the resize changes nothing, which keeps allocation out of repeated timings. out stays at
  // the bound; only the returned length says how much of it is the frame.
  out.resize(LZ4F_compressFrameBound(src, nullptr));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), s.data(), src, nullptr);
  if (LZ4F_isError(n)) std::abort();
  return n;
}

std::vector<uint8_t> lz4_compress(const std::vector<point> &s) {
  std::vector<uint8_t> out;
  // The argument is evaluated first: compression fills out at its bound size, and the resize then
  // cuts it to the frame's length.
  out.resize(lz4_compress_into(s, out));
  return out;
}

// ns per call of the benchmark loop's body.
template <class Fn>
double loop_ns(benchmark::State &state, Fn fn) {
  size_t rounds = 0;
  // A clock of its own, because the caller needs the time as a number for its counters and its
  // summary line.
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fn();
    rounds++;
  }
  // The loop body may not have run at all, and the division below needs at least one round.
  if (rounds == 0) return 0;
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         double(rounds);
}

// out must already have its full size, because its length is the capacity given to LZ4. dst and
// src go in as capacities and come back as the bytes written and read. The whole frame is passed
// in one call.
void lz4_decompress(const std::vector<uint8_t> &frame, std::vector<point> &out) {
  LZ4F_dctx *ctx;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  size_t dst = out.size() * sizeof(point), src = frame.size();
  size_t r = LZ4F_decompress(ctx, out.data(), &dst, frame.data(), &src, nullptr);
  LZ4F_freeDecompressionContext(ctx);
  if (LZ4F_isError(r)) std::abort();
}

// Summary printed when the run ends.
struct summary {
  // The key decides the print order: "1" plus the kind for encoding, "2" plus the kind for
  // decoding, "3" for the real series. The library may call a benchmark function several times
  // while it settles the iteration count, and assigning by key keeps only the last line of each.
  std::map<std::string, std::string> lines;
  // g_summary is a static object, so this runs after main returns, when the library's own table
  // has been printed.
  ~summary() {
    if (lines.empty()) return;
    std::printf("\ncfssz summary\n");
    for (auto &[k, v] : lines) std::printf("%s\n", v.c_str());
  }
} g_summary;

void BM_cfssz_encode(benchmark::State &state, char kind) {
  auto def = point_definition();
  std::vector<point> s = make_series(kind);
  // 20 bytes per record is a starting size above the raw 16; encode_into enlarges it if a series
  // needs more.
  std::vector<uint8_t> buf(kRecords * 20), raw(kRecords * sizeof(point));
  // This untimed pass supplies the stream length for the size figures and lets buf reach its final
  // size before the timed loop.
  std::vector<uint8_t> stream = encode(def.get(), s.data(), sizeof(point), s.size(), buf);
  std::vector<uint8_t> frame = lz4_compress(s);
  // ClobberMemory makes the compiler treat the copied bytes as read, so it cannot drop a memcpy
  // whose target is otherwise unused.
  double raw_ns = time_ns([&] {
    std::memcpy(raw.data(), s.data(), raw.size());
    benchmark::ClobberMemory();
  });
  std::vector<uint8_t> lz4_out;
  double lz4_ns = time_ns([&] { benchmark::DoNotOptimize(lz4_compress_into(s, lz4_out)); });
  double ns = loop_ns(state, [&] {
    benchmark::DoNotOptimize(encode_into(def.get(), s.data(), sizeof(point), s.size(), buf));
    benchmark::ClobberMemory();
  });
  double per = double(kRecords);
  double bytes = double(stream.size()) / per, lz4_bytes = double(frame.size()) / per;
  state.counters["ns_per_rec"] = ns / per;
  state.counters["raw_copy_ns_per_rec"] = raw_ns / per;
  state.counters["lz4_ns_per_rec"] = lz4_ns / per;
  state.counters["time_vs_lz4"] = ns / lz4_ns;
  state.counters["bytes_per_rec"] = bytes;
  state.counters["lz4_bytes_per_rec"] = lz4_bytes;
  // 16 is sizeof(point): a stream of 4 bytes per record would give 0.25.
  state.counters["size_vs_raw"] = bytes / 16;
  state.counters["size_vs_lz4"] = bytes / lz4_bytes;
  char line[256];
  std::snprintf(line, sizeof line,
                "(%c) %-15s %6.3f bytes/rec (raw 16, LZ4 %6.3f; %.3fx raw, %.3fx LZ4)  encode %6.2f ns/rec "
                "(copy %5.2f, LZ4 %6.2f; %.2fx LZ4)",
                kind, series_name(kind), bytes, lz4_bytes, bytes / 16, bytes / lz4_bytes, ns / per,
                raw_ns / per, lz4_ns / per, ns / lz4_ns);
  g_summary.lines[std::string("1") + kind] = line;
  if (kind == 'a') {
    std::snprintf(line, sizeof line,
                  "    (a) against Gorilla's 1.37 bytes per point on real monitoring data: %.2fx",
                  bytes / 1.37);
    // "1a+" sorts after "1a" and before "1b", which puts this line directly under the one it
    // belongs to.
    g_summary.lines["1a+"] = line;
  }
}

void BM_cfssz_decode(benchmark::State &state, char kind) {
  auto def = point_definition();
  std::vector<point> s = make_series(kind), out(kRecords);
  std::vector<uint8_t> buf(kRecords * 20);
  std::vector<uint8_t> stream = encode(def.get(), s.data(), sizeof(point), s.size(), buf);
  std::vector<uint8_t> frame = lz4_compress(s);
  // The round trip is checked before any timing. memcmp compares bit patterns, which is stricter
  // than comparing doubles: 0.0 and -0.0 would count as different.
  if (decode(def.get(), stream, out.data(), sizeof(point)) != kRecords ||
      std::memcmp(out.data(), s.data(), kRecords * sizeof(point)) != 0) {
    state.SkipWithError("round trip failed");
    return;
  }
  double raw_ns = time_ns([&] {
    std::memcpy(out.data(), s.data(), kRecords * sizeof(point));
    benchmark::ClobberMemory();
  });
  double lz4_ns = time_ns([&] { lz4_decompress(frame, out); });
  double ns = loop_ns(state, [&] {
    benchmark::DoNotOptimize(decode(def.get(), stream, out.data(), sizeof(point)));
    benchmark::ClobberMemory();
  });
  double per = double(kRecords);
  state.counters["ns_per_rec"] = ns / per;
  state.counters["raw_copy_ns_per_rec"] = raw_ns / per;
  state.counters["lz4_ns_per_rec"] = lz4_ns / per;
  state.counters["time_vs_lz4"] = ns / lz4_ns;
  char line[160];
  std::snprintf(line, sizeof line, "(%c) %-15s decode %6.2f ns/rec (copy %5.2f, LZ4 %6.2f; %.2fx LZ4)", kind,
                series_name(kind), ns / per, raw_ns / per, lz4_ns / per, ns / lz4_ns);
  g_summary.lines[std::string("2") + kind] = line;
}

// ---- real series ----

std::string data_dir() { return std::string(MIRVEL_SOURCE_DIR) + "/../shared/data/timeseries"; }

// File name -> published bits per value, from the table in the README.
std::map<std::string, double> published_figures() {
  std::map<std::string, double> m;
  // If the file is missing, the loop reads nothing and the map stays empty, so no real-series
  // benchmark is registered.
  std::ifstream in(data_dir() + "/README.md");
  std::string line;
  while (std::getline(in, line)) {
    // Keeps the table rows that mention a .csv file and drops prose, the header and the separator
    // row.
    if (line.rfind("| ", 0) != 0 || line.find(".csv") == std::string::npos) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the file name cells[0]; otherwise an empty cell would come
    // first.
    std::stringstream ss(line.substr(1));
    std::string c;
    while (std::getline(ss, c, '|')) {
      // Trims the blanks: for " 2.37 " a is 1 and b is 4, so substr(1, 4) gives "2.37". A cell of
      // blanks alone becomes an empty string and still counts, which keeps the later columns in
      // place.
      size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
    }
    if (cells.size() >= 3) m[cells[0]] = std::atof(cells[2].c_str());
  }
  return m;
}

// Reads one value per line and skips empty lines. A missing file gives an empty vector, and text
// that is not a number reads as 0.
std::vector<double> read_values(const std::string &path) {
  std::vector<double> v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(std::strtod(line.c_str(), nullptr));
  return v;
}

void BM_cfssz_real(benchmark::State &state, std::string file, double gorilla) {
  std::vector<double> vals = read_values(data_dir() + "/" + file);
  auto def = value_definition();
  std::vector<uint8_t> buf(vals.size() * 10 + 16), stream;
  // Each iteration codes the whole series, and the stream of the last one is used for the check
  // and the size below.
  for (auto _ : state) stream = encode(def.get(), vals.data(), sizeof(double), vals.size(), buf);
  std::vector<double> back(vals.size());
  if (decode(def.get(), stream, back.data(), sizeof(double)) != vals.size() ||
      std::memcmp(back.data(), vals.data(), vals.size() * sizeof(double)) != 0) {
    state.SkipWithError("round trip failed");
    return;
  }
  // 6 bytes are taken off before converting to bits: a stream of 1006 bytes for 1000 values counts
  // as 8 bits per value.
  double bits = double(stream.size() - 6) * 8 / double(vals.size());
  state.counters["bits_per_value"] = bits;
  state.counters["gorilla_bits_per_value"] = gorilla;
  state.counters["vs_gorilla"] = bits / gorilla;
  char line[160];
  std::snprintf(line, sizeof line, "    %-26s %5zu values  %6.2f bits/value  (Gorilla, full set: %6.2f)",
                file.c_str(), vals.size(), bits, gorilla);
  g_summary.lines["3" + file] = line;
  // "3" is a prefix of the per-file keys and so sorts before them, which makes this line their
  // heading. Each file sets it again to the same text.
  g_summary.lines["3"] = "real series, double XOR coding:";
}

// Runs before main and reads the README at that point, so the set of real series is fixed when the
// program starts. Encode and decode of a kind are registered next to each other, but the summary
// groups them by its keys.
const bool registered = [] {
  for (char k : {'a', 'b', 'c', 'd', 'e'}) {
    benchmark::RegisterBenchmark((std::string("BM_cfssz_encode/") + series_name(k)).c_str(), BM_cfssz_encode,
                                 k)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("BM_cfssz_decode/") + series_name(k)).c_str(), BM_cfssz_decode,
                                 k)
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto &[file, gorilla] : published_figures())
    benchmark::RegisterBenchmark(("BM_cfssz_real/" + file).c_str(), BM_cfssz_real, file, gorilla);
  return true;
}();

}  // namespace
