/*
 * Runs the locator command and checks the report it prints for a UUID and a metric name, in both
 * directions. A name given in loose order must come out in one canonical form, from which the key,
 * hash, JSON and base64 path follow. Feeding the base64 part back through --b64 must lead to the
 * same name. The first two tests read the report through fields(), while the last matches error
 * text directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "tool/tool_run.hh"

namespace {
using mirvel::test::run_tool;

const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "field: value" lines (tag lines, indented, are skipped).
std::map<std::string, std::string> fields(const std::string &out) {
  std::map<std::string, std::string> f;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ') continue;
    // Splitting at the first ": " keeps later colons in the value, as in host:a. The plain colon
    // is the fallback for a field with nothing after it.
    auto colon = line.find(": ");
    if (colon == std::string::npos) colon = line.find(':');
    // For a line like "name:" the value would start one past the end, where substr throws, so the
    // length check yields an empty value instead.
    f[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
  }
  return f;
}

TEST(ToolLocator, NameAndB64PathAgree) {
  // The tags are out of order and the MT block comes before ST on purpose; the output must sort
  // the tags and put ST first.
  auto r = run_tool({"locator", kUuid, "cpu|MT{x:1}|ST[zone:eu,host:a]"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = fields(r.out);
  EXPECT_EQ(f["name"], "cpu|ST[host:a,zone:eu]|MT{x:1}");
  EXPECT_EQ(f["untagged"], "cpu");
  EXPECT_EQ(f["tags"], "2");
  // Checked in the raw output because fields() drops the indented tag lines.
  EXPECT_NE(r.out.find("\n  host:a\n  zone:eu\n"), std::string::npos);
  EXPECT_EQ(f["key"], std::string(kUuid) + "-cpu|ST[host:a,zone:eu]|MT{x:1}");
  // The hash is the SHA-256 of the key text.
  auto h = run_tool({"hash", f["key"]});
  ASSERT_EQ(h.status, 0);
  EXPECT_EQ(h.out.substr(0, 64), f["hash"]);
  EXPECT_EQ(f["json"], std::string("{\"account_id\":0,\"check_uuid\":\"") + kUuid +
                           "\",\"metric_name\":\"cpu|ST[host:a,zone:eu]|MT{x:1}\",\"metric_type\":1}");
  const std::string &path = f["b64path"];
  // The UUID is 36 characters, so 37 covers it and the slash, and the base64 part starts at index
  // 37.
  ASSERT_EQ(path.substr(0, 37), std::string(kUuid) + "/");

  auto back = run_tool({"locator", "--b64", kUuid, path.substr(37)});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, r.out);
}

TEST(ToolLocator, SlashesInTheBase64BecomeUnderscores) {
  // Three 0x3f bytes regroup into the 6-bit values 15, 51, 60 and 63, and 63 is the slash, which
  // would otherwise read as another path separator.
  auto r = run_tool({"locator", kUuid, "???"});  // base64 "Pz8/"
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fields(r.out)["b64path"], std::string(kUuid) + "/Pz8_");
  auto back = run_tool({"locator", "--b64", kUuid, "Pz8_"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(fields(back.out)["name"], "???");
}

TEST(ToolLocator, BadInputIsOneLineAndNonZero) {
  const struct {
    std::vector<std::string> args;
    int status;
    // Only a fragment of the message, searched for anywhere in the error output.
    const char *says;
  } cases[] = {
      {{"locator", "not-a-uuid", "cpu"}, 1, "UUID: not a UUID"},
      {{"locator", std::string(kUuid) + "x", "cpu"}, 1, "UUID: not a UUID"},
      {{"locator", kUuid, "a|ST[x:y]|ST[z:w]"}, 1, "NAME: metric name refused"},
      {{"locator", kUuid, "a|ST[__type:x]"}, 1, "NAME: metric name refused"},
      {{"locator", kUuid, "a|ST[x:y"}, 1, "malformed tag block"},
      {{"locator", kUuid, std::string(4096, 'n')}, 1, "the limit is 4095"},
      {{"locator", "--b64", kUuid, "Y!=="}, 1, "B64PATH: not the base64"},
      {{"locator", "--b64", kUuid, "YXxTVFtfX25hbWU6eF0="}, 1, "B64PATH: metric name refused"},
      {{"locator", "--b64", "nope", "YQ=="}, 1, "UUID: not a UUID"},
      {{"locator", kUuid}, 2, "expected UUID and NAME"},
      {{"locator", "--b64", kUuid}, 2, "expected UUID and B64PATH"},
  };
  for (const auto &c : cases) {
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Refused values exit with 1 and must give exactly one line; missing operands exit with 2,
    // where the line count is left open.
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

}  // namespace
