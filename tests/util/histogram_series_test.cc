/*
 * Checks a time-ordered series of histograms in memory and in its serialized form. A series is
 * filled through histogram_series_add, written out as an LZ4 frame, and either unpacked to compare
 * its bytes or read back and compared entry by entry. Hand-built forms go the other way:
 * form_builder writes the bytes, lz4 wraps them, and histogram_series_deserialize must accept or
 * refuse them. Entries read back stay undecoded until looked up, so several tests depend on which
 * entry is touched first. Ownership follows the last argument of add: with true the series takes
 * the histogram, with false the caller still frees it.
 */
#include "util/histogram_series.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kest/kest_compress.h"

namespace {

using bytes = std::vector<unsigned char>;
using bucket = std::tuple<int, int, uint64_t>;  // val, exp, count

// A series comes from histogram_series_alloc or histogram_series_deserialize, so unique_ptr has to
// release it with histogram_series_free instead of its default delete.
struct series_deleter {
  void operator()(histogram_series_t *s) const { histogram_series_free(s); }
};
using series_ptr = std::unique_ptr<histogram_series_t, series_deleter>;

// The caller owns the result and must free it or hand it to a series with give set. Val and exp
// are narrowed to int8_t, so a val such as -99 keeps its sign.
histogram_t *make_hist(const std::vector<bucket> &bs) {
  histogram_t *h = hist_alloc();
  for (auto &[v, e, c] : bs) EXPECT_EQ(hist_insert_bucket(h, hist_bucket_t{int8_t(v), int8_t(e)}, c), 0);
  return h;
}

// Buckets with nonzero counts, in order.
std::vector<bucket> buckets_of(const histogram_t *h) {
  std::vector<bucket> out;
  for (int i = 0; i < hist_bucket_count(h); i++) {
    hist_bucket_t b;
    uint64_t c;
    hist_bucket_idx_bucket(h, i, &b, &c);
    // Skipping zero counts lets a histogram that kept an empty bucket compare equal to one that
    // lost it on the way through the serialized form.
    if (c) out.emplace_back(b.val, b.exp, c);
  }
  return out;
}

// The compressor allocates the output, so it is copied into a vector and released with free at
// once. Callers then need no cleanup.
bytes lz4(const bytes &raw) {
  unsigned char *out;
  size_t n;
  EXPECT_EQ(kest_compress_lz4f(reinterpret_cast<const char *>(raw.data()), raw.size(), &out, &n), 0);
  bytes f(out, out + n);
  std::free(out);
  return f;
}

bytes unlz4(const bytes &frame) {
  kest_stream_decompress_ctx_t *ctx = kest_create_stream_decompress_ctx();
  EXPECT_EQ(kest_stream_decompress_init(ctx, KEST_COMPRESS_LZ4F), 0);
  // Room for 16 MiB of output. The largest form built here, the 300000-entry chain, takes about 3
  // MB and is not unpacked through this helper.
  bytes out(1 << 24);
  // Both sizes work in two directions: they go in as the bytes available and come back as the
  // bytes used, so produced gives the length to trim to.
  size_t consumed = frame.size(), produced = out.size();
  EXPECT_EQ(kest_stream_decompress(ctx, frame.data(), &consumed, out.data(), &produced), 0);
  EXPECT_EQ(kest_stream_decompress_finish(ctx), 0);
  kest_stream_decompress_destroy(ctx);
  out.resize(produced);
  return out;
}

// The buffer starts at the promised upper bound and is cut to the length really written. Every
// test that serializes through here therefore also checks that the bound holds.
bytes serialize(histogram_series_t *hs) {
  size_t max = histogram_series_serialize_maxsize(hs), actual = 0;
  bytes buf(max);
  EXPECT_TRUE(histogram_series_serialize(hs, buf.data(), buf.size(), &actual));
  EXPECT_LE(actual, max);
  buf.resize(actual);
  return buf;
}

// The form before compression.
bytes raw_form(histogram_series_t *hs) { return unlz4(serialize(hs)); }

// A little-endian form built by hand.
struct form_builder {
  // Bytes gathered so far; the methods append at the end, so the order of calls is the layout.
  bytes b;
  void u8(unsigned v) { b.push_back(uint8_t(v)); }
  // Meant for values up to 0xffff. The low byte goes first: 300 is written as 0x2c, 0x01.
  void u16(unsigned v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8((v >> (8 * i)) & 0xff);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void raw(std::initializer_list<unsigned> v) {
    for (unsigned x : v) u8(x);
  }
};

// Returns the word of entry i in a form with n entries. The header takes 16 bytes (base 8, window
// 4, entry count 4), then come n offset slots and n words of 4 bytes. For n = 4 and i = 1 the word
// starts at 16 + 16 + 4 = 36. The word holds the end of the entry's data, with the encoding in its
// top bits.
uint32_t word_at(const bytes &form, uint32_t n, uint32_t i) {
  size_t at = 16 + 4 * size_t(n) + 4 * size_t(i);
  return uint32_t(form[at]) | uint32_t(form[at + 1]) << 8 | uint32_t(form[at + 2]) << 16 |
         uint32_t(form[at + 3]) << 24;
}

// ---- window and lookup ----

TEST(HistogramSeries, WindowIsAMultipleAndBothEndsBelongToIt) {
  // The base must be a multiple of the window: 1000 leaves 100 over when divided by 300. A window
  // of zero is refused as well.
  EXPECT_EQ(histogram_series_alloc(1000, 300), nullptr);
  EXPECT_EQ(histogram_series_alloc(900, 0), nullptr);
  series_ptr hs(histogram_series_alloc(900, 300));
  ASSERT_TRUE(hs);
  histogram_t *h = make_hist({{10, 0, 1}});
  // The window runs from 900 to 1200 with both ends included. At 899 the unsigned distance from
  // the base would wrap, and UINT64_MAX lies far beyond 32 bits of offset.
  struct {
    uint64_t t;
    bool ok;
  } cases[] = {{899, false}, {900, true}, {1050, true}, {1200, true}, {1201, false}, {UINT64_MAX, false}};
  for (auto &c : cases) {
    // With give false the same histogram can be added at three times and still be freed once by
    // the test.
    EXPECT_EQ(histogram_series_add(hs.get(), c.t, h, false), c.ok) << c.t;
    EXPECT_EQ(histogram_series_at(hs.get(), c.t) != nullptr, c.ok) << c.t;
  }
  hist_free(h);
  EXPECT_EQ(hs->n_entries, 3u);
  // An entry does exist at 900, yet the call returns false and the count stays at 3.
  EXPECT_FALSE(histogram_series_remove(hs.get(), 900));
  EXPECT_EQ(hs->n_entries, 3u);
}

// The offset is 32 bits wide: a time 2^32 ms past an entry must not find it.
TEST(HistogramSeries, LookupOutsideTheWindowFindsNothingEvenWhenTheLowBitsMatch) {
  uint64_t base = 3600000ull * 1000;
  series_ptr hs(histogram_series_alloc(base, 3600000));
  histogram_t *h = make_hist({{10, 0, 1}});
  ASSERT_TRUE(histogram_series_add(hs.get(), base + 5, h, true));
  ASSERT_NE(histogram_series_at(hs.get(), base + 5), nullptr);
  // The distance from the base is 2^32 + 5. Cut to 32 bits it would be 5, which is the stored
  // offset, so the range has to be checked on the full 64 bits.
  EXPECT_EQ(histogram_series_at(hs.get(), base + (1ull << 32) + 5), nullptr);
  // The base is 3600000000, less than 2^32, so this time wraps to a huge unsigned value whose low
  // 32 bits also match the entry.
  EXPECT_EQ(histogram_series_at(hs.get(), base - (1ull << 32) + 5), nullptr);
  EXPECT_EQ(histogram_series_at(hs.get(), base + 6), nullptr);
}

TEST(HistogramSeries, EntriesStayInTimeOrderWhateverTheOrderOfAdding) {
  series_ptr hs(histogram_series_alloc(0, 100));
  for (uint64_t t : {20, 10, 30, 5, 25}) {
    // The count equals the time, so the callback below can tell that each histogram travelled with
    // its own offset when entries were put in front of others.
    histogram_t *h = make_hist({{10, 0, t}});
    ASSERT_TRUE(histogram_series_add(hs.get(), t, h, true));
  }
  std::vector<uint64_t> seen;
  EXPECT_TRUE(histogram_series_foreach(
      hs.get(),
      [](uint64_t t, histogram_t *h, void *c) {
        static_cast<std::vector<uint64_t> *>(c)->push_back(t);
        EXPECT_EQ(buckets_of(h), (std::vector<bucket>{{10, 0, t}}));
        return true;
      },
      &seen));
  EXPECT_EQ(seen, (std::vector<uint64_t>{5, 10, 20, 25, 30}));
  int calls = 0;
  // The callback returns false on its second call. The walk stops there, leaving three entries
  // unvisited, and passes the false on as its result.
  EXPECT_FALSE(histogram_series_foreach(
      hs.get(), [](uint64_t, histogram_t *, void *c) { return ++*static_cast<int *>(c) < 2; }, &calls));
  EXPECT_EQ(calls, 2);
  series_ptr empty(histogram_series_alloc(0, 100));
  // This callback would return false, so a true result shows that it was not called for an empty
  // series.
  EXPECT_TRUE(histogram_series_foreach(
      empty.get(), [](uint64_t, histogram_t *, void *) { return false; }, nullptr));
}

TEST(HistogramSeries, AddingAtTheSameTimeSums) {
  for (bool give : {false, true}) {
    series_ptr hs(histogram_series_alloc(0, 100));
    histogram_t *a = make_hist({{10, 0, 2}, {20, 0, 1}});
    histogram_t *b = make_hist({{20, 0, 5}, {30, 0, 1}});
    ASSERT_TRUE(histogram_series_add(hs.get(), 50, a, give));
    ASSERT_TRUE(histogram_series_add(hs.get(), 50, b, give));  // with give, b is freed here
    EXPECT_EQ(hs->n_entries, 1u);
    // Bucket 20 is in both inputs and gets 1 + 5 = 6; buckets 10 and 30 come from one input each.
    EXPECT_EQ(buckets_of(histogram_series_at(hs.get(), 50)),
              (std::vector<bucket>{{10, 0, 2}, {20, 0, 6}, {30, 0, 1}}));
    // With give set both histograms belong to the series, and reading or freeing them here would
    // touch memory the test no longer owns.
    if (!give) {
      EXPECT_EQ(buckets_of(a), (std::vector<bucket>{{10, 0, 2}, {20, 0, 1}}))
          << "the caller's copy is untouched";
      hist_free(a);
      hist_free(b);
    }
  }
}

// ---- the form byte for byte ----

struct count_case {
  // Used as the suffix of the generated test name, so it may hold just letters, digits and
  // underscores and must be unique.
  const char *name;
  uint64_t count;
  // The count's bytes alone, without the columns around them.
  bytes encoded;
};

class CountWidths : public testing::TestWithParam<count_case> {};

// One entry of one bucket: its count's bytes sit between the val column and
// the bucket count.
bytes one_bucket_form(const bytes &count_bytes) {
  form_builder f;
  f.u64(0);
  f.u32(1000);
  f.u32(1);
  f.u32(7);
  f.u32(uint32_t(2 + count_bytes.size() + 2));
  f.raw({0, 10});
  for (auto c : count_bytes) f.u8(c);
  f.u16(1);
  return f.b;
}

TEST_P(CountWidths, WrittenAndReadAsTheFormSays) {
  const auto &c = GetParam();
  if (c.count != 0) {  // a full entry drops zero counts, so 0 is only read
    series_ptr hs(histogram_series_alloc(0, 1000));
    ASSERT_TRUE(histogram_series_add(hs.get(), 7, make_hist({{10, 0, c.count}}), true));
    EXPECT_EQ(raw_form(hs.get()), one_bucket_form(c.encoded));
  }
  // lz4 runs once for the pointer and once for the size. Both temporaries live until the end of
  // the whole expression, so data() stays valid during the call.
  series_ptr back(histogram_series_deserialize(lz4(one_bucket_form(c.encoded)).data(),
                                               lz4(one_bucket_form(c.encoded)).size()));
  ASSERT_TRUE(back);
  histogram_t *h = histogram_series_at(back.get(), 7);
  ASSERT_NE(h, nullptr);
  // Starting from the complement makes sure the check cannot pass if the call leaves got alone.
  uint64_t got = ~c.count;
  // Read by index and not through buckets_of, which would drop the bucket of the zero case. The
  // bucket itself is not wanted, so its pointer is null.
  hist_bucket_idx_bucket(h, 0, nullptr, &got);
  EXPECT_EQ(got, c.count);
}

// The pairs show the rule. A value from 1 to 15 sits in the high nibble of one byte. Otherwise
// that nibble is zero, the low three bits hold the number of following bytes minus one, and the
// value follows with its low byte first. Bit 0x08 says that the complement was stored: ~16 becomes
// 0x08, 0x10. A plain count is used when the complement needs as many bytes, as with
// 0xfe00000000000000.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountWidths,
    testing::Values(
        count_case{"zero", 0, {0x00, 0x00}}, count_case{"one", 1, {0x10}}, count_case{"fifteen", 15, {0xf0}},
        count_case{"sixteen", 16, {0x00, 0x10}}, count_case{"max_one_byte", 255, {0x00, 0xff}},
        count_case{"two_bytes", 256, {0x01, 0x00, 0x01}},
        count_case{"max_four_bytes", 0xffffffffull, {0x03, 0xff, 0xff, 0xff, 0xff}},
        count_case{"two_to_32", 1ull << 32, {0x04, 0, 0, 0, 0, 1}},
        count_case{"max_seven_bytes", (1ull << 56) - 1, {0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        count_case{"eight_bytes", 1ull << 56, {0x07, 0, 0, 0, 0, 0, 0, 0, 1}},
        count_case{"top_byte_fe", 0xfe00000000000000ull, {0x07, 0, 0, 0, 0, 0, 0, 0, 0xfe}},
        count_case{"minus_one", ~0ull, {0x08, 0x00}}, count_case{"minus_two", ~1ull, {0x18}},
        count_case{"minus_sixteen", ~15ull, {0xf8}}, count_case{"minus_seventeen", ~16ull, {0x08, 0x10}},
        count_case{"minus_2_to_40", ~((1ull << 40) - 1), {0x0c, 0xff, 0xff, 0xff, 0xff, 0xff}},
        count_case{"top_bit_only", 1ull << 63, {0x07, 0, 0, 0, 0, 0, 0, 0, 0x80}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Entry 0 takes 3 exp bytes, 3 val bytes, 5 count bytes and 2 for the bucket count, 13 in all.
// Entry 1 differs in one bucket and takes 1 + 1 + 1 + 2 = 5, so its data ends at 18. The times are
// 10 and 25 past the base and are stored as 10 and then 15.
TEST(HistogramSeriesForm, MatchesAHandBuiltFormWithAFullEntryAndADifference) {
  series_ptr hs(histogram_series_alloc(3600000, 3600000));
  ASSERT_TRUE(
      histogram_series_add(hs.get(), 3600010, make_hist({{10, 0, 1}, {12, 0, 300}, {15, 1, 2}}), true));
  ASSERT_TRUE(
      histogram_series_add(hs.get(), 3600025, make_hist({{10, 0, 1}, {12, 0, 301}, {15, 1, 2}}), true));
  form_builder f;
  f.u64(3600000);
  f.u32(3600000);
  f.u32(2);
  f.u32(10);                              // entry 0's offset
  f.u32(15);                              // then the increase
  f.u32(13);                              // entry 0 ends after 13 bytes, full
  f.u32(18 | 0x80000000u);                // entry 1 ends at 18, a difference
  f.raw({0, 0, 1});                       // exp
  f.raw({10, 2, 15});                     // val: 12 - 10 within exp 0, 15 starts exp 1
  f.raw({0x10, 0x01, 0x2c, 0x01, 0x20});  // 1, 300, 2
  f.u16(3);
  f.raw({0, 12, 0x10});  // the difference: one bucket (12, 0) + 1
  f.u16(1);
  EXPECT_EQ(raw_form(hs.get()), f.b);
}

// Each val is stored as the step from the one before, in a single byte. From -99 to 99 the step is
// 198, written as 0xc6; adding it back modulo 256 gives 99 again. When exp changes, the val is
// written whole.
TEST(HistogramSeriesForm, ValDifferencesWrapAndRestartWhenExpChanges) {
  struct {
    const char *name;
    std::vector<bucket> in;
    bytes vals;
  } cases[] = {
      {"negative_to_positive_wraps", {{-99, 0, 1}, {99, 0, 1}}, {0x9d, 0xc6}},
      {"through_zero", {{-10, 0, 1}, {0, 0, 1}, {10, 0, 1}}, {0xf6, 10, 10}},
      {"exp_change_restarts", {{98, 0, 1}, {99, 0, 1}, {10, 1, 1}, {11, 1, 1}}, {98, 1, 10, 1}},
      {"negative_exp_runs", {{-50, 3, 1}, {-20, 3, 1}, {-99, 2, 1}}, {0xce, 30, 0x9d}},
  };
  for (auto &c : cases) {
    series_ptr hs(histogram_series_alloc(0, 10));
    ASSERT_TRUE(histogram_series_add(hs.get(), 0, make_hist(c.in), true));
    bytes form = raw_form(hs.get());
    size_t nb = c.in.size();
    // 24 is the 16-byte header plus one offset slot and one word. Counts of 1 take one byte each,
    // so the entry is three columns of nb bytes and a 2-byte bucket count. The val column is the
    // second of them.
    ASSERT_EQ(form.size(), 24 + 2 * nb + nb + 2) << c.name;
    EXPECT_EQ(bytes(form.begin() + 24 + nb, form.begin() + 24 + 2 * nb), c.vals) << c.name;
    series_ptr back(histogram_series_deserialize(lz4(form).data(), lz4(form).size()));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(buckets_of(histogram_series_at(back.get(), 0)), c.in) << c.name;
  }
}

// The cap limits how many entries must be decoded to reach any one of them. Only bucket 30
// changes, by 1 each time, so a difference would win on size throughout and the full entries come
// from the cap alone.
TEST(HistogramSeriesForm, AtMostSixtyDifferencesFollowAFullEntry) {
  series_ptr hs(histogram_series_alloc(0, 1000));
  for (uint64_t i = 0; i < 130; i++)
    ASSERT_TRUE(
        histogram_series_add(hs.get(), i, make_hist({{10, 0, 100}, {20, 0, 50}, {30, 0, 1 + i}}), true));
  bytes form = raw_form(hs.get());
  for (uint32_t i = 0; i < 130; i++) {
    // Entries 1 to 60 and 62 to 121 are the two complete runs of sixty differences.
    bool full = i == 0 || i == 61 || i == 122;
    EXPECT_EQ(word_at(form, 130, i) & HIST_ENCODING_MASK, full ? 0u : 0x80000000u) << "entry " << i;
  }
  series_ptr back(histogram_series_deserialize(lz4(form).data(), lz4(form).size()));
  ASSERT_TRUE(back);
  // Entry 121 is the far end of the second run: decoding starts at entry 61, where bucket 30 holds
  // 62, and adds 1 sixty times to reach 122.
  EXPECT_EQ(buckets_of(histogram_series_at(back.get(), 121)),
            (std::vector<bucket>{{10, 0, 100}, {20, 0, 50}, {30, 0, 122}}));
}

// Times 1 to 4 are entries 0 to 3. From entry 1 to 2 just bucket 11 changes, so the difference has
// one bucket against two in full. Entry 3 adds a bucket with a zero count, and a difference is
// still chosen.
TEST(HistogramSeriesForm, AFullEntryIsWrittenWhenTheDifferenceIsNotSmaller) {
  series_ptr hs(histogram_series_alloc(0, 1000));
  ASSERT_TRUE(histogram_series_add(hs.get(), 1, make_hist({{10, 0, 1}, {20, 0, 1}}), true));
  ASSERT_TRUE(histogram_series_add(hs.get(), 2, make_hist({{11, 0, 1}, {21, 0, 1}}), true));
  ASSERT_TRUE(histogram_series_add(hs.get(), 3, make_hist({{11, 0, 2}, {21, 0, 1}}), true));
  // Entry 1 is kept with its zero bucket; a stored full entry loses its zeroes.
  ASSERT_TRUE(histogram_series_add(hs.get(), 4, make_hist({{11, 0, 2}, {21, 0, 1}, {30, 0, 0}}), true));
  bytes form = raw_form(hs.get());
  EXPECT_EQ(word_at(form, 4, 0) & HIST_ENCODING_MASK, 0u);
  EXPECT_EQ(word_at(form, 4, 1) & HIST_ENCODING_MASK, 0u) << "two new buckets and two gone: not smaller";
  EXPECT_EQ(word_at(form, 4, 2) & HIST_ENCODING_MASK, 0x80000000u);
  EXPECT_EQ(word_at(form, 4, 3) & HIST_ENCODING_MASK, 0x80000000u);
}

// ---- read-back ----

void expect_same_series(histogram_series_t *a, histogram_series_t *b) {
  ASSERT_EQ(a->n_entries, b->n_entries);
  EXPECT_EQ(a->base_ms, b->base_ms);
  EXPECT_EQ(a->window_ms, b->window_ms);
  for (uint32_t i = 0; i < a->n_entries; i++) {
    uint64_t t = a->base_ms + a->offsets_ms[i];
    histogram_t *x = histogram_series_at(a, t), *y = histogram_series_at(b, t);
    ASSERT_TRUE(x && y) << t;
    EXPECT_EQ(buckets_of(x), buckets_of(y)) << "at " << t;
  }
}

TEST(HistogramSeriesReadBack, GivesEqualHistogramsAtEqualTimesAndLoadsLazily) {
  // The fixed seed gives the same data on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  series_ptr hs(histogram_series_alloc(7200000, 3600000));
  std::vector<uint64_t> counts(40);
  for (auto &c : counts) c = rng() % 1000;
  for (int s = 0; s < 300; s++) {
    histogram_t *h = hist_alloc();
    // Most counts stay as they were from one histogram to the next, some grow a little and a few
    // drop to zero. This gives short differences, and also negative ones.
    for (size_t k = 0; k < counts.size(); k++) {
      if (rng() % 4 == 0) counts[k] += rng() % 5;
      if (rng() % 50 == 0) counts[k] = 0;
      uint64_t c = counts[k];
      if (k == 5) c = uint64_t(1) << (s % 64);  // every width
      if (k == 6) c = ~uint64_t(s);             // negative counts
      hist_insert_bucket(h, hist_bucket_t{int8_t(10 + 2 * k), int8_t(k % 3)}, c);
    }
    // The s % 7 part makes the spacing uneven, 1001 ms or 994 ms, while times still rise.
    ASSERT_TRUE(histogram_series_add(hs.get(), 7200000 + uint64_t(s) * 1000 + (s % 7), h, true));
  }
  bytes frame = serialize(hs.get());
  series_ptr back(histogram_series_deserialize(frame.data(), frame.size()));
  ASSERT_TRUE(back);
  // The array is read directly because histogram_series_at would load the entry being checked.
  for (uint32_t i = 0; i < back->n_entries; i++) EXPECT_EQ(back->histograms[i], HIST_NOT_LOADED);
  histogram_t *last = histogram_series_at(back.get(), 7200000 + 299 * 1000 + 299 % 7);
  ASSERT_NE(last, nullptr);
  size_t loaded = 0;
  for (uint32_t i = 0; i < back->n_entries; i++) loaded += back->histograms[i] != HIST_NOT_LOADED;
  // One full entry and at most sixty differences after it make 61. A full entry chosen for its
  // size can make the chain shorter.
  EXPECT_LE(loaded, 61u) << "only the chain back to a full entry is decoded";
  expect_same_series(hs.get(), back.get());
  // Serializing what was read back gives the same bytes.
  EXPECT_EQ(raw_form(back.get()), unlz4(frame));
}

// The reference series stays in memory and the other goes through the serialized form; both then
// get the same additions. In the middle case the entry at 30 was stored as a difference from 20,
// so putting 25 between them must not make 30 decode against 25.
TEST(HistogramSeriesReadBack, AddingAfterReadBackKeepsEveryEntry) {
  struct {
    const char *name;
    std::vector<uint64_t> before, after;
  } cases[] = {
      {"one_entry_then_appends", {10}, {20, 30, 40}},
      {"insert_in_the_middle", {10, 20, 30, 40, 50}, {25}},
      {"insert_before_all", {10, 20, 30}, {5, 15}},
      {"empty_series", {}, {1, 2}},
  };
  for (auto &c : cases) {
    series_ptr ref(histogram_series_alloc(0, 1000));
    for (uint64_t t : c.before)
      ASSERT_TRUE(
          histogram_series_add(ref.get(), t, make_hist({{10, 0, 100}, {11, 0, t}, {12, 0, 7}}), true));
    bytes frame = serialize(ref.get());
    series_ptr back(histogram_series_deserialize(frame.data(), frame.size()));
    ASSERT_TRUE(back) << c.name;
    for (uint64_t t : c.after) {
      ASSERT_TRUE(histogram_series_add(ref.get(), t, make_hist({{13, 0, t}}), true));
      ASSERT_TRUE(histogram_series_add(back.get(), t, make_hist({{13, 0, t}}), true));
    }
    // Adds the case name to failures reported inside the helper, which knows nothing about the
    // cases.
    SCOPED_TRACE(c.name);
    expect_same_series(ref.get(), back.get());
    // Compares neighbours strictly, so a duplicate offset fails as well as a wrong order.
    for (uint32_t i = 1; i < back->n_entries; i++) EXPECT_LT(back->offsets_ms[i - 1], back->offsets_ms[i]);
  }
}

// Merging into an entry must not change a later entry stored as a
// difference from it and not yet decoded.
TEST(HistogramSeriesReadBack, MergingIntoAnEntryLeavesTheNextDifferenceAlone) {
  series_ptr hs(histogram_series_alloc(0, 1000));
  ASSERT_TRUE(histogram_series_add(hs.get(), 10, make_hist({{10, 0, 5}, {20, 0, 5}}), true));
  ASSERT_TRUE(histogram_series_add(hs.get(), 20, make_hist({{10, 0, 5}, {20, 0, 6}}), true));
  bytes frame = serialize(hs.get());
  for (bool give : {false, true}) {
    series_ptr back(histogram_series_deserialize(frame.data(), frame.size()));
    ASSERT_TRUE(back);
    histogram_t *extra = make_hist({{30, 0, 9}});
    ASSERT_TRUE(histogram_series_add(back.get(), 10, extra, give));
    if (!give) hist_free(extra);
    EXPECT_EQ(buckets_of(histogram_series_at(back.get(), 10)),
              (std::vector<bucket>{{10, 0, 5}, {20, 0, 5}, {30, 0, 9}}));
    // Read after the merge on purpose. Applying the stored +1 to the merged entry would bring
    // bucket 30 with its count of 9 into this one.
    EXPECT_EQ(buckets_of(histogram_series_at(back.get(), 20)), (std::vector<bucket>{{10, 0, 5}, {20, 0, 6}}));
  }
}

// ---- damaged forms ----

// Header with base 0, window 1000 and the given entries' offset slots and
// words, then the data area.
bytes form_of(std::vector<uint32_t> slots, std::vector<uint32_t> words, bytes data) {
  form_builder f;
  f.u64(0);
  f.u32(1000);
  f.u32(uint32_t(slots.size()));
  for (auto s : slots) f.u32(s);
  for (auto w : words) f.u32(w);
  f.b.insert(f.b.end(), data.begin(), data.end());
  return f.b;
}

// A valid two-entry form: (10,0)=3 at 1, then (10,0)+1 at 2.
bytes good_form() { return form_of({1, 1}, {5, 10 | 0x80000000u}, {0, 10, 0x30, 1, 0, 0, 10, 0x10, 1, 0}); }

// These faults show in the header and tables, so the whole form is refused up front, unlike damage
// inside an entry. In the good form byte 8 starts the window, byte 12 the entry count and byte 28
// the second word. Setting byte 28 to 11 puts the last end one past the 10 data bytes.
TEST(HistogramSeriesDamage, FormsWhoseLengthsDoNotAddUpAreRefused) {
  bytes good = good_form();
  ASSERT_TRUE(series_ptr(histogram_series_deserialize(lz4(good).data(), lz4(good).size())));
  // Works on a copy, so the changes do not add up from case to case.
  auto with = [&](auto change) {
    bytes b = good;
    change(b);
    return b;
  };
  struct {
    const char *name;
    bytes form;
  } cases[] = {
      {"one_byte_more", with([](bytes &b) { b.push_back(0); })},
      {"one_byte_less", with([](bytes &b) { b.pop_back(); })},
      {"header_only_with_entries", bytes(good.begin(), good.begin() + 16)},
      {"short_header", bytes(good.begin(), good.begin() + 15)},
      {"window_zero", with([](bytes &b) { b[8] = b[9] = b[10] = b[11] = 0; })},
      {"base_not_a_multiple", with([](bytes &b) { b[0] = 1; })},
      {"entry_count_past_the_data", with([](bytes &b) { b[12] = 200; })},
      {"last_end_past_the_data", with([](bytes &b) { b[28] = 11; })},
  };
  for (auto &c : cases) {
    bytes frame = lz4(c.form);
    EXPECT_EQ(histogram_series_deserialize(frame.data(), frame.size()), nullptr) << c.name;
  }
  bytes frame = lz4(good);
  EXPECT_EQ(histogram_series_deserialize(frame.data(), 0), nullptr) << "empty input";
  EXPECT_EQ(histogram_series_deserialize(frame.data(), frame.size() - 1), nullptr) << "truncated frame";
  EXPECT_EQ(histogram_series_deserialize(good.data(), good.size()), nullptr) << "not a frame";
  bytes empty = form_of({}, {}, {});
  series_ptr e(histogram_series_deserialize(lz4(empty).data(), lz4(empty).size()));
  ASSERT_TRUE(e) << "an empty series is the header alone";
  EXPECT_EQ(e->n_entries, 0u);
}

struct damage_case {
  const char *name;
  bytes form;
  // Whether the entry at the same index decodes; its length must equal the form's entry count.
  std::vector<bool> readable;  // per entry
};

class DamagedEntries : public testing::TestWithParam<damage_case> {};

TEST_P(DamagedEntries, YieldNullAndNeverReadOutsideTheBuffer) {
  const auto &c = GetParam();
  bytes frame = lz4(c.form);
  series_ptr hs(histogram_series_deserialize(frame.data(), frame.size()));
  // The form as a whole is accepted. Damage within an entry shows when that entry is decoded, as a
  // null histogram, and the walk goes on to the next one.
  ASSERT_TRUE(hs);
  ASSERT_EQ(hs->n_entries, c.readable.size());
  std::vector<bool> seen;
  EXPECT_TRUE(histogram_series_foreach(
      hs.get(),
      [](uint64_t, histogram_t *h, void *s) {
        static_cast<std::vector<bool> *>(s)->push_back(h != nullptr);
        return true;
      },
      &seen));
  EXPECT_EQ(seen, c.readable);
  for (uint32_t i = 0; i < hs->n_entries; i++)
    EXPECT_EQ(histogram_series_at(hs.get(), hs->offsets_ms[i]) != nullptr, bool(c.readable[i])) << i;
  // A damaged series can still be written out; damaged entries become empty.
  bytes again = serialize(hs.get());
  series_ptr back(histogram_series_deserialize(again.data(), again.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->n_entries, hs->n_entries);
}

// A difference is lost together with the entry it builds on, while a full entry after a bad one
// still reads. With ends out of order, the last end still equals the data size, so the form gets
// as far as decoding. Where buckets descend, the vals are 20 and then 20 - 10 = 10. In the
// overflow case both counts are 2^63 - 1; their sum fits in 64 unsigned bits but not in 63, and it
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, DamagedEntries,
    testing::Values(
        damage_case{"good", good_form(), {true, true}},
        damage_case{
            "entry_0_marked_as_difference",
            form_of({1, 1}, {5 | 0x80000000u, 10 | 0x80000000u}, {0, 10, 0x30, 1, 0, 0, 10, 0x10, 1, 0}),
            {false, false}},
        damage_case{"unknown_encoding_bits",
                    form_of({1, 1}, {5 | 0x40000000u, 10}, {0, 10, 0x30, 1, 0, 0, 10, 0x10, 1, 0}),
                    {false, true}},
        damage_case{"bucket_count_past_the_entry", form_of({1}, {5}, {0, 10, 0x30, 200, 0}), {false}},
        damage_case{
            "entry_shorter_than_its_count", form_of({1, 1}, {1, 5}, {0, 10, 0x30, 1, 0}), {false, false}},
        damage_case{"count_runs_past_the_entry", form_of({1}, {6}, {0, 10, 0x07, 1, 1, 0}), {false}},
        damage_case{"bytes_left_after_the_counts", form_of({1}, {6}, {0, 10, 0x30, 0x30, 1, 0}), {false}},
        damage_case{"ends_out_of_order", form_of({1, 1}, {10, 5}, {0, 10, 0x30, 1, 0}), {false, false}},
        damage_case{"buckets_descending", form_of({1}, {8}, {0, 0, 20, 0xf6, 0x10, 0x10, 2, 0}), {false}},
        damage_case{"invalid_bucket", form_of({1}, {5}, {0, 5, 0x10, 1, 0}), {false}},
        damage_case{"difference_overflows",
                    form_of({1, 1}, {13, 26 | 0x80000000u},
                            {0, 10, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 0,
                             0, 10, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 0}),
                    {true, false}},
        damage_case{"difference_of_a_damaged_entry",
                    form_of({1, 1, 1}, {5, 10 | 0x80000000u, 15 | 0x80000000u},
                            {0, 5, 0x30, 1, 0, 0, 10, 0x10, 1, 0, 0, 10, 0x10, 1, 0}),
                    {false, false, false}}),
    [](const auto &tp) { return std::string(tp.param.name); });

// A crafted chain of differences far longer than any writer makes is loaded
// without recursion (a recursive load would overflow the stack here).
TEST(HistogramSeriesDamage, AVeryLongDifferenceChainLoads) {
  constexpr uint32_t n = 300000;
  form_builder f;
  f.u64(0);
  f.u32(1000000);
  f.u32(n);
  for (uint32_t i = 0; i < n; i++) f.u32(i == 0 ? 0 : 1);
  f.u32(5);
  // An empty difference is nothing but its 2-byte bucket count of zero, so ends rise by 2 from 5:
  // 7, 9, and so on.
  for (uint32_t i = 1; i < n; i++) f.u32((5 + 2 * i) | 0x80000000u);
  f.raw({0, 10, 0x30});
  f.u16(1);
  for (uint32_t i = 1; i < n; i++) f.u16(0);  // empty differences
  bytes frame = lz4(f.b);
  series_ptr hs(histogram_series_deserialize(frame.data(), frame.size()));
  ASSERT_TRUE(hs);
  // All the differences are empty, so the last entry must equal the first one, with its count of
  // 3.
  EXPECT_EQ(buckets_of(histogram_series_at(hs.get(), n - 1)), (std::vector<bucket>{{10, 0, 3}}));
}

TEST(HistogramSeriesSerialize, TooSmallABufferIsRefusedAndTheBoundIsEnough) {
  series_ptr hs(histogram_series_alloc(0, 1000));
  for (uint64_t t = 0; t < 50; t++)
    ASSERT_TRUE(
        histogram_series_add(hs.get(), t, make_hist({{10, 0, t + 1}, {50, 2, 1000000 * t + 1}}), true));
  size_t max = histogram_series_serialize_maxsize(hs.get()), actual = 0;
  bytes buf(max);
  // The last length, 416, holds the header and both tables for 50 entries but no entry data.
  for (size_t len : {size_t(0), size_t(7), size_t(15), size_t(16), size_t(100), size_t(16 + 8 * 50)}) {
    EXPECT_FALSE(histogram_series_serialize(hs.get(), buf.data(), len, &actual)) << len;
    // On refusal actual reports the size to allocate, the same as
    // histogram_series_serialize_maxsize gives.
    EXPECT_EQ(actual, max) << len;
  }
  ASSERT_TRUE(histogram_series_serialize(hs.get(), buf.data(), buf.size(), &actual));
  EXPECT_LT(actual, max);
  series_ptr back(histogram_series_deserialize(buf.data(), actual));
  ASSERT_TRUE(back);
  expect_same_series(hs.get(), back.get());
  series_ptr empty(histogram_series_alloc(0, 1000));
  EXPECT_EQ(raw_form(empty.get()).size(), 16u);
}

}  // namespace
