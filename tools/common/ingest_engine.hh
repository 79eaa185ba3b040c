// Journal "M" lines into one NNT rollup file per metric and period: the
// rollup engine shared by `mirvel ingest` and the cluster node.
//
// Layout under options::out:
//   OUT/<check uuid>/<name>.<period>.nnt
// where <name> is the base64 of the canonical metric name with '/' written
// as '_' (the locator's b64 path), "-" for an empty name, and "h-" with the
// 64 hex digits of the metric's SHA-256 key when the base64 text would be
// longer than 200 characters. Neither '-' nor '.' occurs in base64, so the
// forms cannot collide. Slot times are seconds; a file's epoch is the start
// of the first period written to it.
//
// A bucket replaces the slot it covers, so folding the same lines again
// gives byte-identical files and later data extends them; earlier data
// moves a file's epoch back. Lines are folded in input order whatever the
// thread count, so the files never depend on it.
//
// Use:
//   mirvel::ingest::engine e(opts);
//   e.begin_input("journal.txt");          // names positions "FILE:LINE"
//   e.feed(bytes, n); ...                  // any split, lines may straddle calls
//   e.end_input();                         // a last line without newline counts
//   e.flush();                             // long-running callers: write it out now
//   int rc = e.close();                    // every bucket written; 0 or -1
//   e.stats() ...                          // counts for a summary
//
// A long-running caller (the node) feeds every accepted body as one input,
// calls flush() when it wants the files to hold everything folded so far
// (open buckets included: they are written as they stand and rewritten when
// they grow; with options::sync they are then durable), and on restart replays its write-ahead journal through the
// same calls: the result is the same as if it had never stopped, provided
// the replay starts at or before the first line of every period still open.
//
// Threads: the engine is not thread-safe; one thread at a time calls it.
// With options::threads > 1 it parses on worker threads of its own (kept for
// its lifetime) and writes files in parallel; callbacks always run on the
// calling thread.
//
// Errors: bad lines never stop the engine; each is counted under its reason
// (parse_Mline's codes -1 to -10, then the engine's own, see reason_text).
// Failures to write files go to the error handler (default: none) and are
// counted; flush() and close() return -1 when any write failed since the
// engine was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct mirvel_metric_locator;
typedef struct mirvel_metric_locator mirvel_metric_locator_t;

