/*
 * Checks how metadata blocks are taken off the end of a metric name, mostly through tables of
 * inputs and expected results. metric_name_v1_parse works on the whole name: it yields the base
 * name and the tags of the ST block, while MT blocks are dropped. metric_name_parse_next_metadata
 * takes off one block from the right and reports its type, its content and the text before it.
 * Results come back as pointer and size pairs, which str() turns into strings for comparison.
 */
#include "util/metric_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The size alone decides where the text ends, so the buffer needs no NUL there. A null buffer
// gives an empty string and must come with size 0.
std::string str(const mem_reader_t &r) {
  return std::string(r.input_buffer ? r.input_buffer : "", r.input_buffer_size);
}

struct parse_case {
  const char *name;
  bool ok;
  const char *base;  // when ok
  std::vector<std::string> tags;
};

// At most one ST block is accepted, wherever it stands among the MT blocks, which may repeat.
// Reserved tag names are refused on a full match: "__type" fails, while "__names" and "__nam"
// pass.
TEST(MetricNameParse, BlocksAndTags) {
  const parse_case cases[] = {
      {"plain", true, "plain", {}},
      {"a|ST[x:y]", true, "a", {"x:y"}},
      {"a|ST[x:y]|MT{m:n}", true, "a", {"x:y"}},
      {"a|MT{m:n}|ST[x:y]", true, "a", {"x:y"}},
      {"a|MT{m:n}", true, "a", {}},
      {"a|MT{m:n}|MT{o:p}", true, "a", {}},
      {"a|ST[x:y]|ST[z:w]", false, nullptr, {}},
      {"a|ST[x:y]|MT{m:n}|ST[z:w]", false, nullptr, {}},
      // The last tail is no block, so the whole text is the base name.
      {"a|ST[x:y]|junk", true, "a|ST[x:y]|junk", {}},
      // "MT{" in a tail that does not end in '}' stops the peeling.
      {"a|ST[a:MT{b]", true, "a|ST[a:MT{b]", {}},
      {"a|xST[a:b]", false, nullptr, {}},
      {"a|ST[]", true, "a", {}},
      {"a|", true, "a|", {}},
      {"a|ST[__name:x]", false, nullptr, {}},
      {"a|ST[__type:x]", false, nullptr, {}},
      {"a|ST[__activity:1]", false, nullptr, {}},
      {"a|ST[__check_uuid:u]", false, nullptr, {}},
      {"a|ST[ok:1,__type:x]", false, nullptr, {}},
      {"a|ST[__names:x]", true, "a", {"__names:x"}},
      {"a|ST[__nam:x]", true, "a", {"__nam:x"}},
      {"a|ST[b\"X190eXBl\":x]", false, nullptr, {}},  // quoted "__type"
      {"a|ST[x:y,,]", false, nullptr, {}},
  };
  for (const auto &c : cases) {
    mem_reader_t in, out;
    mem_reader_init_mem(&in, c.name, strlen(c.name));
    yarl_metric_tagset_t tags;
    bool ok = metric_name_v1_parse(&in, &out, &tags);
    EXPECT_EQ(ok, c.ok) << c.name;
    // A failed parse must leave an empty tag set with a null array, so this path has nothing to
    // release.
    if (!ok) {
      EXPECT_EQ(tags.tag_count, 0) << c.name;
      EXPECT_EQ(tags.tags, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(str(out), c.base) << c.name;
    std::vector<std::string> got;
    // total_size spans the whole tag, separator included: 3 for "x:y".
    for (int i = 0; i < tags.tag_count; i++) got.emplace_back(tags.tags[i].tag, tags.tags[i].total_size);
    EXPECT_EQ(got, c.tags) << c.name;
    yarl_metric_tagset_cleanup(&tags);
  }
}

TEST(MetricNameParse, InPlaceOutputAndEmptyInput) {
  mem_reader_t r;
  // 19 is the full text: 3 for "cpu" and 8 for either block with its bar.
  mem_reader_init_mem(&r, "cpu|ST[k:v]|MT{m:1}", 19);
  yarl_metric_tagset_t tags;
  ASSERT_TRUE(metric_name_v1_parse(&r, &r, &tags));
  EXPECT_EQ(str(r), "cpu");
  EXPECT_EQ(tags.tag_count, 1);
  yarl_metric_tagset_cleanup(&tags);

  // The tag set from the parse above is reused here, so the parse must reset its count from 1 to
  // 0.
  mem_reader_t empty, out;
  mem_reader_init_empty(&empty);
  ASSERT_TRUE(metric_name_v1_parse(&empty, &out, &tags));
  EXPECT_EQ(out.input_buffer_size, 0u);
  EXPECT_EQ(tags.tag_count, 0);
}

struct peel_case {
  const char *name;
  metric_metadata_iter_t it;
  const char *rest, *type, *value;
};

// The split is at the last bar, so "x|y|ST[q]" leaves "x|y". When no complete block ends the text,
// the result is DONE and the output is the whole input.
TEST(MetricNamePeel, OneBlockAtATime) {
  const peel_case cases[] = {
      {"a|ST[a:b,c:d]", METRIC_METADATA_ITER_REQUIRED, "a", "ST", "a:b,c:d"},
      {"a|MT{m}", METRIC_METADATA_ITER_OPTIONAL, "a", "MT", "m"},
      {"a|MT{}", METRIC_METADATA_ITER_OPTIONAL, "a", "MT", ""},
      {"a|ST[]", METRIC_METADATA_ITER_REQUIRED, "a", "ST", ""},
      {"x|y|ST[q]", METRIC_METADATA_ITER_REQUIRED, "x|y", "ST", "q"},
      {"a|ST[", METRIC_METADATA_ITER_DONE, "a|ST[", nullptr, nullptr},
      {"a|MT{", METRIC_METADATA_ITER_DONE, "a|MT{", nullptr, nullptr},
      {"no-bar", METRIC_METADATA_ITER_DONE, "no-bar", nullptr, nullptr},
      {"a|", METRIC_METADATA_ITER_DONE, "a|", nullptr, nullptr},
      {"|ST[k]", METRIC_METADATA_ITER_REQUIRED, "", "ST", "k"},
  };
  for (const auto &c : cases) {
    mem_reader_t in, out, type, value;
    mem_reader_init_mem(&in, c.name, strlen(c.name));
    EXPECT_EQ(metric_name_parse_next_metadata(&in, &out, &type, &value), c.it) << c.name;
    EXPECT_EQ(str(out), c.rest) << c.name;
    if (c.type) {
      EXPECT_EQ(str(type), c.type) << c.name;
      EXPECT_EQ(str(value), c.value) << c.name;
    }
  }
}

}  // namespace
