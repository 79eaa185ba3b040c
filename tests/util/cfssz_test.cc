/*
 * Tests a bit-packing coder for streams of fixed-layout records. compile() turns a field list into
 * a definition, encode() runs an encoder state over the records and finalizes it, and a decoder
 * state reads the stream back record by record. A stream is a 6-byte header, a 16-bit signature
 * and a 32-bit record count, both big-endian, followed by the fields' bits. XOR and delta-delta
 * codes build on earlier records, so a state has to take records in order. The first tests pin
 * exact bits; later ones use random layouts, shared definitions, cut streams and corrupt ones.
 */
#include "util/cfssz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Makes a single free() call, which does not reach memory the struct itself points to. The tests
// declare a definition before its states, so the states are released first.
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using def_ptr = std::unique_ptr<cfssz_definition, free_deleter>;
using state_ptr = std::unique_ptr<cfssz_state, free_deleter>;

cfssz_field field(size_t offset, cfssz_field_type t, cfssz_field_encoding e) {
  cfssz_field f{};
  f.field_offset = offset;
  f.field_type = t;
  f.field_enc = e;
  return f;
}

// The pointer list must end with a null. Both the list and fields die when compile() returns, so
// the definition has to hold its own copies of the fields.
def_ptr compile(uint16_t sig, std::vector<cfssz_field> fields) {
  std::vector<const cfssz_field *> ptrs;
  for (auto &f : fields) ptrs.push_back(&f);
  ptrs.push_back(nullptr);
  return def_ptr(cfssz_compile_definition(sig, ptrs.data()));
}

// Encodes records (each def-sized view of the caller's struct) into a stream,
// growing the buffer exactly as far as the encoder asks.
bytes encode(const cfssz_definition *def, const void *records, size_t stride, size_t count) {
  state_ptr st(cfssz_enc_state_alloc(def));
  bytes buf;
  auto *p = static_cast<const uint8_t *>(records);
  for (size_t i = 0; i < count; i++) {
    size_t need;
    // The add call returns 0 once the record is appended, otherwise the buffer size it needs. A
    // call that asks for room leaves the state as it was, so the same record can be tried again. A
    // demand no larger than the buffer would loop forever, hence the early return.
    while ((need = cfssz_enc_state_add(st.get(), buf.data(), buf.size(), p + i * stride)) != 0) {
      EXPECT_GT(need, buf.size());
      if (need <= buf.size()) return {};
      buf.resize(need);
    }
  }
  size_t n = cfssz_enc_state_finalize(st.get(), buf.data(), buf.size());
  if (n == 0) {  // no record added yet: the header alone
    buf.resize(6);
    n = cfssz_enc_state_finalize(st.get(), buf.data(), buf.size());
  }
  buf.resize(n);
  return buf;
}

template <typename R>
bytes encode(const cfssz_definition *def, const std::vector<R> &records) {
  return encode(def, records.data(), sizeof(R), records.size());
}

// Stream bits [from, from + n) as '0'/'1' in stream order.
std::string bits(const bytes &b, size_t from, size_t n) {
  std::string s;
  // Bit k of the stream is bit k % 8 of byte k / 8, lowest first: stream bit 49 is the 0x02 bit of
  // byte 6. at() throws if the range runs past the stream.
  for (size_t k = from; k < from + n; k++) s += (b.at(k / 8) >> (k % 8)) & 1 ? '1' : '0';
  return s;
}

std::string hex(const bytes &b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

struct tv {
  int32_t t;
  float v;
};

def_ptr worked_definition() {
  return compile(7, {field(offsetof(tv, t), CFSSZ_INT32, CFSSZ_DELTADELTA_VARBIT),
                     field(offsetof(tv, v), CFSSZ_FLOAT, CFSSZ_XOR_VARBIT)});
}

const std::vector<tv> kWorked = {{100, 1.0f}, {110, 1.0f}, {120, 1.5f}};

TEST(CfsszStream, WorkedExampleIsReproducedByteForByte) {
  auto def = worked_definition();
  ASSERT_EQ(def->len, 8u);
  bytes s = encode(def.get(), kWorked);
  EXPECT_EQ(hex(s), "00 07 00 00 00 03 19 79 00 00 00 FE 9B 22 01 00 00 01");

  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->nelem, 3u);
  // Bits of t plus bits of v. Record 0: zigzag(100) = 200 takes 1 + 4 + 8, and 1.0f, 0x3F800000,
  // takes 1 + 4 + 30. Record 1: the step of 10 has zigzag 20 and takes 1 + 4 + 6, while v is
  // unchanged. Record 2: the step repeats, and 1.5f differs from 1.0f by 0x00400000, which takes 1
  // + 4 + 24. With the header that is 48 + 90 = 138 bits, or 18 bytes.
  const ssize_t expected_bits[] = {13 + 35, 11 + 1, 1 + 29};
  for (int i = 0; i < 3; i++) {
    tv r{};
    ASSERT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &r), expected_bits[i]);
    EXPECT_EQ(r.t, kWorked[i].t);
    EXPECT_EQ(r.v, kWorked[i].v);
  }
  tv r{};
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &r), 0);
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &r), 0);
}

