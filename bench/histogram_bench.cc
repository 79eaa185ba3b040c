// Histogram series: an hour of per-second request-latency histograms
// (log-normal, a slowly drifting median, a few thousand samples a second,
// about two hundred buckets each).
//
// Size per bucket of the serialized series (after LZ4) against (a) the raw
// 10 bytes of exp, val and an 8-byte count, (b) LZ4 of those raw bytes and
// (c) the quantabins base64 text of every histogram. Time per bucket of
// serializing, and of reading back and loading every entry, against LZ4
// compressing and decompressing the raw bytes alone. The first lookup of the
// last entry after read-back (up to 60 difference steps) against a lookup
// of a loaded entry. Subject and baseline are timed in alternating rounds
// and the best round of each is kept, so each ratio is taken in one machine
// state.
#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kest/kest_compress.h"
#include "util/histogram_series.h"

namespace {

// Rounds down to a whole hour in milliseconds: the remainder is 800000, which gives 1699999200000.
// The 3600 entries, 1000 ms apart, then fill the 3600000 ms window passed to
// histogram_series_alloc.
constexpr uint64_t kBase = 1700000000000ull - 1700000000000ull % 3600000;
constexpr int kEntries = 3600;

// The data shared by the benchmarks: the series itself, the same buckets as raw bytes for the LZ4
// baseline, the totals for the size ratios, and the serialized series used for reading back.
struct fixture {
  histogram_series_t *hs = nullptr;
  std::vector<unsigned char> raw;  // exp, val, 8-byte count per bucket
  size_t buckets = 0, text_bytes = 0;
  std::vector<unsigned char> frame;

  fixture() {
    // The fixed seed gives repeated runs of the same build the same histograms.
    std::mt19937_64 rng(2026);
    hs = histogram_series_alloc(kBase, 3600000);
    for (int s = 0; s < kEntries; s++) {
      // The median moves between 0.003 and 0.005. One full swing takes about 3770 seconds, so
      // neighbouring seconds have almost the same distribution.
      double median = 0.004 * (1 + 0.25 * std::sin(s / 600.0));
      // The first parameter is the mean of the logarithm, so passing log(median) makes median the
      // true median of the samples.
      std::lognormal_distribution<double> lat(std::log(median), 0.9);
      std::poisson_distribution<int> rate(3000);
      histogram_t *h = hist_alloc();
      // rate(rng) is drawn once, in the loop's initializer, and fixes the number of samples for
      // this second.
      for (int n = rate(rng); n > 0; n--) hist_insert(h, lat(rng), 1);
      for (int i = 0; i < hist_bucket_count(h); i++) {
        hist_bucket_t b;
        uint64_t c;
        hist_bucket_idx_bucket(h, i, &b, &c);
        raw.push_back(uint8_t(b.exp));
        raw.push_back(uint8_t(b.val));
        // The count is written low byte first: 300 becomes 0x2C, 0x01 and six zero bytes. With exp
        // and val that makes the 10 raw bytes per bucket used in the ratios.
        for (int k = 0; k < 8; k++) raw.push_back(uint8_t(c >> (8 * k)));
      }
      buckets += size_t(hist_bucket_count(h));
      // The estimate only sizes the buffer; the total adds the length that was really written.
      std::vector<char> text(hist_serialize_b64_estimate(h));
      text_bytes += size_t(hist_serialize_b64(h, text.data(), text.size()));
      histogram_series_add(hs, kBase + uint64_t(s) * 1000, h, true);
    }
    // Has to follow the loop, because the frame must contain all the entries.
    frame = serialize();
  }
  ~fixture() { histogram_series_free(hs); }

  std::vector<unsigned char> serialize() {
    std::vector<unsigned char> out(histogram_series_serialize_maxsize(hs));
    size_t n = 0;
    // Stops the program on failure, since the size and read-back figures would mean nothing with a
    // bad frame. The size check also keeps the resize below from growing the buffer and padding
    // the frame.
    if (!histogram_series_serialize(hs, out.data(), out.size(), &n) || n > out.size()) std::abort();
    out.resize(n);
    return out;
  }
};

// Built on the first call. The benchmarks fetch it before their loops, so building the histograms
// is not timed.
fixture &data() {
  static fixture f;
  return f;
}

std::vector<unsigned char> lz4_compress(const std::vector<unsigned char> &in) {
  std::vector<unsigned char> out(LZ4F_compressFrameBound(in.size(), nullptr));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), nullptr);
  if (LZ4F_isError(n)) std::abort();
  out.resize(n);
  return out;
}

