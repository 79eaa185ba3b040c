// Subcommands register themselves here, so each lives in a file of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvel::tool {

struct command {
  const char *name;
  const char *usage;    // argument synopsis, shown by --help
  const char *summary;  // one line
  int (*run)(int argc, char **argv);  // argv[0] is the subcommand name
};

bool register_command(const command &c);
const std::vector<command> &commands();

// Prints "mirvel: <where>: <message>" on one line of standard error and
// returns the exit status 1. `where` is a file and position when there is one.
int fail(std::string_view where, std::string_view message);
int fail(std::string_view message);
// Usage error: the subcommand's synopsis, exit status 2.
int usage_error(const char *name, std::string_view message);

}  // namespace mirvel::tool

#define MIRVEL_COMMAND(ident, ...) \
  static const bool mirvel_command_##ident = ::mirvel::tool::register_command(::mirvel::tool::command{__VA_ARGS__})
