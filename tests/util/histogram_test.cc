/*
 * Checks the decoding of tab-separated histogram lines and the linked lists that collect their
 * results. decode runs one line through decode_histogram_string and keeps everything it produced
 * in a decoded, whose destructor releases it. The list tests follow ownership: a successful add
 * takes over the text or histogram and holds one more reference to the locator, and
 * free_histogram_entry_chain gives all of that back. A refused add leaves both with the caller, so
 * reference counts are compared before and after.
 */
#include "util/histogram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_uuid.h"

namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The string is first sized to the estimate, then cut to the length that hist_serialize_b64
// returns.
std::string b64_of(std::initializer_list<std::pair<double, uint64_t>> samples) {
  histogram_t *h = hist_alloc();
  for (auto &[v, c] : samples) hist_insert(h, v, c);
  std::string s(hist_serialize_b64_estimate(h), '\0');
  ssize_t n = hist_serialize_b64(h, s.data(), s.size());
  hist_free(h);
  s.resize(size_t(n));
  return s;
}

struct decoded {
  int rc = 0;
  uint64_t ms = 0;
  // The address 0x1 is a marker that is compared but not followed. It tells a locator left alone
  // from one set to null, which the tests treat as different results.
  mirvel_metric_locator_t *ml = reinterpret_cast<mirvel_metric_locator_t *>(0x1);  // "not written"
  metric_value_t value{};
  std::string cid;
  // Skips both null and the marker, since neither holds a reference to drop.
  ~decoded() {
    if (ml && ml != reinterpret_cast<mirvel_metric_locator_t *>(0x1)) mirvel_metric_locator_deref(ml);
    if (!value.is_null) std::free(value.storage.v_string);
  }
};

// The buffer has one byte more than the length passed on and is filled with zeroes, so the copied
// field is terminated even when it is cut short. A cid_len of 0 passes a null pointer.
void decode(const std::string &line, bool bundled, int cid_len, decoded &d) {
  std::vector<char> cid(cid_len > 0 ? size_t(cid_len) + 1 : 1, '\0');
  // Set before the call so that, if a line is refused early, the destructor does not try to free a
  // text that was not stored.
  d.value.is_null = true;
  d.rc = decode_histogram_string(line.c_str(), &d.ms, &d.ml, &d.value, bundled,
                                 cid_len > 0 ? cid.data() : nullptr, cid_len > 0 ? size_t(cid_len) : 0);
  d.cid = cid.data();
}

struct decode_case {
  const char *name;
  std::string line;
  bool bundled;
  int cid_len;  // 0: no cid_str
  int rc;
  uint64_t ms;
  int account;
  bool null_value;
  std::string text;  // stored text when not null
};

const std::string kHist = b64_of({{1.5, 3}, {20, 1}});

class DecodeLine : public testing::TestWithParam<decode_case> {};

TEST_P(DecodeLine, GivesResultTimeAccountAndValue) {
  const auto &c = GetParam();
  decoded d;
  decode(c.line, c.bundled, c.cid_len, d);
  ASSERT_EQ(d.rc, c.rc);
  // Lines refused with these codes leave the locator as it was. With -8 it is set to null instead,
  // so that case is checked apart.
  if (c.rc <= -1 && c.rc >= -7) {
    EXPECT_EQ(d.ml, reinterpret_cast<mirvel_metric_locator_t *>(0x1)) << "locator written";
    return;
  }
  if (c.rc == -8) {
    EXPECT_EQ(d.ml, nullptr);
    return;
  }
  EXPECT_EQ(d.ms, c.ms);
  EXPECT_EQ(d.value.whence_ms, c.ms);
  ASSERT_NE(d.ml, nullptr);
  EXPECT_EQ(mirvel_metric_locator_get_account_id(d.ml), c.account);
  EXPECT_EQ(mirvel_metric_locator_get_type(d.ml), METRIC_TYPE_HISTOGRAM);
  EXPECT_EQ(d.value.type, MIRVEL_METRIC_STRING);
  EXPECT_EQ(d.value.is_null, c.null_value);
  if (!c.null_value) {
    EXPECT_EQ(d.value.storage.v_string, c.text);
  } else {
    // A value that cannot be decoded does not refuse the line: the result is still 1, with time
    // and locator set, but no text is kept.
    EXPECT_EQ(d.value.storage.v_string, nullptr);
  }
}

