// mirvel art: builds a radix-tree image of metric names and browses it.
//
// Image made by `build`: the tree image header, the tree's records, then a
// 24-byte trailer record: "mvnames" and a zero byte, the root reference and
// the number of keys (uint64 little-endian each). Every name is stored with a
// terminating zero byte so that the keys are prefix-free (a name may be the
// beginning of another); the value is the name's line number in NAMES.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command.hh"
#include "util/trel_art.h"

namespace {

using mirvel::tool::fail;
using mirvel::tool::usage_error;

// Written by run_build and compared over all eight bytes, zero included, by open_image. Changing
// it makes find, ls and stats refuse the images built before.
constexpr char k_tag[8] = {'m', 'v', 'n', 'a', 'm', 'e', 's', '\0'};

// Copied to and from the image as raw memory, so the order and width of the fields are the file
// format itself.
struct trailer {
  char tag[8];
  uint64_t root;
  uint64_t keys;
};
// Readers find the trailer by subtracting this size from the image length, so padding or a new
// field would move where they look.
static_assert(sizeof(trailer) == 24);

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

const unsigned char *u(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Names are shown with control bytes, bytes above 0x7e and '\' escaped.
std::string shown(std::string_view s) {
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up compare above 0x7e instead of going negative. A
  // line feed comes out as \x0a, which with its terminating zero fills the five bytes of b.
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '\\') {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Options of every verb: --version N, and --force for build.
struct options {
  // build stores this number in the image header; the other verbs require the header to match it.
  uint16_t version = 1;
  bool force = false;
  // Operands in the order given. They point into argv and are not copies.
  std::vector<char *> pos;
};

// Sorts the arguments into options and operands. run_art passes argv moved on by one, so argv[0]
// is the verb here and the scan starts at 1. A lone '-' is an operand because it stands for a
// standard stream, and after "--" everything is, which lets find look up a key such as "-x". When
// build is false, --force is an unknown option. On a false return, status holds the exit status.
bool parse(int argc, char **argv, bool build, options &o, int &status) {
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    if (options_end) {
      o.pos.push_back(argv[i]);
    } else if (strcmp(argv[i], "--") == 0) {
      options_end = true;
    } else if (strcmp(argv[i], "--version") == 0) {
      char *end = nullptr;
      errno = 0;
      unsigned long v = i + 1 < argc ? strtoul(argv[i + 1], &end, 10) : 0;
      // The missing argument is tested first, because then argv[i + 1] and end must not be used.
      // strtoul takes a minus sign and wraps the value round, hence the test for a leading '-';
      // *end stops "12x", errno an overflow and the range test 70000.
      if (i + 1 >= argc || !*argv[i + 1] || *end || errno || v > 0xffff || argv[i + 1][0] == '-') {
        status = usage_error("art", "--version needs a number from 0 to 65535");
        return false;
      }
      o.version = static_cast<uint16_t>(v);
      i++;
    } else if (build && strcmp(argv[i], "--force") == 0) {
      o.force = true;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      status = usage_error("art", "unknown option " + shown(argv[i]));
      return false;
    } else {
      o.pos.push_back(argv[i]);
    }
  }
  return true;
}

// An image given as "-" is copied from standard input to a temporary file,
// since images are read through a mapping.
struct image_source {
  mirvel::tool::output_file copy;
  std::string path;
  std::string name;  // for messages
};

// An empty path is the sign of failure; status is written only in that case.
bool take_image(const char *arg, image_source &src, int &status) {
  src.name = mirvel::tool::shown_path(arg);
  std::string err;
  src.path = mirvel::tool::input_file(arg, src.copy, err);
  if (src.path.empty()) status = fail(src.name, err);
  return !src.path.empty();
}

int run_build(const options &opt) {
  if (opt.pos.size() != 2) return usage_error("art", "build needs NAMES and IMAGE");
  const std::string names = mirvel::tool::shown_path(opt.pos[0]);
  const char *image = opt.pos[1];
  const std::string image_name = mirvel::tool::shown_path(image, true);
  std::string text, err;
  mirvel::tool::output_file out;
  // Comes before NAMES is read, so that a refused IMAGE is reported without first consuming
  // standard input.
  if (!out.begin(image, opt.force, err)) return fail(image_name, err);
  if (!mirvel::tool::read_input(opt.pos[0], text, err)) return fail(names, err);

  trel_art_tree t;
  trel_art_tree_init(&t);
  // Destroys the tree on every way out from here, including the refusals inside the loop.
  struct guard {
    trel_art_tree *t;
    ~guard() { trel_art_tree_destroy(t); }
  } g{&t};
  std::string key;
  size_t line = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view name(text.data() + pos, nl - pos);
    pos = nl + 1;
    line++;
    std::string where = mirvel::tool::at_line(names, line);
    if (name.empty()) return fail(where, "empty name");
    if (name.find('\0') != std::string_view::npos) return fail(where, "name contains a zero byte");
    // The key length is passed as an int. The longest name let through has 0x7ffffffe bytes, and
    // with its zero byte it just reaches the largest 32-bit int.
    if (name.size() >= 0x7fffffff) return fail(where, "name too long");
    key.assign(name);
    key += '\0';
    void *old = trel_art_insert_no_replace(&t, u(key), static_cast<int>(key.size()),
                                           reinterpret_cast<void *>(static_cast<uintptr_t>(line)));
    if (old) return fail(where, "duplicate of line " + std::to_string(reinterpret_cast<uintptr_t>(old)));
  }

  file_serializer_t *w = trel_art_serializer_new(out.tmp.c_str(), opt.version, true);
  if (!w) return fail(image_name, strerror(errno));
  size_t root = 0;
  trailer tr{};
  memcpy(tr.tag, k_tag, sizeof k_tag);
  // The root's place is known only once the tree is written, so the trailer is filled in and
  // written after it. The chain of && skips the remaining steps after a failure, so the image is
  // not finalized then.
  bool ok = trel_art_serializer_write_tree(w, &t, nullptr, nullptr, &root);
  tr.root = root;
  tr.keys = trel_art_size(&t);
  ok = ok && trel_art_serializer_write_custom(w, &tr, sizeof tr) != 0;
  ok = ok && trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE);
  // Saved before the serializer is destroyed, since that may change errno. If no cause was left,
  // EIO stands in, so the message does not claim success.
  int werr = errno;
  trel_art_serializer_destroy(w);
  if (!ok) return fail(image_name, std::string("writing failed: ") + strerror(werr ? werr : EIO));
  if (!out.publish(err)) return fail(image_name, err);
  // With the image on standard output, the report goes to standard error.
  fprintf(mirvel::tool::is_stdio(image) ? stderr : stdout, "%llu names written to %s\n",
          static_cast<unsigned long long>(tr.keys), image_name.c_str());
  return 0;
}

