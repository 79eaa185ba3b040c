/*
 * Checks the conversion between 16-byte UUIDs and their 36-character text, along with generating,
 * comparing, copying and clearing them. Parsing takes upper or lower case and returns 0 or -1,
 * while printing gives lower case, so text that went through both is in one form. Most tests parse
 * known text first and then look at the bytes or compare the results.
 */
#include "kest/kest_uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(KestUuid, ParseAcceptsBothCasesAndUnparsesLower) {
  const std::pair<const char *, const char *> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (auto [in, want] : cases) {
    uuid_t u;
    ASSERT_EQ(kest_uuid_parse(in, u), 0) << in;
    char out[40];
    // Filling the buffer with x shows that the NUL at index 36 was written by the call and was not
    // there by chance.
    memset(out, 'x', sizeof out);
    kest_uuid_unparse_lower(u, out);
    EXPECT_STREQ(out, want);
    EXPECT_EQ(out[36], '\0');
  }
  uuid_t u;
  ASSERT_EQ(kest_uuid_parse("01234567-89ab-cdef-0123-456789abcdef", u), 0);
  // The bytes come in the order of the text, with no swapping for the machine's byte order.
  const unsigned char bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(memcmp(u, bytes, 16), 0);
}

TEST(KestUuid, OnlyTheFirst36CharactersCount) {
  // A UUID at the head of a longer text (a path, a key) parses.
  uuid_t u, v;
  // The slash is character 37, just past the part that is read, so this text and the plain one
  // give equal UUIDs.
  ASSERT_EQ(kest_uuid_parse("0f8fad5b-d9cb-469f-a165-70867728950e/rest", u), 0);
  ASSERT_EQ(kest_uuid_parse("0f8fad5b-d9cb-469f-a165-70867728950e", v), 0);
  EXPECT_EQ(kest_uuid_compare(u, v), 0);
}

TEST(KestUuid, ParseRefusesBadText) {
  const char *bad[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",     // 35 characters
      "0f8fad5bd9cb-469f-a165-70867728950e0",    // dash missing
      "0f8fad5b-d9cb-469f-a165_70867728950e",    // wrong separator
      "0f8fad5b-d9cb-469f-a16-570867728950e",    // dash misplaced
      "0f8fad5g-d9cb-469f-a165-70867728950e",    // not hex
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",  // braces
      " 0f8fad5b-d9cb-469f-a165-70867728950e",   // leading space
  };
  for (const char *b : bad) {
    uuid_t u;
    // The 0xAA pattern makes a write to the output visible, since a failed parse has to leave the
    // caller's value alone.
    memset(u, 0xAA, 16);
    EXPECT_EQ(kest_uuid_parse(b, u), -1) << b;
    EXPECT_EQ(u[0], 0xAA) << "output touched on failure: " << b;
  }
  uuid_t u;
  EXPECT_EQ(kest_uuid_parse(nullptr, u), -1);
  // A NUL inside the 36 characters ends the text.
  EXPECT_EQ(kest_uuid_parse(std::string("0f8fad5b-d9cb-469f-a165-7086772895\0e", 36).c_str(), u), -1);
}

TEST(KestUuid, GenerateGivesDistinctVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    uuid_t u;
    kest_uuid_generate(u);
    // The high half of byte 6 holds the version, 4 for random UUIDs. The top two bits of byte 8
    // hold the variant, binary 10: a byte of 0xa1, for instance, shifted right by 6 gives 2.
    EXPECT_EQ(u[6] >> 4, 4);
    EXPECT_EQ(u[8] >> 6, 2);
    EXPECT_FALSE(kest_uuid_is_null(u));
    // Room for 36 characters and the ending NUL.
    char s[37];
    kest_uuid_unparse_lower(u, s);
    uuid_t back;
    ASSERT_EQ(kest_uuid_parse(s, back), 0);
    EXPECT_EQ(kest_uuid_compare(u, back), 0);
    seen.insert(s);
  }
  // A set keeps equal strings once, so a size of 200 means no UUID came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(KestUuid, CompareCopyClearAndNull) {
  uuid_t a, b;
  ASSERT_EQ(kest_uuid_parse("00000000-0000-0000-0000-000000000001", a), 0);
  ASSERT_EQ(kest_uuid_parse("00000000-0000-0000-0000-000000000002", b), 0);
  // Only the sign of the result counts. The two values differ in the last byte alone, so the
  // comparison must reach the end.
  EXPECT_LT(kest_uuid_compare(a, b), 0);
  EXPECT_GT(kest_uuid_compare(b, a), 0);
  kest_uuid_copy(b, a);
  EXPECT_EQ(kest_uuid_compare(a, b), 0);
  EXPECT_FALSE(kest_uuid_is_null(a));
  // The value was just shown not to be null, so the check below proves that the clear did the
  // work.
  kest_uuid_clear(a);
  EXPECT_TRUE(kest_uuid_is_null(a));
}

}  // namespace
