/*
 * Checks the reader functions that search, advance and truncate a pointer-and-size view, then the
 * writable buffer and the owning string copy built around such views. Results are checked both as
 * text and, where null and merely empty differ, through the raw pointer. Refused operations are
 * checked for what they leave in the output reader as well as for their return value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/mem_reader.h"

namespace {

mem_reader_t reader_of(const char *s) {
  mem_reader_t m;
  mem_reader_init_mem(&m, s, strlen(s));
  return m;
}

// Maps a null buffer to "", since std::string must not be built from a null pointer. Null and
// zero-length readers therefore look alike here, and tests that care compare input_buffer
// directly.
std::string text(const mem_reader_t &m) {
  return std::string(m.input_buffer ? m.input_buffer : "", m.input_buffer_size);
}

// Results are offsets just past the separator. In "a:b:c" the separators sit at 1 and 3, so
// forward gives 2 with "b:c" left and backward gives 4 with "c". Without a separator, forward
// gives size + 1 for non-empty input ("ab" gives 3) and backward gives 0; "ab:" also gives 3, but
// there it equals the size.
struct sep_case {
  const char *name;
  const char *input;
  size_t forward_result;
  const char *forward_rest;
  size_t backward_result;
  const char *backward_rest;
};

class FindSeparator : public ::testing::TestWithParam<sep_case> {};

TEST_P(FindSeparator, ForwardAndBackward) {
  const auto &c = GetParam();
  mem_reader_t in = reader_of(c.input), out;
  EXPECT_EQ(mem_reader_find_pos_after_sep(&in, ':', &out), c.forward_result);
  EXPECT_EQ(text(out), c.forward_rest);
  EXPECT_EQ(mem_reader_find_pos_after_sep_from_end(&in, ':', &out), c.backward_result);
  EXPECT_EQ(text(out), c.backward_rest);
}

INSTANTIATE_TEST_SUITE_P(Readers, FindSeparator,
                         ::testing::Values(sep_case{"empty", "", 0, "", 0, ""},
                                           sep_case{"no_separator", "ab", 3, "", 0, ""},
                                           sep_case{"one", "a:b", 2, "b", 2, "b"},
                                           sep_case{"two", "a:b:c", 2, "b:c", 4, "c"},
                                           sep_case{"separator_only", ":", 1, "", 1, ""},
                                           sep_case{"separator_last", "ab:", 3, "", 3, ""}),
                         [](const auto &c) { return std::string(c.param.name); });

TEST(Readers, EmptyReaderFindsNothing) {
  // out starts non-empty, so the null check below shows that the call overwrote it.
  mem_reader_t in, out = reader_of("x");
  mem_reader_init_empty(&in);
  EXPECT_EQ(mem_reader_find_pos_after_sep(&in, ':', &out), 0u);
  EXPECT_EQ(out.input_buffer, nullptr);
}

TEST(Readers, AdvanceBeyondSizeGivesEmptyAndSize) {
  mem_reader_t in = reader_of("abc"), out;
  // Advancing too far returns the size, just as an exact advance does. Only the pointer tells them
  // apart: null here, one past the last byte for the exact case.
  EXPECT_EQ(mem_reader_try_advance(&in, 4, &out), 3u);
  EXPECT_EQ(out.input_buffer, nullptr);
  EXPECT_EQ(out.input_buffer_size, 0u);
  EXPECT_EQ(mem_reader_try_advance(&in, 3, &out), 3u);
  EXPECT_EQ(out.input_buffer, in.input_buffer + 3);
  EXPECT_EQ(out.input_buffer_size, 0u);
  EXPECT_EQ(mem_reader_try_advance(&in, 1, &in), 1u);  // output may be the input
  EXPECT_EQ(text(in), "bc");
}

TEST(Readers, TruncateAndTruncateTo) {
  mem_reader_t in = reader_of("hello:world"), out, adv;
  EXPECT_TRUE(mem_reader_try_truncate(&in, 5, &out));
  EXPECT_EQ(text(out), "hello");
  // The input has 11 bytes, so 12 is refused and out is reset instead of keeping "hello".
  EXPECT_FALSE(mem_reader_try_truncate(&in, 12, &out));
  EXPECT_EQ(out.input_buffer, nullptr);

  mem_reader_find_pos_after_sep(&in, ':', &adv);
  // adv starts at offset 6, and undoing 1 leaves 6 - 1 = 5 bytes, which drops the separator;
  // undoing 0 keeps it.
  mem_reader_truncate_to(&in, &adv, 1, &out);
  EXPECT_EQ(text(out), "hello");
  mem_reader_truncate_to(&in, &adv, 0, &out);
  EXPECT_EQ(text(out), "hello:");
}

TEST(Readers, TruncateToRefusesReadersOutsideTheInput) {
  mem_reader_t in = reader_of("hello"), out, empty;
  mem_reader_init_empty(&empty);
  mem_reader_truncate_to(&in, &empty, 0, &out);
  EXPECT_EQ(out.input_buffer_size, 0u);
  mem_reader_t adv;
  mem_reader_try_advance(&in, 2, &adv);
  // adv is only 2 bytes in, so undoing 3 would give a negative length; the result is empty
  // instead.
  mem_reader_truncate_to(&in, &adv, 3, &out);  // undo larger than the distance
  EXPECT_EQ(out.input_buffer_size, 0u);
}

TEST(Readers, AdvanceIfMatch) {
  mem_reader_t in = reader_of("M\tabc"), out;
  EXPECT_TRUE(mem_reader_advance_if_match(&in, "M\t", 2, &out));
  EXPECT_EQ(text(out), "abc");
  // On a mismatch out becomes the whole input, so a caller can go on with out either way.
  EXPECT_FALSE(mem_reader_advance_if_match(&in, "X", 1, &out));
  EXPECT_EQ(text(out), "M\tabc");
  // The prefix has 8 bytes and the input 5, so matching must respect the input's size.
  EXPECT_FALSE(mem_reader_advance_if_match(&in, "M\tabcdef", 8, &out));
  EXPECT_EQ(out.input_buffer, in.input_buffer);
}

TEST(RwBuffer, WritePrecedingByteOnlyInsideTheBuffer) {
  // The array is larger than the 9-byte text so that buf + 14 below is a valid pointer yet lies
  // outside the rw buffer.
  char storage[32] = "key=value";
  char *buf = storage;
  rw_buffer_t rw;
  rw_buffer_fill(&rw, buf, strlen(buf));
  mem_reader_t all, after;
  rw_buffer_get_reader(&rw, &all);
  mem_reader_find_pos_after_sep(&all, '=', &after);
  // after starts at buf + 4, so the write lands on the '=' at buf[3] and ends the key in place.
  EXPECT_TRUE(rw_buffer_write_preceding_byte(&rw, &after, '\0'));
  EXPECT_STREQ(buf, "key");
  EXPECT_FALSE(rw_buffer_write_preceding_byte(&rw, &all, 'x'));  // successor at the very start
  mem_reader_t outside = {buf + 14, 1};
  EXPECT_FALSE(rw_buffer_write_preceding_byte(&rw, &outside, 'x'));
  // A zero-length reader at the very end is accepted, because the byte before it, buf[8], is still
  // inside.
  mem_reader_t end = {buf + strlen("key=value"), 0};
  EXPECT_TRUE(rw_buffer_write_preceding_byte(&rw, &end, 'E'));
  EXPECT_EQ(buf[8], 'E');
}

TEST(RwBuffer, GetBufferChecksBounds) {
  // The underscores give before a real address one byte ahead of the buffer. The buffer holds 6
  // bytes: offset 2 plus 4 just fits, 2 plus 5 does not.
  char storage[] = "_abcdef_";
  char *buf = storage + 1;
  rw_buffer_t rw;
  rw_buffer_fill(&rw, buf, 6);
  mem_reader_t inside = {buf + 2, 4}, too_long = {buf + 2, 5}, before = {storage, 1},
               null_start = {nullptr, 0};
  EXPECT_EQ(rw_buffer_get_buffer(&rw, &inside), buf + 2);
  EXPECT_EQ(rw_buffer_get_buffer(&rw, &too_long), nullptr);
  EXPECT_EQ(rw_buffer_get_buffer(&rw, &before), nullptr);
  EXPECT_EQ(rw_buffer_get_buffer(&rw, &null_start), nullptr);
}

TEST(StrdupReader, OwnsOneCopyAtATime) {
  strdup_reader_t s;
  strdup_reader_init(&s);
  ASSERT_TRUE(strdup_reader_try_fill(&s, "first"));
  ASSERT_TRUE(strdup_reader_try_fill(&s, "second"));  // frees the first copy (ASan checks)
  rw_buffer_t *rw = strdup_reader_get_buffer(&s);
  mem_reader_t r;
  rw_buffer_get_reader(rw, &r);
  EXPECT_EQ(text(r), "second");
  EXPECT_EQ(r.input_buffer_size, 6u);
  // Cleanup leaves a null buffer pointer, and calling it again on the emptied object is allowed.
  strdup_reader_cleanup(&s);
  EXPECT_EQ(strdup_reader_get_buffer(&s)->mem.input_buffer, nullptr);
  strdup_reader_cleanup(&s);
}

}  // namespace