// An open image with its tree.
struct opened {
  file_serializer_t *ser = nullptr;
  // Its root is bound to an offset in the image that ser holds, so the two are kept together and
  // the tree is not to be used after ser is destroyed.
  trel_art_tree tree;
  trailer tr{};
  ~opened() { trel_art_serializer_destroy(ser); }
};

// Says in one line why an image cannot be opened.
int explain_refusal(const image_source &src, uint16_t version, int err) {
  const char *image = src.path.c_str();
  const std::string &name = src.name;
  // Only EINVAL is taken as a refusal of the header; other errors already name their cause.
  if (err != EINVAL) return fail(name, strerror(err));
  // The serializer leaves just an errno, so the header is read again from the file and tested in
  // order: leading bytes at 0, version at 4. If both match, the missing completion at 6 is
  // reported as the reason. A short read counts as a bad header.
  trel_art_ser_hdr h{};
  int fd = open(image, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? pread(fd, &h, sizeof h, 0) : -1;
  if (fd >= 0) close(fd);
  if (n != static_cast<ssize_t>(sizeof h) || memcmp(h.hdr_ver, TREL_ART_SER_HDR.hdr_ver, 4) != 0)
    return fail(mirvel::tool::at_byte(name, 0), "not a tree image (bad header)");
  if (h.version != version)
    return fail(mirvel::tool::at_byte(name, 4), "image version " + std::to_string(h.version) + ", expected " +
                                                    std::to_string(version) + " (use --version)");
  return fail(mirvel::tool::at_byte(name, 6), "image was never finalized (incomplete)");
}

// Common entry of find, ls and stats. It opens the image, reads the trailer from the last 24 bytes
// and binds the tree to the root named there. Only trailer and root are examined here; the records
// below the root are checked by run_stats. On false the failure is already reported, status is the
// exit status and o.tree must not be used.
bool open_image(const char *arg, uint16_t version, image_source &src, opened &o, int &status) {
  if (!take_image(arg, src, status)) return false;
  const std::string &image = src.name;
  o.ser = trel_art_serializer_new(src.path.c_str(), version, false);
  if (!o.ser) {
    status = explain_refusal(src, version, errno);
    return false;
  }
  size_t len = o.ser->offset;
  // The length is tested before the subtraction, which would wrap for an image shorter than a
  // trailer.
  const void *at = len >= ART_DEFAULT_OFFSET + sizeof(trailer)
                       ? trel_art_serializer_offset_to_address(o.ser, len - sizeof(trailer))
                       : nullptr;
  if (at) memcpy(&o.tr, at, sizeof o.tr);
  // The root must lie before the trailer: in an image of 1000 bytes the trailer starts at 976, so
  // 975 is the highest offset accepted.
  if (!at || memcmp(o.tr.tag, k_tag, sizeof k_tag) != 0 || o.tr.root >= len - sizeof(trailer)) {
    status = fail(mirvel::tool::at_byte(image, len >= sizeof(trailer) ? len - sizeof(trailer) : 0),
                  "no name index trailer (not made by mirvel art build)");
    return false;
  }
  if (!trel_art_serializer_tree_at_offset(o.ser, &o.tree, o.tr.root, &k_read_only, nullptr)) {
    status = fail(image, "tree root outside the image");
    return false;
  }
  return true;
}

int corrupt(const std::string &image) {
  return fail(image, "corrupt image (a reference points outside its records)");
}

int run_find(const options &opt) {
  if (opt.pos.size() != 2) return usage_error("art", "find needs IMAGE and KEY");
  // Declared before o, so that on return the serializer is destroyed first and the temporary copy
  // of a piped image after it.
  image_source src;
  opened o;
  int status = 0;
  if (!open_image(opt.pos[0], opt.version, src, o, status)) return status;
  // build stored the terminating zero byte as part of each key, so a search without it would not
  // match a whole name.
  std::string key = std::string(opt.pos[1]) + '\0';
  void *v = trel_art_search(&o.tree, u(key), static_cast<int>(key.size()));
  if (!v) return fail(src.name, "'" + shown(opt.pos[1]) + "' not found");
  printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
  return 0;
}

// The first level of the listing: the walk names every continuation of the
// node first, then descends; descent starts with a key inside a branch
// already named, which is where this stops.
struct listing {
  std::vector<std::string> branches;
  std::string out;
  static int cb(void *d, const unsigned char *k, uint32_t n, bool partial, void *) {
    auto *l = static_cast<listing *>(d);
    std::string_view key(reinterpret_cast<const char *>(k), n);
    // A key that is longer than a recorded branch and begins with it lies one level down, so the
    // nonzero return ends the walk. Once "cpu." is recorded, the key "cpu.a" stops it.
    for (auto &b : l->branches)
      if (key.size() > b.size() && key.compare(0, b.size(), b) == 0) return 1;
    if (partial) {
      l->branches.emplace_back(key);
      l->out += shown(key) + "*\n";
    } else {
      // Drops the terminator that build added; shown would otherwise print it as \x00.
      if (!key.empty() && key.back() == '\0') key.remove_suffix(1);
      l->out += shown(key) + "\n";
    }
    return 0;
  }
};

int run_ls(const options &opt) {
  if (opt.pos.size() != 1 && opt.pos.size() != 2)
    return usage_error("art", "ls needs IMAGE and an optional PREFIX");
  image_source src;
  opened o;
  int status = 0;
  if (!open_image(opt.pos[0], opt.version, src, o, status)) return status;
  std::string prefix = opt.pos.size() == 2 ? opt.pos[1] : "";
  listing l;
  int r = trel_art_iter_bfsp_prefix(&o.tree, u(prefix), static_cast<int>(prefix.size()), listing::cb, &l);
  // A walk stopped by the callback is the normal end of a level, so only the corrupt code is a
  // failure. The lines are gathered in l.out first, so a corrupt image prints no partial listing.
  // If the walk yields no names, nothing is printed and the status is 0.
  if (r == TREL_ART_ERR_CORRUPT) return corrupt(src.name);
  fputs(l.out.c_str(), stdout);
  return 0;
}

// What build writes beyond the tree's shape: each key is a name (a line,
// without its line break) and one terminating zero byte, each value a distinct line number from 1 to the
// count, and the tree's records end before the trailer.
struct name_check {
  // Start address of the image in memory, used to turn key pointers back into file offsets.
  uintptr_t base;
  uint64_t tree_end;  // offset of the trailer
  // Indexed by line number. It has one entry more than there are names, as entry 0 stays unused.
  std::vector<bool> seen;
  uint64_t bad_offset = 0;
  std::string what;
  static int cb(void *d, const unsigned char *k, uint32_t n, void *v) {
    auto *c = static_cast<name_check *>(d);
    // Steps back from the key to the start of its leaf, so that messages give the offset of the
    // record and not of the text inside it.
    uint64_t leaf = reinterpret_cast<uintptr_t>(k) - c->base - offsetof(trel_art_leaf, key);
    auto line = reinterpret_cast<uintptr_t>(v);
    // The order of the tests matters: the leaf's end is compared with the trailer before any key
    // byte is read, n == 0 is tested before k[n - 1], and the range of line before seen[line]. An
    // empty what afterwards means that the leaf passed.
    if (leaf + offsetof(trel_art_leaf, key) + n > c->tree_end)
      c->what = "leaf runs into the trailer";
    else if (n == 0 || k[n - 1] != 0 || memchr(k, 0, n - 1))
      c->what = "name is not ended by its one zero byte";
    else if (memchr(k, '\n', n))
      c->what = "name holds a line break";
    else if (line == 0 || line >= c->seen.size())
      c->what = "value " + std::to_string(line) + " is not a line number of the names";
    else if (c->seen[line])
      c->what = "line number " + std::to_string(line) + " stored twice";
    else
      c->seen[line] = true;
    if (c->what.empty()) return 0;
    c->bad_offset = leaf;
    return 1;
  }
};

int run_stats(const options &opt) {
  if (opt.pos.size() != 1) return usage_error("art", "stats needs IMAGE");
  image_source src;
  opened o;
  int status = 0;
  if (!open_image(opt.pos[0], opt.version, src, o, status)) return status;
  // The structure is checked first, as the later steps walk the same tree and take its key count
  // from this result.
  trel_art_check_result_t chk;
  if (trel_art_check(&o.tree, &chk) != 0)
    return fail(mirvel::tool::at_byte(src.name, chk.bad_offset), std::string("corrupt image: ") + chk.what);
  const uint64_t *c = chk.counts;
  // c[0] is the number of keys the check found in the tree. The offset reported, 16 bytes into the
  // trailer, is that of its keys field.
  if (c[0] != o.tr.keys)
    return fail(mirvel::tool::at_byte(src.name, o.ser->offset - sizeof(trailer) + 16),
                "corrupt image: trailer counts " + std::to_string(o.tr.keys) + " names, tree holds " +
                    std::to_string(c[0]));
  // With c[0] names, values limited to 1 to c[0] and none stored twice, every line number must
  // occur exactly once.
  name_check names{o.ser->base, o.ser->offset - sizeof(trailer), std::vector<bool>(c[0] + 1), 0, {}};
  // A nonzero result with an empty what did not come from name_check, so the walk itself failed
  // and is reported as a broken reference.
  if (trel_art_iter(&o.tree, name_check::cb, &names) != 0)
    return fail(mirvel::tool::at_byte(src.name, names.bad_offset),
                "corrupt image: " + (names.what.empty() ? std::string("broken reference") : names.what));
  size_t bytes = o.ser->offset;
  printf(
      "keys %llu\nnode4 %llu\nnode16 %llu\nnode48 %llu\nnode256 %llu\nimage_bytes %zu\nbytes_per_key %.2f\n"
      "whole yes\n",
      static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[NODE4]),
      static_cast<unsigned long long>(c[NODE16]), static_cast<unsigned long long>(c[NODE48]),
      static_cast<unsigned long long>(c[NODE256]), bytes, c[0] ? double(bytes) / double(c[0]) : 0.0);
  return 0;
}

