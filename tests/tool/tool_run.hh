// Runs the mirvel binary for tool tests and captures what it prints.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace mirvel::test {

struct tool_result {
  int status = -1;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs MIRVEL_TOOL_PATH with args; stdin_file (if not empty) feeds standard input;
// stdout_file (if not empty) receives standard output instead of `out`.
inline tool_result run_tool(const std::vector<std::string> &args, const std::string &stdin_file = "",
                            const std::string &stdout_file = "") {
  std::string errfile = std::string(testing::TempDir()) + "/tool_stderr_" + std::to_string(getpid());
  std::string cmd = shell_quote(MIRVEL_TOOL_PATH);
  for (auto &a : args) cmd += " " + shell_quote(a);
  cmd += " 2>" + shell_quote(errfile);
  cmd += stdin_file.empty() ? " </dev/null" : " <" + shell_quote(stdin_file);
  if (!stdout_file.empty()) cmd += " >" + shell_quote(stdout_file);
  tool_result r;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (FILE *e = fopen(errfile.c_str(), "r")) {
    while ((n = fread(buf.data(), 1, buf.size(), e)) > 0) r.err.append(buf.data(), n);
    fclose(e);
  }
  remove(errfile.c_str());
  return r;
}

}  // namespace mirvel::test