// A bundled line has no source field, so the time comes right after H1. Milliseconds are cut and
// not rounded: 10.0019 seconds gives 10001. A trailing line end stays in the stored text although
// the value decodes. The account number is found just when a cid buffer is given and is long
// enough to reach it; otherwise the account is 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeLine,
    testing::Values(
        decode_case{"fraction_of_seconds", "H1\tsrc\t1500000000.25\t" + kUuid + "\tlatency\t" + kHist, false,
                    0, 1, 1500000000250, 0, false, kHist},
        decode_case{"whole_seconds_bundled", "H1\t1500000000\t" + kUuid + "\tlatency\t" + kHist, true, 0, 1,
                    1500000000000, 0, false, kHist},
        decode_case{"fraction_truncated", "H1\ts\t10.0019\t" + kUuid + "\tx\t" + kHist, false, 0, 1, 10001, 0,
                    false, kHist},
        decode_case{"newline_stored_not_decoded", "H1\ts\t1\t" + kUuid + "\tx\t" + kHist + "\n", false, 0, 1,
                    1000, 0, false, kHist + "\n"},
        decode_case{"crlf_stored_not_decoded", "H1\ts\t1\t" + kUuid + "\tx\t" + kHist + "\r\n", false, 0, 1,
                    1000, 0, false, kHist + "\r\n"},
        decode_case{"check_of_36_has_account_0", "H1\ts\t1\t" + kUuid + "\tx\t" + kHist, false, 64, 1, 1000,
                    0, false, kHist},
        decode_case{"account_marker_read_with_cid", "H1\ts\t1\tacct`c_42`" + kUuid + "\tx\t" + kHist, false,
                    64, 1, 1000, 42, false, kHist},
        decode_case{"account_marker_ignored_without_cid", "H1\ts\t1\tacct`c_42`" + kUuid + "\tx\t" + kHist,
                    false, 0, 1, 1000, 0, false, kHist},
        decode_case{"account_marker_past_short_cid", "H1\ts\t1\tacct`c_42`" + kUuid + "\tx\t" + kHist, false,
                    6, 1, 1000, 0, false, kHist},
        decode_case{"undecodable_value_is_null", "H1\ts\t1\t" + kUuid + "\tx\tnot*base64", false, 0, 1, 1000,
                    0, true, ""},
        decode_case{"empty_value_is_null", "H1\ts\t1\t" + kUuid + "\tx\t", false, 0, 1, 1000, 0, true, ""},
        decode_case{"lone_newline_value_is_null", "H1\ts\t1\t" + kUuid + "\tx\t\n", false, 0, 1, 1000, 0,
                    true, ""},
        decode_case{"no_tab_at_all", "H1 1500000000", false, 0, -1, 0, 0, true, ""},
        decode_case{"no_second_tab", "H1\tsrc 1500000000", false, 0, -1, 0, 0, true, ""},
        decode_case{"no_tab_after_time", "H1\ts\t1500000000", false, 0, -2, 0, 0, true, ""},
        decode_case{"no_tab_after_check", "H1\ts\t1\t" + kUuid, false, 0, -3, 0, 0, true, ""},
        decode_case{"no_tab_after_name", "H1\ts\t1\t" + kUuid + "\tname", false, 0, -4, 0, 0, true, ""},
        decode_case{"check_of_35", "H1\ts\t1\t" + kUuid.substr(1) + "\tx\t" + kHist, false, 0, -6, 0, 0, true,
                    ""},
        decode_case{"malformed_uuid", "H1\ts\t1\t0f8fad5b-d9cb-469f-a165-70867728950g\tx\t" + kHist, false, 0,
                    -7, 0, 0, true, ""},
        decode_case{"two_stream_tag_blocks", "H1\ts\t1\t" + kUuid + "\tx|ST[a:b]|ST[c:d]\t" + kHist, false, 0,
                    -8, 0, 0, true, ""}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(DecodeLine, CheckFieldIsCopiedUpToTheGivenLength) {
  decoded d;
  decode("H1\ts\t1\tacct`c_42`" + kUuid + "\tx\t" + kHist, false, 64, d);
  ASSERT_EQ(d.rc, 1);
  EXPECT_EQ(d.cid, "acct`c_42`" + kUuid);
  decoded e;
  decode("H1\ts\t1\tacct`c_42`" + kUuid + "\tx\t" + kHist, false, 8, e);
  // Eight characters end in the middle of 42, so the account becomes 4. The buffer's length thus
  // affects the locator and not just the copied text.
  EXPECT_EQ(e.cid, "acct`c_4");
  EXPECT_EQ(mirvel_metric_locator_get_account_id(e.ml), 4) << "the number is read from the copy";
}

// ---- entry lists ----

struct ml_holder {
  mirvel_metric_locator_t *ml;
  ml_holder() {
    unsigned char u[16];
    kest_uuid_parse(kUuid.c_str(), u);
    mem_reader_t r;
    mem_reader_init_mem(&r, "latency", 7);
    ml = mirvel_metric_locator_create_full(0, METRIC_TYPE_HISTOGRAM, u, &r);
  }
  ~ml_holder() { mirvel_metric_locator_deref(ml); }
};

// The text is allocated with strdup because a successful add hands it to the list, which releases
// it later. After a refused add the test has to free it.
metric_value_t text_value(const std::string &s) {
  metric_value_t v{};
  v.type = MIRVEL_METRIC_STRING;
  v.storage.v_string = strdup(s.c_str());
  return v;
}

TEST(EntryList, AddingTextMovesItIntoTheListAndFreeReleasesEveryReference) {
  ml_holder m;
  histogram_data_t list{};
  for (int i = 0; i < 3; i++) {
    metric_value_t v = text_value(kHist);
    ASSERT_EQ(add_histogram_to_list(&list, 1000 + i, m.ml, &v, i == 1, nullptr), 1);
    // The value is emptied by the add, so a caller that later cleans it up does not free the
    // list's text.
    EXPECT_TRUE(v.is_null);
    EXPECT_EQ(v.storage.v_string, nullptr);
  }
  EXPECT_EQ(list.count, 3);
  // Three entries and the holder.
  EXPECT_EQ(m.ml->ref_cnt, 4u);
  int n = 0;
  for (auto *e = list.head; e; e = e->next, n++) {
    EXPECT_EQ(e->offset, 1000u + n);
    EXPECT_EQ(e->cumulative, n == 1);
    EXPECT_STREQ(e->histogram, kHist.c_str());
    EXPECT_EQ(e->materialized_histogram, nullptr);
    EXPECT_EQ(e->metric_locator, m.ml);
    EXPECT_EQ(e->target_count, 0);
    EXPECT_EQ(e->arf, nullptr);
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(list.tail->next, nullptr);
  free_histogram_entry_chain(list.head);
  EXPECT_EQ(m.ml->ref_cnt, 1u);
  free_histogram_entry_chain(nullptr);
}

// Nothing is allocated for the first three values, so no cleanup follows them. They cover a null
// value, text without a pointer and a type that is not text.
TEST(EntryList, RefusedAdditionsChangeNothing) {
  ml_holder m;
  histogram_data_t list{};
  metric_value_t null_value{};
  null_value.type = MIRVEL_METRIC_STRING;
  null_value.is_null = true;
  metric_value_t no_text{};  // claims text, holds none
  no_text.type = MIRVEL_METRIC_STRING;
  metric_value_t a_double{};
  a_double.type = MIRVEL_METRIC_DOUBLE;
  a_double.storage.v_double = 2.5;
  for (metric_value_t *v : {&null_value, &no_text, &a_double}) {
    EXPECT_EQ(add_histogram_to_list(&list, 1, m.ml, v, false, nullptr), 0);
  }
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(m.ml->ref_cnt, 1u);

  // A list whose head is set but tail is not has been broken by a caller.
  metric_value_t v = text_value(kHist);
  ASSERT_EQ(add_histogram_to_list(&list, 1, m.ml, &v, false, nullptr), 1);
  histogram_entries_t *head = list.head;
  // With no tail there is no place to link a new entry. Both ways of adding must notice this
  // before taking anything from the caller.
  list.tail = nullptr;
  metric_value_t w = text_value(kHist);
  EXPECT_EQ(add_histogram_to_list(&list, 2, m.ml, &w, false, nullptr), 0);
  EXPECT_FALSE(w.is_null) << "the caller keeps its text";
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.head, head);
  EXPECT_EQ(head->next, nullptr);
  histogram_t *h = hist_alloc();
  EXPECT_EQ(add_materialized_histogram_to_list(&list, 3, m.ml, h, false, nullptr), 0);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(m.ml->ref_cnt, 2u);
  hist_free(h);  // still the caller's
  std::free(w.storage.v_string);
  // The entry is still reachable through head, which is enough to free it without a tail.
  free_histogram_entry_chain(list.head);
  EXPECT_EQ(m.ml->ref_cnt, 1u);
}

// The same histogram goes through three refused calls before the one that succeeds, so a refusal
// that freed it would spoil the later steps.
TEST(EntryList, MaterializedHistogramsAreTakenOverAndNullArgumentsRefused) {
  ml_holder m;
  histogram_data_t list{};
  histogram_t *h = hist_alloc();
  hist_insert(h, 3.0, 7);
  EXPECT_EQ(add_materialized_histogram_to_list(nullptr, 1, m.ml, h, true, nullptr), 0);
  EXPECT_EQ(add_materialized_histogram_to_list(&list, 1, nullptr, h, true, nullptr), 0);
  EXPECT_EQ(add_materialized_histogram_to_list(&list, 1, m.ml, nullptr, true, nullptr), 0);
  EXPECT_EQ(list.count, 0);
  ASSERT_EQ(add_materialized_histogram_to_list(&list, 5, m.ml, h, true, nullptr), 1);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.head, list.tail);
  EXPECT_EQ(list.head->materialized_histogram, h);
  EXPECT_EQ(list.head->histogram, nullptr);
  EXPECT_TRUE(list.head->cumulative);
  EXPECT_EQ(m.ml->ref_cnt, 2u);
  free_histogram_entry_chain(list.head);  // frees h too (ASan would see a leak otherwise)
  EXPECT_EQ(m.ml->ref_cnt, 1u);
}