// out must already have the uncompressed size, as its length is the capacity given to LZ4; the
// caller uses the size of the raw bytes.
void lz4_decompress(const std::vector<unsigned char> &frame, std::vector<unsigned char> &out) {
  LZ4F_dctx *ctx;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  size_t dst = out.size(), src = frame.size();
  size_t r = LZ4F_decompress(ctx, out.data(), &dst, frame.data(), &src, nullptr);
  LZ4F_freeDecompressionContext(ctx);
  if (LZ4F_isError(r)) std::abort();
}

template <class F>
double ns_of(F &&f, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; i++) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters;
}

// Best of alternating rounds: {subject, baseline}.
template <class S, class B>
std::pair<double, double> best_pair(S &&subject, B &&baseline, int iters, int rounds = 7) {
  // Both start above any real time, so the first round sets them. Within a round the baseline runs
  // first and the subject right after it.
  double s = 1e300, b = 1e300;
  for (int r = 0; r < rounds; r++) {
    b = std::min(b, ns_of(baseline, iters));
    s = std::min(s, ns_of(subject, iters));
  }
  return {s, b};
}

struct summary {
  // The keys 1 to 4 set the print order whatever order the benchmarks ran in, and a repeated run
  // replaces its own line.
  std::map<int, std::string> lines;
  ~summary() {
    if (lines.empty()) return;
    std::printf("\nhistogram series summary (%d per-second histograms)\n", kEntries);
    for (auto &[k, v] : lines) std::printf("%s\n", v.c_str());
  }
} g_summary;

// Entries stored as differences, from the entry words of the form.
int difference_entries(const std::vector<unsigned char> &frame) {
  kest_stream_decompress_ctx_t *ctx = kest_create_stream_decompress_ctx();
  kest_stream_decompress_init(ctx, KEST_COMPRESS_LZ4F);
  // The decompressed form goes into a fixed 64 MiB buffer in one call; consumed and produced carry
  // the sizes in and out.
  std::vector<unsigned char> form(64 << 20);
  size_t consumed = frame.size(), produced = form.size();
  kest_stream_decompress(ctx, frame.data(), &consumed, form.data(), &produced);
  kest_stream_decompress_destroy(ctx);
  int n = 0;
  // The entry words are 4 bytes each and start at byte 16 + 4 * 3600 = 14416. Offset 3 is the high
  // byte of a word stored low byte first, and the shift leaves its top bit: 0x85 gives 1 and 0x05
  // gives 0. The sum is therefore the number of entries with that bit set.
  for (int i = 0; i < kEntries; i++) n += form[16 + 4 * kEntries + 4 * i + 3] >> 7;
  return n;
}

void BM_series_size(benchmark::State &state) {
  fixture &f = data();
  std::vector<unsigned char> lz4_raw = lz4_compress(f.raw);
  // The sizes are already known, so the loop only satisfies the library, which expects the state
  // to be iterated.
  for (auto _ : state) benchmark::DoNotOptimize(f.frame.size());
  double b = double(f.buckets);
  double series = double(f.frame.size()) / b, lz4 = double(lz4_raw.size()) / b,
         text = double(f.text_bytes) / b;
  state.counters["buckets"] = b;
  state.counters["series_bytes_per_bucket"] = series;
  state.counters["vs_raw"] = series / 10;
  state.counters["vs_lz4_raw"] = series / lz4;
  state.counters["vs_b64_text"] = series / text;
  int diffs = difference_entries(f.frame);
  state.counters["difference_entries"] = diffs;
  char line[320];
  std::snprintf(line, sizeof line,
                "size: %.0f buckets (%.0f per entry, %d of %d entries stored as differences); series %.3f "
                "bytes/bucket = %.3fx raw (10), %.3fx LZ4 of raw (%.3f), %.3fx base64 text (%.3f)",
                b, b / kEntries, diffs, kEntries, series, series / 10, series / lz4, lz4, series / text,
                text);
  g_summary.lines[1] = line;
}

void BM_series_serialize(benchmark::State &state) {
  fixture &f = data();
  std::vector<unsigned char> out(histogram_series_serialize_maxsize(f.hs));
  size_t n = 0;
  for (auto _ : state) {
    histogram_series_serialize(f.hs, out.data(), out.size(), &n);
    benchmark::DoNotOptimize(n);
  }
  // The counters come from this paired measurement and not from the loop above, whose time the
  // library reports separately. Each side runs 7 rounds of 3 calls, and s and base are the time of
  // one call over the full series.
  auto [s, base] = best_pair(
      [&] {
        histogram_series_serialize(f.hs, out.data(), out.size(), &n);
        benchmark::DoNotOptimize(out.data());
      },
      [&] { benchmark::DoNotOptimize(lz4_compress(f.raw).size()); }, 3);
  double b = double(f.buckets);
  state.counters["ns_per_bucket"] = s / b;
  state.counters["lz4_ns_per_bucket"] = base / b;
  state.counters["vs_lz4"] = s / base;
  char line[200];
  std::snprintf(line, sizeof line, "serialize: %.2f ns/bucket, LZ4 compress of raw %.2f ns/bucket: %.2fx",
                s / b, base / b, s / base);
  g_summary.lines[2] = line;
}

