/*
 * Runs the tool with its most basic arguments and checks exit status and output: help, version, a
 * wrong or absent command, and hashing. The tests share no state and go through run_tool.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "tool/tool_run.hh"

namespace {
using mirvel::test::run_tool;

TEST(ToolBasics, HelpVersionAndUnknownCommand) {
  auto help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("hash"), std::string::npos);
  auto version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("mirvel ", 0), 0u);
  auto unknown = run_tool({"no-such-command"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("unknown command"), std::string::npos);
  EXPECT_NE(run_tool({}).status, 0);
}

TEST(ToolBasics, HashPrintsSha256OfEachArgument) {
  // An empty argument still gets a line: its digest, two spaces and no text.
  auto r = run_tool({"hash", "abc", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  abc\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  \n");
  EXPECT_EQ(run_tool({"hash"}).status, 2);
}

}  // namespace
