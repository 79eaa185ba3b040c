/*
 * Pins down how a metric locator behaves on a single thread: identity, text and JSON forms,
 * attributes, activity windows and last values. Most tests build a locator from a name and a fixed
 * UUID, hold it in an owner that drops the reference, and compare accessor results with literal or
 * recomputed values. Identity rests on the canonical name, so several tests feed different
 * spellings through creation and compare keys and hashes. Activity and last values also depend on
 * process-wide settings, which the fixtures restore after each test. Text returned by a locator
 * must be read inside a memory section.
 */
#include "util/metric_locator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/kest_b64.h"
#include "kest/kest_json.h"
#include "kest/kest_memory.h"
#include "kest/kest_uuid.h"
#include "topo/topo_hash.h"

namespace {

const char *kUuidText = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Turns UUID text into its 16 bytes and fails the running test if the text does not parse.
struct uuid16 {
  unsigned char b[16];
  uuid16(const char *text = kUuidText) { EXPECT_EQ(kest_uuid_parse(text, b), 0); }
};

// Owns one reference.
struct ml_ptr {
  mirvel_metric_locator_t *p = nullptr;
  ml_ptr(mirvel_metric_locator_t *x = nullptr) : p(x) {}
  // Copying is off because two owners of one reference would drop it twice.
  ml_ptr(const ml_ptr &) = delete;
  ml_ptr &operator=(const ml_ptr &) = delete;
  ~ml_ptr() {
    if (p) mirvel_metric_locator_deref(p);
  }
  mirvel_metric_locator_t *operator->() const { return p; }
  mirvel_metric_locator_t *get() const { return p; }
};

// Hands the caller one reference, or null when the name is refused. The length is passed along
// with the data, so a name with a NUL inside reaches the creation code whole.
mirvel_metric_locator_t *make(const std::string &name, const char *uuid = kUuidText,
                              mirvel_metric_locator_metric_type_e type = METRIC_TYPE_NUMERIC) {
  uuid16 u(uuid);
  mem_reader_t r;
  mem_reader_init_mem(&r, name.data(), name.size());
  return mirvel_metric_locator_create(u.b, &r, type);
}

// The buffer takes the longest possible key. A shorter one could make the call return null, from
// which no string can be built.
std::string key_of(const mirvel_metric_locator_t *ml) {
  std::vector<char> buf(MAX_METRIC_NAME_WITH_UUID_LEN);
  return mirvel_metric_locator_get_key(ml, buf.data(), buf.size());
}

// Hashes the expected key separately, to compare with the hash stored in a locator. The 65 bytes
// are two hex digits for each of 32 bytes and the terminator.
std::string sha_hex(const std::string &s) {
  uint8_t d[32];
  topo_hash(s.data(), s.size(), d);
  char hex[65];
  topo_hash_to_hex(d, hex);
  return hex;
}

std::string hex_of(const unsigned char *h) {
  char hex[65];
  topo_hash_to_hex(h, hex);
  return hex;
}

TEST(MetricLocatorCreate, IdentityOfATaggedName) {
  ml_ptr ml(make("cpu|ST[zone:eu,host:a]"));
  ASSERT_NE(ml.get(), nullptr);
  EXPECT_STREQ(mirvel_metric_locator_get_name_with_tags(ml.get()), "cpu|ST[host:a,zone:eu]");
  // "cpu" is 3 characters and "|ST[host:a,zone:eu]" another 19. The tags were given as zone, host
  // and come back sorted.
  EXPECT_EQ(mirvel_metric_locator_get_name_len_with_tags(ml.get()), 22u);
  EXPECT_EQ(mirvel_metric_locator_get_name_len_without_tags(ml.get()), 3u);
  mem_reader_t untagged = mirvel_metric_locator_get_name_buf_without_tags(ml.get());
  // Built with an explicit size because the untagged name is a prefix of a longer text and does
  // not end in a NUL there.
  EXPECT_EQ(std::string(untagged.input_buffer, untagged.input_buffer_size), "cpu");
  const std::string key = std::string(kUuidText) + "-cpu|ST[host:a,zone:eu]";
  EXPECT_EQ(key_of(ml.get()), key);
  EXPECT_EQ(hex_of(mirvel_metric_locator_get_hash(ml.get())), sha_hex(key));
  const yarl_metric_tagset_t *tags = mirvel_metric_locator_get_stream_tags(ml.get());
  ASSERT_EQ(tags->tag_count, 2);
  EXPECT_EQ(std::string(tags->tags[0].tag, tags->tags[0].total_size), "host:a");
  EXPECT_EQ(ml->ref_cnt, 1u);
  EXPECT_EQ(mirvel_metric_locator_get_account_id(ml.get()), MIRVEL_METRIC_LOCATOR_UNKNOWN_ACCOUNT_ID);

  // The whole locator lives in one block: data, name, hash and UUID follow it.
  const char *base = reinterpret_cast<const char *>(ml.get());
  const auto *d = ml->immutable;
  EXPECT_EQ(reinterpret_cast<const char *>(d), base + sizeof(mirvel_metric_locator_t));
  EXPECT_EQ(d->key_mem, reinterpret_cast<const char *>(d) + sizeof(*d));
  // The extra byte after key_len is the name's terminator; the 32-byte hash starts right behind
  // it.
  EXPECT_EQ(reinterpret_cast<const char *>(d->hash), d->key_mem + d->key_len + 1);
  EXPECT_EQ(d->check_uuid, d->hash + 32);
}

TEST(MetricLocatorCreate, EquivalentSpellingsAreOneMetric) {
  ml_ptr a(make("cpu|ST[b:2,a:1]|MT{m:1}"));
  ml_ptr b(make("cpu|MT{m:1}|ST[a:1,b\"Mg==\"]"));
  // b"Mg==" is the category "2" with no value: a different tag.
  ml_ptr c(make("cpu|MT{m:1}|ST[a:1,b:b\"Mg==\",a:1]"));
  ASSERT_TRUE(a.get() && b.get() && c.get());
  EXPECT_FALSE(mirvel_metric_locator_equal(a.get(), b.get()));
  // The spelling of c differs from a in the order of sections and tags, in a quoted value ("Mg=="
  // decodes to "2") and in a repeated a:1. All of that disappears in the canonical form, so key
  // and identity agree.
  EXPECT_TRUE(mirvel_metric_locator_equal(a.get(), c.get()));
  EXPECT_TRUE(mirvel_metric_locator_matches(a.get(), c.get()));
  EXPECT_EQ(key_of(a.get()), key_of(c.get()));
  ml_ptr other_uuid(make("cpu|ST[b:2,a:1]|MT{m:1}", "1f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(mirvel_metric_locator_equal(a.get(), other_uuid.get()));
  EXPECT_FALSE(mirvel_metric_locator_matches(a.get(), other_uuid.get()));
  // The UUIDs differ only in their first byte, 0f against 1f, so the first sorts lower.
  EXPECT_LT(mirvel_metric_locator_uuid_cmp(a.get(), other_uuid.get()), 0);
  // Two nulls match each other, but equal refuses null even on both sides.
  EXPECT_TRUE(mirvel_metric_locator_matches(nullptr, nullptr));
  EXPECT_FALSE(mirvel_metric_locator_matches(a.get(), nullptr));
  EXPECT_FALSE(mirvel_metric_locator_equal(nullptr, nullptr));
}

TEST(MetricLocatorCreate, EmptyName) {
  uuid16 u;
  // A missing reader and an empty one must give the same locator.
  for (bool null_reader : {true, false}) {
    mem_reader_t empty;
    mem_reader_init_empty(&empty);
    ml_ptr ml(mirvel_metric_locator_create(u.b, null_reader ? nullptr : &empty, METRIC_TYPE_TEXT));
    ASSERT_NE(ml.get(), nullptr);
    std::string key = key_of(ml.get());
    EXPECT_EQ(key, std::string(kUuidText) + "-");
    EXPECT_EQ(key.size(), 37u);
    EXPECT_EQ(hex_of(mirvel_metric_locator_get_hash(ml.get())), sha_hex(key));
    char path[64];
    // The result is the offset at which an encoded name would start (36 characters and a
    // separator), not the length of the text. With no name the text stops after the UUID.
    EXPECT_EQ(mirvel_metric_locator_b64_path(ml.get(), path, sizeof path), 37u);
    EXPECT_STREQ(path, kUuidText);
    mem_reader_t n = mirvel_metric_locator_get_name_buf_with_tags(ml.get());
    EXPECT_EQ(n.input_buffer, nullptr);
    EXPECT_EQ(n.input_buffer_size, 0u);
  }
}

TEST(MetricLocatorCreate, RefusedNames) {
  // Covers a second ST section, reserved tag categories in plain and quoted form, a missing
  // bracket, an unknown section, a NUL inside the name, and lengths from 4096 up. The NUL case
  // gives its length explicitly, as a plain literal would end at "a".
  const std::string refused[] = {
      "a|ST[x:y]|ST[z:w]",
      "a|ST[__name:x]",
      "a|ST[__check_uuid:x]",
      "a|ST[b\"X19hY3Rpdml0eQ==\":1]",  // quoted "__activity"
      "a|ST[x:y",
      "a|xST[a:b]",
      std::string("a\0b", 3),
      std::string(4096, 'n'),
      std::string(5000, 'n'),
  };
  for (const auto &name : refused) EXPECT_EQ(make(name), nullptr) << name.substr(0, 40);
  ml_ptr longest(make(std::string(4095, 'n')));
  ASSERT_NE(longest.get(), nullptr);
  EXPECT_EQ(mirvel_metric_locator_get_name_len_with_tags(longest.get()), 4095u);
  // The limit is on the canonical form: a long spelling that shortens is fine.
  std::string dup = "cpu|ST[";
  while (dup.size() < 5000) dup += "a:1,";
  // Ends the list with one more copy of the same tag, so over 5000 characters reduce to a single
  // a:1.
  dup += "a:1]";
  ml_ptr shortened(make(dup));
  ASSERT_NE(shortened.get(), nullptr);
  EXPECT_STREQ(mirvel_metric_locator_get_name_with_tags(shortened.get()), "cpu|ST[a:1]");
}

TEST(MetricLocatorKey, BufferBounds) {
  ml_ptr ml(make("abc"));
  // A key needs the name, 36 UUID characters, a dash and a terminator: 3 + 38 = 41 bytes. With 40
  // the call returns null and leaves the buffer as it was, which the 'X' shows.
  std::vector<char> buf(3 + 38, 'X');
  EXPECT_EQ(mirvel_metric_locator_get_key(ml.get(), buf.data(), buf.size() - 1), nullptr);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(mirvel_metric_locator_get_key(ml.get(), buf.data(), buf.size()), buf.data());
  EXPECT_EQ(std::string(buf.data()), std::string(kUuidText) + "-abc");

  char ubuf[37];
  mem_reader_t out;
  // The reader serves as output here: its size goes in as the room available, 37, and comes back
  // as the text length, 36.
  mem_reader_init_mem(&out, ubuf, sizeof ubuf);
  mirvel_metric_locator_get_check_uuid_str_buf(ml.get(), &out);
  EXPECT_EQ(out.input_buffer_size, 36u);
  EXPECT_STREQ(ubuf, kUuidText);
  unsigned char raw[16];
  mirvel_metric_locator_get_check_uuid(ml.get(), raw);
  EXPECT_EQ(memcmp(raw, uuid16().b, 16), 0);
}

TEST(MetricLocatorKeyDeathTest, ShortUuidBufferIsFatal) {
  ml_ptr ml(make("abc"));
  // Room for the 36 characters but not for the terminator, which ends the process instead of
  // giving a shortened UUID.
  char ubuf[36];
  mem_reader_t out;
  mem_reader_init_mem(&out, ubuf, sizeof ubuf);
  EXPECT_DEATH(mirvel_metric_locator_get_check_uuid_str_buf(ml.get(), &out),
               "does not allocate enough space");
}

TEST(MetricLocatorB64, PathRoundTripAndNoSlash) {
  // '?' '?' '?' encodes as "Pz8/": a '/' that the path must not hold.
  for (const std::string &name :
       std::vector<std::string>{"a", "cpu|ST[host:web]", "???", "\xff\xfe|x", std::string(200, 'q')}) {
    ml_ptr ml(make(name));
    ASSERT_NE(ml.get(), nullptr) << name;
    // 37 bytes for the UUID and slash, the encoded name, and a terminator. One byte less has to
    // return 0.
    std::vector<char> path(37 + kest_b64_encode_len(name.size()) + 1);
    EXPECT_EQ(mirvel_metric_locator_b64_path(ml.get(), path.data(), path.size() - 1), 0u);
    ASSERT_EQ(mirvel_metric_locator_b64_path(ml.get(), path.data(), path.size()), 37u);
    std::string p(path.data());
    EXPECT_EQ(p.substr(0, 37), std::string(kUuidText) + "/");
    // The search starts at 37 because the separator itself sits at index 36.
    EXPECT_EQ(p.find('/', 37), std::string::npos) << p;
    ml_ptr back(mirvel_metric_locator_from_b64_path(kUuidText, p.c_str() + 37));
    ASSERT_NE(back.get(), nullptr) << p;
    EXPECT_TRUE(mirvel_metric_locator_equal(ml.get(), back.get()));
    // The path holds only the UUID and the name, so a locator read back from it gets the numeric
    // type and account 0.
    EXPECT_EQ(mirvel_metric_locator_get_type(back.get()), METRIC_TYPE_NUMERIC);
    EXPECT_EQ(mirvel_metric_locator_get_account_id(back.get()), 0);
  }
  char tiny[36];
  ml_ptr ml(make("a"));
  EXPECT_EQ(mirvel_metric_locator_b64_path(ml.get(), tiny, sizeof tiny), 0u);
}

TEST(MetricLocatorB64, BadPaths) {
  const struct {
    const char *uuid, *path;
  } bad[] = {
      {"0f8fad5b-d9cb-469f-a165-7086772895", "YQ=="},  // short UUID
      {"0f8fad5b-d9cb-469f-a165-70867728950z", "YQ=="},
      {kUuidText, ""},
      {kUuidText, "YQ="},
      {kUuidText, "Y!=="},
      {kUuidText, "YWJj|"},
      {kUuidText, "AA=="},                  // decodes to a NUL byte
      {kUuidText, "YXxTVFtfX25hbWU6eF0="},  // a|ST[__name:x]
  };
  for (const auto &c : bad) EXPECT_EQ(mirvel_metric_locator_from_b64_path(c.uuid, c.path), nullptr) << c.path;
  EXPECT_EQ(mirvel_metric_locator_from_b64_path(nullptr, "YQ=="), nullptr);
  // Long paths decode through a heap buffer.
  std::string name(300, 'z');
  // The encoded length leaves no place for a terminator, so the text is turned into a string by
  // its range before it is passed as a C string.
  std::vector<char> enc(kest_b64_encode_len(name.size()));
  kest_b64_encode(reinterpret_cast<const unsigned char *>(name.data()), name.size(), enc.data(), enc.size());
  ml_ptr ml(mirvel_metric_locator_from_b64_path(kUuidText, std::string(enc.begin(), enc.end()).c_str()));
  ASSERT_NE(ml.get(), nullptr);
  EXPECT_EQ(mirvel_metric_locator_get_name_len_with_tags(ml.get()), 300u);
}

TEST(MetricLocatorJson, RoundTrip) {
  uuid16 u;
  mem_reader_t r;
  mem_reader_init_mem(&r, "cpu|ST[host:a]", 14);
  // The reader's length of 14 is exactly "cpu|ST[host:a]", without the terminator.
  ml_ptr ml(mirvel_metric_locator_create_full(42, METRIC_TYPE_TEXT, u.b, &r));
  kest_json_object *o = mirvel_metric_locator_to_json(ml.get());
  EXPECT_STREQ(kest_json_object_to_json_string(o),
               "{\"account_id\":42,\"check_uuid\":\"0f8fad5b-d9cb-469f-a165-70867728950e\","
               "\"metric_name\":\"cpu|ST[host:a]\",\"metric_type\":4}");
  ml_ptr back(mirvel_metric_locator_from_json(o));
  // Released before the new locator is examined, so the checks below also show that it does not
  // depend on the JSON object.
  kest_json_object_put(o);
  ASSERT_NE(back.get(), nullptr);
  EXPECT_TRUE(mirvel_metric_locator_equal(ml.get(), back.get()));
  EXPECT_EQ(mirvel_metric_locator_get_account_id(back.get()), 42);
  EXPECT_EQ(mirvel_metric_locator_get_type(back.get()), METRIC_TYPE_TEXT);
}

TEST(MetricLocatorJson, WrongShapes) {
  // Only the account may be left out, and it then reads as -1. An account of the wrong type is
  // refused, as is a missing or mistyped value in the other fields. The account column is not used
  // in rows where ok is false.
  const struct {
    const char *json;
    bool ok;
    int account;
  } cases[] = {
      {R"({"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a","metric_type":1})", true,
       -1},
      {R"({"account_id":"7","check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a","metric_type":1})",
       false, 0},
      {R"({"account_id":7,"check_uuid":"nope","metric_name":"a","metric_type":1})", false, 0},
      {R"({"account_id":7,"check_uuid":5,"metric_name":"a","metric_type":1})", false, 0},
      {R"({"account_id":7,"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_type":1})", false, 0},
      {R"({"account_id":7,"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a"})", false, 0},
      {R"({"account_id":7,"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a","metric_type":"1"})",
       false, 0},
      {R"({"account_id":7,"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":1,"metric_type":1})",
       false, 0},
      {R"({"account_id":7,"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a|ST[__type:x]","metric_type":1})",
       false, 0},
      {R"(["check_uuid"])", false, 0},
  };
  for (const auto &c : cases) {
    kest_json_object *o = kest_json_tokener_parse(c.json);
    ASSERT_NE(o, nullptr) << c.json;
    ml_ptr ml(mirvel_metric_locator_from_json(o));
    kest_json_object_put(o);
    EXPECT_EQ(ml.get() != nullptr, c.ok) << c.json;
    if (ml.get()) {
      EXPECT_EQ(mirvel_metric_locator_get_account_id(ml.get()), c.account);
    }
  }
  EXPECT_EQ(mirvel_metric_locator_from_json(nullptr), nullptr);
  // The type keeps its low 16 bits.
  kest_json_object *o = kest_json_tokener_parse(
      R"({"check_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","metric_name":"a","metric_type":65538})");
  ml_ptr ml(mirvel_metric_locator_from_json(o));
  kest_json_object_put(o);
  ASSERT_NE(ml.get(), nullptr);
  // 65538 is 65536 + 2, so the low 16 bits leave 2.
  EXPECT_EQ(mirvel_metric_locator_get_type(ml.get()), 2);
}

TEST(MetricLocatorAttrs, TypeStrings) {
  ml_ptr ml(make("a"));
  // The names follow the bits 1, 2 and 4: 3 is numeric and histogram, 5 numeric and text. All
  // three together, 7, has no name and prints as invalid, while 65535 is the special value for
  // any.
  const struct {
    uint16_t type;
    const char *text;
  } cases[] = {{0, "unknown"},           {65535, "any"},        {1, "numeric"},      {2, "histogram"},
               {3, "numeric,histogram"}, {4, "text"},           {5, "numeric,text"}, {6, "histogram,text"},
               {7, "invalid: 0x0007"},   {8, "invalid: 0x0008"}};
  for (const auto &c : cases) {
    mirvel_metric_locator_set_type(ml.get(), c.type);
    char buf[64];
    EXPECT_STREQ(mirvel_metric_locator_get_type_str(ml.get(), buf, sizeof buf), c.text) << c.type;
  }
  // At most buf_len - 2 characters.
  mirvel_metric_locator_set_type(ml.get(), 3);
  // Six bytes leave room for four characters, so "numeric,histogram" becomes "nume".
  char small[6];
  EXPECT_STREQ(mirvel_metric_locator_get_type_str(ml.get(), small, sizeof small), "nume");
  // With one byte there is only room for the terminator, which must overwrite the 'X'.
  char one[1] = {'X'};
  EXPECT_STREQ(mirvel_metric_locator_get_type_str(ml.get(), one, 1), "");
}

// Sets something in every group first, then checks what carries over: account and egress function
// do, while surrogate id, canonical mark and last values do not. Activity goes only into the full
// clone.
TEST(MetricLocatorAttrs, ClonesCopyIdentityAndActivityOnly) {
  ml_ptr ml(make("cpu|ST[a:1]"));
  mirvel_metric_locator_set_accountid(ml.get(), 9);
  mirvel_metric_locator_set_egress_function(ml.get(), EGRESS_FUNCTION_COUNTER);
  mirvel_metric_locator_set_surrogate_id(ml.get(), 77);
  mirvel_metric_locator_mark_canonical(ml.get());
  ASSERT_TRUE(mirvel_metric_locator_record_activity(ml.get(), 3000));
  double v = 1.5;
  mirvel_metric_locator_update_numeric(ml.get(), 10, SML_DOUBLE, &v, true);

  ml_ptr full(mirvel_metric_locator_clone(ml.get()));
  ml_ptr bare(mirvel_metric_locator_clone_without_activity_data(ml.get()));
  for (auto *c : {full.get(), bare.get()}) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(mirvel_metric_locator_equal(c, ml.get()));
    EXPECT_EQ(mirvel_metric_locator_get_account_id(c), 9);
    EXPECT_EQ(mirvel_metric_locator_get_egress_function(c), EGRESS_FUNCTION_COUNTER);
    EXPECT_EQ(mirvel_metric_locator_get_surrogate_id(c), 0u);
    EXPECT_FALSE(mirvel_metric_locator_is_canonical(c));
    EXPECT_FALSE(mirvel_metric_locator_last2_numeric(c, nullptr, nullptr, nullptr));
  }
  EXPECT_TRUE(mirvel_metric_locator_was_active(full.get(), 3000, 3000));
  EXPECT_FALSE(mirvel_metric_locator_was_active(bare.get(), 3000, 3000));
  // The full clone has a list of its own, so recording on one locator can't change the other.
  EXPECT_NE(mirvel_metric_locator_get_activity(full.get()), mirvel_metric_locator_get_activity(ml.get()));
}

// The hook receives only the data block, so the surrogate id in it doubles as a counter of calls.
// Nothing is freed because the block and its buffers are on the test's stack.
void release_counting(mirvel_metric_locator_immutable_data_t *d) { d->surrogate_id++; }

TEST(MetricLocatorParts, SharesCallerDataAndReleasesOnce) {
  char name[] = "disk";
  unsigned char hash[32] = {1}, uuid[16] = {2};
  // Value-initialised, so the surrogate id used as counter starts at 0 and unset fields are zero.
  mirvel_metric_locator_immutable_data_t d{};
  d.key_len = 4;
  d.untagged_metric_name_len = 4;
  d.key_mem = name;
  d.hash = hash;
  d.check_uuid = uuid;
  d.release = release_counting;
  mirvel_metric_locator_t *ml = mirvel_metric_locator_create_from_parts(&d, 5, METRIC_TYPE_HISTOGRAM);
  ASSERT_NE(ml, nullptr);
  // The locator points at the caller's block and makes no copy, so the block and its buffers must
  // live until release is called.
  EXPECT_EQ(ml->immutable, &d);
  EXPECT_EQ(mirvel_metric_locator_get_account_id(ml), 5);
  EXPECT_EQ(mirvel_metric_locator_ref(ml), ml);
  EXPECT_EQ(ml->ref_cnt, 2u);
  mirvel_metric_locator_deref(ml);
  EXPECT_EQ(d.surrogate_id, 0u);
  mirvel_metric_locator_deref(ml);
  EXPECT_EQ(d.surrogate_id, 1u);
  mirvel_metric_locator_deref(nullptr);  // logged, nothing else
}

TEST(MetricLocatorPartsDeathTest, KeyWithEmbeddedNulIsFatal) {
  // strlen stops after "di" and gives 2, while key_len says 4; creation checks that they agree.
  char name[] = "di\0k";
  unsigned char hash[32] = {}, uuid[16] = {};
  mirvel_metric_locator_immutable_data_t d{};
  d.key_len = 4;
  d.key_mem = name;
  d.hash = hash;
  d.check_uuid = uuid;
  EXPECT_DEATH(mirvel_metric_locator_create_from_parts(&d, 0, METRIC_TYPE_NUMERIC),
               "strlen\\(rval->immutable->key_mem\\) == rval->immutable->key_len");
}

// ---- activity ----

class MetricLocatorActivity : public ::testing::Test {
 protected:
  // The bound applies to all locators in the process, so a value left behind would make later
  // tests see activity that was never recorded.
  void TearDown() override { mirvel_metric_locator_set_global_active_before(0); }
};

// Times fall into windows of 300 seconds: 299 is in window 0, 300 and 599 both in window 1, and
// 600 in window 2. Recording returns true only when it adds a window.
TEST_F(MetricLocatorActivity, RecordAndAsk) {
  ml_ptr ml(make("a"));
  EXPECT_FALSE(mirvel_metric_locator_is_active(ml.get()));
  // Asking about 0 to 0 succeeds with nothing recorded, though not for a null locator, as tested
  // below.
  EXPECT_TRUE(mirvel_metric_locator_was_active(ml.get(), 0, 0));
  EXPECT_FALSE(mirvel_metric_locator_was_active(ml.get(), 300, 600));
  EXPECT_FALSE(mirvel_metric_locator_record_activity(ml.get(), 299));  // window 0 is never recorded
  EXPECT_TRUE(mirvel_metric_locator_record_activity(ml.get(), 300));
  EXPECT_FALSE(mirvel_metric_locator_record_activity(ml.get(), 599));  // same window
  EXPECT_TRUE(mirvel_metric_locator_was_active(ml.get(), 0, 300));
  EXPECT_TRUE(mirvel_metric_locator_was_active(ml.get(), 450, 451));
  EXPECT_FALSE(mirvel_metric_locator_was_active(ml.get(), 600, 900));
  // Both times lie in window 1, which is active, so it is the reversed order that makes this
  // false.
  EXPECT_FALSE(mirvel_metric_locator_was_active(ml.get(), 500, 400));
  EXPECT_FALSE(mirvel_metric_locator_was_active(nullptr, 0, 0));
  oil_list_t *c = mirvel_metric_locator_get_activity_clone(ml.get());
  char text[64];
  oil_print(c, text, sizeof text);
  // The list stores window numbers, not seconds.
  EXPECT_STREQ(text, "[(1,1)]");
  oil_free(c);

  ml_ptr recent(make("b"));
  EXPECT_TRUE(mirvel_metric_locator_record_activity(recent.get(), (uint64_t)time(nullptr)));
  EXPECT_TRUE(mirvel_metric_locator_is_active(recent.get()));
  EXPECT_FALSE(mirvel_metric_locator_is_active(ml.get()));  // 1970 is not within the last day
}

TEST_F(MetricLocatorActivity, EpochMakesEarlierRangesActive) {
  ml_ptr ml(make("a"));
  mirvel_metric_locator_set_global_active_before(1000);
  // The start of the range decides: 999 lies before the bound of 1000, so the answer is true
  // although nothing was recorded. A start equal to the bound gets no such help.
  EXPECT_TRUE(mirvel_metric_locator_was_active(ml.get(), 999, 5000));
  EXPECT_FALSE(mirvel_metric_locator_was_active(ml.get(), 1000, 5000));
}

TEST_F(MetricLocatorActivity, FromJsonSkipsMalformedElements) {
  ml_ptr ml(make("a"));
  kest_json_object *arr =
      kest_json_tokener_parse(R"([[0, 900], [600], "x", [1200, 1500], [1, "2"], [1,2,3]])");
  // In windows of 300 seconds, [0, 900] becomes 0 to 3 and [1200, 1500] becomes 4 to 5, which
  // touch and join into (0,5). The single number, the string, the pair with a string in it and the
  // triple add nothing.
  ASSERT_TRUE(mirvel_metric_locator_set_activity_from_json(ml.get(), arr));
  kest_json_object_put(arr);
  char text[64];
  oil_print(mirvel_metric_locator_get_activity(ml.get()), text, sizeof text);
  EXPECT_STREQ(text, "[(0,5)]");

  kest_json_object *empty = kest_json_tokener_parse("[]");
  ASSERT_TRUE(mirvel_metric_locator_set_activity_from_json(ml.get(), empty));
  kest_json_object_put(empty);
  // An empty array leaves an empty list, which differs from having no list at all.
  ASSERT_NE(mirvel_metric_locator_get_activity(ml.get()), nullptr);
  EXPECT_EQ(oil_size(mirvel_metric_locator_get_activity(ml.get())), 0u);

  kest_json_object *obj = kest_json_tokener_parse(R"({"a":[[0,900]]})");
  // The wrapped array would be valid, but the outer value must itself be an array.
  EXPECT_FALSE(mirvel_metric_locator_set_activity_from_json(ml.get(), obj));
  kest_json_object_put(obj);
  EXPECT_FALSE(mirvel_metric_locator_set_activity_from_json(ml.get(), nullptr));
}

TEST_F(MetricLocatorActivity, SetAndMerge) {
  ml_ptr ml(make("a"));
  oil_list_t *l = oil_alloc();
  oil_put(l, 10, 20);
  mirvel_metric_locator_set_activity(ml.get(), l);
  EXPECT_NE(mirvel_metric_locator_get_activity(ml.get()), l);  // a copy
  // The locator holds a copy, so this range reaches it only through the merge. The first merge
  // returns true for the added range; repeating it, or merging the locator's own list, changes
  // nothing and returns false.
  oil_put(l, 500, 510);
  EXPECT_TRUE(mirvel_metric_locator_merge_oil(ml.get(), l));
  EXPECT_FALSE(mirvel_metric_locator_merge_oil(ml.get(), l));
  EXPECT_FALSE(mirvel_metric_locator_merge_oil(ml.get(), mirvel_metric_locator_get_activity(ml.get())));
  char text[64];
  oil_print(mirvel_metric_locator_get_activity(ml.get()), text, sizeof text);
  EXPECT_STREQ(text, "[(10,20),(500,510)]");
  // Setting its own list changes nothing; NULL removes the activity.
  mirvel_metric_locator_set_activity(ml.get(), mirvel_metric_locator_get_activity(ml.get()));
  EXPECT_EQ(oil_size(mirvel_metric_locator_get_activity(ml.get())), 2u);
  mirvel_metric_locator_set_activity(ml.get(), nullptr);
  EXPECT_EQ(mirvel_metric_locator_get_activity(ml.get()), nullptr);
  oil_free(l);
}

// ---- last values ----

class MetricLocatorLast : public ::testing::Test {
 protected:
  // Restores the two process-wide settings, so a future bound or implicit admission set by one
  // test can't affect the next.
  void TearDown() override {
    mirvel_metric_locator_set_global_future_bound(UINT64_MAX);
    mirvel_metric_locator_set_global_implicit_latest(false);
  }
  // An empty result means there is no numeric record yet, which differs from {0, 0}, a record
  // whose slots are both unused.
  static std::vector<uint64_t> times(mirvel_metric_locator_t *ml) {
    uint64_t w[2];
    if (!mirvel_metric_locator_last2_numeric(ml, w, nullptr, nullptr)) return {};
    return {w[0], w[1]};
  }
  // With inst false an update can't create the record, unless implicit latest is on; once the
  // record exists the flag no longer holds it back.
  static void put(mirvel_metric_locator_t *ml, uint64_t t, int64_t v, bool inst = true) {
    mirvel_metric_locator_update_numeric(ml, t, SML_INT64, &v, inst);
  }
};

TEST_F(MetricLocatorLast, NumericKeepsTheTwoLatestDistinctTimes) {
  ml_ptr ml(make("a"));
  put(ml.get(), 100, 1, false);
  EXPECT_TRUE(times(ml.get()).empty());  // not admitted
  put(ml.get(), 100, 1);
  EXPECT_EQ(times(ml.get()), (std::vector<uint64_t>{0, 100}));
  put(ml.get(), 200, 2, false);  // the record exists now
  // The slots hold 100 and 200 at this point. 150 lies between them, so it replaces the older one
  // and 200 stays the newest.
  put(ml.get(), 150, 3, false);
  EXPECT_EQ(times(ml.get()), (std::vector<uint64_t>{150, 200}));
  // None of these three may change anything: 120 is older than both slots, and 200 and 150 are
  // already taken. The values stay 2 and 3 instead of becoming 5 and 6.
  put(ml.get(), 120, 4);
  put(ml.get(), 200, 5);
  put(ml.get(), 150, 6);
  uint64_t w[2];
  mirvel_metric_locator_numeric_type_t t[2];
  mirvel_metric_locator_numeric_value_t v[2];
  ASSERT_TRUE(mirvel_metric_locator_last2_numeric(ml.get(), w, t, v));
  EXPECT_EQ(w[0], 150u);
  EXPECT_EQ(v[0].l, 3);
  EXPECT_EQ(w[1], 200u);
  EXPECT_EQ(v[1].l, 2);
  EXPECT_EQ(t[1], SML_INT64);
  double d = 2.5;
  mirvel_metric_locator_update_numeric(ml.get(), 300, SML_DOUBLE, &d, false);
  // The update at 300 moves the entry for 200 to the older slot together with its type, so the two
  // slots can hold different types.
  ASSERT_TRUE(mirvel_metric_locator_last2_numeric(ml.get(), w, t, v));
  EXPECT_EQ(w[0], 200u);
  EXPECT_EQ(t[0], SML_INT64);
  EXPECT_EQ(t[1], SML_DOUBLE);
  EXPECT_EQ(v[1].n, 2.5);
}

TEST_F(MetricLocatorLast, FutureBoundAppliesToNumericOnly) {
  ml_ptr ml(make("a", kUuidText,
                 static_cast<mirvel_metric_locator_metric_type_e>(METRIC_TYPE_NUMERIC | METRIC_TYPE_TEXT)));
  mirvel_metric_locator_set_global_future_bound(1000);
  put(ml.get(), 1001, 1);
  EXPECT_EQ(times(ml.get()), (std::vector<uint64_t>{0, 0}));  // record made, value dropped
  // The bound itself is still accepted; only times above it are dropped.
  put(ml.get(), 1000, 1);
  EXPECT_EQ(times(ml.get()), (std::vector<uint64_t>{0, 1000}));
  mirvel_metric_locator_update_text(ml.get(), 1001, "later", true);
  kest_memory_begin();
  uint64_t w;
  const char *s;
  ASSERT_TRUE(mirvel_metric_locator_last_text(ml.get(), &w, &s));
  EXPECT_EQ(w, 1001u);
  EXPECT_STREQ(s, "later");
  kest_memory_end();
}

TEST_F(MetricLocatorLast, ImplicitLatestAdmitsFirstUpdates) {
  ml_ptr ml(make("a", kUuidText, METRIC_TYPE_ANY));
  EXPECT_EQ(mirvel_metric_locator_last_missing(ml.get()),
            METRIC_TYPE_NUMERIC | METRIC_TYPE_TEXT | METRIC_TYPE_HISTOGRAM);
  mirvel_metric_locator_update_text(ml.get(), 5, "t", false);
  mirvel_metric_locator_update_hist(ml.get(), 5, "", false);
  EXPECT_EQ(mirvel_metric_locator_last_missing(ml.get()),
            METRIC_TYPE_NUMERIC | METRIC_TYPE_TEXT | METRIC_TYPE_HISTOGRAM);
  mirvel_metric_locator_set_global_implicit_latest(true);
  put(ml.get(), 5, 1, false);
  mirvel_metric_locator_update_text(ml.get(), 5, "t", false);
  // The same kind of update that was ignored before is now admitted for numeric and text. No
  // histogram was sent after the switch, so that bit remains.
  EXPECT_EQ(mirvel_metric_locator_last_missing(ml.get()), METRIC_TYPE_HISTOGRAM);
  ml_ptr text_only(make("b", kUuidText, METRIC_TYPE_TEXT));
  // Only kinds that the locator's type includes are reported as missing.
  EXPECT_EQ(mirvel_metric_locator_last_missing(text_only.get()), METRIC_TYPE_TEXT);
}

TEST_F(MetricLocatorLast, TextOnlyLaterTimesReplace) {
  ml_ptr ml(make("a"));
  // One section spans the whole test, which is what keeps the pointer in held valid after its text
  // has been replaced.
  kest_memory_begin();
  const char *s = nullptr;
  EXPECT_FALSE(mirvel_metric_locator_last_text(ml.get(), nullptr, &s));
  mirvel_metric_locator_update_text(ml.get(), 100, "first", true);
  // An equal time is not later, so "first" stays.
  mirvel_metric_locator_update_text(ml.get(), 100, "second", true);
  uint64_t w;
  ASSERT_TRUE(mirvel_metric_locator_last_text(ml.get(), &w, &s));
  EXPECT_STREQ(s, "first");
  const char *held = s;
  mirvel_metric_locator_update_text(ml.get(), 101, "third", true);
  EXPECT_STREQ(held, "first");  // still readable inside the section
  mirvel_metric_locator_update_text(ml.get(), 102, nullptr, true);
  // A null text counts as a value: the call returns true with its time, and the string is null.
  ASSERT_TRUE(mirvel_metric_locator_last_text(ml.get(), &w, &s));
  EXPECT_EQ(w, 102u);
  EXPECT_EQ(s, nullptr);
  kest_memory_end();
}

TEST_F(MetricLocatorLast, HistogramDecodesOrReportsFailure) {
  ml_ptr ml(make("latency", kUuidText, METRIC_TYPE_HISTOGRAM));
  histogram_t *h = hist_alloc();
  hist_bucket_t b{12, 1};
  hist_insert_raw_end(h, b, 7);
  std::vector<char> text(hist_serialize_b64_estimate(h));
  ASSERT_GT(hist_serialize_b64(h, text.data(), text.size()), 0);
  hist_free(h);

  histogram_t *out = reinterpret_cast<histogram_t *>(1);
  uint64_t w = 0;
  EXPECT_FALSE(mirvel_metric_locator_last_hist(ml.get(), &w, &out));
  mirvel_metric_locator_update_hist(ml.get(), 50, text.data(), true);
  // This form decodes into a new histogram that the caller frees, so it needs no section. The
  // base64 form further down returns the stored text and does.
  ASSERT_TRUE(mirvel_metric_locator_last_hist(ml.get(), &w, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(w, 50u);
  // Seven samples went into one bucket, so the bucket count is 1.
  EXPECT_EQ(hist_bucket_count(out), 1);
  hist_free(out);

  kest_memory_begin();
  const char *b64 = nullptr;
  ASSERT_TRUE(mirvel_metric_locator_last_hist_b64(ml.get(), &w, &b64));
  EXPECT_STREQ(b64, text.data());
  kest_memory_end();

  mirvel_metric_locator_update_hist(ml.get(), 60, "not base64!", true);
  // A non-null marker shows that a failed decode really sets the result to null. The marker must
  // never be followed or freed.
  out = reinterpret_cast<histogram_t *>(1);
  EXPECT_FALSE(mirvel_metric_locator_last_hist(ml.get(), &w, &out));
  EXPECT_EQ(out, nullptr);
  mirvel_metric_locator_update_hist(ml.get(), 70, nullptr, true);
  // A stored null is a proper value and returns true with no histogram, unlike text that can't be
  // decoded, which returns false.
  EXPECT_TRUE(mirvel_metric_locator_last_hist(ml.get(), &w, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(w, 70u);
}

TEST_F(MetricLocatorLast, CompareOrdersMostRecentFirst) {
  ml_ptr a(make("a")), b(make("b"));
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), a.get()), 0);
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), b.get()), 0);
  put(a.get(), 100, 1);
  // A result of -1 puts the first argument ahead because its latest time is newer. A locator
  // without numeric values comes last.
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), b.get()), -1);
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(b.get(), a.get()), 1);
  put(b.get(), 200, 1);
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), b.get()), 1);
  put(a.get(), 200, 1);  // newer times equal: the older ones decide
  // Both have 200 as their newest time. The older slot is 100 in a and still 0 in b, so a comes
  // first.
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), b.get()), -1);
  put(b.get(), 150, 1);
  // 150 replaces the 100 in a, as it filled the unused slot in b, so both end with the same two
  // times and compare equal.
  put(a.get(), 150, 1);
  EXPECT_EQ(times(a.get()), (std::vector<uint64_t>{150, 200}));
  EXPECT_EQ(times(b.get()), (std::vector<uint64_t>{150, 200}));
  EXPECT_EQ(mirvel_metric_locator_compare_last2_numeric(a.get(), b.get()), 0);
}

TEST(MetricLocatorLastDeathTest, ReadingTextOutsideASectionIsFatal) {
  ml_ptr ml(make("a"));
  mirvel_metric_locator_update_text(ml.get(), 1, "x", true);
  const char *s;
  // No section was opened, so the read stops the process on its own check instead of returning a
  // pointer that could go stale.
  EXPECT_DEATH(mirvel_metric_locator_last_text(ml.get(), nullptr, &s), "kest_memory_in_cs\\(\\)");
}

}  // namespace
