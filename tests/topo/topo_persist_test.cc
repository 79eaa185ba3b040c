/*
 * Writes topologies to disk under the name of their hex signature and checks finding, saving and
 * reading them back. Each test gets its own temporary directory, and those that look up or save a
 * file first call configure, which loads a configuration naming where topologies live. The usual
 * path is to compile, store the source text, save over it, then compile the saved text against the
 * old signature. A last test covers copying in memory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kest/kest_conf.h"
#include "topo_doc.hh"

namespace {
using namespace topo_test;
namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it. Existing content is replaced.
void spit(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }

// A configuration file in its own directory, naming the topology directory.
class TopoFiles : public testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/topo_persist_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void configure(const std::string &body) {
    fs::path conf = dir / "mirvel.conf";
    spit(conf, "<mirvel>" + body + "</mirvel>\n");
    char *err = nullptr;
    ASSERT_EQ(kest_conf_load(conf.c_str(), &err), 0) << (err ? err : "");
  }
  // Compiles xml and stores it as the file of its signature in sub.
  topo_ptr install(const std::string &xml, const fs::path &sub) {
    auto r = compile_text(xml);
    EXPECT_TRUE(r.tc) << r.err;
    fs::create_directories(sub);
    spit(sub / r.tc->hex_signature, xml);
    // A member of a local is not moved implicitly on return, and topo_ptr can't be copied.
    return std::move(r.tc);
  }
};

TEST_F(TopoFiles, FileIsFoundRelativeToTheConfigurationOrAbsolute) {
  auto tc = compile_nodes(uniform(2, 1)).tc;
  const std::string hex = tc->hex_signature;
  struct {
    std::string conf;
    fs::path where;
  } rows[] = {
      {"<topology path=\"topologies\"/>", dir / "topologies"},
      {"<include><topology path=\"inc\"/></include>", dir / "inc"},
      {"<topology path=\"" + (dir / "abs").string() + "\"/>", dir / "abs"},
      {"", dir},
  };
  // Rows run in turn from a state without the file, hence the removal at the end. The last row has
  // no path and falls back to the configuration's own directory.
  for (auto &row : rows) {
    SCOPED_TRACE(row.conf);
    configure(row.conf);
    EXPECT_EQ(topo_find_topo_file(hex.c_str()), nullptr);
    fs::create_directories(row.where);
    // The content is no topology, so the lookup must go by name alone.
    spit(row.where / hex, "x");
    char *p = topo_find_topo_file(hex.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fs::path(p).lexically_normal(), (row.where / hex).lexically_normal());
    free(p);
    fs::remove(row.where / hex);
  }
}

TEST_F(TopoFiles, SaveRewritesWithDottedAddressesAndKeepsTheSignature) {
  configure("<topology path=\"topologies\"/>");
  std::string xml =
      doc_text({{uuid_n(0), 3, "", "localhost", 8112, 8443}, {uuid_n(1), 2, "", "127.0.0.9", 1, 2}},
               "use_tls=\"false\"");
  auto tc = install(xml, dir / "topologies");
  fs::path file = dir / "topologies" / tc->hex_signature;
  std::string p0 = uuid_n(0), p1 = uuid_n(1);
  char port[] = "9999";
  // Null leaves a value as it is: the address and the apiport 8443 come through to the saved text,
  // only the port turns from 8112 to 9999.
  ASSERT_EQ(topo_update_ip(tc.get(), p0.data(), nullptr, port, nullptr), 0);
  ASSERT_EQ(topo_save(tc.get()), 0);
  // localhost comes back as its dotted address, the copy count is written out though the source
  // left it to the default, and use_tls="false" is dropped.
  EXPECT_EQ(slurp(file),
            "<nodes write_copies=\"2\">\n"
            "  <node id=\"" +
                p0 +
                "\"\n"
                "        address=\"127.0.0.1\"\n"
                "        apiport=\"8443\"\n"
                "        port=\"9999\"\n"
                "        weight=\"3\"/>\n"
                "  <node id=\"" +
                p1 +
                "\"\n"
                "        address=\"127.0.0.9\"\n"
                "        apiport=\"2\"\n"
                "        port=\"1\"\n"
                "        weight=\"2\"/>\n"
                "</nodes>\n");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  // The changed port must not matter to the signature, so the file still compiles under its old
  // name.
  auto again = compile_text(slurp(file), tc->hex_signature);
  ASSERT_TRUE(again.tc) << again.err;
  EXPECT_EQ(again.tc->hc[0].net_port, htons(9999));
}

TEST_F(TopoFiles, TlsSurvivesTheRewrite) {
  configure("<topology path=\"t\"/>");
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls);
    auto tc = install(doc_text(uniform(2, 1), tls ? "use_tls=\"true\"" : ""), dir / "t");
    ASSERT_EQ(topo_save(tc.get()), 0);
    std::string text = slurp(dir / "t" / tc->hex_signature);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind(tls ? "<nodes write_copies=\"2\" use_tls=\"true\">\n" : "<nodes write_copies=\"2\">\n", 0), 0u)
        << text;
    auto again = compile_text(text, tc->hex_signature);
    ASSERT_TRUE(again.tc) << again.err;
    EXPECT_EQ(again.tc->use_tls, tls);
    EXPECT_EQ(std::string(again.tc->hc[0].url_prefix).rfind(tls ? "https://" : "http://", 0), 0u);
  }
}

TEST_F(TopoFiles, SidedTopologyGetsSideLines) {
  configure("<topology path=\"t\"/>");
  auto tc = install(doc_text({{uuid_n(0), 1, "a"}, {uuid_n(1), 4, "b"}}, "write_copies=\"2\""), dir / "t");
  ASSERT_EQ(topo_save(tc.get()), 0);
  std::string text = slurp(dir / "t" / tc->hex_signature);
  EXPECT_NE(text.find("        weight=\"1\"\n        side=\"a\"/>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        weight=\"4\"\n        side=\"b\"/>\n"), std::string::npos) << text;
  EXPECT_TRUE(compile_text(text, tc->hex_signature).tc);
  // A copy count other than 2 travels with the file too.
  auto three = install(doc_text(uniform(3, 2), "write_copies=\"3\""), dir / "t");
  ASSERT_EQ(topo_save(three.get()), 0);
  EXPECT_TRUE(compile_text(slurp(dir / "t" / three->hex_signature), three->hex_signature).tc);
}

TEST_F(TopoFiles, SaveNeverCreatesAndCleansUpAfterFailure) {
  configure("<topology path=\"t\"/>");
  fs::create_directories(dir / "t");
  // Compiled without install, so there is no file for topo_save to replace and it has to refuse.
  auto tc = compile_nodes(uniform(2, 1)).tc;
  fs::path file = dir / "t" / tc->hex_signature;
  EXPECT_EQ(topo_save(tc.get()), -1);
  EXPECT_TRUE(fs::is_empty(dir / "t"));

  // A stale temporary file from a crash is replaced.
  spit(file, "old");
  spit(file.string() + ".tmp", "half-written");
  ASSERT_EQ(topo_save(tc.get()), 0);
  EXPECT_EQ(slurp(file).rfind("<nodes write_copies=\"2\">\n", 0), 0u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // A bad side value: the file is left alone and the temporary removed.
  spit(file, "old");
  auto sided = compile_nodes({{uuid_n(0), 1, "a"}, {uuid_n(1), 1, "b"}}).tc;
  fs::path sfile = dir / "t" / sided->hex_signature;
  spit(sfile, "old");
  const uint32_t bad_side = 7;
  // A ringside of 7 is planted in memory after compiling, so the save fails while a good target
  // file stands ready.
  memcpy(&sided->hc[1].ringside, &bad_side, sizeof bad_side);
  EXPECT_EQ(topo_save(sided.get()), -1);
  EXPECT_EQ(slurp(sfile), "old");
  EXPECT_FALSE(fs::exists(sfile.string() + ".tmp"));

  // A rename that fails (the name is a non-empty directory).
  fs::remove(file);
  fs::create_directories(file / "x");
  EXPECT_EQ(topo_save(tc.get()), -1);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(TopoFiles, CopyIsShallow) {
  auto tc = compile_nodes(uniform(2, 3)).tc;
  topo_config *copy = topo_copy_topology(tc.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, tc.get());
  EXPECT_EQ(copy->hc, tc->hc);
  EXPECT_EQ(copy->ring, tc->ring);
  EXPECT_EQ(copy->fast_loc_ring, tc->fast_loc_ring);
  EXPECT_STREQ(copy->hex_signature, tc->hex_signature);
  // Plain free drops only the struct; the arrays are shared and still belong to tc, which is
  // released through topo_free.
  free(copy);
  EXPECT_EQ(topo_copy_topology(nullptr), nullptr);
}

}  // namespace
