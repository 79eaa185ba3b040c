/*
 * Checks parse_Mline, which turns one TAB-separated metric line into a result code, a time in
 * milliseconds, a locator and a typed value. A case builds its line, usually with join, and hands
 * it to a parsed object, which sets up the log streams, parses, keeps the outputs for the checks
 * and releases the locator and string at the end of its scope. Expected results come from tables,
 * from strtod or from the debug log. The log files and the set of ignored extensions are shared by
 * the whole process, so log checks compare line counts before and after a parse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tallyerd/log_capture.hh"
#include "tallyerd/rollup.h"

namespace {

using mirvel::test::count_lines;
using mirvel::test::tallyer_logs;

const std::string kUuid = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

std::string join(const std::vector<std::string> &fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); i++) s += (i ? "\t" : "") + fields[i];
  return s;
}

// One parse with everything it returned; owns the locator and string.
struct parsed {
  // 99 is none of the codes expected here, so a result that was not set can't pass for one.
  int rc = 99;
  uint64_t ts = 0;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v{};

  parsed(const std::string &line, bool bundled) {
    // Must come before the parse: the first call configures the streams and initialises the rollup
    // module.
    tallyer_logs::get();
    rc = parse_Mline(line.c_str(), &ts, &ml, &v, bundled);
  }
  ~parsed() {
    // The string belongs to the caller only after a successful parse of a value that isn't null;
    // in other cases there is none to free.
    if (rc == 1 && v.type == MIRVEL_METRIC_STRING && !v.is_null) free(v.storage.v_string);
    if (ml) mirvel_metric_locator_deref(ml);
  }
  // A copy would free the same string and release the same locator a second time.
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
};

TEST(ParseMline, EveryResultCodeInItsOrder) {
  // Long enough for the locator to be refused, which gives -8 although the line is otherwise well
  // formed.
  const std::string long_name(5000, 'a');
  // The order of the checks decides the code when a line has several faults. A bundled line read
  // as unbundled shifts by one field: the time is taken for field 1, the UUID for the time, "cpu"
  // for the check, "n" for the name and "1.5" for the type, which has no TAB after it, hence -5. A
  // line that starts with S or H gives 0 even when it ends after the timestamp.
  struct tc {
    const char *what;
    std::string line;
    bool bundled;
    int rc;
  } cases[] = {
      {"full line", join({"M", "x", "1700000000.250", kUuid, "cpu", "n", "1.5"}), false, 1},
      {"bundled line", join({"M", "1700000000.250", kUuid, "cpu", "n", "1.5"}), true, 1},
      {"bundled line read unbundled", join({"M", "1700000000.250", kUuid, "cpu", "n", "1.5"}), false, -5},
      {"not a metric line", join({"S", "x", "1700000000", kUuid, "cpu", "n", "1"}), false, 0},
      {"not a metric line, short", join({"H", "x", "17"}), false, 0},
      {"empty line", "", false, -1},
      {"no tab after record type", "M", false, -1},
      {"no tab after field 1", join({"M", "x"}), false, -1},
      {"no tab after timestamp", join({"M", "x", "17"}), false, -2},
      {"bundled: no tab after timestamp", join({"M", "17"}), true, -2},
      {"no tab after check field", join({"M", "x", "17", kUuid}), false, -3},
      {"no tab after name", join({"M", "x", "17", kUuid, "cpu"}), false, -4},
      {"no tab after type", join({"M", "x", "17", kUuid, "cpu", "n"}), false, -5},
      {"check field of 35", join({"M", "x", "17", kUuid.substr(1), "cpu", "n", "1"}), false, -6},
      {"short check beats bad type", join({"M", "x", "17", "abc", "cpu", "x", "1"}), false, -6},
      {"36 characters, not a UUID", join({"M", "x", "17", std::string(36, 'z'), "cpu", "n", "1"}), false, -7},
      {"locator refused (name too long)", join({"M", "x", "17", kUuid, long_name, "n", "1"}), false, -8},
      {"string value, locator refused", join({"M", "x", "17", kUuid, long_name, "s", "text"}), false, -8},
      {"unknown type letter", join({"M", "x", "17", kUuid, "cpu", "x", "5"}), false, -9},
      {"histogram letter", join({"M", "x", "17", kUuid, "cpu", "h", "AAAA"}), false, -9},
      {"empty type field", join({"M", "x", "17", kUuid, "cpu", "", "5"}), false, -9},
  };
  for (auto &c : cases) {
    parsed p(c.line, c.bundled);
    EXPECT_EQ(p.rc, c.rc) << c.what;
    // Callers get a locator with code 1 only, so there is nothing to release after a refusal.
    EXPECT_EQ(p.ml != nullptr, c.rc == 1) << c.what;
  }
}

TEST(ParseMline, FullLineFillsEverything) {
  for (bool bundled : {false, true}) {
    std::vector<std::string> f = {"M", "x", "1700000000.250", kUuid, "cpu", "n", "1.5"};
    // Bundled lines have no field 1; the remaining fields and all expected results are the same.
    if (bundled) f.erase(f.begin() + 1);
    parsed p(join(f), bundled);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(p.ts, 1700000000250u);
    EXPECT_EQ(p.v.whence_ms, 1700000000250u);
    EXPECT_EQ(p.v.type, MIRVEL_METRIC_DOUBLE);
    EXPECT_FALSE(p.v.is_null);
    EXPECT_EQ(p.v.storage.v_double, 1.5);
    EXPECT_EQ(mirvel_metric_locator_get_account_id(p.ml), 0);
    EXPECT_EQ(mirvel_metric_locator_get_type(p.ml), METRIC_TYPE_NUMERIC);
    EXPECT_STREQ(mirvel_metric_locator_get_name_with_tags(p.ml), "cpu");
    unsigned char uuid[16];
    mirvel_metric_locator_get_check_uuid(p.ml, uuid);
    EXPECT_EQ(uuid[0], 0x0a);
    EXPECT_EQ(uuid[15], 0x5b);
  }
}

// Outputs are filled as the parse goes along, so a caller can't take a changed ts or value as a
// sign of success; only the code tells.
TEST(ParseMline, FieldsReadBeforeAFailureStayWritten) {
  parsed bad_type(join({"M", "x", "12.5", kUuid, "cpu", "x", "5"}), false);
  EXPECT_EQ(bad_type.rc, -9);
  EXPECT_EQ(bad_type.ts, 12500u);
  EXPECT_EQ(bad_type.v.whence_ms, 12500u);
  // The letter is stored before it is found to be unknown.
  EXPECT_EQ(bad_type.v.type, 'x');
  // No TAB follows this timestamp, yet the result is 0 and not -2: the time is read first, then
  // the record type is tested, then the missing TAB.
  parsed other(join({"S", "x", "1700000000.5"}), false);
  EXPECT_EQ(other.rc, 0);
  EXPECT_EQ(other.ts, 1700000000500u);
  EXPECT_EQ(other.v.whence_ms, 1700000000500u);
}

// Fractions are cut, not rounded: "1.0009" adds int(0.9) = 0 and stays at 1000. Digits end at the
// first other character, so "7abc" is 7 seconds. In "1.5e999" the fraction reads as infinity and
// is capped at 2147483647 ms.
TEST(ParseMline, TimestampFractions) {
  struct tc {
    const char *text;
    uint64_t ms;
  } cases[] = {
      {"1700000000", 1700000000000u},
      {"1700000000.5", 1700000000500u},
      {"1700000000.250", 1700000000250u},
      {"1.0009", 1000u},
      {"1.999", 1999u},
      {"0", 0u},
      {"5.", 5000u},
      {"7abc", 7000u},
      // An exponent in the fraction saturates instead of overflowing.
      {"1.5e999", 1000u + 2147483647u},
  };
  for (auto &c : cases) {
    parsed p(join({"M", "x", c.text, kUuid, "cpu", "n", "1"}), false);
    EXPECT_EQ(p.rc, 1) << c.text;
    EXPECT_EQ(p.ts, c.ms) << c.text;
  }
}

// Conversion is lenient: 4294967297 is 2^32 + 1 and keeps its low 32 bits, 1, and text without
// digits gives 0. Null needs the exact text, with at most a newline after it; with a trailing
// space it is an ordinary integer text without digits, so 0 and not null.
TEST(ParseMline, ValueConversionsByTypeLetter) {
  struct tc {
    const char *letter, *text;
    mirvel_metric_type_t type;
    uint64_t bits;  // expected storage as raw 64 bits (32-bit kinds: low half)
    bool is_null;
  } cases[] = {
      {"I", "4294967295", MIRVEL_METRIC_UINT32, 4294967295u, false},
      {"I", "4294967297", MIRVEL_METRIC_UINT32, 1, false},  // kept to 32 bits
      {"i", "-7", MIRVEL_METRIC_INT32, uint32_t(-7), false},
      {"l", "-9000000000", MIRVEL_METRIC_INT64, uint64_t(-9000000000ll), false},
      {"L", "18446744073709551615", MIRVEL_METRIC_UINT64, UINT64_MAX, false},
      {"L", "junk", MIRVEL_METRIC_UINT64, 0, false},  // no digits: 0, not a refusal
      {"n", "[[null]]", MIRVEL_METRIC_DOUBLE, 0, true},
      {"n", "[[null]]\n", MIRVEL_METRIC_DOUBLE, 0, true},
      {"x", "[[null]]", mirvel_metric_type_t('x'), 0, true},  // null: letter not examined
      {"i", "[[null]] ", MIRVEL_METRIC_INT32, 0, false},
  };
  for (auto &c : cases) {
    parsed p(join({"M", "x", "17", kUuid, "cpu", c.letter, c.text}), false);
    ASSERT_EQ(p.rc, 1) << c.letter << " " << c.text;
    EXPECT_EQ(p.v.type, c.type) << c.text;
    EXPECT_EQ(p.v.is_null, c.is_null) << c.text;
    uint64_t bits = p.v.storage.v_uint64;
    // The 32-bit kinds are read through their own member, so the other half of the storage plays
    // no part in the comparison.
    if (c.type == MIRVEL_METRIC_UINT32 || c.type == MIRVEL_METRIC_INT32) bits = p.v.storage.v_uint32;
    EXPECT_EQ(bits, c.bits) << c.letter << " " << c.text;
  }
  parsed d(join({"M", "x", "17", kUuid, "cpu", "n", "2.5e3"}), false);
  EXPECT_EQ(d.v.storage.v_double, 2500.0);
}

TEST(ParseMline, DoublesReadExactlyAsStrtodReadsThem) {
  // Covers subnormals, overflow to infinity, underflow to zero, hex, leading space and sign, and
  // texts that are cut short or hold no number. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, so it shows whether rounding is exact: the tie goes to 9007199254740992.
  const char *texts[] = {"1.5",
                         "-0.1",
                         "0.30000000000000004",
                         "2.2250738585072011e-308",
                         "4.9e-324",
                         "1e-400",
                         "1e400",
                         "-1e400",
                         "0x1p3",
                         "-0x10",
                         " 7",
                         "+8",
                         "nan",
                         "-inf",
                         "Infinity",
                         ".5",
                         "5.",
                         "-.25e2",
                         "1,5",
                         "12abc",
                         "-",
                         ".",
                         "",
                         "1e",
                         "179769313486231570e291",
                         "9007199254740993",
                         "1.5\n"};
  for (const char *t : texts) {
    parsed p(join({"M", "x", "17", kUuid, "cpu", "n", t}), false);
    ASSERT_EQ(p.rc, 1) << t;
    double want = strtod(t, nullptr);
    // NaN has many bit patterns, so only its being NaN is compared.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(p.v.storage.v_double)) << t;
    } else {
      // Comparing bytes demands the exact double and, unlike ==, tells -0.0 from 0.0.
      EXPECT_EQ(memcmp(&want, &p.v.storage.v_double, sizeof want), 0) << t << " " << p.v.storage.v_double;
    }
  }
}

// Type s makes a text locator, where n makes a numeric one. The newline that ends the line belongs
// to the string, so callers who don't want it must strip it.
TEST(ParseMline, StringValueIsATextLocatorAndKeepsTheNewline) {
  parsed p(join({"M", "x", "17", kUuid, "status", "s", "all good\n"}), false);
  ASSERT_EQ(p.rc, 1);
  EXPECT_EQ(p.v.type, MIRVEL_METRIC_STRING);
  EXPECT_STREQ(p.v.storage.v_string, "all good\n");
  EXPECT_EQ(mirvel_metric_locator_get_type(p.ml), METRIC_TYPE_TEXT);
  parsed n(join({"M", "x", "17", kUuid, "status", "s", "[[null]]"}), false);
  ASSERT_EQ(n.rc, 1);
  EXPECT_TRUE(n.v.is_null);
  // A null string has no allocation behind it, which is why the destructor of parsed skips it.
  EXPECT_EQ(n.v.storage.v_string, nullptr);
}

// The UUID is the last 36 characters of the check field, and what stands before it may carry the
// account. In "`c_7`c_9" the number 7 ends at the next backtick and the second marker is ignored.
// Without a marker the account is 0.
TEST(ParseMline, AccountIdComesFromTheMarkerInTheCheckField) {
  struct tc {
    std::string check, name;
    int account;
  } cases[] = {
      {"prefix`c_42_more" + kUuid, "cpu", 42},
      {kUuid, "cpu", 0},
      {"`c_7`c_9" + kUuid, "cpu", 7},  // the first marker counts
      {"nomarker" + kUuid, "cpu", 0},
      // A marker in a later field is not the check field's account.
      {"nomarker" + kUuid, "cpu`c_5", 0},
  };
  for (auto &c : cases) {
    parsed p(join({"M", "x", "17", c.check, c.name, "n", "1"}), false);
    ASSERT_EQ(p.rc, 1) << c.check;
    EXPECT_EQ(mirvel_metric_locator_get_account_id(p.ml), c.account) << c.check << " " << c.name;
  }
}

TEST(ParseMline, BadUuidLogsOneDebugLine) {
  auto &logs = tallyer_logs::get();
  size_t before = count_lines(logs.debug());
  // Has the length of a UUID, so it passes the length check and fails only when it is parsed.
  std::string bad(36, 'z');
  parsed p(join({"M", "x", "17", bad, "cpu", "n", "1"}), false);
  EXPECT_EQ(p.rc, -7);
  std::string after = logs.debug();
  // Exactly one more line: a second message for the same refusal would fail here.
  EXPECT_EQ(count_lines(after), before + 1);
  EXPECT_NE(after.find("kest_uuid_parse(" + bad + ") failed"), std::string::npos);
  // Other refusals log nothing.
  parsed q(join({"M", "x", "17", "short", "cpu", "n", "1"}), false);
  EXPECT_EQ(q.rc, -6);
  EXPECT_EQ(count_lines(logs.debug()), before + 1);
}

// Runs last in its process: the extension set only grows.
TEST(ParseMline, IgnoredExtensions) {
  // Initialises the module before the first extension is stored.
  tallyer_logs::get();
  {
    std::string temporary = "bar";
    store_extension_to_ignore(temporary.c_str());
  }                                  // the set keeps its own copy
  store_extension_to_ignore("bar");  // a duplicate changes nothing
  // The whole text after the colon must equal the stored extension: "x:ba" and "x:barr" are parsed
  // as usual, and so is "a:bar:baz", where bar is only the middle part. A name without a colon has
  // no extension, so "bar" itself passes.
  struct tc {
    const char *name;
    int rc;
  } cases[] = {
      {"foo:bar", IGNORE_METRIC_ERROR},
      {"bar", 1},
      {"foo:", 1},
      {"foobar", 1},
      {"a:bar:baz", 1},
      {":bar", -10},
      {"x:ba", 1},
      {"x:barr", 1},
  };
  for (auto &c : cases) {
    parsed p(join({"M", "x", "17", kUuid, c.name, "n", "1"}), false);
    EXPECT_EQ(p.rc, c.rc) << c.name;
  }
  // The check field is examined first.
  parsed p(join({"M", "x", "17", "short", "foo:bar", "n", "1"}), false);
  // The name has an ignored extension, but the check field is too short, and that code wins.
  EXPECT_EQ(p.rc, -6);
}

}  // namespace
