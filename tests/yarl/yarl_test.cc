/*
 * Pins down how metric names with tag blocks, and bare tag lists, are normalised, decoded, refused
 * and sized. Most canonical tests go through canon(), which folds text and refusal code into one
 * string; those that need an exact code or a chosen buffer size call the C function directly. The
 * tagset tests parse text into a set, inspect the decoded tags and release them with cleanup. The
 * validation callback has no user argument, so what it sees travels through the global g_seen,
 * which is cleared before the parse.
 */
#include "yarl/yarl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Canonical form, or the refusal code as "ERR<n>".
std::string canon(const std::string &in, bool sort = true, bool merge = false) {
  // The return value is the full canonical length even when the buffer is shorter, so an input
  // used here must have a canonical form of at most 8192 bytes for the string below to stay within
  // out.
  char out[8192];
  ssize_t n = yarl_metric_canonicalize_ex(in.data(), in.size(), out, sizeof out, sort, true, merge);
  if (n < 0) return "ERR" + std::to_string(n);
  return std::string(out, (size_t)n);
}

struct same_case {
  const char *a;
  const char *b;
};

TEST(YarlCanonical, SpellingsThatMeanTheSameCanonicaliseAlike) {
  const same_case cases[] = {
      {"cpu|ST[b:2,a:1]", "cpu|ST[a:1,b:2]"},
      {"cpu|ST[a:1,a:1,b:2,a:1]", "cpu|ST[a:1,b:2]"},
      {"cpu|ST[b\"aG9zdA==\":b\"d2Vi\"]", "cpu|ST[host:web]"},
      {"cpu|MT{m:n}|ST[x:y]", "cpu|ST[x:y]|MT{m:n}"},
      {"cpu|ST[flag]", "cpu|ST[flag:]"},
      {"cpu|ST[]", "cpu"},
      {"cpu|ST[]|MT{}", "cpu"},
      {"cpu|MT{z:1,a:2}", "cpu|MT{a:2,z:1}"},
      {"cpu|ST[v:b\"\"]", "cpu|ST[v:]"},
  };
  for (const auto &c : cases) {
    std::string ca = canon(c.a), cb = canon(c.b);
    EXPECT_EQ(ca, cb) << c.a << " vs " << c.b;
    // Two spellings refused with the same code would also compare equal, so the pair must be shown
    // to be accepted. rfind with position 0 matches only at the start.
    EXPECT_EQ(ca.rfind("ERR", 0), std::string::npos) << c.a;
  }
}

struct form_case {
  std::string in;
  std::string want;
};