TEST(CfsszStream, RawFieldsAndHeader) {
  auto ints = compile(1, {field(0, CFSSZ_INT32, CFSSZ_NONE)});
  EXPECT_EQ(hex(encode(ints.get(), std::vector<int32_t>{1, 2})), "00 01 00 00 00 02 00 00 00 01 00 00 00 02");

  auto floats = compile(1, {field(0, CFSSZ_FLOAT, CFSSZ_NONE)});
  bytes f = encode(floats.get(), std::vector<float>{1.0f});
  EXPECT_EQ(hex(bytes(f.begin() + 6, f.end())), "00 00 80 3F");

  // 64-bit integers are big-endian too, doubles little-endian; the signature
  // keeps only its low 16 bits.
  struct ld {
    int64_t l;
    double d;
  };
  auto wide = compile(0xBEEF, {field(offsetof(ld, l), CFSSZ_INT64, CFSSZ_NONE),
                               field(offsetof(ld, d), CFSSZ_DOUBLE, CFSSZ_NONE)});
  EXPECT_EQ(hex(encode(wide.get(), std::vector<ld>{{0x0102030405060708, 1.0}})),
            "BE EF 00 00 00 01 01 02 03 04 05 06 07 08 00 00 00 00 00 00 F0 3F");
}

TEST(CfsszStream, RawFieldAtOddBitPositionKeepsItsBytes) {
  struct rec {
    int32_t a;
    int32_t b;
    double c;
  };
  // Record 0 takes 1 + 32 + 64 = 97 bits, so record 1 starts at bit 145. Its a is 5, a 9-bit code,
  // which puts b at bit 154, two bits into a byte: the raw fields get tested at more than one
  // shift.
  auto def = compile(3, {field(offsetof(rec, a), CFSSZ_INT32, CFSSZ_XOR_VARBIT),
                         field(offsetof(rec, b), CFSSZ_INT32, CFSSZ_NONE),
                         field(offsetof(rec, c), CFSSZ_DOUBLE, CFSSZ_NONE)});
  std::vector<rec> in = {{0, 0x01020304, -2.5}, {5, -1, 1e300}};
  bytes s = encode(def.get(), in);
  // Record 0: the XOR zero bit, then 01 02 03 04 shifted up by one bit.
  EXPECT_EQ(bits(s, 48, 1), "0");
  EXPECT_EQ(s[6], 0x02);
  EXPECT_EQ(s[7], 0x04);
  EXPECT_EQ(s[8], 0x06);
  EXPECT_EQ(s[9], 0x08);

  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  for (const rec &want : in) {
    rec got{};
    ASSERT_GT(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &got), 0);
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.c, want.c);
  }
}

TEST(CfsszStream, DecoderRefusesWrongSignatureAndShortHeader) {
  auto def = worked_definition();
  bytes s = encode(def.get(), kWorked);
  auto other = compile(8, {field(offsetof(tv, t), CFSSZ_INT32, CFSSZ_DELTADELTA_VARBIT),
                           field(offsetof(tv, v), CFSSZ_FLOAT, CFSSZ_XOR_VARBIT)});
  EXPECT_EQ(cfssz_dec_state_alloc(other.get(), s.data(), s.size()), nullptr);
  EXPECT_EQ(cfssz_dec_state_alloc(def.get(), s.data(), 5), nullptr);
  EXPECT_EQ(cfssz_dec_state_alloc(def.get(), nullptr, 0), nullptr);
  // Same low 16 bits: accepted.
  auto wide_sig = worked_definition();
  // The definition's signature is wider than the 16 bits in the stream, so only its low half can
  // be compared: that of 0x10007 is 0x0007.
  wide_sig->signature = 0x10007;
  state_ptr ok(cfssz_dec_state_alloc(wide_sig.get(), s.data(), s.size()));
  EXPECT_TRUE(ok);
}