// Returning true keeps the iteration going. Reading the bucket count uses each histogram that
// foreach hands over.
bool touch(uint64_t, histogram_t *h, void *sink) {
  *static_cast<int *>(sink) += hist_bucket_count(h);
  return true;
}

void BM_series_read_back(benchmark::State &state) {
  fixture &f = data();
  std::vector<unsigned char> lz4_raw = lz4_compress(f.raw), out(f.raw.size());
  // Each call deserializes a new series, because an entry that has been loaded once is cheaper to
  // reach again, as BM_series_at_last measures. Reusing one series would time the loading only in
  // the first call.
  auto read_all = [&] {
    histogram_series_t *hs = histogram_series_deserialize(f.frame.data(), f.frame.size());
    int sink = 0;
    histogram_series_foreach(hs, touch, &sink);
    benchmark::DoNotOptimize(sink);
    histogram_series_free(hs);
  };
  for (auto _ : state) read_all();
  auto [s, base] = best_pair(
      read_all,
      [&] {
        lz4_decompress(lz4_raw, out);
        benchmark::DoNotOptimize(out.data());
      },
      3);
  double b = double(f.buckets);
  state.counters["ns_per_bucket"] = s / b;
  state.counters["lz4_ns_per_bucket"] = base / b;
  state.counters["vs_lz4"] = s / base;
  char line[200];
  std::snprintf(line, sizeof line,
                "deserialize + load every entry: %.2f ns/bucket, LZ4 decompress of raw %.2f ns/bucket: %.2fx",
                s / b, base / b, s / base);
  g_summary.lines[3] = line;
}

void BM_series_at_last(benchmark::State &state) {
  fixture &f = data();
  const uint64_t last = kBase + uint64_t(kEntries - 1) * 1000;
  // A series can give a first lookup of its last entry only once, so 40 separate copies put 40
  // such lookups into one timed span, which is long enough to measure.
  constexpr int kCopies = 40;
  double best_first = 1e300, best_loaded = 1e300;
  for (auto _ : state) {
    for (int round = 0; round < 5; round++) {
      // The copies are made before t0 and freed after t2, so neither step counts in the two times.
      std::vector<histogram_series_t *> copies;
      for (int i = 0; i < kCopies; i++)
        copies.push_back(histogram_series_deserialize(f.frame.data(), f.frame.size()));
      auto t0 = std::chrono::steady_clock::now();
      for (auto *c : copies) benchmark::DoNotOptimize(histogram_series_at(c, last));
      auto t1 = std::chrono::steady_clock::now();
      // The pass above has loaded the entry in each copy, so these 100 * 40 = 4000 lookups find it
      // ready. Using the same copies keeps the memory layout alike for both figures.
      for (int rep = 0; rep < 100; rep++)
        for (auto *c : copies) benchmark::DoNotOptimize(histogram_series_at(c, last));
      auto t2 = std::chrono::steady_clock::now();
      best_first = std::min(best_first, std::chrono::duration<double, std::nano>(t1 - t0).count() / kCopies);
      best_loaded =
          std::min(best_loaded, std::chrono::duration<double, std::nano>(t2 - t1).count() / (100 * kCopies));
      for (auto *c : copies) histogram_series_free(c);
    }
  }
  state.counters["first_ns"] = best_first;
  state.counters["loaded_ns"] = best_loaded;
  state.counters["ratio"] = best_first / best_loaded;
  char line[200];
  std::snprintf(line, sizeof line,
                "at(last) after read-back: %.0f ns, at() of a loaded entry: %.1f ns: %.0fx", best_first,
                best_loaded, best_first / best_loaded);
  g_summary.lines[4] = line;
}

// The size and last-entry benchmarks run a single iteration, as the first has nothing to time and
// the second repeats its rounds inside the body. For the other two the library picks the count.
BENCHMARK(BM_series_size)->Iterations(1);
BENCHMARK(BM_series_serialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_read_back)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_series_at_last)->Iterations(1);

}  // namespace