// Options are parsed before the verb is looked up, so a bad option is reported even when the verb
// is unknown too. The verb matters to parse only for --force.
int run_art(int argc, char **argv) {
  if (argc < 2) return usage_error("art", "expected build, find, ls or stats");
  std::string_view sub = argv[1];
  options opt;
  int status = 0;
  if (!parse(argc - 1, argv + 1, sub == "build", opt, status)) return status;
  if (sub == "build") return run_build(opt);
  if (sub == "find") return run_find(opt);
  if (sub == "ls") return run_ls(opt);
  if (sub == "stats") return run_stats(opt);
  return usage_error("art", "unknown subcommand '" + shown(sub) + "'");
}

}  // namespace

// The help repeats facts held in code: the default version in options, its range in parse and the
// '-' operands. They have to change together.
MIRVEL_COMMAND(
    art, "art",
    "build [--version N] [--force] NAMES IMAGE | find [--version N] IMAGE KEY | ls [--version N] IMAGE "
    "[PREFIX] | stats [--version N] IMAGE",
    "build a radix-tree image of metric names, find a name, list names level by level, check an image and "
    "show sizes",
    run_art, nullptr,
    {{"build", "[--version N] [--force] NAMES IMAGE",
      "Builds a tree image from NAMES, one name per line; each name's value is its line\n"
      "number. Empty names, zero bytes and duplicates are refused with NAMES:LINE.\n"
      "NAMES '-' is standard input, IMAGE '-' standard output.\n"
      "\n"
      "  --version N  version number stored in the image header, 0 to 65535 (default 1)\n"
      "  --force      replace IMAGE if it exists (default: refuse); IMAGE appears whole or\n"
      "               not at all\n"},
     {"find", "[--version N] IMAGE KEY",
      "Prints the value (line number) of the name KEY; exit status 1 when it is not there.\n"
      "IMAGE '-' is standard input.\n"
      "\n"
      "  --version N  version the image must have (default 1)\n"},
     {"ls", "[--version N] IMAGE [PREFIX]",
      "Lists the names that start with PREFIX (default: all) one level deep: whole names,\n"
      "and the shared beginnings of longer names followed by '*'. IMAGE '-' is standard input.\n"
      "\n"
      "  --version N  version the image must have (default 1)\n"},
     {"stats", "[--version N] IMAGE",
      "Checks the whole image first: every node and leaf reachable from the root, inside\n"
      "the image and used once, known node kinds, child counts, keys in order and agreeing\n"
      "with their path, each value a distinct line number, the count in the trailer. A\n"
      "damaged image is reported with the byte offset of the broken record (exit status 1);\n"
      "a whole one prints the number of names, the nodes of each size (4, 16, 48, 256\n"
      "children), the image size, the bytes per name and \"whole yes\". IMAGE '-' is\n"
      "standard input.\n"
      "\n"
      "  --version N  version the image must have (default 1)\n"}});
