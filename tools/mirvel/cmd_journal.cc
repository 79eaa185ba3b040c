// `mirvel journal`: the operator's view of a segq journal directory: append
// lines as messages, read as a subscriber, list and change subscribers,
// statistics, verification and repair.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.hh"
#include "segq/segq.h"

namespace {

using mirvel::tool::at_byte;
using mirvel::tool::at_line;
using mirvel::tool::escaped;
using mirvel::tool::fail;
using mirvel::tool::usage_error;

// Gives both halves as eight hexadecimal digits, the form that all verbs print: log 1 with marker
// 255 becomes 00000001:000000ff.
std::string id_text(segq_id id) {
  char b[32];
  snprintf(b, sizeof b, "%08x:%08x", id.log, id.marker);
  return b;
}

// Builds the data file's path from the segment number, 26 giving DIR/0000001a. stat and the error
// lines use it directly, and the index is this path plus ".idx", so it has to agree with the names
// segq uses on disk.
std::string seg_path(const char *dir, uint32_t log) {
  char b[16];
  snprintf(b, sizeof b, "/%08x", log);
  return std::string(dir) + b;
}

// Owns a context for the tool's one-shot operations.
struct ctx_holder {
  segq_ctx *c;
  // Every verb makes its own context, so the destructor closes it on each early return.
  explicit ctx_holder(const char *dir) : c(segq_new(dir)) {}
  ~ctx_holder() { segq_ctx_close(c); }
  // A copy would close the same context twice.
  ctx_holder(const ctx_holder &) = delete;
  ctx_holder &operator=(const ctx_holder &) = delete;
};

// Verbs other than append test this before they make a context; append may be given a directory
// that does not exist yet.
bool is_dir(const char *dir) {
  struct stat st;
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Called after is_dir has failed. It repeats the stat to tell a path that cannot be reached,
// reported with the system's reason, from one that is something else than a directory.
int no_journal(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return fail(dir, strerror(errno));
  return fail(dir, "not a directory");
}

// A directory holds a journal once a writer or a subscriber has been there:
// stat, verify and repair of any other directory would report an empty,
// healthy journal where there is none.
bool has_journal_files(const char *dir) {
  DIR *d = opendir(dir);
  // A directory that cannot be opened counts as one without journal files.
  if (!d) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    // At least eight characters, the first eight of them lower-case hexadecimal. In "0000001a.idx"
    // the first other character is at index 8, so index files match as well; a name of hexadecimal
    // digits only gives npos, which is also at least 8.
    const bool segment = n.size() >= 8 && n.find_first_not_of("0123456789abcdef") >= 8;
    // Longer than three, so a file named just ".cp" does not count as a checkpoint.
    const bool checkpoint = n.size() > 3 && n.compare(n.size() - 3, 3, ".cp") == 0;
    if (segment || checkpoint || n == "writer.lock" || n == "segq.lock") {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Returns 0 when the verb may go on, otherwise the exit status of an error that is already
// printed; callers return it unchanged.
int need_journal(const char *dir) {
  if (!is_dir(dir)) return no_journal(dir);
  return has_journal_files(dir) ? 0 : fail(dir, "no journal here (no segment, subscriber or lock file)");
}

// The segment numbers in the order segq lists them. stat takes the first and last as the range and
// verify compares neighbours, so both depend on ascending order.
struct segments {
  std::vector<uint32_t> logs;
  bool load(segq_ctx *c) {
    uint32_t *v = nullptr;
    int n = segq_list_segments(c, &v);
    if (n < 0) return false;
    // Copied so that the array from the library can be freed here. An empty journal gives an empty
    // vector and still counts as success.
    logs.assign(v, v + n);
    free(v);
    return true;
  }
};

// Options and positions may come in any order. argv[1] is the verb, which is why this loop and
// those of the other verbs start at 2.
int run_append(int argc, char **argv) {
  bool new_segment = false;
  std::vector<const char *> pos;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--new-segment") == 0)
      new_segment = true;
    else if (argv[i][0] == '-' && argv[i][1])
      return usage_error("journal", std::string("unknown option '") + argv[i] + "'");
    else
      pos.push_back(argv[i]);
  }
  if (pos.size() != 2) return usage_error("journal", "append takes DIR and FILE");
  const char *dir = pos[0], *file = pos[1];
  mirvel::tool::input in;
  std::string err;
  // The input is opened before the writer, so a mistyped FILE neither creates a journal directory
  // nor starts a segment.
  if (!mirvel::tool::open_input(file, in, err)) return fail(mirvel::tool::shown_path(file), err);
  const std::string shown = mirvel::tool::shown_path(file);
  ctx_holder w(dir);
  if (segq_ctx_open_writer(w.c) != 0) return fail(dir, segq_ctx_err_string(w.c));
  if (new_segment && segq_ctx_next_segment(w.c) != 0) return fail(dir, segq_ctx_err_string(w.c));
  char *line = nullptr;
  size_t cap = 0;
  uint64_t n = 0, lineno = 0;
  ssize_t len;
  int rc = 0;
  // Cleared so that a read error can be told from an old value.
  errno = 0;
  // getline reuses and grows one buffer, freed after the loop. It returns -1 both at the end of
  // the input and on an error; ferror tells them apart below.
  while ((len = getline(&line, &cap, in.f)) >= 0) {
    lineno++;
    size_t k = size_t(len);
    // Only the newline goes: "ab\n" is written as 2 bytes, an empty line as a message of length 0,
    // and a last line without a newline in full.
    if (k && line[k - 1] == '\n') k--;
    if (segq_ctx_write(w.c, line, k) != 0) {
      // Stops at the first refused line but still goes on to the sync, so the lines before it are
      // kept.
      rc = fail(at_line(shown, lineno), segq_ctx_err_string(w.c));
      break;
    }
    n++;
  }
  // Taken before free and the sync, since either may change errno.
  const int read_errno = ferror(in.f) ? errno : 0;
  free(line);
  // What was accepted is made durable even when the input failed midway.
  if (segq_ctx_sync(w.c) != 0) return fail(dir, segq_ctx_err_string(w.c));
  if (rc) return rc;
  if (read_errno) return fail(at_line(shown, lineno + 1), strerror(read_errno));
  printf("appended %" PRIu64 " messages to %s\n", n, dir);
  return 0;
}

int run_read(int argc, char **argv) {
  bool advance = false;
  // Negative means no limit. A count from the command line can't be negative, so the two never
  // mix.
  long long max = -1;
  std::vector<const char *> pos;
  for (int i = 2; i < argc; i++) {
    // A final --max without a number fails the i + 1 test and ends up as an unknown option.
    if (strcmp(argv[i], "--advance") == 0)
      advance = true;
    else if (strcmp(argv[i], "--max") == 0 && i + 1 < argc) {
      char *end = nullptr;
      errno = 0;
      max = strtoll(argv[++i], &end, 10);
      // Refuses an empty string, trailing text and overflow as well as negative numbers. Zero is
      // allowed and prints nothing.
      if (errno || !*argv[i] || *end || max < 0) return usage_error("journal", "--max wants a count");
    } else if (argv[i][0] == '-' && argv[i][1])
      return usage_error("journal", std::string("unknown option '") + argv[i] + "'");
    else
      pos.push_back(argv[i]);
  }
  if (pos.size() != 2) return usage_error("journal", "read takes DIR and SUBSCRIBER");
  const char *dir = pos[0], *sub = pos[1];
  if (!is_dir(dir)) return no_journal(dir);
  ctx_holder r(dir);
  if (segq_ctx_open_reader(r.c, sub) != 0) return fail(dir, segq_ctx_err_string(r.c));
  segq_id last{0, 0};
  bool any = false;
  int status = 0;
  // Counts attempts, not lines printed: a damaged record that is passed over also uses up one of
  // the N.
  for (long long k = 0; max < 0 || k < max; k++) {
    segq_id id;
    const void *data;
    size_t len;
    // 1 means no more messages, a negative value an error; otherwise id, data and len describe the
    // next message.
    int rc = segq_ctx_read_message(r.c, &id, &data, &len);
    if (rc == 1) break;
    if (rc < 0) {
      // Damage is reported and passed over; anything else stops the read.
      const int code = segq_ctx_err(r.c);
      // The status stays set while reading goes on, so one damaged record makes the whole command
      // fail even if the later messages are printed.
      status = fail(seg_path(dir, id.log) + ": message " + id_text(id), segq_ctx_err_string(r.c));
      if (code == SEGQ_ERR_FILE_CORRUPT) continue;
      break;
    }
    printf("%s %s\n", id_text(id).c_str(),
           escaped(std::string_view(static_cast<const char *>(data), len)).c_str());
    // Remembers the last message printed. Damaged records do not move it.
    last = id;
    any = true;
    // Returns before the checkpoint is touched: when the output is lost, for example to a full
    // disk, the messages stay unread for this subscriber.
    if (mirvel::tool::output_failed()) return 1;
  }
  // Without the test of any, a run that printed nothing would set the checkpoint to 0:0.
  if (advance && any && segq_ctx_read_checkpoint(r.c, &last) != 0)
    return fail(dir, std::string("cannot advance ") + sub + ": " + segq_ctx_err_string(r.c));
  return status;
}

int run_subscribers(int argc, char **argv) {
  if (argc != 3) return usage_error("journal", "subscribers takes DIR");
  const char *dir = argv[2];
  if (!is_dir(dir)) return no_journal(dir);
  ctx_holder c(dir);
  char **names = nullptr;
  int n = segq_ctx_list_subscribers(c.c, &names);
  if (n < 0) return fail(dir, segq_ctx_err_string(c.c));
  int status = 0;
  for (int i = 0; i < n; i++) {
    segq_id id;
    // One unreadable checkpoint is reported and sets the exit status, but the other subscribers
    // are still listed.
    if (segq_get_checkpoint(c.c, names[i], &id) != 0)
      status = fail(dir, segq_ctx_err_string(c.c));
    else
      printf("%s %s\n", escaped(names[i]).c_str(), id_text(id).c_str());
  }
  segq_ctx_list_subscribers_dispose(c.c, names);
  return status;
}

// Both verbs share the parsing. --end is recognised for add only, so "remove --end" is an unknown
// option.
int run_add_remove(int argc, char **argv, bool add) {
  bool at_end = false;
  std::vector<const char *> pos;
  for (int i = 2; i < argc; i++) {
    if (add && strcmp(argv[i], "--end") == 0)
      at_end = true;
    else if (argv[i][0] == '-' && argv[i][1] && strcmp(argv[i], "-") != 0)
      return usage_error("journal", std::string("unknown option '") + argv[i] + "'");
    else
      pos.push_back(argv[i]);
  }
  if (pos.size() != 2) return usage_error("journal", std::string(argv[1]) + " takes DIR and NAME");
  const char *dir = pos[0], *name = pos[1];
  if (!is_dir(dir)) return no_journal(dir);
  ctx_holder c(dir);
  // Without --end the subscriber starts at the beginning and will read what the journal already
  // holds.
  int rc = add ? segq_ctx_add_subscriber(c.c, name, at_end ? SEGQ_END : SEGQ_BEGIN)
               : segq_ctx_remove_subscriber(c.c, name);
  if (rc != 0) return fail(dir, segq_ctx_err_string(c.c));
  if (add) {
    segq_id id{0, 0};
    // Reads the position back, so that what is printed is the place the library chose and not just
    // BEGIN or END.
    segq_get_checkpoint(c.c, name, &id);
    printf("added %s at %s\n", name, id_text(id).c_str());
  } else {
    printf("removed %s\n", name);
  }
  return 0;
}

// Everything that concerns the whole journal is gathered before the first line is printed, so a
// failure there leaves no partial report. Subscribers follow one by one.
int run_stat(int argc, char **argv) {
  if (argc != 3) return usage_error("journal", "stat takes DIR");
  const char *dir = argv[2];
  if (int rc = need_journal(dir)) return rc;
  ctx_holder c(dir);
  segments s;
  if (!s.load(c.c)) return fail(dir, segq_ctx_err_string(c.c));
  uint64_t bytes = 0;
  for (uint32_t log : s.logs) {
    struct stat st;
    // A segment that is gone by now, for instance removed while this runs, adds no bytes and is no
    // error.
    if (stat(seg_path(dir, log).c_str(), &st) == 0) bytes += uint64_t(st.st_size);
  }
  // Counting after position 0:0 gives the total, the same call that yields a subscriber's lag
  // further down.
  const segq_id all{0, 0};
  const int64_t messages = segq_count_after(c.c, &all);
  if (messages < 0) return fail(dir, segq_ctx_err_string(c.c));
  printf("journal: %s\nsegments: %zu", dir, s.logs.size());
  if (!s.logs.empty()) printf(" (%08x..%08x)", s.logs.front(), s.logs.back());
  printf("\nmessages: %" PRId64 "\nbytes: %" PRIu64 "\n", messages, bytes);
  char **names = nullptr;
  int n = segq_ctx_list_subscribers(c.c, &names);
  if (n < 0) return fail(dir, segq_ctx_err_string(c.c));
  int status = 0;
  for (int i = 0; i < n; i++) {
    segq_id id;
    int64_t lag = -1;
    // The lag is asked for only when the checkpoint was read, since id holds nothing useful
    // otherwise. Either failure skips the subscriber's line and makes the exit status nonzero.
    if (segq_get_checkpoint(c.c, names[i], &id) != 0 || (lag = segq_count_after(c.c, &id)) < 0) {
      status = fail(dir, segq_ctx_err_string(c.c));
      continue;
    }
    printf("subscriber %s: checkpoint %s lag %" PRId64 "\n", escaped(names[i]).c_str(), id_text(id).c_str(),
           lag);
  }
  segq_ctx_list_subscribers_dispose(c.c, names);
  return status;
}

// Passed through segq_verify_segment to report_damage as its untyped argument; verify makes a new
// one for each segment.
struct damage_report {
  const std::string *file;
  int damaged = 0;
  int torn = 0;
};

// Called by segq_verify_segment for each finding. Damage goes to the error output and is counted
// for the exit status; a torn tail is only printed.
void report_damage(uint64_t offset, uint32_t marker, int torn, void *arg) {
  auto *r = static_cast<damage_report *>(arg);
  if (torn) {
    // Not an error: what a crash leaves, cut by the next writer.
    printf("%s: torn tail (cut when the journal is next opened for writing)\n",
           at_byte(*r->file, offset).c_str());
    r->torn++;
    return;
  }
  r->damaged++;
  std::string what = "damaged record";
  // A marker of zero is left out of the message, and the offset alone identifies the place.
  if (marker) {
    char b[32];
    snprintf(b, sizeof b, " (marker %08x)", marker);
    what += b;
  }
  fail(at_byte(*r->file, offset), what);
}

// Collects problems instead of stopping at the first: gaps, damaged records, bad indexes and
// unreadable checkpoints all add to bad, which decides the closing line and the exit status.
int run_verify(int argc, char **argv) {
  if (argc != 3) return usage_error("journal", "verify takes DIR");
  const char *dir = argv[2];
  if (int rc = need_journal(dir)) return rc;
  ctx_holder c(dir);
  segments s;
  if (!s.load(c.c)) return fail(dir, segq_ctx_err_string(c.c));
  int64_t messages = 0;
  int bad = 0;
  // Readers go from a segment to the next number: a gap stops them.
  for (size_t i = 1; i < s.logs.size(); i++) {
    // For segments 1, 2 and 5 the test fails at 5, and the message names 00000003..00000004 as
    // missing and 00000002 as where readers stop. A gap counts as one problem, however wide.
    if (s.logs[i] == s.logs[i - 1] + 1) continue;
    char b[96];
    snprintf(b, sizeof b, "segments %08x..%08x are missing; readers stop at %08x", s.logs[i - 1] + 1,
             s.logs[i] - 1, s.logs[i - 1]);
    fail(dir, b);
    bad++;
  }
  for (uint32_t log : s.logs) {
    const std::string file = seg_path(dir, log);
    // Points at the file name of this turn of the loop, which outlives the verify call below.
    damage_report rep{&file};
    int idx_state = 0;
    int64_t n = segq_verify_segment(c.c, log, report_damage, &rep, &idx_state);
    // The segment could not be checked at all. It counts as one problem, and its messages are
    // missing from the total.
    if (n < 0) {
      fail(file, segq_ctx_err_string(c.c));
      bad++;
      continue;
    }
    messages += n;
    bad += rep.damaged;
    // State 2 is an index that fails its own check and counts as a problem. State 3 is one that
    // disagrees with the data file; it is only mentioned, because readers ignore it.
    if (idx_state == 2) {
      fail(file + ".idx", "index fails its check");
      bad++;
    } else if (idx_state == 3 && rep.damaged == 0) {  // with damage, a mismatch is expected
      printf("%s.idx: stale index (readers ignore it; 'mirvel journal repair' removes it)\n", file.c_str());
    }
  }
  char **names = nullptr;
  int n = segq_ctx_list_subscribers(c.c, &names);
  for (int i = 0; i < n; i++) {
    segq_id id;
    if (segq_get_checkpoint(c.c, names[i], &id) != 0) {
      fail(dir, segq_ctx_err_string(c.c));
      bad++;
    }
  }
  segq_ctx_list_subscribers_dispose(c.c, names);
  printf("%s: %zu segments, %" PRId64 " messages, %s\n", dir, s.logs.size(), messages,
         bad ? "damaged" : "ok");
  return bad ? 1 : 0;
}

// Goes through the segments one at a time, so a segment that cannot be repaired is reported and
// the rest are still handled.
int run_repair(int argc, char **argv) {
  if (argc != 3) return usage_error("journal", "repair takes DIR");
  const char *dir = argv[2];
  if (int rc = need_journal(dir)) return rc;
  ctx_holder c(dir);
  segments s;
  if (!s.load(c.c)) return fail(dir, segq_ctx_err_string(c.c));
  int status = 0;
  for (uint32_t log : s.logs) {
    const std::string file = seg_path(dir, log);
    int idx_state = 0;
    // Run for the index state alone, hence no callback and no use of the result. It has to come
    // before the repair, which may change the data file the index is compared with.
    segq_verify_segment(c.c, log, nullptr, nullptr, &idx_state);
    // Negative is a failure, zero means nothing had to be dropped, and a positive value is the
    // number of pieces removed.
    const int r = segq_repair_datafile(c.c, log);
    if (r < 0) {
      status = fail(file, segq_ctx_err_string(c.c));
      continue;
    }
    if (r > 0) printf("%s: dropped %d damaged pieces\n", file.c_str(), r);
    // A bad index is rebuilt from the data file when next needed.
    if (r == 0 && (idx_state == 2 || idx_state == 3)) {
      // An index that is already gone is the wanted outcome, so ENOENT is not an error.
      if (unlink((file + ".idx").c_str()) != 0 && errno != ENOENT)
        status = fail(file + ".idx", strerror(errno));
      else
        printf("%s.idx: removed %s index\n", file.c_str(), idx_state == 2 ? "corrupt" : "stale");
    }
  }
  // Printed also when nothing needed repair; it says that no segment failed.
  if (status == 0) printf("%s: repaired\n", dir);
  return status;
}

// Hands the arguments on unshifted, so in each verb argv[1] is its own name and argv[2] the first
// argument. That is why verbs taking only DIR test for argc of 3.
int run_journal(int argc, char **argv) {
  if (argc < 2)
    return usage_error("journal",
                       "expected a verb (append, read, subscribers, add, remove, stat, verify, repair)");
  const std::string v = argv[1];
  if (v == "append") return run_append(argc, argv);
  if (v == "read") return run_read(argc, argv);
  if (v == "subscribers") return run_subscribers(argc, argv);
  if (v == "add") return run_add_remove(argc, argv, true);
  if (v == "remove") return run_add_remove(argc, argv, false);
  if (v == "stat") return run_stat(argc, argv);
  if (v == "verify") return run_verify(argc, argv);
  if (v == "repair") return run_repair(argc, argv);
  return usage_error("journal", "unknown verb '" + v + "'");
}

}  // namespace

// A new verb needs an entry in this table, a branch in run_journal and a place in the list of its
// usage error.
MIRVEL_COMMAND(journal, "journal", "VERB DIR ...",
               "append to, read, inspect, verify and repair a journal directory", run_journal, nullptr,
               {{"append", "DIR FILE [--new-segment]",
                 "Appends each line of FILE ('-': standard input) as one message, without its\n"
                 "newline, and syncs: the messages are durable when the command ends. Creates\n"
                 "the journal directory when missing. Prints the number of messages appended.\n"
                 "\n"
                 "  --new-segment    start a new segment first (default: append to the last one)\n"},
                {"read", "DIR SUBSCRIBER [--advance] [--max N]",
                 "Prints the messages after SUBSCRIBER's checkpoint, one line each: the position\n"
                 "(segment:marker, hexadecimal) and the message, with bytes outside printable\n"
                 "ASCII and '\\' as \\xHH. A damaged record is reported on standard error and\n"
                 "passed over (exit status 1). Without --advance the checkpoint stays.\n"
                 "\n"
                 "  --advance    move the checkpoint to the last message printed\n"
                 "  --max N      print at most N messages (default: all)\n"},
                {"subscribers", "DIR",
                 "Lists the subscribers, one line each: the name and its checkpoint\n"
                 "(segment:marker of the last message consumed).\n"},
                {"add", "DIR NAME [--end]",
                 "Adds subscriber NAME, before the first message of the lowest segment.\n"
                 "\n"
                 "  --end    at the last message instead (it will read only newer ones)\n"},
                {"remove", "DIR NAME", "Removes subscriber NAME and its checkpoint.\n"},
                {"stat", "DIR",
                 "Shows the number of segments and their range, the messages, the bytes of the\n"
                 "data files, and for each subscriber its checkpoint and its lag (messages\n"
                 "after the checkpoint). Reads every record header.\n"},
                {"verify", "DIR",
                 "Checks every record of every segment, each index, each checkpoint and that no\n"
                 "segment number is missing, without changing anything. Exit status 1 and one\n"
                 "line per damaged record (file and byte offset), corrupt index or gap. A torn tail, which "
                 "the next writer cuts, is\n"
                 "shown but is no error.\n"},
                {"repair", "DIR",
                 "Rewrites each data file that has damaged records without them (the other\n"
                 "messages keep their positions) and removes indexes that fail their check or\n"
                 "disagree with their data file. Refused for the segment that a running\n"
                 "writer has open.\n"}});