TEST(YarlCanonical, ExactFormsAndIdempotence) {
  const form_case cases[] = {
      {"plain", "plain"},
      {"a|b", "a|b"},  // a '|' that opens no block is plain text
      {"", ""},
      {"cpu|ST[b:2,a:1]", "cpu|ST[a:1,b:2]"},
      // A category holding ':' can only be written quoted.
      {"cpu|ST[b\"YTpi\":c]", "cpu|ST[b\"YTpi\":c]"},
      // The value may hold ':' plainly: the first ':' ends the category.
      {"cpu|ST[url:http://x]", "cpu|ST[url:http://x]"},
      {"cpu|ST[v:a]b]", "ERR-1"},
      {"cpu|ST[b:1]|ST[a:2]", "cpu|ST[b:1]|ST[a:2]"},
      // Spaces and other bytes are accepted plainly but written quoted.
      {"cpu|ST[msg:hello world]", "cpu|ST[msg:b\"aGVsbG8gd29ybGQ=\"]"},
      {"cpu|ST[k:\x01\xff]", "cpu|ST[k:b\"Af8=\"]"},
      {"cpu|ST[k:b\"aGVsbG8sIHdvcmxk\"]", "cpu|ST[k:b\"aGVsbG8sIHdvcmxk\"]"},
  };
  for (const auto &c : cases) {
    std::string got = canon(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // A refusal is not a name, so feeding "ERR-1" back in would say nothing about idempotence.
    if (got.rfind("ERR", 0) != 0) {
      EXPECT_EQ(canon(got), got) << "not idempotent: " << c.in;
    }
  }
}

TEST(YarlCanonical, MergingJoinsBlocksOfOneKind) {
  EXPECT_EQ(canon("cpu|ST[y:1]|MT{m:1}|ST[x:2,y:1]", true, true), "cpu|ST[x:2,y:1]|MT{m:1}");
  // Without sorting, order is kept but spelling is still normalised.
  EXPECT_EQ(canon("cpu|ST[b:1,a\"]", false), "ERR-1");
  // b"YQ==" decodes to a, which needs no quotes and so comes out plain. The second b:1 stays
  // because this call does not sort; the sorted calls drop repeats.
  EXPECT_EQ(canon("cpu|ST[b:1,b\"YQ==\":2,b:1]", false), "cpu|ST[b:1,a:2,b:1]");
}

TEST(YarlCanonical, MalformedNamesAreRefused) {
  const struct {
    std::string in;
    ssize_t code;
  } cases[] = {
      {"cpu|ST[x:y", YARL_ERR_SYNTAX},
      {"cpu|ST[:y]", YARL_ERR_SYNTAX},
      {"cpu|ST[x:y,,z:w]", YARL_ERR_SYNTAX},
      {"cpu|ST[x:y,]", YARL_ERR_SYNTAX},
      {"cpu|ST[x:y]junk", YARL_ERR_SYNTAX},
      {"cpu|ST[x:y]|junk", YARL_ERR_SYNTAX},
      {"cpu|ST[x\"y:1]", YARL_ERR_SYNTAX},
      {"cpu|ST[x{y:1]", YARL_ERR_SYNTAX},
      {"cpu|MT{x:y", YARL_ERR_SYNTAX},
      {"cpu|ST[b\"!!!!\":1]", YARL_ERR_QUOTING},
      {"cpu|ST[b\"YQ\":1]", YARL_ERR_QUOTING},    // unpadded
      {"cpu|ST[b\"YR==\":1]", YARL_ERR_QUOTING},  // stray bits: a second spelling of "a"
      {"cpu|ST[b\"YQ==:1]", YARL_ERR_SYNTAX},     // unterminated quote
      {std::string("cp\0u", 4), YARL_ERR_NUL},
      {"cpu|ST[" + std::string(255, 'c') + ":v]", YARL_ERR_TOO_LONG},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_EQ(yarl_metric_canonicalize_ex(c.in.data(), c.in.size(), out, sizeof out, true, true, false),
              c.code)
        << c.in;
  }
  // 254 category bytes and the ':' are the most a tag may have.
  EXPECT_EQ(canon("cpu|ST[" + std::string(254, 'c') + ":v]").size(), 3 + 4 + 254 + 3u);
}

TEST(YarlCanonical, ShortBufferGetsTheFullLengthAndNoOverrun) {
  const std::string in = "cpu|ST[b:2,a:1]";
  char out[8];
  memset(out, 'X', sizeof out);
  // Only 4 of the 8 bytes are offered, so out[4] is a guard that shows a write past the limit. The
  // result still counts the whole form: 4 for cpu|, 3 for ST[, 7 for the tags and 1 for the
  // bracket make 15.
  ssize_t n = yarl_metric_canonicalize_ex(in.data(), in.size(), out, 4, true, true, false);
  EXPECT_EQ(n, 15);
  EXPECT_EQ(std::string(out, 4), "cpu|");
  EXPECT_EQ(out[4], 'X');
  // An exact fit has no room for the NUL, which is then left out.
  char exact[16];
  memset(exact, 'X', sizeof exact);
  EXPECT_EQ(yarl_metric_canonicalize_ex(in.data(), in.size(), exact, 15, true, true, false), 15);
  EXPECT_EQ(exact[15], 'X');
  EXPECT_EQ(yarl_metric_canonicalize_ex(in.data(), in.size(), exact, 16, true, true, false), 15);
  EXPECT_EQ(exact[15], '\0');
}

struct seen_tag {
  std::string cat, val;
};
std::vector<seen_tag> g_seen;

// The category arrives with its ':', so the reserved one has to be compared as "__name:".
// Returning false refuses the tag; it is recorded first, so refused tags appear in g_seen too.
bool record_and_refuse_reserved(const char *cat, size_t cat_len, const char *val, size_t val_len) {
  g_seen.push_back({std::string(cat, cat_len), std::string(val, val_len)});
  return std::string(cat, cat_len) != "__name:";
}

TEST(YarlTagset, ParsesSortedDecodedTags) {
  yarl_metric_tagset_t set;
  const std::string text = "zone:b\"ZXUtMQ==\",app:web,app:web,a";
  ASSERT_EQ(yarl_metric_tagset_init(&set, text.data(), text.size()), 0);
  ASSERT_EQ(set.tag_count, 3);
  const char *want[] = {"a:", "app:web", "zone:eu-1"};
  // The ':' counts as part of the category, so the valueless tag a is stored as a: with size 2,
  // and zone: has 5.
  const int cat_sizes[] = {2, 4, 5};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::string(set.tags[i].tag, set.tags[i].total_size), want[i]);
    EXPECT_EQ(set.tags[i].category_size, cat_sizes[i]);
  }
  // Counts the decoded tags and the commas between them: 2 + 7 + 9 + 2 = 20.
  EXPECT_EQ(set.canonical_size, (int)strlen("a:,app:web,zone:eu-1"));
  yarl_metric_tagset_cleanup(&set);
  EXPECT_EQ(set.tags, nullptr);
  EXPECT_EQ(set.tag_count, 0);
}

