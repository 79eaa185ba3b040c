// The line parser reads numbers exactly as the C library does: every
// timestamp and double below is compared with strtoull and strtod.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"

namespace {

const std::string kUuid = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

struct parsed {
  int rc;
  uint64_t ts = 0;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v{};
  explicit parsed(const std::string &line) { rc = parse_Mline(line.c_str(), &ts, &ml, &v, false); }
  // Values here are all of type n, so there is no string to free, only the locator.
  ~parsed() { mirvel_metric_locator_deref(ml); }
};

// The value comes last, so whatever a test appends to it reaches the parser as part of the value
// text.
std::string line_with(const std::string &ts, const std::string &value) {
  return "M\tx\t" + ts + "\t" + kUuid + "\tcpu\tn\t" + value;
}

// Works out the time from the C library alone: whole seconds, then the part from the point on, cut
// to whole milliseconds. "1700000000.9999" adds int(999.9) = 999, and "1700000000.5e2" adds 50000
// because strtod takes the exponent too.
uint64_t expected_ms(const std::string &ts) {
  char *stop = nullptr;
  // Unsigned arithmetic wraps by design. For "-5.5" strtoull gives 2^64 - 5, the product is 2^64 -
  // 5000, and the fraction brings it to 2^64 - 4500.
  uint64_t ms = strtoull(ts.c_str(), &stop, 10) * 1000;
  if (*stop == '.') {
    double f = strtod(stop, nullptr) * 1000.0;
    // Converting a double beyond the range of int is undefined, so large fractions are capped
    // before the cast.
    ms += uint64_t(f < double(INT32_MAX) ? int(f) : INT32_MAX);
  }
  return ms;
}

// NaN differs from itself under ==, and -0.0 equals 0.0, so both need their own test.
bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Decimals around the limits of the short form (15 digits, sign, point in
// every place, leading zeros) and texts just outside it.
TEST(MlineNumbers, DoublesMatchStrtodAcrossDigitCountsAndPointPositions) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int digits = 1; digits <= 18; digits++)
    for (int point = -1; point <= digits; point++)
      for (int rep = 0; rep < 40; rep++) {
        std::string d;
        for (int i = 0; i < digits; i++) d += char('0' + rng() % 10);
        // Done before the point and sign go in, while index 0 is still the first digit.
        if (rep % 5 == 0) d[0] = '0';
        // Position -1 means no point, 0 puts it before the first digit and digits puts it after
        // the last.
        if (point >= 0) d.insert(size_t(point), ".");
        if (rep % 3 == 0) d = "-" + d;
        // Tails either extend the number or end it. After "12" the tail ".7" makes 12.7, but after
        // "1.2" it is left over and the value stays 1.2.
        const char *tails[] = {"", "\n", "e3", "x", "E-2", ".7"};
        std::string text = d + tails[rep % 6];
        parsed p(line_with("17", text));
        ASSERT_EQ(p.rc, 1) << text;
        double want = strtod(text.c_str(), nullptr);
        ASSERT_TRUE(same_double(p.v.storage.v_double, want))
            << text << ": " << p.v.storage.v_double << " vs " << want;
      }
}

TEST(MlineNumbers, TimestampsMatchStrtoullAndStrtod) {
  const char *cases[] = {"0",
                         "1700000000",
                         "1700000000.250",
                         "1700000000.29",
                         "1700000000.001",
                         "1700000000.9999",
                         "1700000000.",
                         "1700000000.5e2",
                         "1700000000.0x1",
                         "9999999999999999999",     // 19 digits: the most read without strtoull
                         "18446744073709551615",    // 20 digits: UINT64_MAX
                         "99999999999999999999.5",  // beyond 64 bits: strtoull saturates
                         "-5.5",
                         "+12",
                         " 12",
                         "",
                         ".75",
                         "00001700000000.125",
                         "1700000000.123456789012345678"};
  for (const char *ts : cases) {
    parsed p(line_with(ts, "1"));
    ASSERT_EQ(p.rc, 1) << ts;
    EXPECT_EQ(p.ts, expected_ms(ts)) << ts;
    EXPECT_EQ(p.v.whence_ms, p.ts) << ts;
  }
  // Random seconds go past 32 bits, and fractions have one to six digits with no leading zeros.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; i++) {
    std::string ts = std::to_string(rng() % 5000000000ull) + "." + std::to_string(rng() % 1000000);
    parsed p(line_with(ts, "1"));
    ASSERT_EQ(p.ts, expected_ms(ts)) << ts;
  }
}

}  // namespace
