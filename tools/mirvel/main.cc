#include <cstdio>
#include <cstring>
#include <map>

#include "command.hh"
#include "libmirvel_init.h"

namespace mirvel::tool {

namespace {
std::vector<command> &registry() {
  static std::vector<command> r;
  return r;
}
}  // namespace

bool register_command(const command &c) {
  registry().push_back(c);
  return true;
}

const std::vector<command> &commands() { return registry(); }

int fail(std::string_view where, std::string_view message) {
  fprintf(stderr, "mirvel: %.*s: %.*s\n", int(where.size()), where.data(), int(message.size()), message.data());
  return 1;
}

int fail(std::string_view message) {
  fprintf(stderr, "mirvel: %.*s\n", int(message.size()), message.data());
  return 1;
}

int usage_error(const char *name, std::string_view message) {
  for (auto &c : registry())
    if (strcmp(c.name, name) == 0) {
      fprintf(stderr, "mirvel %s: %.*s\nusage: mirvel %s %s\n", name, int(message.size()), message.data(), name,
              c.usage);
      return 2;
    }
  fprintf(stderr, "mirvel: %.*s\n", int(message.size()), message.data());
  return 2;
}

}  // namespace mirvel::tool

namespace {

void print_help(FILE *out) {
  fprintf(out,
          "usage: mirvel [--help] [--version] COMMAND [ARGS...]\n\n"
          "Operator's tool for libmirvel: metric keys, topologies, rollup files,\n"
          "journal ingest, the record codec and radix-tree images.\n\ncommands:\n");
  std::map<std::string, const mirvel::tool::command *> sorted;
  for (auto &c : mirvel::tool::commands()) sorted[c.name] = &c;
  for (auto &[name, c] : sorted) fprintf(out, "  %-10s %s\n", name.c_str(), c->summary);
  fprintf(out, "\n'mirvel COMMAND --help' shows a command's arguments.\n");
}

}  // namespace

int main(int argc, char **argv) {
  libmirvel_init();
  if (argc < 2) {
    print_help(stderr);
    return 2;
  }
  const char *name = argv[1];
  if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
    print_help(stdout);
    return 0;
  }
  if (strcmp(name, "--version") == 0) {
    printf("mirvel %s\n", MIRVEL_VERSION);
    return 0;
  }
  for (auto &c : mirvel::tool::commands()) {
    if (strcmp(c.name, name) != 0) continue;
    if (argc >= 3 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0)) {
      printf("usage: mirvel %s %s\n%s\n", c.name, c.usage, c.summary);
      return 0;
    }
    return c.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "mirvel: unknown command '%s' (try 'mirvel --help')\n", name);
  return 2;
}
