// Subcommands register themselves here, so each lives in a file of its own.
//
// How a command declares its help: register it with MIRVEL_COMMAND and give,
// after `run`, either a `help` text (a command without verbs) or a list of
// verbs, each with its name, argument synopsis and help text:
//
//   MIRVEL_COMMAND(topo, "topo", "VERB ...", "inspect topology files", run_topo, nullptr,
//                  {{"show", "FILE [--json]",
//                    "Shows the signature, the nodes and each node's share of the ring.\n"
//                    "\n"
//                    "  --json    one JSON object instead of the table\n"},
//                   {"place", ...}});
//
// A help text says what the command or verb does, then one line per option
// with its default. main.cc answers `--help` and `-h` for every command and
// verb from these texts (standard output, exit status 0) before `run` is
// called, so `run` never sees them. It also checks standard output when the
// command returns: a write error there is reported and the exit status is 1.
//
// Files: the name "-" means standard input where a command reads and
// standard output where it writes (open_input, read_input, write_output).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::tool {

struct verb {
  const char *name;   // "show"
  const char *usage;  // arguments after "mirvel CMD VERB"
  const char *help;   // what it does, then one line per option with its default
};

struct command {
  const char *name;
  const char *usage;                  // argument synopsis
  const char *summary;                // one line, listed by 'mirvel --help'
  int (*run)(int argc, char **argv);  // argv[0] is the subcommand name
  const char *help = nullptr;         // a command without verbs: what it does, its options
  std::vector<verb> verbs = {};
};

bool register_command(const command &c);
const std::vector<command> &commands();

// Prints "mirvel: <where>: <message>" on one line of standard error and
// returns the exit status 1. `where` is a file and position when there is one.
// Control bytes in either part are written as \xHH, so nothing read from a
// file can reach the terminal raw or break the one-line rule.
int fail(std::string_view where, std::string_view message);
int fail(std::string_view message);
// Usage error: the subcommand's synopsis, exit status 2.
int usage_error(const char *name, std::string_view message);

// Control bytes as \xHH: text from outside made safe for one line on a terminal.
std::string without_controls(std::string_view s);
// Bytes outside printable ASCII, and '\', as \xHH: for names and values
// read from files, echoed in messages and listings.
std::string escaped(std::string_view s);
// escaped() of at most the first `max` bytes, with "..." when s is longer:
// for values a peer or file sent that may be of any length.
std::string excerpt(std::string_view s, size_t max = 80);

// Positions in messages: FILE:LINE (from 1) in text inputs, "FILE: byte N"
// (from 0) in binary ones, so a number after a colon is always a line.
std::string at_line(std::string_view file, uint64_t line);
std::string at_byte(std::string_view file, uint64_t offset);

// "-" names standard input or output.
inline bool is_stdio(const char *path) { return path[0] == '-' && path[1] == '\0'; }
// The name to show in messages: "standard input"/"standard output" for "-".
std::string shown_path(const char *path, bool output = false);

// Opens a file for reading, "-" being standard input. Closes what it opened.
struct input {
  FILE *f = nullptr;
  bool owned = false;
  input() = default;
  input(const input &) = delete;
  input &operator=(const input &) = delete;
  ~input() {
    if (owned && f) fclose(f);
  }
};
// Returns false with err set (strerror text) when the file cannot be opened.
bool open_input(const char *path, input &in, std::string &err);
// Reads a whole file, or all of standard input for "-".
bool read_input(const char *path, std::string &out, std::string &err);

// A whole input as bytes: a regular file is mapped (a huge one costs no
// copy), anything else ("-", a pipe) is read into memory.
struct mapped_input {
  std::string_view bytes;
  std::string owned;
  void *map = nullptr;
  size_t map_len = 0;
  mapped_input() = default;
  mapped_input(const mapped_input &) = delete;
  mapped_input &operator=(const mapped_input &) = delete;
  ~mapped_input();
};
bool map_input(const char *path, mapped_input &in, std::string &err);

// For inputs that must be a file (mapped or opened by name): returns path,
// or for "-" standard input's own file when it is a regular file read from
// its start, else a temporary file holding all of standard input (removed
// when `spool` goes); empty with err set on failure.
struct output_file;
std::string input_file(const char *path, output_file &spool, std::string &err);

// Writes data to path, or to standard output for "-". An existing file is
// refused unless force is set; the file appears whole or not at all (written
// to a temporary name beside it, then renamed), so a failed write never
// destroys what was there.
bool write_output(const char *path, const void *data, size_t len, bool force, std::string &err);

// For outputs that a library call writes by name: begin() refuses an existing
// path unless force is set and picks a temporary name (beside the path, or
// in $TMPDIR for "-") that does not exist yet; publish() renames it into
// place (or copies it to standard output and removes it). A file not
// published is removed.
struct output_file {
  std::string target, tmp;
  bool force = false, published = false;
  output_file() = default;
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  ~output_file();
  bool begin(const char *path, bool force, std::string &err);
  bool publish(std::string &err);
};

// Flushes standard output; use it instead of fflush(stdout), so that the
// reason of a failure is kept for the report when the command ends.
bool flush_output();
// True once a write to standard output has failed: long listings may stop.
inline bool output_failed() { return ferror(stdout) != 0; }
// The errno of the first failed flush_output(), or 0.
int output_error();

}  // namespace mirvel::tool

#define MIRVEL_COMMAND(ident, ...)           \
  static const bool mirvel_command_##ident = \
      ::mirvel::tool::register_command(::mirvel::tool::command{__VA_ARGS__})
