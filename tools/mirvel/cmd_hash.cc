/*
 * Hashes each argument in turn with topo_hash and prints the digest in hex beside the argument,
 * with "-" standing for standard input; a failed read ends the run after the earlier lines have
 * been printed.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "command.hh"
#include "topo/topo_hash.h"

namespace {

int run_hash(int argc, char **argv) {
  if (argc < 2) return mirvel::tool::usage_error("hash", "expected at least one TEXT");
  for (int i = 1; i < argc; i++) {
    uint8_t sig[32];
    // 64 digits for 32 bytes, plus the terminating NUL.
    char hex[65];
    std::string text = argv[i], err;
    // The comma expression empties text first, so the "-" itself is not part of the input read.
    if (mirvel::tool::is_stdio(argv[i]) && (text.clear(), !mirvel::tool::read_input(argv[i], text, err)))
      return mirvel::tool::fail("standard input", err);
    topo_hash(text.data(), text.size(), sig);
    topo_hash_to_hex(sig, hex);
    printf("%s  %s\n", hex, argv[i]);
  }
  return 0;
}

}  // namespace

MIRVEL_COMMAND(hash, "hash", "TEXT...", "print the SHA-256 of each TEXT in hex", run_hash,
               "Prints one line per TEXT: the SHA-256 of its bytes as 64 hexadecimal digits, two\n"
               "spaces and the TEXT. A metric's placement key is the SHA-256 of its key text\n"
               "(see 'mirvel locator'). A TEXT '-' stands for all of standard input.\n");