TEST(YarlTagset, ValidationSeesDecodedCategoriesAndCanRefuse) {
  yarl_metric_tagset_context_t *ctx = yarl_metric_tagset_context_alloc();
  ASSERT_NE(ctx, nullptr);
  yarl_metric_tagset_context_set_validate_function(ctx, record_and_refuse_reserved);
  yarl_metric_tagset_t set;

  g_seen.clear();
  std::string ok = "host:a,b\"cmFjaw==\":r1";
  ASSERT_EQ(yarl_metric_tagset_init_with_context(&set, ok.data(), ok.size(), ctx), 0);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].cat, "host:");
  EXPECT_EQ(g_seen[1].cat, "rack:");
  EXPECT_EQ(g_seen[1].val, "r1");
  yarl_metric_tagset_cleanup(&set);

  // The quoted spelling of a refused category is refused too.
  for (std::string bad : {"__name:x", "b\"X19uYW1l\":x", "a:1,__name:"}) {
    EXPECT_EQ(yarl_metric_tagset_init_with_context(&set, bad.data(), bad.size(), ctx), YARL_ERR_REFUSED)
        << bad;
    // The last case puts an acceptable tag ahead of the refused one; not even that tag may stay in
    // the set.
    EXPECT_EQ(set.tag_count, 0);
    EXPECT_EQ(set.tags, nullptr);
  }
  yarl_metric_tagset_context_free(ctx);
}

TEST(YarlTagset, EmptyAndMalformedText) {
  yarl_metric_tagset_t set;
  EXPECT_EQ(yarl_metric_tagset_init(&set, nullptr, 0), 0);
  EXPECT_EQ(set.tag_count, 0);
  yarl_metric_tagset_cleanup(&set);
  for (std::string bad : {",", "a:1,", ":v", "b\"@@@@\""}) {
    // Any negative code will do here, but the set must still come back empty.
    EXPECT_LT(yarl_metric_tagset_init(&set, bad.data(), bad.size()), 0) << bad;
    EXPECT_EQ(set.tags, nullptr);
  }
  yarl_metric_tagset_cleanup(nullptr);
}

}  // namespace