TEST(CfsszEncoder, ShortBufferWritesNothingAndNamesTheSize) {
  auto def = worked_definition();
  state_ptr st(cfssz_enc_state_alloc(def.get()));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->bit_offset, 48u);

  // Nothing written yet: the header, the packed record and a byte per field.
  const size_t first_need = 6 + 8 + 2;
  EXPECT_EQ(cfssz_enc_state_add(st.get(), nullptr, 0, &kWorked[0]), first_need);
  bytes buf(first_need - 1, 0xAA);
  EXPECT_EQ(cfssz_enc_state_add(st.get(), buf.data(), buf.size(), &kWorked[0]), first_need);
  EXPECT_EQ(st->bit_offset, 48u);
  EXPECT_EQ(st->nelem, 0u);
  EXPECT_EQ(buf, bytes(first_need - 1, 0xAA));

  buf.assign(64, 0xFF);  // garbage after the stream must not leak into it
  ASSERT_EQ(cfssz_enc_state_add(st.get(), buf.data(), buf.size(), &kWorked[0]), 0u);
  EXPECT_EQ(st->bit_offset, 48u + 48);
  EXPECT_EQ(st->nelem, 1u);

  // A buffer shorter than what is already written cannot take the record:
  // it is not reported as appended.
  EXPECT_EQ(cfssz_enc_state_add(st.get(), buf.data(), 4, &kWorked[1]), 12u + 8 + 2);
  EXPECT_EQ(st->nelem, 1u);
  // After one record 96 bits, or 12 bytes, are in use, so 11 bytes are refused with 0. encode()
  // relies on the same answer to notice that its buffer is still empty.
  EXPECT_EQ(cfssz_enc_state_finalize(st.get(), buf.data(), 11), 0u);

  // Finalize, add more, finalize again: the second stream holds all three.
  ASSERT_EQ(cfssz_enc_state_finalize(st.get(), buf.data(), buf.size()), 12u);
  // Finalize has put the count into the header, whose byte 5 is the lowest byte of it. The state
  // stays open, so records can still be added and a later finalize overwrites the count.
  EXPECT_EQ(buf[5], 1);
  for (int i = 1; i < 3; i++)
    ASSERT_EQ(cfssz_enc_state_add(st.get(), buf.data(), buf.size(), &kWorked[i]), 0u);
  size_t n = cfssz_enc_state_finalize(st.get(), buf.data(), buf.size());
  EXPECT_EQ(hex(bytes(buf.begin(), buf.begin() + n)),
            "00 07 00 00 00 03 19 79 00 00 00 FE 9B 22 01 00 00 01");
  EXPECT_EQ(buf[n], 0xFF) << "a byte past the stream was touched";
}

TEST(CfsszEncoder, CompilationRecomputesLayoutAndEmptyDefinitionsCount) {
  cfssz_field a = field(16, CFSSZ_DOUBLE, CFSSZ_XOR_VARBIT);
  cfssz_field b = field(0, CFSSZ_INT32, CFSSZ_NONE);
  cfssz_field c = field(4, CFSSZ_FLOAT, CFSSZ_DELTADELTA_VARBIT);
  a.len = 99;
  a.internal_offset = 1234;
  auto def = compile(2, {a, b, c});
  ASSERT_EQ(def->nfields, 3u);
  EXPECT_EQ(def->len, 16u);
  EXPECT_EQ(def->signature, 2u);
  // Packed offsets follow the order of the list, not field_offset: the double comes first with 8
  // bytes, then 4 and 4, 16 in all. Gaps in the caller's struct do not count.
  const size_t want_off[] = {0, 8, 12}, want_len[] = {8, 4, 4};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(def->fields[i].internal_offset, want_off[i]);
    EXPECT_EQ(def->fields[i].len, want_len[i]);
  }
  EXPECT_EQ(def->fields[0].field_offset, 16u);

  auto none = def_ptr(cfssz_compile_definition(9, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->len, 0u);
  state_ptr st(cfssz_enc_state_alloc(none.get()));
  bytes buf(6);
  // With no fields nothing is read from the record, so null will do, and the header's 6 bytes are
  // all the room needed. The count still rises to 5.
  for (int i = 0; i < 5; i++) EXPECT_EQ(cfssz_enc_state_add(st.get(), buf.data(), buf.size(), nullptr), 0u);
  ASSERT_EQ(cfssz_enc_state_finalize(st.get(), buf.data(), buf.size()), 6u);
  EXPECT_EQ(hex(buf), "00 09 00 00 00 05");
  state_ptr dec(cfssz_dec_state_alloc(none.get(), buf.data(), buf.size()));
  // A record without fields takes 0 bits, the same result as the end of the stream, so only
  // current_index tells them apart. It stops at 5 although next is called 7 times.
  for (int i = 0; i < 7; i++) EXPECT_EQ(cfssz_dec_state_next(dec.get(), buf.data(), buf.size(), nullptr), 0);
  EXPECT_EQ(dec->current_index, 5u);
}

