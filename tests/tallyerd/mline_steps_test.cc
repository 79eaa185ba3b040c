// The steps of parse_Mline (split, identity, value) as callers that resolve
// identities themselves use them: views into the line, no allocation, and
// how well each value text fit its type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "tallyerd/log_capture.hh"
#include "tallyerd/rollup.h"

namespace {

const std::string kUuid = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

// The locator's error stream goes to a file of this test's own.
const std::string &locator_log() {
  static const std::string path = [] {
    std::string p = testing::TempDir() + "/locator_" + std::to_string(getpid()) + ".error";
    unlink(p.c_str());
    kest_log_stream_configure("error/metric_locator", p.c_str(), true);
    tallyerd_rollup_init();
    mirvel_metric_locator_lib_init();
    mirvel_metric_name_lib_init();
    return p;
  }();
  // The path is static, so the reference stays valid for the whole process and the setup above
  // runs once.
  return path;
}

// Copies the bytes instead of reading the enum, since the type may hold a value that is none of
// its enumerators.
int kind_of(const metric_value_t &v) {
  int k;
  memcpy(&k, &v.type, sizeof k);
  return k;
}

// The account marker and a prefix stand before the UUID in the check field, and the name carries
// tags, so both views must keep their full text.
TEST(MlineSteps, SplitGivesContiguousCheckAndNameViews) {
  std::string line = "M\t1\t1700000000.5\tacct`c_42_" + kUuid + "\tcpu|ST[a:b]\tn\t1.5";
  tallyerd_mline_t f;
  ASSERT_EQ(tallyerd_mline_split(line.c_str(), line.size(), false, &f), 1);
  EXPECT_EQ(f.ts_ms, 1700000000500u);
  EXPECT_EQ(std::string(f.check, f.check_len), "acct`c_42_" + kUuid);
  EXPECT_EQ(std::string(f.name, f.name_len), "cpu|ST[a:b]");
  // One TAB lies between the two views, so a caller can take check and name as a single piece
  // running from f.check to the end of the name.
  EXPECT_EQ(std::string(f.check, f.name + f.name_len), "acct`c_42_" + kUuid + "\tcpu|ST[a:b]");
  EXPECT_EQ(*f.type, 'n');
  EXPECT_EQ(std::string(f.value, f.value_len), "1.5");
  unsigned char uuid[16];
  int account = 0;
  ASSERT_EQ(tallyerd_mline_identity(&f, uuid, &account), 0);
  // The digits after the marker end at the underscore, so "c_42_" gives 42.
  EXPECT_EQ(account, 42);
  EXPECT_EQ(uuid[0], 0x0a);
  EXPECT_EQ(uuid[15], 0x5b);
}

// The type byte of a null value may be anything; it is stored as its byte
// and the value is null (the result parse_Mline gives too).
TEST(MlineSteps, NullOfAnyTypeByteIsKeptAsItsByte) {
  // Makes sure the libraries are initialised before parse_Mline runs below.
  locator_log();
  for (int letter : {int('x'), 0xee, 0x7f, int('n')}) {
    // Letters after the timestamp's digits don't stop the split, and the newline after [[null]]
    // still leaves the value null.
    std::string line = "M\tx\t17MT{\t" + kUuid + "\tcpu\t" + std::string(1, char(letter)) + "\t[[null]]\n";
    tallyerd_mline_t f;
    ASSERT_EQ(tallyerd_mline_split(line.c_str(), line.size(), false, &f), 1);
    metric_value_t v;
    memset(&v, 0, sizeof v);
    // The fit argument is optional; a caller that doesn't need it passes null.
    ASSERT_EQ(tallyerd_mline_value(&f, &v, nullptr), 0) << int(letter);
    EXPECT_TRUE(v.is_null);
    // 0xee must come back as 238. Where char is signed, storing it without going through unsigned
    // char would give -18.
    EXPECT_EQ(kind_of(v), int(letter));
    uint64_t ts;
    mirvel_metric_locator_t *ml = nullptr;
    metric_value_t pv;
    memset(&pv, 0, sizeof pv);
    EXPECT_EQ(parse_Mline(line.c_str(), &ts, &ml, &pv, false), 1);
    EXPECT_EQ(kind_of(pv), int(letter));
    mirvel_metric_locator_deref(ml);
  }
}

// The fit field holds the expected bits or'ed together; 0 means the text was converted without
// loss.
struct fit_case {
  const char *name;
  char type;
  const char *text;
  unsigned fit;
};

class MlineValueFit : public testing::TestWithParam<fit_case> {};

TEST_P(MlineValueFit, BitsSayWhatTheConversionLost) {
  const fit_case &c = GetParam();
  std::string line = "M\t1\t17\t" + kUuid + "\tcpu\t" + std::string(1, c.type) + "\t" + c.text;
  tallyerd_mline_t f;
  ASSERT_EQ(tallyerd_mline_split(line.c_str(), line.size(), false, &f), 1);
  metric_value_t v;
  memset(&v, 0, sizeof v);
  // Starts nonzero, so the cases that expect 0 pass only if the call writes it.
  unsigned fit = 99;
  ASSERT_EQ(tallyerd_mline_value(&f, &v, &fit), 0);
  EXPECT_EQ(fit, c.fit) << c.text;
}

// P marks text that is left over or holds no number, R a number outside what the conversion can
// represent, negatives for unsigned types included, and T a result cut to 32 bits.
constexpr unsigned P = TALLYERD_VALUE_PARTIAL, R = TALLYERD_VALUE_RANGE, T = TALLYERD_VALUE_TRUNCATED;

// Bits combine when a text fails in two ways. For i, 99999999999 fits 64 bits and only loses its
// high half (T), while twenty nines overflow 64 bits first (R | T). A final newline is not
// left-over text, so "12\n" gives 0. The case names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, MlineValueFit,
    testing::Values(fit_case{"i_plain", 'i', "-2147483648", 0}, fit_case{"i_newline", 'i', "12\n", 0},
                    fit_case{"i_beyond_32_bits", 'i', "99999999999", T},
                    fit_case{"i_beyond_64_bits", 'i', "99999999999999999999", R | T},
                    fit_case{"I_wraps", 'I', "4294967296", T}, fit_case{"I_negative", 'I', "-5", R | T},
                    fit_case{"L_max", 'L', "18446744073709551615", 0}, fit_case{"L_negative", 'L', "-1", R},
                    fit_case{"L_overflow", 'L', "18446744073709551616", R}, fit_case{"l_min", 'l', "-9223372036854775808", 0},
                    fit_case{"l_overflow", 'l', "9223372036854775808", R}, fit_case{"n_plain", 'n', "1.5", 0},
                    fit_case{"n_comma", 'n', "1,5", P}, fit_case{"n_units", 'n', "12 ms", P},
                    fit_case{"n_empty", 'n', "", P}, fit_case{"n_word", 'n', "abc", P},
                    fit_case{"n_overflow", 'n', "1e999", R}, fit_case{"n_exponent", 'n', "2.5e3", 0},
                    fit_case{"n_nan_text", 'n', "nan", 0}, fit_case{"i_two_numbers", 'i', "1 2", P},
                    fit_case{"s_text", 's', "anything at all", 0}),
    [](const testing::TestParamInfo<fit_case> &i) { return std::string(i.param.name); });

// A refused name as long as its line is logged by its first bytes only.
TEST(MlineSteps, RefusedHugeNameIsLoggedCut) {
  const std::string &log = locator_log();
  // Other tests in this process may have written to the same file, so only what follows this
  // length is measured.
  std::string before = mirvel::test::tallyer_logs::read(log);
  std::string line = "M\t1\t17\t" + kUuid + "\t" + std::string(200000, 'w') + "\tn\t1";
  uint64_t ts;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v;
  memset(&v, 0, sizeof v);
  EXPECT_EQ(parse_Mline(line.c_str(), &ts, &ml, &v, false), -8);
  std::string added = mirvel::test::tallyer_logs::read(log).substr(before.size());
  EXPECT_GT(added.size(), 0u);
  // The name alone is 200000 bytes, so a message under 600 can't contain all of it.
  EXPECT_LT(added.size(), 600u) << added.size();
}

}  // namespace
