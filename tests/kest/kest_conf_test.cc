/*
 * Loads XML configuration from strings and files and checks XPath lookups, failure handling, log
 * stream setup and reloading under concurrent reads. The current document is process-wide state: a
 * load replaces it and get() queries it without a handle, so each test loads its own before
 * reading. Log streams are also global and stay registered across later loads. Error messages are
 * handed to the caller, who frees them.
 */
#include "kest/kest_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_log.h"

namespace fs = std::filesystem;

namespace {

// Owns a new directory for the life of a test and deletes it with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kest_conf_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string. Its result points into
    // tmpl, and path_ keeps a copy.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string &name, const std::string &text) const {
    std::string p = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the path is used.
    std::ofstream(p) << text;
    return p;
  }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
  const std::string &dir() const { return path_; }

 private:
  std::string path_;
};

std::string get(const char *xpath, kest_conf_section_t section = KEST_CONF_ROOT) {
  char *v = nullptr;
  if (!kest_conf_get_string(section, xpath, &v)) return "<none>";
  std::string s = v;
  free(v);
  return s;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
// calling test carries on.
void load_string(const std::string &xml) {
  char *err = nullptr;
  ASSERT_EQ(kest_conf_load_string(xml.data(), xml.size(), &err), 0) << (err ? err : "");
}

// The values probe conversions: name keeps its outer spaces and is neither a number nor a boolean,
// big does not fit an int, and flag has a capital letter.
const char kConf[] = R"(<?xml version="1.0"?>
<mirvel lockfile="/var/run/m.lock">
  <include>
    <topology path="/from/include"/>
  </include>
  <topology path="/direct"/>
  <name>  node one </name>
  <port>8112</port>
  <big>99999999999</big>
  <flag>Yes</flag>
  <listeners><listener port="1"/><listener port="2"/></listeners>
</mirvel>)";