TEST(CfsszEncoder, UnknownEncodingTakesNoBits) {
  struct rec {
    int32_t a, b;
  };
  cfssz_field odd = field(offsetof(rec, a), CFSSZ_INT32, CFSSZ_NONE);
  const uint32_t nine = 9;
  memcpy(&odd.field_enc, &nine, sizeof nine);
  auto def = compile(1, {odd, field(offsetof(rec, b), CFSSZ_INT32, CFSSZ_NONE)});
  bytes s = encode(def.get(), std::vector<rec>{{5, 0x01020304}});
  EXPECT_EQ(hex(s), "00 01 00 00 00 01 01 02 03 04");
  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  // a starts at 77 to show that the decoder leaves a field without bits alone; the 32 bits
  // returned are those of b.
  rec got{77, 0};
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &got), 32);
  EXPECT_EQ(got.a, 77);
  EXPECT_EQ(got.b, 0x01020304);
}

TEST(CfsszEncoder, FullCountIsRefused) {
  auto none = def_ptr(cfssz_compile_definition(1, nullptr));
  state_ptr st(cfssz_enc_state_alloc(none.get()));
  // The header has 32 bits for the count. Setting nelem by hand saves adding 2^32 - 1 records, and
  // 6 bytes are room enough without fields, so SIZE_MAX can only come from the count.
  st->nelem = UINT32_MAX;
  bytes buf(6);
  EXPECT_EQ(cfssz_enc_state_add(st.get(), buf.data(), buf.size(), nullptr), SIZE_MAX);
  EXPECT_EQ(st->nelem, UINT32_MAX);
}

// ---- codings ----

// One record whose 64-bit field differs from the zero record 0 by x.
struct code_case {
  const char *name;
  uint64_t x;
  const char *code;  // stream bits of the field code
};

// A code is a 1, then L in 5 bits, half the leading zeros rounded down, then the trailing bit. If
// that is 1, three more bits choose the shift: 0 means 4, 1 means 8, 7 means 32. The payload has
// 64 - 2L - shift bits. Each part goes lowest bit first. For 0x100, 55 leading zeros give L = 27,
// written 11011, and after a shift of 8 there remain 64 - 54 - 8 = 2 bits.
TEST(CfsszXor, SixtyFourBitTrailingZeroField) {
  const code_case cases[] = {
      // 3 trailing zeros: trailing bit 0, no shift; L = 30.
      {"ctz3", 0x8,
       "1"
       "01111"
       "0"
       "0001"},
      // 4 trailing zeros: 000 and a shift of 4; L = 29.
      {"ctz4", 0x10,
       "1"
       "10111"
       "1"
       "000"
       "10"},
      // 7 trailing zeros still shift by 4 only.
      {"ctz7", 0x80,
       "1"
       "00111"
       "1"
       "000"
       "0001"},
      {"ctz8", 0x100,
       "1"
       "11011"
       "1"
       "100"
       "10"},
      // 32 and more: 111 and a shift of 32.
      {"ctz32", uint64_t{1} << 32,
       "1"
       "11110"
       "1"
       "111"
       "10"},
      {"ctz40", uint64_t{1} << 40,
       "1"
       "11010"
       "1"
       "111"
       "0000000010"},
      {"top", uint64_t{1} << 63,
       "1"
       "00000"
       "1"
       "111"
       "00000000000000000000000000000001"},
      // Longest code: 71 bits.
      {"ones", ~uint64_t{0},
       "1"
       "00000"
       "0"
       "1111111111111111111111111111111111111111111111111111111111111111"},
  };
  auto def = compile(4, {field(0, CFSSZ_INT64, CFSSZ_XOR_VARBIT)});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Record 0 is coded against zero, so its code shows x itself; the repeat differs by 0, and the
    // return to 0 differs by x again.
    std::vector<uint64_t> in = {c.x, c.x, 0};
    bytes s = encode(def.get(), in);
    size_t len = strlen(c.code);
    EXPECT_EQ(bits(s, 48, len), c.code);
    EXPECT_EQ(bits(s, 48 + len, 1), "0") << "unchanged value costs one bit";
    EXPECT_EQ(bits(s, 49 + len, len), c.code) << "changing back codes the same difference";

    state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
    const ssize_t want_bits[] = {ssize_t(len), 1, ssize_t(len)};
    for (int i = 0; i < 3; i++) {
      uint64_t v = 12345;
      ASSERT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &v), want_bits[i]);
      EXPECT_EQ(v, in[i]);
    }
  }
}