TEST(EntryListDeathTest, FreeingAnEntryStillInUseIsFatal) {
  ml_holder m;
  histogram_data_t list{};
  metric_value_t v = text_value(kHist);
  ASSERT_EQ(add_histogram_to_list(&list, 1, m.ml, &v, false, nullptr), 1);
  // Any pointer that is not null will do here, as the check compares arf with null.
  list.head->arf = &list;
  EXPECT_DEATH(free_histogram_entry_chain(list.head), "assertion \\(prev->arf == NULL\\)");
  // The death check runs its statement in a child process, so the list is still whole here. arf
  // must be cleared before the chain can be freed.
  list.head->arf = nullptr;
  free_histogram_entry_chain(list.head);
}

TEST(EntryList, TwoThreadsShareOneListUnderItsMutex) {
  ml_holder m;
  histogram_data_t list{};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  constexpr int kPerThread = 2000;
  // Odd steps add text and even steps add a ready histogram, so both functions compete for the
  // same lock. The offset carries the thread's id in its high 32 bits and the step in its low 32,
  // which lets the walk below sort out who added what.
  auto adder = [&](int id) {
    for (int i = 0; i < kPerThread; i++) {
      if (i % 2) {
        metric_value_t v = text_value(kHist);
        ASSERT_EQ(add_histogram_to_list(&list, uint64_t(id) << 32 | uint64_t(i), m.ml, &v, false, &lock), 1);
      } else {
        ASSERT_EQ(add_materialized_histogram_to_list(&list, uint64_t(id) << 32 | uint64_t(i), m.ml,
                                                     hist_alloc(), false, &lock),
                  1);
      }
    }
  };
  std::thread a(adder, 1), b(adder, 2);
  // The walk below takes no lock, so both threads must have finished first.
  a.join();
  b.join();
  EXPECT_EQ(list.count, 2 * kPerThread);
  // Each thread's entries keep their order; nothing is lost or linked twice.
  int n = 0;
  // Indexed by thread id, 1 or 2, so slot 0 stays unused. It holds the step expected next from
  // that thread; a lost, repeated or swapped entry breaks the sequence.
  int next_of[3] = {0, 0, 0};
  for (auto *e = list.head; e; e = e->next, n++) {
    int id = int(e->offset >> 32);
    ASSERT_TRUE(id == 1 || id == 2);
    EXPECT_EQ(int(e->offset & 0xffffffff), next_of[id]++);
    if (!e->next) {
      EXPECT_EQ(e, list.tail);
    }
  }
  EXPECT_EQ(n, 2 * kPerThread);
  EXPECT_EQ(m.ml->ref_cnt, uint32_t(2 * kPerThread + 1));
  free_histogram_entry_chain(list.head);
  EXPECT_EQ(m.ml->ref_cnt, 1u);
}

}  // namespace