TEST(KestConf, XPathAttributesTextAndUnionInDocumentOrder) {
  load_string(kConf);
  // The union yields both; the include one comes first in the document.
  EXPECT_EQ(get("/mirvel/topology/@path|/mirvel/include/topology/@path"), "/from/include");
  EXPECT_EQ(get("/mirvel/topology/@path"), "/direct");
  EXPECT_EQ(get("/mirvel/@lockfile"), "/var/run/m.lock");
  EXPECT_EQ(get("/mirvel/name"), "  node one ");
  // string() yields a string instead of a node set, so lookups must accept both kinds of XPath
  // result.
  EXPECT_EQ(get("string(/mirvel/port)"), "8112");
  EXPECT_EQ(get("/mirvel/nothing"), "<none>");
  EXPECT_EQ(get("/mirvel/[["), "<none>");  // invalid expression is not found, not a crash
  int port = 0;
  EXPECT_TRUE(kest_conf_get_int(KEST_CONF_ROOT, "/mirvel/port", &port));
  EXPECT_EQ(port, 8112);
  EXPECT_FALSE(kest_conf_get_int(KEST_CONF_ROOT, "/mirvel/big", &port));  // out of int range
  EXPECT_FALSE(kest_conf_get_int(KEST_CONF_ROOT, "/mirvel/name", &port));
  int64_t big = 0;
  // 99999999999 is above the int maximum of 2147483647, so the same text fails as int but reads as
  // int64.
  EXPECT_TRUE(kest_conf_get_int64(KEST_CONF_ROOT, "/mirvel/big", &big));
  EXPECT_EQ(big, 99999999999);
  kest_boolean flag = false;
  EXPECT_TRUE(kest_conf_get_boolean(KEST_CONF_ROOT, "/mirvel/flag", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(kest_conf_get_boolean(KEST_CONF_ROOT, "/mirvel/name", &flag));
}

TEST(KestConf, SectionsScopeRelativeQueries) {
  load_string(kConf);
  int cnt = 0;
  kest_conf_section_t *ls = kest_conf_get_sections(KEST_CONF_ROOT, "//listener", &cnt);
  ASSERT_EQ(cnt, 2);
  // A section serves as the context node, so "@port" means the attribute of that listener alone.
  EXPECT_EQ(get("@port", ls[0]), "1");
  EXPECT_EQ(get("@port", ls[1]), "2");
  kest_conf_release_sections(ls, cnt);
  kest_conf_section_t inc = kest_conf_get_section(KEST_CONF_ROOT, "/mirvel/include");
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(get("topology/@path", inc), "/from/include");
  EXPECT_EQ(kest_conf_get_sections(KEST_CONF_ROOT, "//none", &cnt), nullptr);
  // cnt still held 2 from the first query, so 0 here shows that an empty result writes the count
  // too.
  EXPECT_EQ(cnt, 0);
}

TEST(KestConf, LoadFailuresGiveAMessageAndKeepThePreviousDocument) {
  TempDir t;
  std::string good = t.write("good.conf", "<mirvel><v>kept</v></mirvel>");
  char *err = nullptr;
  ASSERT_EQ(kest_conf_load(good.c_str(), &err), 0);
  EXPECT_STREQ(kest_conf_config_filename(), good.c_str());

  // The cases cover a missing file, mismatched tags, an empty file, text that is not XML, two root
  // elements and a directory in place of a file.
  struct Case {
    std::string path;
    const char *must_mention;
  } cases[] = {
      {t / "missing.conf", "missing.conf"},
      {t.write("bad.conf", "<mirvel><v>x</mirvel>"), "bad.conf"},
      {t.write("empty.conf", ""), "empty.conf"},
      {t.write("junk.conf", "\x01\x02 not xml"), "junk.conf"},
      {t.write("two.conf", "<a/><b/>"), "two.conf"},
      {t.dir(), "cannot read"},
  };
  for (const auto &c : cases) {
    // Reset on each pass so that the non-null check proves this load set the message, not an
    // earlier one.
    err = nullptr;
    EXPECT_EQ(kest_conf_load(c.path.c_str(), &err), -1) << c.path;
    ASSERT_NE(err, nullptr) << c.path;
    EXPECT_NE(std::string(err).find(c.must_mention), std::string::npos) << err;
    free(err);
    EXPECT_EQ(get("/mirvel/v"), "kept");
    // The file name must stay in step with the document, so a failed load changes neither.
    EXPECT_STREQ(kest_conf_config_filename(), good.c_str());
  }
  EXPECT_EQ(kest_conf_load((t / "missing.conf").c_str(), nullptr), -1);  // err is optional
  const char bad[] = "<a>";
  // sizeof counts the terminator, so 4 - 1 passes just the three characters of the unclosed tag.
  EXPECT_EQ(kest_conf_load_string(bad, sizeof bad - 1, nullptr), -1);
  EXPECT_EQ(get("/mirvel/v"), "kept");
}

TEST(KestConf, EntitiesCannotReadFilesOrExplode) {
  TempDir t;
  std::string secret = t.write("secret.txt", "TOPSECRET");
  std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file://" + secret + "\">]><m><v>&x;</v></m>";
  char *err = nullptr;
  int rc = kest_conf_load_string(xml.data(), xml.size(), &err);
  free(err);
  // Refusing the document and loading it without the file's text are both accepted. What must not
  // happen is the secret showing up in the value.
  if (rc == 0) {
    EXPECT_EQ(get("/m/v").find("TOPSECRET"), std::string::npos);
  }
  // Nested entities that would expand to gigabytes are refused outright.
  std::string bomb = "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity repeats the one before it ten times. a is 10 characters, e1 is 100, e2 is 1000,
  // and e9 would reach 10000000000.
  for (int i = 1; i <= 9; i++) {
    std::string prev = "&e" + std::to_string(i - 1) + ";";
    if (i == 1) prev = "&a;";
    bomb += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; j++) bomb += prev;
    bomb += "\">";
  }
  bomb += "]><m><v>&e9;</v></m>";
  err = nullptr;
  EXPECT_EQ(kest_conf_load_string(bomb.data(), bomb.size(), &err), -1);
  ASSERT_NE(err, nullptr);
  free(err);
}

TEST(KestConf, LogStreamsAreConfiguredFromTheFile) {
  TempDir t;
  std::string logfile = t / "oil.log";
  std::string conf = t.write("logs.conf",
                             "<mirvel><logs>"
                             "<log name=\"debug/kesttest_file\" output=\"" +
                                 logfile +
                                 "\"/>"
                                 "<log name=\"debug/kesttest_off\" output=\"stderr\" disabled=\"true\"/>"
                                 "<log output=\"stderr\"/>"
                                 "</logs></mirvel>");
  // Streams outlive the document that named them, so this confirms that the load below is what
  // creates it.
  EXPECT_FALSE(kest_log_stream_exists("debug/kesttest_file"));
  char *err = nullptr;
  // The entry without a name does not make the load fail.
  ASSERT_EQ(kest_conf_load(conf.c_str(), &err), 0) << err;
  EXPECT_TRUE(kest_log_stream_exists("debug/kesttest_file"));
  EXPECT_TRUE(kest_log_stream_exists("debug/kesttest_off"));
  kest_log_stream_t on = kest_log_stream_find("debug/kesttest_file");
  kest_log_stream_t off = kest_log_stream_find("debug/kesttest_off");
  EXPECT_TRUE(kest_log_has_material_output(on));
  // A disabled stream is still registered and can be found, but it has no output.
  EXPECT_FALSE(kest_log_has_material_output(off));
  kest_log(on, nullptr, __FILE__, __LINE__, "hello %d\n", 7);
  std::stringstream got;
  // The file is read while the stream is still open, so a message has to reach it before kest_log
  // returns.
  got << std::ifstream(logfile).rdbuf();
  EXPECT_EQ(got.str(), "hello 7\n");

  // An output that cannot be opened is reported, the rest still applies.
  std::string bad = t.write("badlog.conf", "<m><logs><log name=\"debug/kesttest_bad\" output=\"" +
                                               (t / "no/such/dir/x.log") +
                                               "\"/><log name=\"debug/kesttest_ok\"/></logs></m>");
  // Unlike a parse error, this -1 does not mean nothing changed: the good entry is in force while
  // the failed one is not registered.
  EXPECT_EQ(kest_conf_load(bad.c_str(), &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("debug/kesttest_bad"), std::string::npos) << err;
  free(err);
  EXPECT_FALSE(kest_log_stream_exists("debug/kesttest_bad"));
  EXPECT_TRUE(kest_log_stream_exists("debug/kesttest_ok"));
  // No output named: a new stream goes to standard error, not nowhere.
  EXPECT_TRUE(kest_log_has_material_output(kest_log_stream_find("debug/kesttest_ok")));

  // Reconfiguring without an output keeps the file it had.
  std::string again = t.write("again.conf", "<m><logs><log name=\"debug/kesttest_file\"/></logs></m>");
  ASSERT_EQ(kest_conf_load(again.c_str(), &err), 0) << err;
  // The handle was found before two further loads and must still work. The new line lands after
  // the old one, so the file was not truncated.
  kest_log(on, nullptr, __FILE__, __LINE__, "again\n");
  std::stringstream got2;
  got2 << std::ifstream(logfile).rdbuf();
  EXPECT_EQ(got2.str(), "hello 7\nagain\n");
}

TEST(KestConf, ReadersRunWhileDocumentsAreReloaded) {
  // A document must be in place before the threads start, or the first reads could find no numeric
  // value.
  load_string("<mirvel><v>0</v></mirvel>");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = get("/mirvel/v");
        // A reader may see any number loaded so far, but a missing or non-digit value would mean
        // it caught a document half replaced. Failures are counted atomically and checked once the
        // threads have ended.
        if (v == "<none>" || v.find_first_not_of("0123456789") != std::string::npos) bad++;
      }
    });
  for (int i = 1; i <= 300; i++) {
    std::string xml = "<mirvel><v>" + std::to_string(i) + "</v></mirvel>";
    char *err = nullptr;
    ASSERT_EQ(kest_conf_load_string(xml.data(), xml.size(), &err), 0);
  }
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get("/mirvel/v"), "300");
}

}  // namespace