// Here L has 4 bits and there is no trailing field, so the payload has 32 - 2L bits. For 4, with
// 29 leading zeros, L = 14 and 4 bits are left. As L counts pairs of zeros, 1 and 3 both take 2
// payload bits.
TEST(CfsszXor, ThirtyTwoBitCodes) {
  struct c32 {
    const char *name;
    uint32_t x;
    const char *code;
  };
  const c32 cases[] = {
      // The largest difference: 1, L = 0, all 32 bits.
      {"top", 0x80000000u,
       "1"
       "0000"
       "00000000000000000000000000000001"},
      {"one", 1,
       "1"
       "1111"
       "10"},
      {"three", 3,
       "1"
       "1111"
       "11"},
      {"four", 4,
       "1"
       "0111"
       "0010"},
  };
  auto def = compile(4, {field(0, CFSSZ_INT32, CFSSZ_XOR_VARBIT)});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes s = encode(def.get(), std::vector<uint32_t>{c.x});
    EXPECT_EQ(bits(s, 48, strlen(c.code)), c.code);
    EXPECT_EQ(s.size(), 6 + (strlen(c.code) + 7) / 8);
    state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
    uint32_t v = 0;
    EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &v), ssize_t(strlen(c.code)));
    EXPECT_EQ(v, c.x);
  }
}

// zigzag turns n into 2n, or into -2n - 1 when n is negative, so small steps either way have many
// leading zeros. Records 0 and 1 code the zigzag of the step, record 0 stepping from 0. From
// record 2 on the code holds the zigzag of this step's zigzag minus the previous one's. The result
// is written like a 32-bit XOR difference: 19 has 27 leading zeros, so L = 13 and 6 payload bits.
TEST(CfsszDeltaDelta, StepsThroughZigzag) {
  struct dcase {
    const char *name;
    std::vector<int32_t> values;
    size_t skip;       // stream bits before the checked code
    const char *code;  // bits of the checked code
  };
  const dcase cases[] = {
      // zigzag(120) = 240 takes 1 + 4 + 8 bits; then zigzag(-10) = 19.
      {"down",
       {120, 110},
       13,
       "1"
       "1011"
       "110010"},
      // zigzag(2147483647) takes 37 bits; the wrap is a delta of 1, zigzag 2.
      {"wrap",
       {2147483647, INT32_MIN},
       37,
       "1"
       "1111"
       "01"},
      // A constant step costs one bit from record 2 on.
      {"steady",
       {10, 20, 30, 40},
       11 + 11,
       "0"
       "0"},
      // From step 10 to step -10: zigzag(19 - 20) = zigzag(-1) = 1.
      {"turn",
       {10, 20, 10},
       11 + 11,
       "1"
       "1111"
       "10"},
  };
  auto def = compile(5, {field(0, CFSSZ_INT32, CFSSZ_DELTADELTA_VARBIT)});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes s = encode(def.get(), c.values);
    EXPECT_EQ(bits(s, 48 + c.skip, strlen(c.code)), c.code);
    state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
    for (int32_t want : c.values) {
      int32_t v = 0;
      ASSERT_GT(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &v), 0);
      EXPECT_EQ(v, want);
    }
  }
}

