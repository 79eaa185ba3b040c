/*
 * Runs one command line: main looks argv[1] up in a registry filled through register_command,
 * answers help and version requests itself, and otherwise calls the command with argv shifted by
 * one, so that argv[0] is the command's own name. Paths that print results end in finish, which
 * turns output that could not be written into an error message and a nonzero status. Usage errors
 * go to standard error and return 2 without it.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "command.hh"
#include "libmirvel_init.h"

namespace mirvel::tool {

namespace {
// The local static is built on first use, so a command can register from a static initializer in
// another translation unit, whatever order those run in.
std::vector<command> &registry() {
  static std::vector<command> r;
  return r;
}
}  // namespace

bool register_command(const command &c) {
  registry().push_back(c);
  return true;
}

// Pointers into this vector, like those print_help keeps, hold until the next register_command,
// which may reallocate it.
const std::vector<command> &commands() { return registry(); }

// The result is the exit status, so a command can return this call directly. A name that matches
// no registered command gets the message without a usage line.
int usage_error(const char *name, std::string_view message) {
  for (auto &c : registry())
    if (strcmp(c.name, name) == 0) {
      fprintf(stderr, "mirvel %s: %s\nusage: mirvel %s %s\n(more: 'mirvel %s --help')\n", name,
              without_controls(message).c_str(), name, c.usage, name);
      return 2;
    }
  fprintf(stderr, "mirvel: %s\n", without_controls(message).c_str());
  return 2;
}

}  // namespace mirvel::tool

namespace {

using mirvel::tool::command;
using mirvel::tool::verb;

bool is_help(const char *a) { return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0; }

void print_help(FILE *out) {
  fprintf(out,
          "usage: mirvel [--help] [--version] COMMAND [ARGS...]\n\n"
          "Operator's tool for libmirvel: metric keys, topologies, rollup files,\n"
          "journal ingest, the record codec and radix-tree images.\n\ncommands:\n");
  // The map lists commands by name, since registration order can change with the link order.
  std::map<std::string, const command *> sorted;
  for (auto &c : mirvel::tool::commands()) sorted[c.name] = &c;
  for (auto &[name, c] : sorted) fprintf(out, "  %-10s %s\n", name.c_str(), c->summary);
  fprintf(out,
          "\n'mirvel COMMAND --help' shows a command's arguments and options.\n"
          "A file named '-' is standard input where a command reads, standard output where it writes.\n"
          "Errors are one line on standard error, exit status 1: 'mirvel: FILE:LINE: message' for\n"
          "text inputs, 'mirvel: FILE: byte N: message' for binary ones; usage errors exit with 2.\n");
}

// A help text ends with exactly one newline.
void print_text(const char *text) {
  if (!text || !*text) return;
  const size_t n = strlen(text);
  printf("\n%s%s", text, text[n - 1] == '\n' ? "" : "\n");
}

void print_command_help(const command &c) {
  printf("usage: mirvel %s %s\n%s\n", c.name, c.usage, c.summary);
  print_text(c.help);
  if (c.verbs.empty()) return;
  printf("\nverbs:\n");
  for (const verb &v : c.verbs) printf("  %s %s\n", v.name, v.usage);
  printf("\n'mirvel %s VERB --help' describes one verb, its options and their defaults.\n", c.name);
}

void print_verb_help(const command &c, const verb &v) {
  printf("usage: mirvel %s %s %s\n", c.name, v.name, v.usage);
  print_text(v.help);
}

// Answers --help or -h given anywhere among a command's arguments (before a
// "--"); returns false when the arguments ask for no help.
bool answer_help(const command &c, int argc, char **argv) {
  // argv[0] is the command; argv[1] may be a verb.
  const verb *v = nullptr;
  if (argc >= 2)
    for (const verb &x : c.verbs)
      if (strcmp(x.name, argv[1]) == 0) v = &x;
  // With "C V --help", where V is a verb of C, i is 2 and the verb's help is printed. With "C
  // --help" no verb matches and the command's own help is printed.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) return false;
    if (!is_help(argv[i])) continue;
    if (v && i > 1)
      print_verb_help(c, *v);
    else
      print_command_help(c);
    return true;
  }
  return false;
}

// Everything the command printed must have reached standard output.
int finish(int status) {
  bool bad = !mirvel::tool::flush_output();
  int err = mirvel::tool::output_error();
  // fclose can fail on its own, for instance when the final close reports a delayed write error.
  // Clearing errno keeps an older value from being taken for its cause; a zero left here becomes
  // EIO below.
  errno = 0;
  if (fclose(stdout) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (!bad) return status;
  mirvel::tool::fail("standard output", strerror(err ? err : EIO));
  // A command that already failed keeps its own status.
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char **argv) {
  libmirvel_init();
  if (argc < 2) {
    print_help(stderr);
    return 2;
  }
  const char *name = argv[1];
  if (is_help(name) || strcmp(name, "help") == 0) {
    print_help(stdout);
    return finish(0);
  }
  if (strcmp(name, "--version") == 0) {
    printf("mirvel %s\n", MIRVEL_VERSION);
    return finish(0);
  }
  for (auto &c : mirvel::tool::commands()) {
    if (strcmp(c.name, name) != 0) continue;
    if (answer_help(c, argc - 1, argv + 1)) return finish(0);
    return finish(c.run(argc - 1, argv + 1));
  }
  fprintf(stderr, "mirvel: unknown command '%s' (try 'mirvel --help')\n",
          mirvel::tool::without_controls(name).c_str());
  return 2;
}
