// Fields are found wherever their TABs fall: every alignment of every TAB
// within the line, lines cut short after each field, and TAB-free lines of
// every length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "util/metric_locator.h"

namespace {

const std::string kUuid = "0a1b2c3d-4e5f-4061-8a9b-0c1d2e3f4a5b";

struct parsed {
  int rc;
  uint64_t ts = 0;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v{};
  parsed(const std::string &line, bool bundled) { rc = parse_Mline(line.c_str(), &ts, &ml, &v, bundled); }
  ~parsed() {
    if (rc == 1 && v.type == MIRVEL_METRIC_STRING && !v.is_null) free(v.storage.v_string);
    mirvel_metric_locator_deref(ml);
  }
};

TEST(MlineFields, EveryTabAlignmentGivesTheSameFields) {
  for (bool bundled : {false, true})
    for (size_t pad = 0; pad < 40; pad++) {
      // Padding in the record type and in the check field's prefix moves
      // every later TAB by one byte per step.
      std::string head = "M" + std::string(pad % 17, 'x');
      std::string check = std::string(pad, 'p') + kUuid;
      std::string name = "m." + std::string(pad % 5, 'n');
      std::string line = head + (bundled ? "" : "\tfield1") + "\t1700000000.5\t" + check + "\t" + name +
                         "\ts\tvalue " + std::to_string(pad);
      parsed p(line, bundled);
      ASSERT_EQ(p.rc, 1) << line;
      EXPECT_EQ(p.ts, 1700000000500u) << line;
      EXPECT_STREQ(mirvel_metric_locator_get_name_with_tags(p.ml), name.c_str()) << line;
      EXPECT_STREQ(p.v.storage.v_string, ("value " + std::to_string(pad)).c_str()) << line;
    }
}

TEST(MlineFields, LinesCutAfterEachFieldGiveThatFieldsCode) {
  const std::vector<std::string> fields = {"M" + std::string(20, 'r'), "x", "17.25", kUuid, "cpu", "n", "1"};
  // Keeping the first k fields (and no TAB after the last) fails at the
  // first missing TAB.
  const int codes[] = {-1, -1, -2, -3, -4, -5, 1};
  for (size_t k = 1; k <= fields.size(); k++) {
    std::string line;
    for (size_t i = 0; i < k; i++) line += (i ? "\t" : "") + fields[i];
    parsed p(line, false);
    EXPECT_EQ(p.rc, codes[k - 1]) << k << " fields";
    if (k >= 3) {
      EXPECT_EQ(p.ts, 17250u) << k << " fields";
    }
  }
}

TEST(MlineFields, TabFreeLinesOfEveryLengthHaveNoFields) {
  for (size_t n = 0; n < 70; n++) {
    parsed p(std::string(n, 'M'), false);
    EXPECT_EQ(p.rc, -1) << n;
  }
}

}  // namespace