TEST(CfsszDeltaDelta, SixtyFourBitExtremesAndFloatPatterns) {
  struct rec {
    int64_t l;
    double d;
    float f;
  };
  auto def = compile(6, {field(offsetof(rec, l), CFSSZ_INT64, CFSSZ_DELTADELTA_VARBIT),
                         field(offsetof(rec, d), CFSSZ_DOUBLE, CFSSZ_DELTADELTA_VARBIT),
                         field(offsetof(rec, f), CFSSZ_FLOAT, CFSSZ_DELTADELTA_VARBIT)});
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<rec> in = {
      {INT64_MAX, -0.0, 1.0f}, {INT64_MIN, inf, -0.0f}, {0, -inf, 3.5f}, {INT64_MAX, 1e-310, -1e30f},
      {-1, 0.0, 0.0f},         {-1, 0.0, 0.0f},         {-1, 0.0, 0.0f}, {INT64_MIN + 1, std::nan(""), 2.0f}};
  bytes s = encode(def.get(), in);
  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  for (const rec &want : in) {
    rec got{};
    ASSERT_GT(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &got), 0);
    EXPECT_EQ(got.l, want.l);
    // Bytes are compared because == would take -0.0 for 0.0 and never match a NaN.
    EXPECT_EQ(memcmp(&got.d, &want.d, 8), 0);
    EXPECT_EQ(memcmp(&got.f, &want.f, 4), 0);
  }
  // Record 6 repeats a zero step: one bit per field.
  state_ptr again(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  rec scratch;
  // Steps build on earlier records, so records 0 to 5 have to be read first. Records 4 to 6 are
  // equal, which makes the step into 6 a zero after a zero.
  for (int i = 0; i < 6; i++) cfssz_dec_state_next(again.get(), s.data(), s.size(), &scratch);
  EXPECT_EQ(cfssz_dec_state_next(again.get(), s.data(), s.size(), &scratch), 3);
}

// ---- random round trips ----

struct layout {
  def_ptr def;
  // Distance between records in the caller's memory. Gaps and tail bytes can make it larger than
  // def->len, and a buffer for one decoded record needs this size.
  size_t stride;
};

layout random_layout(std::mt19937_64 &rng, uint16_t sig) {
  size_t nf = 1 + rng() % 6;
  std::vector<cfssz_field> fields;
  size_t off = 0;
  for (size_t i = 0; i < nf; i++) {
    auto t = static_cast<cfssz_field_type>(rng() % 4);
    auto e = static_cast<cfssz_field_encoding>(rng() % 3);
    off += rng() % 3;  // unaligned offsets and gaps
    fields.push_back(field(off, t, e));
    off += (t == CFSSZ_INT64 || t == CFSSZ_DOUBLE) ? 8 : 4;
  }
  return {compile(sig, fields), off + rng() % 4};
}

// Mixed series: repeats, small steps, regular steps, random bits.
void fill_value(std::mt19937_64 &rng, uint8_t *dst, const uint8_t *prev, size_t len, int mode) {
  // p starts at zero, so a 4-byte field leaves its upper half clear. The copy back takes the first
  // len bytes of v, which are its low bytes on a little-endian machine.
  uint64_t p = 0, v;
  memcpy(&p, prev, len);
  switch (mode) {
    case 0:
      v = p;
      break;
    case 1:
      v = p + (rng() % 7) - 3;
      break;
    case 2:
      v = p ^ (uint64_t{1} << (rng() % (len * 8)));
      break;
    default:
      v = rng();
  }
  memcpy(dst, &v, len);
}

bytes random_records(std::mt19937_64 &rng, const layout &lay, size_t count) {
  bytes recs(lay.stride * count);
  for (auto &b : recs) b = static_cast<uint8_t>(rng());
  // Record 0 keeps its random bytes. The others go in order because each field is derived from the
  // same field one record earlier. Gaps stay random, and same_fields() skips them.
  for (size_t i = 1; i < count; i++) {
    for (size_t f = 0; f < lay.def->nfields; f++) {
      const cfssz_field &fd = lay.def->fields[f];
      fill_value(rng, &recs[i * lay.stride + fd.field_offset], &recs[(i - 1) * lay.stride + fd.field_offset],
                 fd.len, static_cast<int>(rng() % 4));
    }
  }
  return recs;
}

