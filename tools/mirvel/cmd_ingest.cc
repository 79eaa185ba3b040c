// mirvel ingest: journal "M" lines into one NNT rollup file per metric and
// period. The rollup itself is the shared engine (common/ingest_engine.hh,
// which also describes the layout); this file reads the inputs, draws the
// progress line and prints the summary.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command.hh"
#include "common/ingest_engine.hh"
#include "common/ingest_hist.hh"
#include "kest/kest_log.h"
#include "tallyerd/rollup.h"

namespace {

// Both error handlers share one counter against this limit, so five is the total for the engine
// and the histogram keeper together.
constexpr uint64_t kErrorsShown = 5;    // write errors printed; the rest are counted
// Bounds the text kept from the first message. Later messages are counted by their newlines and
// their text is dropped.
constexpr size_t kMessageShown = 200;   // bytes of the first library message kept

// What the library logs on its error stream while ingest runs (a message
// for each refused name, say) is counted for the summary instead of
// reaching standard error line by line. The stream is pointed at a pipe
// that a thread of our own drains, so memory stays bounded and a logging
// worker never waits for us.
class message_counter {
 public:
  // Stops the drain thread on every path out, because destroying a std::thread that is still
  // joinable ends the process.
  ~message_counter() { stop(); }
  // False when the stream could not be redirected: messages then go to
  // standard error as before.
  bool start() {
    // Two pipes: data_ carries the log text, and stop_ carries the single byte that tells the
    // drain thread to finish.
    if (pipe2(data_, O_CLOEXEC) != 0) return false;
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      close_fds();
      return false;
    }
    // The log stream is configured by path, so the write end of the pipe is named through the
    // process's own descriptor directory.
    std::string path = "/proc/self/fd/" + std::to_string(data_[1]);
    if (kest_log_stream_configure("error", path.c_str(), true) == nullptr) {
      close_fds();
      return false;
    }
    // From here only the stream's descriptor feeds the pipe. The -1 keeps close_fds from closing
    // this number again after something else has reused it.
    close(data_[1]);  // the stream holds its own descriptor for the pipe
    data_[1] = -1;
    try {
      reader_ = std::thread([this] { drain(); });
    } catch (const std::system_error &) {
      // Without a reader the pipe would fill up and block whoever logs, so the stream goes back to
      // standard error before the pipe is closed.
      kest_log_stream_configure("error", "stderr", true);
      close_fds();
      return false;
    }
    return true;
  }
  // Does nothing when start failed or an earlier call already joined the thread. The counts may be
  // read once this returns, since the join orders the thread's writes before them.
  void stop() {
    if (!reader_.joinable()) return;
    // The stream must leave the pipe before the stop byte is sent. The drain thread empties the
    // pipe once more after seeing that byte, so whatever was logged before the switch is still
    // counted.
    kest_log_stream_configure("error", "stderr", true);
    char x = 0;
    // Only an interrupted write is retried. Losing the byte would leave the join below waiting for
    // a thread that sleeps in poll without a timeout.
    while (write(stop_[1], &x, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    close_fds();
  }
  // Plain fields without a lock: read them only after stop, as summary does.
  uint64_t count() const { return count_; }
  const std::string &first() const { return first_; }

 private:
  void drain() {
    // Non-blocking, so that the inner read loop ends when the pipe is empty and control gets back
    // to poll. With a blocking read the thread would sleep there and miss the stop byte.
    fcntl(data_[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (;;) {
      // Built afresh on each turn, so revents is zero when poll is interrupted and the stop test
      // below isn't misled by an old value.
      pollfd fds[2] = {{data_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      ssize_t n;
      while ((n = read(data_[0], buf, sizeof buf)) > 0) take(buf, size_t(n));
      // Tested after the read loop and not before it: the pipe has been emptied by then, and no
      // message that was still in it is lost.
      if (fds[1].revents != 0) return;  // the stream points elsewhere again
    }
  }
  // Works on arbitrary pieces of the stream. A message split over two reads counts once, at its
  // newline, and text after the last newline is not counted.
  void take(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (p[i] == '\n') {
        ++count_;
        // Freezes first_ at the first newline, even if fewer than kMessageShown bytes were
        // collected.
        first_done_ = true;
      } else if (!first_done_ && first_.size() < kMessageShown) {
        first_ += p[i];
      }
    }
  }
  void close_fds() {
    for (int *fd : {&data_[0], &data_[1], &stop_[0], &stop_[1]})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
  // -1 marks a descriptor that is not open, which lets close_fds run after any partial start.
  int data_[2] = {-1, -1}, stop_[2] = {-1, -1};
  std::thread reader_;
  uint64_t count_ = 0;
  bool first_done_ = false;
  std::string first_;
};

// What the command line asks for. The engine's settings are passed on as they are; the rest is
// used by this tool.
struct options {
  mirvel::ingest::options engine;
  uint32_t hist_window = 3600;  // seconds per histogram series
  std::vector<std::string> files;
};

// One run over all inputs. The constructor wires the histogram keeper and the error report into
// the engine. run then feeds the files through it in order, closes it, and prints the totals the
// engine gathered. The engine's statistics are the shared source for the progress line, the
// summary and the bundled-journal hint.
class ingest {
 public:
  explicit ingest(const options &o) : opt_(o), hist_(o.hist_window), engine_(o.engine) {
    // Captures this, so the object has to stay where it is for as long as the engine and the
    // keeper may call back.
    auto report = [this](const std::string &where, const std::string &what) {
      // Counts every report but prints only those numbered 0 to 4. The progress line is wiped
      // first so that the error starts on a clean line.
      if (shown_++ < kErrorsShown) {
        clear_progress();
        mirvel::tool::fail(where, what);
      }
    };
    engine_.set_error_handler(report);
    hist_.set_error_handler(report);
    engine_.set_histogram_sink(&hist_);
  }

  // Returns the exit status: 1 when an input could not be read or the engine's close reports
  // failure. Refused lines alone leave it at 0.
  int run() {
    total_bytes_ = 0;
    for (auto &f : opt_.files) {
      struct stat st;
      // Only regular files have a size known in advance. Standard input, pipes and missing files
      // add nothing, and a total of zero makes draw_progress leave out the percentage.
      if (f != "-" && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total_bytes_ += uint64_t(st.st_size);
    }
    // When standard error is not a terminal, no progress text and no escape sequences are written
    // to it.
    progress_ = isatty(STDERR_FILENO) == 1;
    start_ = std::chrono::steady_clock::now();
    // The result is ignored on purpose: ingest also works with messages going to standard error,
    // and the count then stays zero and the summary omits its row.
    messages_.start();
    // An unreadable file is reported and the others are still ingested.
    bool read_failed = false;
    // The non-short-circuit |= keeps calling read_file after a failure.
    for (auto &f : opt_.files) read_failed |= read_file(f) != 0;
    // Closing comes before messages_.stop, so messages logged while closing are counted too, and
    // before summary, so the totals are final.
    int rc = engine_.close();
    messages_.stop();
    clear_progress();
    summary();
    hint_bundled();
    return rc != 0 || read_failed ? 1 : 0;
  }

 private:
  // Feeds one input to the engine and returns 0, or the status of the error it has already
  // reported. Lines taken in before a read error stay ingested.
  int read_file(const std::string &name) {
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved first, because the output of clear_progress may change errno.
      int e = errno;
      clear_progress();
      return mirvel::tool::fail(name, strerror(e));
    }
    std::string shown = name == "-" ? "<stdin>" : name;
    engine_.begin_input(shown);
    // The engine reports bytes per input, while the progress bar needs the sum over all inputs.
    // With 100 bytes from earlier files, a report of 50 sets bytes_ to 150.
    const uint64_t before = bytes_;
    int e = engine_.read_input(fd, [&](uint64_t n) {
      bytes_ = before + n;
      draw_progress();
    });
    // Standard input was not opened here, so it is left open.
    if (fd != STDIN_FILENO) close(fd);
    if (e != 0) {
      clear_progress();
      return mirvel::tool::fail(shown, strerror(e));
    }
    return 0;
  }

  // Bundled lines read as full ones lack a field, so nearly every metric
  // line is refused for its type field.
  void hint_bundled() const {
    const auto &c = engine_.stats();
    auto it = c.refused.find(-5);
    // Needs a refusal with that code and at least one example, since the example supplies the file
    // name. With --bundled already given the advice would be pointless.
    if (opt_.engine.bundled || it == c.refused.end() || it->second.examples.empty()) return;
    uint64_t metric_lines = c.lines - c.blank - c.other;
    // The hint needs at least half of the metric lines refused for this reason: of 10 lines, 5
    // bring it (10 < 10 is false), 4 do not (8 < 10).
    if (it->second.count * 2 < metric_lines) return;
    const std::string &at = it->second.examples.front();
    // Cuts the example at its last colon, so a name that contains colons itself keeps them. The
    // result of fail is dropped: the hint does not change the exit status.
    mirvel::tool::fail(at.substr(0, at.rfind(':')), "looks like a bundled journal; try --bundled");
  }

  void clear_progress() const {
    // Returns to the first column and erases to the end of the line.
    if (progress_) fprintf(stderr, "\r\033[K");
  }

  // Called for each progress report of the engine, so it limits itself to one drawing per 200 ms
  // to keep terminal output from slowing the read.
  void draw_progress() {
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    const auto &c = engine_.stats();
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? double(c.lines) / secs : 0;
    // Thirty cells and the terminating NUL, which the zero initialisation supplies.
    char bar[31] = {};
    if (total_bytes_ > 0) {
      // Capped at 1 because more bytes can arrive than were summed up: a file may grow while it is
      // read, and standard input counts in bytes_ but not in the total. Half of the bytes gives 15
      // cells and 50%.
      double frac = std::min(1.0, double(bytes_) / double(total_bytes_));
      int fill = int(frac * 30);
      for (int i = 0; i < 30; i++) bar[i] = i < fill ? '#' : ' ';
      fprintf(stderr, "\r%3d%% [%s] %.2fM lines/s, %llu metrics", int(frac * 100), bar, rate / 1e6,
              (unsigned long long)c.metrics);
    } else {
      fprintf(stderr, "\r%llu lines, %.2fM lines/s, %llu metrics", (unsigned long long)c.lines, rate / 1e6,
              (unsigned long long)c.metrics);
    }
    // The line ends without a newline, so it is flushed explicitly.
    fflush(stderr);
  }

  // Goes to standard output, apart from the progress and error lines. Must run after the engine is
  // closed and messages_ is stopped.
  void summary() const {
    const auto &c = engine_.stats();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    printf("lines read       %llu (%.0f lines/s)\n", (unsigned long long)c.lines,
           secs > 0 ? double(c.lines) / secs : 0.0);
    printf("numeric samples  %llu\n", (unsigned long long)c.samples);
    printf("null samples     %llu\n", (unsigned long long)c.nulls);
    printf("metrics          %llu\n", (unsigned long long)c.metrics);
    printf("datums written   %llu\n", (unsigned long long)c.datums);
    printf("files            %llu under %s\n", (unsigned long long)c.files, opt_.engine.out.c_str());
    printf("histograms       %llu kept, %llu files written\n", (unsigned long long)hist_.samples(),
           (unsigned long long)hist_.files_written());
    printf("skipped          %llu text, %llu histogram, %llu other records, %llu blank\n",
           (unsigned long long)c.text, (unsigned long long)c.histogram, (unsigned long long)c.other,
           (unsigned long long)c.blank);
    if (c.write_errors > 0)
      printf("write errors     %llu (the first %llu shown above)\n", (unsigned long long)c.write_errors,
             (unsigned long long)std::min(c.write_errors, kErrorsShown));
    // The first message comes from the library and may hold any byte, so it is escaped before
    // printing.
    if (messages_.count() > 0)
      printf("library messages %llu (first: %s)\n", (unsigned long long)messages_.count(),
             mirvel::tool::escaped(messages_.first()).c_str());
    if (c.syncs > 0) printf("synced           %s in %.3f s\n", opt_.engine.out.c_str(), c.sync_seconds);
    printf("refused          %llu\n", (unsigned long long)c.refused_total());
    for (auto &[code, r] : c.refused) {
      // Joins the examples kept for this reason with commas; the count beside them covers all
      // refusals, not just the examples.
      std::string ex;
      for (auto &e : r.examples) ex += (ex.empty() ? "" : ", ") + e;
      // Negative codes are printed with their number. The others get blanks of the same width, so
      // the reason texts line up in one column.
      if (code < 0)
        printf("  %4d %-38s %llu (%s)\n", code, mirvel::ingest::reason_text(code), (unsigned long long)r.count,
               ex.c_str());
      else
        printf("       %-38s %llu (%s)\n", mirvel::ingest::reason_text(code), (unsigned long long)r.count,
               ex.c_str());
    }
  }

  // A reference: the caller's options must outlive this object.
  const options &opt_;
  mirvel::ingest::hist_keeper hist_;  // outlives the engine that feeds it
  mirvel::ingest::engine engine_;
  message_counter messages_;
  // Errors reported so far, bytes read over all inputs, and the summed size of the regular files.
  uint64_t shown_ = 0, bytes_ = 0, total_bytes_ = 0;
  bool progress_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

int run_ingest(int argc, char **argv) {
  options o;
  // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of 1.
  o.engine.threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::string> ignore;
  // Set by "--": everything after it is a file, even if it starts with a dash.
  bool no_more_flags = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i past it, so the loop does not
    // see it again. Null when the option is the last argument.
    auto value = [&](const char *flag) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)flag;
      return argv[++i];
    };
    // A lone "-" means standard input and is collected as a file, not rejected as an option.
    if (no_more_flags || a == "-" || a.empty() || a[0] != '-') {
      o.files.push_back(a);
    } else if (a == "--") {
      no_more_flags = true;
    } else if (a == "--bundled") {
      o.engine.bundled = true;
    } else if (a == "--sync") {
      o.engine.sync = true;
    } else if (a == "--period") {
      const char *v = value("--period");
      char *end = nullptr;
      // strtoull reports overflow only through errno, so it has to be zero before the call.
      errno = 0;
      unsigned long long p = v ? strtoull(v, &end, 10) : 0;
      // strtoull accepts a minus sign and wraps the value around, so a leading '-' is refused by
      // hand. "60s" is refused because end stops at the 's'.
      if (!v || *v == '-' || end == v || *end != '\0' || errno != 0 || p == 0 || p > UINT32_MAX)
        return mirvel::tool::usage_error("ingest",
                                         "--period needs a whole number of seconds from 1 to 4294967295");
      o.engine.period = p;
    } else if (a == "--threads") {
      const char *v = value("--threads");
      char *end = nullptr;
      unsigned long n = v && *v != '-' ? strtoul(v, &end, 10) : 0;
      // No errno test is needed here: on overflow strtoul returns ULONG_MAX, which is above 256.
      if (!v || !end || end == v || *end != '\0' || n == 0 || n > 256)
        return mirvel::tool::usage_error("ingest", "--threads needs a number from 1 to 256");
      o.engine.threads = unsigned(n);
    } else if (a == "--hist-window") {
      const char *v = value("--hist-window");
      char *end = nullptr;
      errno = 0;
      // Anything that does not start with a digit skips the conversion and leaves end null, which
      // the next test refuses together with a missing value.
      unsigned long long w = v && *v >= '0' && *v <= '9' ? strtoull(v, &end, 10) : 0;
      // The bound is 4294967 seconds; that many seconds in milliseconds, 4294967000, still fits in
      // 32 bits.
      if (!end || *end != '\0' || errno != 0 || w == 0 || w > UINT32_MAX / 1000)
        return mirvel::tool::usage_error("ingest", "--hist-window needs a whole number of seconds from 1 to 4294967");
      o.hist_window = uint32_t(w);
    } else if (a == "--out") {
      const char *v = value("--out");
      if (!v || !*v) return mirvel::tool::usage_error("ingest", "--out needs a directory");
      o.engine.out = v;
    } else if (a == "--ignore-extension") {
      const char *v = value("--ignore-extension");
      if (!v || !*v) return mirvel::tool::usage_error("ingest", "--ignore-extension needs a name extension");
      ignore.emplace_back(v);
    } else {
      return mirvel::tool::usage_error("ingest", "unknown option " + a);
    }
  }
  if (o.files.empty())
    return mirvel::tool::usage_error("ingest", "expected at least one FILE (- for standard input)");
  // Applied only when the whole command line has been accepted, and before the engine exists, so
  // that it holds from the first line on.
  for (auto &e : ignore) store_extension_to_ignore(e.c_str());
  ingest job(o);
  return job.run();
}

}  // namespace

// The bounds in this text repeat those checked in run_ingest, and the window default repeats
// options::hist_window: change them together.
MIRVEL_COMMAND(ingest, "ingest",
               "[--period SECONDS] [--hist-window SECONDS] [--out DIR] [--bundled] [--threads N] [--sync] "
               "[--ignore-extension EXT]... FILE...",
               "fold journal metric lines into NNT rollup files, one per metric and period", run_ingest,
               "Reads journal files (FILE '-' is standard input) and folds their numeric M lines into\n"
               "one NNT file per metric and period, DIR/<check uuid>/<name>.<period>.nnt. Refused lines\n"
               "are counted by reason in the summary and never stop the run (lines over 1 MiB, lines with\n"
               "NUL bytes, and numbers their type cannot hold, such as L -1, n 1,5 or 1e999, are refused;\n"
               "'i' and 'I' keep the low 32 bits of their number). Histogram lines and 'h'/'H'\n"
               "values go to one histogram series file per metric, DIR/<check uuid>/<name>.<window>.hist,\n"
               "one record per window.\n"
               "\n"
               "  --period SECONDS        rollup period, 1 to 4294967295 (default 60)\n"
               "  --hist-window SECONDS   window of each histogram series, 1 to 4294967 (default 3600)\n"
               "  --out DIR               output directory (default nnt)\n"
               "  --bundled               lines in the bundled form, without the source field\n"
               "  --threads N             parsing threads, 1 to 256 (default: CPUs, at most 8);\n"
               "                          the output does not depend on it\n"
               "  --sync                  make everything written durable (one syncfs of DIR's file\n"
               "                          system) before reporting success; off by default\n"
               "  --ignore-extension EXT  refuse names with the name extension EXT (repeatable)\n");
