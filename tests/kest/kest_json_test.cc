/*
 * Exercises a reference-counted JSON tree from building and printing it to parsing it back from
 * text or a file descriptor. Adding a value to a container hands over the caller's reference, so
 * one kest_json_object_put on the root ends each tree. Values read back from a container are
 * borrowed and are used only before that put. Text is passed with an explicit length where
 * embedded NULs or prefixes matter.
 */
#include "kest/kest_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

TEST(KestJson, BuildSerialiseParseRoundTrip) {
  kest_json_object *o = kest_json_object_new_object();
  kest_json_object_object_add(o, "account_id", kest_json_object_new_int(-7));
  kest_json_object_object_add(o, "big", kest_json_object_new_int64(INT64_MAX));
  kest_json_object_object_add(o, "name", kest_json_object_new_string_len("a\0b\"c", 5));
  kest_json_object_object_add(o, "ok", kest_json_object_new_boolean(true));
  kest_json_object_object_add(o, "x", kest_json_object_new_double(0.5));
  kest_json_object *arr = kest_json_object_new_array();
  for (int i = 0; i < 3; i++) kest_json_object_array_add(arr, kest_json_object_new_int(i * 10));
  kest_json_object_object_add(o, "arr", arr);

  // Copying the text into a std::string lets it outlive o, which is released before the text is
  // parsed again.
  std::string text = kest_json_object_to_json_string(o);
  EXPECT_EQ(text,
            "{\"account_id\":-7,\"big\":9223372036854775807,\"name\":\"a\\u0000b\\\"c\",\"ok\":true,"
            "\"x\":0.5,\"arr\":[0,10,20]}");
  // This one put also covers arr and the scalar values, since each add gave its reference to the
  // container.
  kest_json_object_put(o);

  char *err = nullptr;
  kest_json_object *p = kest_json_tokener_parse_len(text.data(), text.size(), &err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(kest_json_object_get_int(kest_json_object_object_get(p, "account_id")), -7);
  EXPECT_EQ(kest_json_object_get_int64(kest_json_object_object_get(p, "big")), INT64_MAX);
  kest_json_object *name = kest_json_object_object_get(p, "name");
  ASSERT_TRUE(kest_json_object_is_type(name, KEST_JSON_TYPE_STRING));
  // Building the string from pointer and length compares all five bytes; going by the pointer
  // alone would stop at the embedded NUL.
  EXPECT_EQ(std::string(kest_json_object_get_string(name), size_t(kest_json_object_get_string_len(name))),
            std::string("a\0b\"c", 5));
  EXPECT_TRUE(kest_json_object_get_boolean(kest_json_object_object_get(p, "ok")));
  EXPECT_EQ(kest_json_object_get_double(kest_json_object_object_get(p, "x")), 0.5);
  kest_json_object *a = kest_json_object_object_get(p, "arr");
  ASSERT_EQ(kest_json_object_array_length(a), 3u);
  EXPECT_EQ(kest_json_object_get_int(kest_json_object_array_get_idx(a, 2)), 20);
  // The array has indexes 0 to 2, so 3 is the first one past the end and yields null, just as a
  // missing key does below.
  EXPECT_EQ(kest_json_object_array_get_idx(a, 3), nullptr);
  EXPECT_EQ(kest_json_object_object_get(p, "missing"), nullptr);
  kest_json_object_put(p);
}

TEST(KestJson, TypesOfEveryKind) {
  const std::pair<const char *, kest_json_type> cases[] = {
      {"true", KEST_JSON_TYPE_BOOLEAN}, {"1.5", KEST_JSON_TYPE_DOUBLE}, {"-3", KEST_JSON_TYPE_INT},
      {"{}", KEST_JSON_TYPE_OBJECT},    {"[]", KEST_JSON_TYPE_ARRAY},   {"\"s\"", KEST_JSON_TYPE_STRING},
  };
  for (auto [text, type] : cases) {
    kest_json_object *o = kest_json_tokener_parse(text);
    ASSERT_NE(o, nullptr) << text;
    EXPECT_EQ(kest_json_object_get_type(o), type) << text;
    EXPECT_TRUE(kest_json_object_is_type(o, type));
    kest_json_object_put(o);
  }
  // A null pointer stands for JSON null, so the accessors must take it: it prints as null, has
  // length 0 and has no string.
  EXPECT_EQ(kest_json_object_get_type(nullptr), KEST_JSON_TYPE_NULL);
  EXPECT_STREQ(kest_json_object_to_json_string(nullptr), "null");
  EXPECT_EQ(kest_json_object_array_length(nullptr), 0u);
  EXPECT_EQ(kest_json_object_get_string(nullptr), nullptr);
}

TEST(KestJson, MalformedTextIsRefusedWithAMessage) {
  const char *bad[] = {"", "{", "[1,]", "{\"a\":}", "{\"a\":1} x", "'single'", "[1] [2]", "nul", "{\"a\" 1}"};
  for (const char *b : bad) {
    char *err = nullptr;
    EXPECT_EQ(kest_json_tokener_parse_len(b, strlen(b), &err), nullptr) << b;
    // The strlen and free below need a message, so a missing one ends the test here.
    ASSERT_NE(err, nullptr) << b;
    EXPECT_GT(strlen(err), 0u);
    // The message belongs to the caller and is released with free.
    free(err);
    EXPECT_EQ(kest_json_tokener_parse(b), nullptr) << b;
  }
  // A length shorter than the text parses only that prefix.
  kest_json_object *o = kest_json_tokener_parse_len("[12]garbage", 4, nullptr);
  ASSERT_NE(o, nullptr);
  kest_json_object_put(o);
  // The seven bytes are [1], a NUL and [2]. With an explicit length the NUL does not end the text,
  // so what follows the first array counts as trailing content and the parse is refused.
  EXPECT_EQ(kest_json_tokener_parse_len("[1]\0[2]", 7, nullptr), nullptr);
  // White space around a value is accepted, unlike the other trailing text refused above.
  o = kest_json_tokener_parse(" 12 \n");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(kest_json_object_get_int(o), 12);
  kest_json_object_put(o);
}

TEST(KestJson, ReferencesAndOwnership) {
  kest_json_object *s = kest_json_object_new_string("kept");
  kest_json_object *o = kest_json_object_new_object();
  kest_json_object_get(s);  // our own reference besides the object's
  kest_json_object_object_add(o, "s", s);
  // A return of 1 means the last reference went and the object was freed. Here s survives because
  // of the extra reference taken above, and its own put then returns 1 too.
  EXPECT_EQ(kest_json_object_put(o), 1);  // freed o, not s
  EXPECT_STREQ(kest_json_object_get_string(s), "kept");
  EXPECT_EQ(kest_json_object_put(s), 1);
  // Adding to something that is not a container releases the value.
  kest_json_object *n = kest_json_object_new_int(1);
  // The new string is not kept in a variable, so the failing call has to release it; n itself is
  // unchanged and still needs its put.
  EXPECT_EQ(kest_json_object_object_add(n, "k", kest_json_object_new_string("v")), -1);
  EXPECT_EQ(kest_json_object_array_add(n, kest_json_object_new_string("v")), -1);
  kest_json_object_put(n);
  // Re-adding a key replaces and releases the old value.
  o = kest_json_object_new_object();
  kest_json_object_object_add(o, "k", kest_json_object_new_int(1));
  kest_json_object_object_add(o, "k", kest_json_object_new_int(2));
  EXPECT_EQ(kest_json_object_get_int(kest_json_object_object_get(o, "k")), 2);
  kest_json_object_put(o);
}

TEST(KestJson, FromFdReadsTheWholeRestOfTheFile) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string text = "[";
  // The numbers 0 to 19999 with their commas take 108890 bytes, so the whole text is 108894 bytes
  // long. The closing -1 avoids a trailing comma, which the parser refuses, and makes the count
  // 20001.
  for (int i = 0; i < 20000; i++) text += std::to_string(i) + ",";
  text += "-1]";
  fwrite(text.data(), 1, text.size(), f);
  // The reader works on the descriptor and would not see bytes still held in the stdio buffer.
  fflush(f);
  int fd = fileno(f);
  // Writing left the shared file offset at the end, and reading starts from the current offset.
  lseek(fd, 0, SEEK_SET);
  kest_json_object *o = kest_json_object_from_fd(fd);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(kest_json_object_array_length(o), 20001u);
  kest_json_object_put(o);
  // At end of file there is nothing to parse.
  EXPECT_EQ(kest_json_object_from_fd(fd), nullptr);
  fclose(f);
  EXPECT_EQ(kest_json_object_from_fd(-1), nullptr);
}

}  // namespace
