// The v1 layout on disk: datum bytes, damaged datums, and how slots map to
// times through put, get, get_range and getfast.
#include <bit>
#include <cmath>

#include "nnt_fixture.hh"

namespace {

using namespace nnt_test;

// The sign bit is set as well, so the datum must hold the bytes 00 00 C0 FF; a NaN made another
// way could differ in bits.
constexpr float k_nanf = std::bit_cast<float>(0xFFC00000u);  // the processor's default NaN

// A value to store and the 32 bytes it must become. Byte 0 is the XOR of the other 31, byte 1 the
// type and flags, bytes 2 and 3 the count, 4 to 7 the stddev, 8 to 15 the value; derivative starts
// at 16, counter at 24 and counter_stddev at 28. Numbers are little-endian.
struct encoding_case {
  const char *name;
  nnt_multitype in;
  datum expect;
};

nnt_multitype with_rates(nnt_multitype m, float d, float ds, float c, float cs) {
  m.derivative = d;
  m.derivative_stddev = ds;
  m.counter = c;
  m.counter_stddev = cs;
  return m;
}

// Both fields must be set: a stddev without stddev_present is not stored.
nnt_multitype with_stddev(nnt_multitype m, float s) {
  m.stddev_present = 1;
  m.stddev = s;
  return m;
}

// The first entry's checksum is 0x0A ^ 0x01 ^ 0x3F = 0x34, the four 0xFF bytes cancelling out.
// corrupt_cases takes that entry by its index and damages it, so a new first entry changes that
// test too.
std::vector<encoding_case> encoding_cases() {
  return {
      {"int32_minus_one",
       with_rates(int32_of(-1), 0.5f, 0, 0, 0),
       {0x34, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"double_nan_derivative",
       with_rates(with_stddev(value_of(NNT_TYPE_DOUBLE, std::bit_cast<uint64_t>(1.5), 3), 0.25f), k_nanf, 0,
                  0, 0),
       {0x43, 0x06, 0x03, 0x00, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,
        0x00, 0x00, 0xC0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"count_saturates",
       value_of(NNT_TYPE_UINT64, 7, 70000),
       {0x0A, 0x0D, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // A NULL carries no value even when the caller's union holds one.
      {"null_drops_value",
       value_of(NNT_TYPE_NULL, 0x1234, 2),
       {0x0B, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Only the low half of a 32-bit value reaches the file.
      {"uint32_upper_half_zero",
       with_rates(value_of(NNT_TYPE_UINT32, 0x11111111DEADBEEFull), 0, 0, 2.0f, 0.125f),
       {0x56, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3E}},
  };
}

class nnt_v1 : public scratch {};

TEST_F(nnt_v1, encodes_datums_bit_for_bit_and_reads_them_back) {
  for (const auto &c : encoding_cases()) {
    SCOPED_TRACE(c.name);
    std::string p = create(c.name, 600, 60);
    nnt_handle *h = open(p);
    // Time 600 is the epoch, so this fills slot 0, the one read_datum looks at.
    ASSERT_EQ(nnt_put(h, 600, &c.in), 1);
    EXPECT_EQ(read_datum(p, 0), c.expect);

    // Decoding fills what the datum carries and leaves the rest alone.
    nnt_multitype out;
    // A field the decoder does not write keeps this pattern and reads back as 0xA5A5A5A5.
    std::memset(&out, 0xA5, sizeof out);
    ASSERT_EQ(nnt_get(h, 600, &out), 1);
    EXPECT_EQ(out.type, c.in.type);
    // The file keeps 16 bits of count, so 70000 comes back as 65535.
    EXPECT_EQ(out.count, std::min<uint32_t>(c.in.count, 65535));
    EXPECT_EQ(out.stddev_present, c.in.stddev_present);
    if (c.in.stddev_present)
      EXPECT_EQ(std::bit_cast<uint32_t>(out.stddev), std::bit_cast<uint32_t>(c.in.stddev));
    else
      EXPECT_EQ(std::bit_cast<uint32_t>(out.stddev), 0xA5A5A5A5u);
    // Bits are compared because a NaN is not equal to itself.
    EXPECT_EQ(std::bit_cast<uint32_t>(out.derivative), std::bit_cast<uint32_t>(c.in.derivative));
    EXPECT_EQ(std::bit_cast<uint32_t>(out.counter_stddev), std::bit_cast<uint32_t>(c.in.counter_stddev));
    // min has no place in the datum, so it stays as the caller left it.
    EXPECT_EQ(std::bit_cast<uint32_t>(out.min), 0xA5A5A5A5u);
    if (c.in.type == NNT_TYPE_UINT32 || c.in.type == NNT_TYPE_INT32) {
      EXPECT_EQ(out.value.v_uint32, c.in.value.v_uint32);
      EXPECT_EQ(out.value.v_uint64 >> 32, 0xA5A5A5A5u);  // upper half untouched
    } else if (c.in.type != NNT_TYPE_NULL) {
      EXPECT_EQ(out.value.v_uint64, c.in.value.v_uint64);
    }

    // The readfast path agrees with the pread path.
    nnt_handle_readfast *rf = nnt_acquire_readfast(h);
    ASSERT_NE(rf, nullptr);
    nnt_multitype fast;
    // memcmp also sees padding and untouched fields, so this struct needs the same fill as out.
    std::memset(&fast, 0xA5, sizeof fast);
    ASSERT_EQ(nnt_get_fast(rf, 600, &fast), 1);
    EXPECT_EQ(std::memcmp(&fast, &out, sizeof out), 0);
    nnt_release_readfast(rf);
    nnt_close(h);
  }
}

TEST_F(nnt_v1, high_typeinfo_bits_are_ignored_but_checksummed) {
  std::string p = create("hi", 0, 10);
  datum d{};
  d[1] = 0xF2;  // INT32, upper bits set
  d[2] = 1;
  d[8] = 5;
  // The checksum takes byte 1 as stored: 0xF2 ^ 1 ^ 5 = 0xF6. Decoding then looks only at the low
  // bits, where 2 is INT32 and a clear 0x08 means that a stddev is present.
  d[0] = 0xF2 ^ 1 ^ 5;
  write_datum(p, 0, d);
  nnt_handle *h = open(p);
  nnt_multitype v{};
  ASSERT_EQ(nnt_get(h, 0, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_INT32);
  EXPECT_EQ(v.value.v_int32, 5);
  EXPECT_EQ(v.stddev_present, 1);
  nnt_close(h);
}

struct corrupt_case {
  const char *name;
  datum d;
};

// One datum has a wrong checksum. The other three have a right one, so only the checks on content
// can refuse them. An all-zero datum reads ABSENT, but a count or a flag beside type 0 makes it
// corrupt, and so does the type number 7.
std::vector<corrupt_case> corrupt_cases() {
  datum flipped = encoding_cases()[0].expect;
  // Byte 9 goes from 0xFF to 0xEF while byte 0 stays 0x34, so the checksum is off by 0x10.
  flipped[9] ^= 0x10;
  datum type0_count{};
  type0_count[2] = 1;
  type0_count[0] = 1;
  datum type0_flag{};
  type0_flag[1] = NNT_STDDEV_NULL;
  type0_flag[0] = NNT_STDDEV_NULL;
  datum type7{};
  type7[1] = 7;
  type7[2] = 1;
  type7[0] = 7 ^ 1;
  return {{"flipped_bit", flipped},
          {"type0_with_count", type0_count},
          {"type0_with_flag", type0_flag},
          {"type7", type7}};
}

TEST_F(nnt_v1, corrupt_datums_fail_get_and_getfast_and_read_absent_in_ranges) {
  for (const auto &c : corrupt_cases()) {
    SCOPED_TRACE(c.name);
    std::string p = create(c.name, 100, 10);
    nnt_handle *h = open(p);
    nnt_multitype good[3] = {int32_of(1), int32_of(2), int32_of(3)};
    ASSERT_EQ(nnt_put_range(h, 100, 3, good), 3);
    // Slot 1 covers time 110. It is overwritten directly in the file, while slots 0 and 2 stay
    // good.
    write_datum(p, 1, c.d);

    nnt_multitype v = int32_of(99);
    EXPECT_EQ(nnt_get(h, 110, &v), -1);

    nnt_multitype r[3];
    std::memset(r, 0, sizeof r);
    // A range still returns its full count; the damaged slot is told only by its ABSENT type, the
    // same as a gap.
    EXPECT_EQ(nnt_get_range(h, 100, 3, r), 3);
    EXPECT_EQ(r[0].type, NNT_TYPE_INT32);
    EXPECT_EQ(r[0].value.v_int32, 1);
    EXPECT_EQ(r[1].type, NNT_TYPE_ABSENT);
    EXPECT_EQ(r[2].type, NNT_TYPE_INT32);
    EXPECT_EQ(r[2].value.v_int32, 3);

    nnt_handle_readfast *rf = nnt_acquire_readfast(h);
    ASSERT_NE(rf, nullptr);
    nnt_multitype f;
    // After a failure the whole struct must be zero, so it starts out filled with something else.
    std::memset(&f, 0xA5, sizeof f);
    EXPECT_EQ(nnt_get_fast(rf, 110, &f), -1);
    const nnt_multitype zero{};
    EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);
    EXPECT_EQ(nnt_get_fast(rf, 120, &f), 1);
    EXPECT_EQ(f.value.v_int32, 3);
    nnt_release_readfast(rf);
    nnt_close(h);
  }
}

TEST_F(nnt_v1, header_only_file_reads_absent_with_apocalypse_at_epoch) {
  std::string p = create("empty", 3600, 60);
  nnt_handle *h = open(p);
  nnt_multitype v = int32_of(1);
  EXPECT_EQ(nnt_get(h, 3600, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  // The apocalypse is the epoch plus one period for each slot in the file; with no slots it is the
  // epoch itself.
  uint64_t apo = 0;
  EXPECT_EQ(nnt_get_apocalypse(h, &apo), 0);
  EXPECT_EQ(apo, 3600u);
  nnt_close(h);
}

TEST_F(nnt_v1, slots_follow_time_and_the_file_grows_with_absent_gaps) {
  std::string p = create("slots", 600, 60);
  nnt_handle *h = open(p);
  nnt_multitype v = int32_of(10);
  // A time between boundaries writes the slot that contains it.
  ASSERT_EQ(nnt_put(h, 600 + 10 * 60 + 59, &v), 1);
  // Time 1259 is 659 past the epoch, and 659 / 60 gives slot 10. The file then holds slots 0 to
  // 10, 16 + 11 * 32 = 368 bytes, and the apocalypse is 1260.
  EXPECT_EQ(read_all(p).size(), 16u + 11 * 32);
  uint64_t apo = 0;
  ASSERT_EQ(nnt_get_apocalypse(h, &apo), 0);
  EXPECT_EQ(apo, 600u + 11 * 60);

  // Slots 0 to 9 are the gap left by the write and slot 11 lies past the end of the file; both
  // read ABSENT.
  nnt_multitype r[12];
  ASSERT_EQ(nnt_get_range(h, 600, 12, r), 12);
  for (int i = 0; i < 12; i++) EXPECT_EQ(r[i].type, i == 10 ? NNT_TYPE_INT32 : NNT_TYPE_ABSENT) << i;
  nnt_multitype one;
  ASSERT_EQ(nnt_get(h, 600 + 10 * 60 + 1, &one), 1);
  EXPECT_EQ(one.value.v_int32, 10);
  ASSERT_EQ(nnt_get(h, 600 + 11 * 60, &one), 1);  // past the end
  EXPECT_EQ(one.type, NNT_TYPE_ABSENT);
  nnt_close(h);
}

TEST_F(nnt_v1, writes_before_the_epoch_are_dropped) {
  std::string p = create("early", 600, 60);
  nnt_handle *h = open(p);
  nnt_multitype v = int32_of(1);
  // The result counts stored slots, so 0 means dropped, not failed.
  EXPECT_EQ(nnt_put(h, 599, &v), 0);
  EXPECT_EQ(read_all(p).size(), 16u);

  nnt_multitype four[4] = {int32_of(1), int32_of(2), int32_of(3), int32_of(4)};
  // Entries are not shifted when the early ones are dropped: 3 and 4 land at times 600 and 660.
  EXPECT_EQ(nnt_put_range(h, 480, 4, four), 2);  // 480 and 540 fall before the epoch
  nnt_multitype r[4];
  ASSERT_EQ(nnt_get_range(h, 480, 4, r), 4);
  EXPECT_EQ(r[0].type, NNT_TYPE_ABSENT);
  EXPECT_EQ(r[1].type, NNT_TYPE_ABSENT);
  EXPECT_EQ(r[2].value.v_int32, 3);
  EXPECT_EQ(r[3].value.v_int32, 4);
  nnt_close(h);
}

TEST_F(nnt_v1, absent_and_string_entries) {
  std::string p = create("absent", 0, 1);
  nnt_handle *h = open(p);
  nnt_multitype absent{};
  // A single ABSENT put is refused, while the same entry within a range is stored as an all-zero
  // datum and counted.
  EXPECT_EQ(nnt_put(h, 0, &absent), -1);

  nnt_multitype mixed[3] = {int32_of(7, 5), nnt_multitype{}, int32_of(9)};
  mixed[1].count = 44;  // an ABSENT entry's count is not stored either
  ASSERT_EQ(nnt_put_range(h, 0, 3, mixed), 3);
  EXPECT_EQ(read_datum(p, 1), datum{});

  nnt_multitype with_string[2] = {int32_of(1), value_of(NNT_TYPE_STRING, 0)};
  const bytes before = read_all(p);
  // The string comes second, yet the valid first entry must not reach the file either: the range
  // is refused whole, and slot 0 keeps its 7.
  EXPECT_EQ(nnt_put_range(h, 0, 2, with_string), -1);
  EXPECT_EQ(read_all(p), before);
  nnt_close(h);
}

TEST_F(nnt_v1, stddev_absent_keeps_callers_field) {
  std::string p = create("nostd", 0, 1);
  nnt_handle *h = open(p);
  nnt_multitype v = int32_of(3);
  v.stddev = 9.0f;  // ignored: no stddev_present
  ASSERT_EQ(nnt_put(h, 0, &v), 1);
  datum d = read_datum(p, 0);
  EXPECT_EQ(d[1], NNT_V1_i | NNT_STDDEV_NULL);
  EXPECT_EQ(d[4] | d[5] | d[6] | d[7], 0);
  // Both fields start out set: stddev_present has to be cleared by the read, while stddev itself
  // must stay 42.
  nnt_multitype out{};
  out.stddev = 42.0f;
  out.stddev_present = 1;
  ASSERT_EQ(nnt_get(h, 0, &out), 1);
  EXPECT_EQ(out.stddev_present, 0);
  EXPECT_EQ(out.stddev, 42.0f);
  nnt_close(h);
}

TEST_F(nnt_v1, get_range_before_the_epoch_and_non_positive_counts) {
  std::string p = create("range", 100, 10);
  nnt_handle *h = open(p);
  nnt_multitype one = int32_of(5);
  ASSERT_EQ(nnt_put(h, 100, &one), 1);
  nnt_multitype r[3];
  // The entries begin as INT32, so an ABSENT found later must have been written by the call.
  for (auto &x : r) x = int32_of(1);
  EXPECT_EQ(nnt_get_range(h, 60, 3, r), 3);  // entirely before the epoch
  for (auto &x : r) EXPECT_EQ(x.type, NNT_TYPE_ABSENT);
  EXPECT_EQ(nnt_get_range(h, 100, 0, r), 0);
  // A negative count comes back unchanged, so the -4 is the argument and not an error code.
  EXPECT_EQ(nnt_get_range(h, 100, -4, r), -4);
  EXPECT_EQ(nnt_put_range(h, 100, 0, r), 0);
  nnt_close(h);
}

TEST_F(nnt_v1, far_future_times_neither_wrap_nor_crash) {
  std::string p = create("far", 0, 1);
  nnt_handle *h = open(p);
  nnt_multitype v = int32_of(1);
  // With epoch 0 and period 1 this is also the slot number. Its offset, 16 + 32 * far, does not
  // fit 64 bits and would wrap, so a put must fail with -1 and leave the file as it is. Reads
  // treat the time as past the end.
  const uint64_t far = UINT64_MAX - 3;
  EXPECT_EQ(nnt_put(h, far, &v), -1);
  EXPECT_EQ(read_all(p).size(), 16u);
  EXPECT_EQ(nnt_get(h, far, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  nnt_multitype r[2];
  EXPECT_EQ(nnt_get_range(h, far, 2, r), 2);
  nnt_handle_readfast *rf = nnt_acquire_readfast(h);
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(nnt_get_fast(rf, far, &v), 1);
  EXPECT_EQ(v.type, NNT_TYPE_ABSENT);
  nnt_release_readfast(rf);
  nnt_close(h);
}

TEST(nnt_v1_opset, slots_hold_the_v1_operations_in_order) {
  // Addresses are compared because two members of the same function type could be swapped and
  // still compile.
  const nnt_opset &o = nnt_v1_opset;
  EXPECT_EQ(o.init, &nnt_v1_init);
  EXPECT_EQ(o.close, &nnt_v1_close);
  EXPECT_EQ(o.get, &nnt_v1_get);
  EXPECT_EQ(o.get_range, &nnt_v1_get_range);
  EXPECT_EQ(o.get_raw_range, &nnt_v1_get_raw_range);
  EXPECT_EQ(o.put, &nnt_v1_put);
  EXPECT_EQ(o.put_range, &nnt_v1_put_range);
  EXPECT_EQ(o.rewind_epoch, &nnt_v1_rewind_epoch);
  EXPECT_EQ(o.merge, &nnt_v1_merge);
  EXPECT_EQ(o.init_readfast, &nnt_v1_init_readfast);
  EXPECT_EQ(o.uninit_readfast, &nnt_v1_uninit_readfast);
  EXPECT_EQ(o.getfast, &nnt_v1_get_readfast);
  EXPECT_EQ(o.getfast_apocalypse, &nnt_v1_get_readfast_apocalypse);
  EXPECT_EQ(o.del, &nnt_v1_delete_range);
  EXPECT_EQ(o.get_apocalypse, &nnt_v1_get_apocalypse);
  EXPECT_EQ(o.get_create_time, &nnt_v1_get_create_time);
}

}  // namespace

namespace {

using namespace nnt_test;

class nnt_v1_large : public scratch {};

// Large ranges take a different store path; their bytes must not differ.
TEST_F(nnt_v1_large, large_ranges_encode_like_single_puts) {
  constexpr int n = 40000;  // over a megabyte of datums
  std::vector<nnt_multitype> v(n);
  for (int i = 0; i < n; i++) {
    // Counts run from 1 to 40000 and so stay below the 16-bit limit; the bits of i * 1.5 are
    // stored as they are under both types.
    v[i] =
        value_of(i % 3 ? NNT_TYPE_DOUBLE : NNT_TYPE_INT64, std::bit_cast<uint64_t>(i * 1.5), 1 + i % 70000);
    v[i].derivative = static_cast<float>(i) / 7;
    if (i % 5 == 0) v[i].stddev_present = 1, v[i].stddev = 0.5f;
    // This comes last so that it clears everything set above, which makes slots 0, 11, 22 and so
    // on ABSENT.
    if (i % 11 == 0) v[i] = nnt_multitype{};
  }
  std::string big = create("big", 0, 1), one = create("one", 0, 1);
  nnt_handle *hb = open(big), *h1 = open(one);
  ASSERT_EQ(nnt_put_range(hb, 0, n, v.data()), n);
  // Each single put overwrites slot 0 of the second file. The picks cover a plain DOUBLE (1), a
  // DOUBLE with stddev (5), an INT64 (39999) and an INT64 with stddev (12345). Slot 22 is ABSENT,
  // which nnt_put refuses, so it is skipped and slot 11 is checked below instead.
  for (int i : {1, 5, 22, 39999, 12345}) {
    SCOPED_TRACE(i);
    if (v[i].type == NNT_TYPE_ABSENT) continue;
    ASSERT_EQ(nnt_put(h1, 0, &v[i]), 1);
    EXPECT_EQ(read_datum(big, i), read_datum(one, 0));
  }
  EXPECT_EQ(read_datum(big, 11), datum{});
  nnt_handle_readfast *rf = nnt_acquire_readfast(hb);
  ASSERT_NE(rf, nullptr);
  int bad = 0;
  // Only the return value and the type are compared here; the bytes were sampled above.
  for (int i = 0; i < n; i++) {
    nnt_multitype m;
    if (nnt_get_fast(rf, i, &m) != 1 || m.type != v[i].type) bad++;
  }
  EXPECT_EQ(bad, 0);
  nnt_release_readfast(rf);
  nnt_close(h1);
  nnt_close(hb);
}

}  // namespace