namespace mirvel::ingest {

struct options {
  std::string out = "nnt";  // output directory, made when missing
  uint64_t period = 60;     // seconds per slot, 1 to 4294967295
  bool bundled = false;     // lines lack the second (source) field
  unsigned threads = 1;     // 1 parses on the calling thread
  // flush() and close() end with one syncfs of the output's file system, so
  // that every file and directory written is durable when they return 0.
  bool sync = false;
};

// Lines longer than this (without their newline) are refused and skipped
// to the next newline; they are never held whole.
constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Refusal reasons of the engine's own, beside parse_Mline's negative codes.
enum reason : int {
  kOutOfOrder = 1000,        // earlier than the metric's open period
  kTimeRange = 1001,         // beyond the NNT header's time limit
  kNullUnknownType = 1002,   // [[null]] with a type letter no kind has
  kNulByte = 1003,           // parse_Mline would stop reading at the NUL
  kLineTooLong = 1004,       // over kMaxLineBytes
  kUnrepresentable = 1005,   // see below
};

// Values are read as parse_Mline reads them: 'i' and 'I' keep the low 32
// bits of the decimal number (a 32-bit counter wraps), 'l' and 'L' are 64-bit
// decimals, 'n' a C double. A numeric line is refused (kUnrepresentable)
// when its text is not exactly one such number (no digits, or text after
// it: "1,5", "12 ms"), when the number is beyond 64 bits or beyond a double
// ("99999999999999999999", "1e999"), or when it is negative for the unsigned
// 'I' and 'L' ("-1").

// The path of a metric's file relative to options::out, as laid out above
// (for readers of the files, such as the node's read path).
std::string metric_file_name(const mirvel_metric_locator_t *ml, uint64_t period);

// One line of text per reason code; "unknown" for codes not listed.
const char *reason_text(int code);

struct refusal {
  uint64_t count = 0;
  std::vector<std::string> examples;  // the first few positions, "INPUT:LINE"
};

// Parser codes first (-1, -2, ... -10), then the engine's own reasons.
struct reason_order {
  bool operator()(int a, int b) const { return (a < 0 ? -a : a) < (b < 0 ? -b : b); }
};

struct counts {
  uint64_t lines = 0;           // every line seen, blank ones included
  uint64_t samples = 0;         // numeric values folded into buckets
  uint64_t nulls = 0;           // [[null]] values
  uint64_t text = 0;            // 's' values (skipped)
  uint64_t histogram = 0;       // histogram records and 'h'/'H' values not kept by a histogram sink
  uint64_t histogram_kept = 0;  // taken by the histogram sink
  uint64_t other = 0;           // records that are not metric lines
  uint64_t blank = 0;
  uint64_t metrics = 0;  // distinct numeric metrics seen
  uint64_t datums = 0;   // slots written
  uint64_t files = 0;    // files written to
  uint64_t write_errors = 0;
  uint64_t syncs = 0;          // syncfs calls that succeeded (options::sync)
  double sync_seconds = 0;     // time they took
  std::map<int, refusal, reason_order> refused;
  uint64_t refused_total() const;
};

// Where `where` is a path (or path and position) and `what` the message.
using error_handler = std::function<void(const std::string &where, const std::string &what)>;

// The hook for histogram keeping. Set one with engine::set_histogram_sink;
// without one, histogram lines are counted and skipped.
class histogram_sink {
 public:
  virtual ~histogram_sink() = default;
  // One histogram line, in input order, on the calling thread: a record
  // whose first character is 'H', or an "M" line whose type letter is 'h' or
  // 'H'. `line` is NUL-terminated, without its line end; `ts_ms` is its
  // timestamp as parse_Mline read it. True when the sink keeps it.
  virtual bool add(const char *line, size_t len, uint64_t ts_ms, bool bundled) = 0;
  // Writes what the sink holds under the engine's output directory;
  // `final` is true from engine::close. 0 or -1 (counted as a write error).
  virtual int flush(const std::string &out, bool final) = 0;
};

class engine {
 public:
  explicit engine(const options &o);
  ~engine();
  engine(const engine &) = delete;
  engine &operator=(const engine &) = delete;

  void set_error_handler(error_handler h);
  // Not owned; must outlive the engine or be reset with nullptr.
  void set_histogram_sink(histogram_sink *s);

  // Starts an input; positions in refusals are "name:LINE" from line 1.
  void begin_input(const std::string &name);
  // Appends bytes of the current input. Complete lines are folded as the
  // internal block fills; the rest waits for more bytes or end_input().
  void feed(const char *data, size_t len);
  // Reads fd to its end as the current input. A regular file is read by
  // all the threads at once (positioned reads from fd's offset); anything
  // else block by block, each block filled before it is parsed (with more
  // than one thread, by a reader thread a block ahead).
  // on_block (may be empty) runs after each block with the bytes read so
  // far. Ends the input as end_input does. 0, or the errno of a failed
  // read (what came before it is folded).
  int read_input(int fd, const std::function<void(uint64_t)> &on_block = {});
  // Zero-copy form of feed: write at most space().size() bytes into
  // space(), then commit that many. space() is never empty.
  std::span<char> space();
  void commit(size_t n);
  // Folds what is buffered, the last line even without its newline.
  void end_input();

  // Writes every finished bucket and the open ones as they stand. The open
  // buckets stay open. 0, or -1 when a write has failed.
  int flush();
  // Closes every bucket and writes it, then flushes the histogram sink.
  // Nothing may be fed afterwards. 0, or -1 when a write has failed.
  int close();

  const counts &stats() const;

 private:
  bool read_streamed(int fd, const std::function<void(uint64_t)> &on_block, int *result);
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace mirvel::ingest