bool same_fields(const cfssz_definition *def, const uint8_t *a, const uint8_t *b) {
  for (size_t f = 0; f < def->nfields; f++)
    if (memcmp(a + def->fields[f].field_offset, b + def->fields[f].field_offset, def->fields[f].len))
      return false;
  return true;
}

TEST(CfsszRoundTrip, RandomLayoutsAndSeries) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    layout lay = random_layout(rng, static_cast<uint16_t>(round));
    size_t count = rng() % 120;
    bytes recs = random_records(rng, lay, count);
    bytes s = encode(lay.def.get(), recs.data(), lay.stride, count);
    ASSERT_GE(s.size(), 6u);

    state_ptr dec(cfssz_dec_state_alloc(lay.def.get(), s.data(), s.size()));
    ASSERT_TRUE(dec);
    ASSERT_EQ(dec->nelem, count);
    bytes got(lay.stride);
    size_t total_bits = 0;
    for (size_t i = 0; i < count; i++) {
      ssize_t b = cfssz_dec_state_next(dec.get(), s.data(), s.size(), got.data());
      // A record here has at least one field and a field takes at least one bit, so 0 could only
      // mean that the stream ended early.
      ASSERT_GT(b, 0) << "record " << i;
      total_bits += size_t(b);
      ASSERT_TRUE(same_fields(lay.def.get(), got.data(), &recs[i * lay.stride])) << "record " << i;
    }
    EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), got.data()), 0);
    EXPECT_EQ((48 + total_bits + 7) / 8, s.size()) << "the stream ends with its last record";
  }
}

TEST(CfsszThreads, OneDefinitionSharedByManyStates) {
  std::mt19937_64 rng(11);
  layout lay = random_layout(rng, 77);
  const size_t count = 500;
  bytes recs = random_records(rng, lay, count);
  bytes want = encode(lay.def.get(), recs.data(), lay.stride, count);
  // int and not bool: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring results would race.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ok.size(); t++) {
    threads.emplace_back([&, t] {
      bool good = true;
      for (int round = 0; round < 20 && good; round++) {
        good = encode(lay.def.get(), recs.data(), lay.stride, count) == want;
        state_ptr dec(cfssz_dec_state_alloc(lay.def.get(), want.data(), want.size()));
        bytes got(lay.stride);
        for (size_t i = 0; i < count && good; i++)
          good = cfssz_dec_state_next(dec.get(), want.data(), want.size(), got.data()) > 0 &&
                 same_fields(lay.def.get(), got.data(), &recs[i * lay.stride]);
      }
      ok[t] = good;
    });
  }
  for (auto &th : threads) th.join();
  for (size_t t = 0; t < ok.size(); t++) EXPECT_TRUE(ok[t]) << "thread " << t;
}

// ---- truncation and corruption ----

// Decodes with exactly `len` bytes of heap memory, so that a sanitizer sees
// any read past the end. Returns the number of records read before -1, or
// -1 if the whole stream decoded.
int records_before_failure(const cfssz_definition *def, const bytes &s, size_t len, size_t stride) {
  std::unique_ptr<uint8_t[]> cut(new uint8_t[len]);
  memcpy(cut.get(), s.data(), len);
  state_ptr dec(cfssz_dec_state_alloc(def, cut.get(), len));
  // -2 stands for a refused header and -3 for an end that does not match the count. Both are
  // negative, so a caller that expects a failed record rejects them too.
  if (!dec) return -2;
  bytes rec(stride);
  for (uint32_t i = 0;; i++) {
    ssize_t r = cfssz_dec_state_next(dec.get(), cut.get(), len, rec.data());
    if (r < 0) return int(i);
    if (r == 0) return i == dec->nelem ? -1 : -3;
  }
}

void expect_every_cut_fails(const cfssz_definition *def, const uint8_t *recs, size_t stride, size_t count) {
  bytes s = encode(def, recs, stride, count);
  EXPECT_EQ(records_before_failure(def, s, s.size(), stride), -1);
  int last = 0;
  // Starts at 6 because a shorter header is refused outright. Each cut has to lose part of the
  // last record, so count must be at least 1. In the worked example 6 to 11 bytes yield 0 records,
  // 12 and 13 yield 1, and 14 to 17 yield 2.
  for (size_t len = 6; len < s.size(); len++) {
    int got = records_before_failure(def, s, len, stride);
    ASSERT_GE(got, 0) << "cut at " << len << " of " << s.size() << " was not reported";
    ASSERT_GE(got, last) << "a longer prefix decoded fewer records";
    last = got;
  }
}

TEST(CfsszTruncation, EveryCutOfAValidStreamFails) {
  auto def = worked_definition();
  expect_every_cut_fails(def.get(), reinterpret_cast<const uint8_t *>(kWorked.data()), sizeof(tv),
                         kWorked.size());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    layout lay = random_layout(rng, 42);
    size_t count = 1 + rng() % 40;
    bytes recs = random_records(rng, lay, count);
    expect_every_cut_fails(lay.def.get(), recs.data(), lay.stride, count);
  }
}

TEST(CfsszTruncation, FailedReadChangesNothingAndCanResume) {
  auto def = worked_definition();
  bytes s = encode(def.get(), kWorked);
  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  tv r{};
  ASSERT_EQ(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &r), 48);
  // Record 1 ends at bit 108, inside byte 13.
  tv untouched{-7, -7.0f};
  // 13 bytes hold 104 bits, short of 108. The failure must leave the output and both positions
  // alone, so that a caller can come back with more data, as the loop below does.
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), 13, &untouched), -1);
  EXPECT_EQ(untouched.t, -7);
  EXPECT_EQ(untouched.v, -7.0f);
  EXPECT_EQ(dec->bit_offset, 96u);
  EXPECT_EQ(dec->current_index, 1u);
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), s.data(), 0, &r), -1);
  EXPECT_EQ(cfssz_dec_state_next(dec.get(), nullptr, s.size(), &r), -1);
  for (int i = 1; i < 3; i++) {
    ASSERT_GT(cfssz_dec_state_next(dec.get(), s.data(), s.size(), &r), 0);
    EXPECT_EQ(r.t, kWorked[i].t);
    EXPECT_EQ(r.v, kWorked[i].v);
  }
}

TEST(CfsszTruncation, CorruptCodes) {
  struct corrupt {
    const char *name;
    cfssz_field_type type;
    cfssz_field_encoding enc;
    bytes stream;
  };
  const corrupt cases[] = {
      // 64-bit XOR with L = 31 and a shift of 32: fewer than zero payload bits.
      {"xor64 negative payload", CFSSZ_DOUBLE, CFSSZ_XOR_VARBIT, {0, 1, 0, 0, 0, 1, 0xFF, 0x03, 0, 0}},
      // The count promises a second record that is not there.
      {"count too high", CFSSZ_INT32, CFSSZ_NONE, {0, 1, 0, 0, 0, 2, 0, 0, 0, 1}},
      {"count of 2^32-1", CFSSZ_INT64, CFSSZ_XOR_VARBIT, {0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto def = compile(1, {field(0, c.type, c.enc)});
    // 0 or more means that next returned -1. The count of 2 yields one record from its 4 bytes,
    // and under the count of 2^32 - 1 the single zero byte yields eight one-bit records before the
    // data runs out. 8 bytes of output fit the widest type.
    int got = records_before_failure(def.get(), c.stream, c.stream.size(), 8);
    EXPECT_GE(got, 0);
  }
}

TEST(CfsszDeathTest, WrongStateKindAndBadTypeAreFatal) {
  // The threadsafe style runs the test binary afresh for each death check instead of carrying on
  // from a bare fork.
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  auto def = worked_definition();
  bytes s = encode(def.get(), kWorked);
  state_ptr enc(cfssz_enc_state_alloc(def.get()));
  state_ptr dec(cfssz_dec_state_alloc(def.get(), s.data(), s.size()));
  tv r{};
  EXPECT_DEATH(cfssz_dec_state_next(enc.get(), s.data(), s.size(), &r), "assertion \\(!state->encoding\\)");
  EXPECT_DEATH(cfssz_enc_state_add(dec.get(), s.data(), s.size(), &r), "assertion \\(state->encoding\\)");
  EXPECT_DEATH(cfssz_enc_state_finalize(dec.get(), s.data(), s.size()), "assertion \\(state->encoding\\)");
  cfssz_field bad = field(0, CFSSZ_INT32, CFSSZ_NONE);
  const uint32_t four = 4;  // as a C caller could store it
  memcpy(&bad.field_type, &four, sizeof four);
  EXPECT_DEATH(compile(1, {bad}), "assertion \\(0\\)");
}

}  // namespace
