// mirvel ingest: journal "M" lines into one NNT rollup file per metric and
// period.
//
// Layout under DIR (default "nnt"):
//   DIR/<check uuid>/<name>.<period>.nnt
// where <name> is the base64 of the canonical metric name with '/' written
// as '_' (the locator's b64 path), "-" for an empty name, and "h-" with the
// 64 hex digits of the metric's SHA-256 key when the base64 text would be
// longer than 200 characters. Neither '-' nor '.' occurs in base64, so the
// forms cannot collide. Slot times are seconds; a file's epoch is the start
// of the first period written to it.
//
// A run's buckets replace the slots they cover, so ingesting the same input
// twice gives byte-identical files, and later data extends them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command.hh"
#include "nnt/nnt.h"
#include "tallyerd/rollup.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"

namespace {

constexpr uint64_t kMaxEpochSeconds = 4999999999ull;  // the NNT header's limit
constexpr size_t kMaxNameChars = 200;                 // keeps file names under NAME_MAX
constexpr size_t kFlushPerMetric = 4096;              // pending buckets before a metric is written
constexpr size_t kFlushTotal = size_t{1} << 20;       // pending buckets before everything is written
constexpr int kExamples = 5;                          // line numbers shown per refusal reason
constexpr size_t kBlockBytes = size_t{4} << 20;       // input read and parsed at a time
constexpr size_t kMinLinesPerThread = 2048;
constexpr size_t kPipelineLinesPerWorker = 1024;  // per slice: small enough to stay in cache
constexpr int kBlank = 2;                         // not a parse_Mline result: an empty line

struct options {
  uint64_t period = 60;
  std::string out = "nnt";
  bool bundled = false;
  unsigned threads = 1;
  std::vector<std::string> files;
};

struct metric_state {
  std::array<uint8_t, 32> key;  // the locator's SHA-256
  std::string rel;              // file path relative to the output directory
  metric_value_t *last = nullptr;
  uint64_t slot = UINT64_MAX;  // index (time / period) of the open bucket
  nnt_multitype bucket{};
  int drun = 0, crun = 0;
  std::vector<std::pair<uint64_t, nnt_multitype>> pending;  // finished buckets, slot order
  bool written = false;                                     // its file was opened for writing
};

// Open addressing over the metrics' SHA-256 keys: the keys are already
// uniform, so their first 8 bytes index a power-of-two table directly.
class metric_index {
 public:
  // The index of key in states, or npos.
  template <class States>
  size_t find(const uint8_t *key, const States &states, uint64_t *tag_out, size_t *slot_out) const {
    uint64_t tag;
    memcpy(&tag, key, sizeof tag);
    tag |= 1;  // 0 marks an empty slot
    *tag_out = tag;
    size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.tag == 0) {
        *slot_out = i;
        return npos;
      }
      if (s.tag == tag && memcmp(states[s.idx].key.data(), key, 32) == 0) return s.idx;
    }
  }
  void insert(uint64_t tag, size_t at, size_t idx) {
    slots_[at] = slot{tag, idx};
    if (++used_ * 2 > slots_.size()) grow();
  }
  static constexpr size_t npos = SIZE_MAX;

 private:
  struct slot {
    uint64_t tag = 0;
    size_t idx = 0;
  };
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, slot{});
    size_t mask = slots_.size() - 1;
    for (const slot &s : old) {
      if (s.tag == 0) continue;
      size_t i = s.tag & mask;
      while (slots_[i].tag != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<slot> slots_ = std::vector<slot>(1024);
  size_t used_ = 0;
};

// Refusal reasons: parse_Mline's codes, then the tool's own.
enum : int { kOutOfOrder = 1000, kTimeRange = 1001 };

const char *reason_text(int code) {
  switch (code) {
    case -1:
      return "no TAB after the record type";
    case -2:
      return "no TAB after the timestamp";
    case -3:
      return "no TAB after the check field";
    case -4:
      return "no TAB after the metric name";
    case -5:
      return "no TAB after the type field";
    case -6:
      return "check field shorter than 36 characters";
    case -7:
      return "check UUID does not parse";
    case -8:
      return "metric name refused";
    case -9:
      return "unknown type letter";
    case -10:
      return "ignored name extension";
    case kOutOfOrder:
      return "earlier than the metric's open period";
    case kTimeRange:
      return "timestamp beyond the rollup file limit";
    default:
      return "unknown";
  }
}

// Parser codes first (-1, -2, ... -10), then the tool's own reasons.
struct reason_order {
  bool operator()(int a, int b) const { return (a < 0 ? -a : a) < (b < 0 ? -b : b); }
};

struct refusal {
  uint64_t count = 0;
  std::vector<std::string> examples;
};

// Threads that live as long as the run and take one part of each job;
// part 0 runs on the caller. Parts without a thread (none could be
// started) run on the caller too.
class worker_pool {
 public:
  explicit worker_pool(unsigned threads) {
    for (unsigned i = 1; i < threads; i++) {
      try {
        threads_.emplace_back([this, i] { serve(i); });
      } catch (const std::system_error &) {
        break;
      }
    }
  }
  ~worker_pool() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto &t : threads_) t.join();
  }
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  // Runs part(i) for every i in [0, parts) and returns when all are done.
  void run(unsigned parts, const std::function<void(unsigned)> &part) {
    unsigned on_threads = std::min<unsigned>(parts - 1, unsigned(threads_.size()));
    {
      std::lock_guard g(mu_);
      job_ = &part;
      parts_ = on_threads + 1;
      left_ = on_threads;
      ++generation_;
    }
    start_.notify_all();
    part(0);
    for (unsigned i = on_threads + 1; i < parts; i++) part(i);
    std::unique_lock l(mu_);
    done_.wait(l, [this] { return left_ == 0; });
    job_ = nullptr;
  }

 private:
  void serve(unsigned index) {
    uint64_t seen = 0;
    std::unique_lock l(mu_);
    for (;;) {
      start_.wait(l, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= parts_) continue;
      const std::function<void(unsigned)> *job = job_;
      l.unlock();
      (*job)(index);
      l.lock();
      if (--left_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(unsigned)> *job_ = nullptr;
  unsigned parts_ = 0, left_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

class ingest {
 public:
  explicit ingest(const options &o) : opt_(o), period_ms_(o.period * 1000), pool_(o.threads) {}
  ~ingest() {
    for (auto &m : metrics_) free(m.last);
  }

  int run() {
    total_bytes_ = 0;
    for (auto &f : opt_.files) {
      struct stat st;
      if (f != "-" && stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total_bytes_ += uint64_t(st.st_size);
    }
    progress_ = isatty(STDERR_FILENO) == 1;
    start_ = std::chrono::steady_clock::now();
    // An unreadable file is reported and the others are still ingested.
    bool read_failed = false;
    for (auto &f : opt_.files) read_failed |= read_file(f) != 0;
    for (auto &m : metrics_) close_bucket(m);
    flush_all();
    clear_progress();
    summary();
    return write_errors_ || read_failed ? 1 : 0;
  }

 private:
  int read_file(const std::string &name) {
    int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      clear_progress();
      return mirvel::tool::fail(name, strerror(e));
    }
    file_ = name == "-" ? "<stdin>" : name;
    line_no_ = 0;
    std::vector<char> buf(kBlockBytes + 1);
    size_t have = 0;
    for (;;) {
      if (have + 1 >= buf.size()) buf.resize(buf.size() * 2);  // one very long line
      ssize_t n = read(fd, buf.data() + have, buf.size() - 1 - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        if (fd != STDIN_FILENO) close(fd);
        clear_progress();
        return mirvel::tool::fail(file_, strerror(e));
      }
      bytes_ += uint64_t(n);
      have += size_t(n);
      size_t used = split_lines(buf.data(), have, n == 0);
      process_batch();
      memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      if (n == 0) break;
    }
    if (fd != STDIN_FILENO) close(fd);
    return 0;
  }

  // NUL-terminates every complete line in [p, p+len) into batch_ (and the
  // unterminated rest too at the end of input); returns the bytes used.
  size_t split_lines(char *p, size_t len, bool at_end) {
    batch_.clear();
    size_t off = 0;
    while (off < len) {
      auto *nl = static_cast<char *>(memchr(p + off, '\n', len - off));
      if (nl == nullptr) break;
      *nl = '\0';
      if (nl > p + off && nl[-1] == '\r') nl[-1] = '\0';
      batch_.push_back(p + off);
      off = size_t(nl - p) + 1;
    }
    if (at_end && off < len) {
      p[len] = '\0';  // the buffer keeps one spare byte for this
      batch_.push_back(p + off);
      off = len;
    }
    return off;
  }

  struct parsed_line {
    int rc;
    uint64_t ts;
    metric_value_t v;
    mirvel_metric_locator_t *ml;
    char first;
  };

  static void parse_range(char *const *lines, parsed_line *out, size_t n, bool bundled) {
    for (size_t i = 0; i < n; i++) {
      parsed_line &r = out[i];
      r.first = lines[i][0];
      r.ml = nullptr;
      r.ts = 0;
      memset(&r.v, 0, sizeof r.v);
      r.rc = r.first == '\0' ? kBlank : parse_Mline(lines[i], &r.ts, &r.ml, &r.v, bundled);
    }
  }

  // Lines are parsed on several threads (parse_Mline keeps no state), then
  // folded in input order on this one, so the result does not depend on
  // the thread count.
  void process_batch() {
    if (opt_.threads > 1)
      process_pipelined();
    else  // line by line, so the next line reuses the allocator's thread cache
      process_slice(batch_.data(), batch_.size());
    draw_progress();
  }

  void process_slice(char *const *lines, size_t n) {
    parsed_line r;
    for (size_t i = 0; i < n; i++) {
      parse_range(lines + i, &r, 1, opt_.bundled);
      fold(r);
      release_range(&r, 1);
    }
  }

  // Slices of the batch flow through two result buffers: while this thread
  // folds slice j-1 in input order, each worker releases its part of slice
  // j-2 (which it parsed, so frees go back to its own cache) and parses
  // its part of slice j.
  void process_pipelined() {
    const unsigned workers = opt_.threads - 1;
    // Worker i owns lines [(i-1)*per, i*per) of both buffers, so it alone
    // releases and refills them.
    constexpr size_t per = kPipelineLinesPerWorker;
    const size_t slice = size_t{workers} * per;
    const size_t n = batch_.size(), slices = (n + slice - 1) / slice;
    struct slot {
      std::vector<parsed_line> lines;
      size_t count = 0;
    };
    slot slots[2];
    for (auto &sl : slots) sl.lines.resize(slice);
    in_pipeline_ = true;
    for (size_t j = 0; j <= slices + 1; j++) {
      slot &cur = slots[j % 2], &prev = slots[(j + 1) % 2];
      const size_t old_count = cur.count;
      const size_t from = j * slice, count = j < slices ? std::min(slice, n - from) : 0;
      const size_t fold_count = j >= 1 && j <= slices ? prev.count : 0;
      pool_.run(workers + 1, [&](unsigned i) {
        if (i == 0) {
          for (size_t k = 0; k < fold_count; k++) fold(prev.lines[k]);
          return;
        }
        const size_t a = size_t{i - 1} * per;
        if (a < old_count) release_range(cur.lines.data() + a, std::min(old_count, a + per) - a);
        if (a < count)
          parse_range(batch_.data() + from + a, cur.lines.data() + a, std::min(count, a + per) - a,
                      opt_.bundled);
      });
      cur.count = count;
      if (flush_due_) {
        in_pipeline_ = false;
        flush_due_ = false;
        flush_all();
        in_pipeline_ = true;
      }
    }
    in_pipeline_ = false;
  }

  static void release_range(parsed_line *r, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (r[i].rc != 1) continue;
      if (r[i].v.type == MIRVEL_METRIC_STRING && !r[i].v.is_null) free(r[i].v.storage.v_string);
      mirvel_metric_locator_deref(r[i].ml);
    }
  }

  // Runs fn(from, to) over [0, n) split among up to opt_.threads threads.
  // Part i always runs on worker i, so a split of the same n frees on the
  // thread that allocated.
  template <class Fn>
  void parallel_for(size_t n, Fn &&fn, size_t min_per_thread = kMinLinesPerThread) {
    unsigned t = n >= min_per_thread * 2 ? std::min<unsigned>(opt_.threads, unsigned(n / min_per_thread)) : 1;
    if (t <= 1) {
      if (n > 0) fn(size_t{0}, n);
      return;
    }
    size_t per = (n + t - 1) / t;
    pool_.run(t, [&fn, per, n](unsigned i) {
      size_t from = size_t{i} * per;
      if (from < n) fn(from, std::min(n, from + per));
    });
  }

  void fold(parsed_line &r) {
    ++line_no_;
    ++lines_;
    int rc = r.rc;
    metric_value_t &v = r.v;
    if (rc == kBlank) {
      ++blank_;
      return;
    }
    if (rc == 0) {
      ++(r.first == 'H' ? histogram_ : other_);
      return;
    }
    if (rc < 0) {
      if (rc == -9 && (v.type == MIRVEL_METRIC_HISTOGRAM || v.type == MIRVEL_METRIC_HISTOGRAM_CUMULATIVE))
        ++histogram_;
      else
        refuse(rc);
      return;
    }
    if (v.type == MIRVEL_METRIC_STRING) {
      ++text_;
      return;
    }
    if (v.is_null) {
      ++nulls_;
      return;
    }
    if (r.ts / 1000 > kMaxEpochSeconds) return refuse(kTimeRange);
    metric_state &m = state_for(r.ml);
    uint64_t slot = r.ts / period_ms_;
    if (m.slot != UINT64_MAX && slot < m.slot) return refuse(kOutOfOrder);
    if (slot != m.slot) {
      close_bucket(m);
      m.slot = slot;
    }
    add_data_to_bucket(&v, &m.last, &m.bucket, &m.drun, &m.crun);
    ++samples_;
  }

  void refuse(int code) {
    auto &r = refused_[code];
    ++r.count;
    if (r.examples.size() < kExamples) r.examples.push_back(file_ + ":" + std::to_string(line_no_));
  }

  metric_state &state_for(const mirvel_metric_locator_t *ml) {
    const uint8_t *key = mirvel_metric_locator_get_hash(ml);
    uint64_t tag = 0;
    size_t at = 0;
    size_t idx = index_.find(key, metrics_, &tag, &at);
    if (idx != metric_index::npos) return metrics_[idx];
    metrics_.emplace_back();
    memcpy(metrics_.back().key.data(), key, 32);
    metrics_.back().rel = file_name(ml);
    index_.insert(tag, at, metrics_.size() - 1);
    return metrics_.back();
  }

  std::string file_name(const mirvel_metric_locator_t *ml) const {
    std::vector<char> path(8192);
    size_t off = mirvel_metric_locator_b64_path(ml, path.data(), path.size());
    std::string uuid(path.data(), 36);
    std::string name;
    if (off == 0 || path[36] == '\0') {
      name = off == 0 ? "" : "-";
    } else {
      name = path.data() + off;
    }
    if (name.empty() || name.size() > kMaxNameChars) {
      char hex[65];
      topo_hash_to_hex(mirvel_metric_locator_get_hash(ml), hex);
      if (off == 0) {
        mem_reader_t u;
        char ubuf[37];
        mem_reader_init_mem(&u, ubuf, sizeof ubuf);
        mirvel_metric_locator_get_check_uuid_str_buf(ml, &u);
        uuid.assign(ubuf, 36);
      }
      name = std::string("h-") + hex;
    }
    return uuid + "/" + name + "." + std::to_string(opt_.period) + ".nnt";
  }

  void close_bucket(metric_state &m) {
    if (m.bucket.type != NNT_TYPE_ABSENT) {
      m.pending.emplace_back(m.slot, m.bucket);
      ++pending_total_;
    }
    m.bucket = nnt_multitype{};
    m.drun = m.crun = 0;
    if (m.pending.size() >= kFlushPerMetric) write(m);
    // Inside the pipeline the pool is busy: flush between its steps.
    if (pending_total_ >= kFlushTotal) {
      if (in_pipeline_)
        flush_due_ = true;
      else
        flush_all();
    }
  }

  // Outcome of writing files, merged on this thread.
  struct write_log {
    uint64_t datums = 0;
    std::vector<std::pair<std::string, std::string>> errors;
  };

  void merge(write_log &log) {
    datums_ += log.datums;
    for (auto &[where, what] : log.errors) write_error(where, what);
  }

  // Every metric's file is its own: they are written in parallel once their
  // directories exist.
  void flush_all() {
    std::vector<metric_state *> todo;
    for (auto &m : metrics_) {
      if (m.pending.empty()) continue;
      pending_total_ -= m.pending.size();
      if (ensure_dir(m.rel))
        todo.push_back(&m);
      else
        m.pending.clear();
    }
    std::vector<write_log> logs(opt_.threads);
    std::atomic<unsigned> next_log{0};
    parallel_for(
        todo.size(),
        [&](size_t from, size_t to) {
          write_log &log = logs[next_log.fetch_add(1)];
          for (size_t i = from; i < to; i++) write_file(*todo[i], log);
        },
        64);
    for (auto &log : logs) merge(log);
  }

  void write_error(const std::string &where, const std::string &what) {
    if (write_errors_++ < kExamples) mirvel::tool::fail(where, what);
  }

  bool ensure_dir(const std::string &rel) {
    std::string dir = opt_.out + "/" + rel.substr(0, rel.find('/'));
    if (dirs_.count(dir)) return true;
    if ((mkdir(opt_.out.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
      write_error(dir, strerror(errno));
      return false;
    }
    dirs_.insert(dir);
    return true;
  }

  nnt_handle *open_for(const std::string &path, uint64_t first_time, write_log &log) {
    // An existing file (EEXIST) is opened and extended.
    if (nnt_create(nullptr, path.c_str(), first_time, opt_.period, 0644) != 0 && errno != EEXIST) {
      log.errors.emplace_back(path, std::string("cannot create: ") + strerror(errno));
      return nullptr;
    }
    char *err = nullptr;
    nnt_handle *h = nnt_open_sync(path.c_str(), false, &err);
    if (h == nullptr) {
      log.errors.emplace_back(path, err ? err : "cannot open");
      free(err);
      return nullptr;
    }
    uint64_t epoch, period;
    nnt_get_metadata(h, &epoch, &period);
    if (period != opt_.period) {
      log.errors.emplace_back(
          path, "period " + std::to_string(period) + " differs from --period " + std::to_string(opt_.period));
      nnt_close(h);
      return nullptr;
    }
    if (first_time < epoch) h = rewind(h, path, first_time, log);
    return h;
  }

  // Earlier data than the file holds: rewrite it with an earlier epoch.
  nnt_handle *rewind(nnt_handle *h, const std::string &path, uint64_t first_time, write_log &log) {
    std::string tmp = path + ".rewind";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && nnt_rewind_epoch(h, first_time, fd) == 0;
    if (fd >= 0) close(fd);
    nnt_close(h);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      log.errors.emplace_back(path, "cannot move the epoch back to " + std::to_string(first_time));
      return nullptr;
    }
    char *err = nullptr;
    h = nnt_open_sync(path.c_str(), false, &err);
    if (h == nullptr) log.errors.emplace_back(path, err ? err : "cannot open");
    free(err);
    return h;
  }

  // One metric now (its pending buckets reached the limit).
  void write(metric_state &m) {
    pending_total_ -= m.pending.size();
    if (!ensure_dir(m.rel)) {
      m.pending.clear();
      return;
    }
    write_log log;
    write_file(m, log);
    merge(log);
  }

  // Writes and clears m's pending buckets; touches nothing but m and log.
  void write_file(metric_state &m, write_log &log) {
    auto pending = std::move(m.pending);
    m.pending.clear();
    std::string path = opt_.out + "/" + m.rel;
    nnt_handle *h = open_for(path, pending.front().first * opt_.period, log);
    if (h == nullptr) return;
    m.written = true;
    std::vector<nnt_multitype> run;
    for (size_t i = 0; i < pending.size();) {
      size_t j = i;
      run.clear();
      // Consecutive slots only: gaps keep whatever the file already holds.
      while (j < pending.size() && pending[j].first == pending[i].first + (j - i))
        run.push_back(pending[j++].second);
      int n = nnt_put_range(h, pending[i].first * opt_.period, int(run.size()), run.data());
      if (n != int(run.size())) log.errors.emplace_back(path, "short write of rollups");
      if (n > 0) log.datums += uint64_t(n);
      i = j;
    }
    nnt_close(h);
  }

  void clear_progress() const {
    if (progress_) fprintf(stderr, "\r\033[K");
  }

  void draw_progress() {
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(200)) return;
    last_draw_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? double(lines_) / secs : 0;
    char bar[31] = {};
    if (total_bytes_ > 0) {
      double frac = std::min(1.0, double(bytes_) / double(total_bytes_));
      int fill = int(frac * 30);
      for (int i = 0; i < 30; i++) bar[i] = i < fill ? '#' : ' ';
      fprintf(stderr, "\r%3d%% [%s] %.2fM lines/s, %zu metrics", int(frac * 100), bar, rate / 1e6,
              metrics_.size());
    } else {
      fprintf(stderr, "\r%llu lines, %.2fM lines/s, %zu metrics", (unsigned long long)lines_, rate / 1e6,
              metrics_.size());
    }
    fflush(stderr);
  }

  void summary() const {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    uint64_t refused = 0;
    for (auto &[code, r] : refused_) refused += r.count;
    printf("lines read       %llu (%.0f lines/s)\n", (unsigned long long)lines_,
           secs > 0 ? double(lines_) / secs : 0.0);
    printf("numeric samples  %llu\n", (unsigned long long)samples_);
    printf("null samples     %llu\n", (unsigned long long)nulls_);
    printf("metrics          %zu\n", metrics_.size());
    printf("datums written   %llu\n", (unsigned long long)datums_);
    size_t files = 0;
    for (auto &m : metrics_) files += m.written;
    printf("files            %zu under %s\n", files, opt_.out.c_str());
    printf("skipped          %llu text, %llu histogram, %llu other records, %llu blank\n",
           (unsigned long long)text_, (unsigned long long)histogram_, (unsigned long long)other_,
           (unsigned long long)blank_);
    printf("refused          %llu\n", (unsigned long long)refused);
    for (auto &[code, r] : refused_) {
      std::string ex;
      for (auto &e : r.examples) ex += (ex.empty() ? "" : ", ") + e;
      if (code < 0)
        printf("  %4d %-38s %llu (%s)\n", code, reason_text(code), (unsigned long long)r.count, ex.c_str());
      else
        printf("       %-38s %llu (%s)\n", reason_text(code), (unsigned long long)r.count, ex.c_str());
    }
  }

  const options &opt_;
  const uint64_t period_ms_;
  worker_pool pool_;
  std::vector<metric_state> metrics_;
  metric_index index_;
  std::set<std::string> dirs_;
  std::map<int, refusal, reason_order> refused_;
  std::string file_;
  std::vector<char *> batch_;
  uint64_t line_no_ = 0, lines_ = 0, samples_ = 0, nulls_ = 0, text_ = 0, histogram_ = 0, other_ = 0,
           blank_ = 0;
  uint64_t datums_ = 0, bytes_ = 0, total_bytes_ = 0, write_errors_ = 0;
  size_t pending_total_ = 0;
  bool in_pipeline_ = false, flush_due_ = false;
  bool progress_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

int run_ingest(int argc, char **argv) {
  options o;
  o.threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::string> ignore;
  bool no_more_flags = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *flag) -> const char * {
      if (i + 1 >= argc) return nullptr;
      (void)flag;
      return argv[++i];
    };
    if (no_more_flags || a == "-" || a.empty() || a[0] != '-') {
      o.files.push_back(a);
    } else if (a == "--") {
      no_more_flags = true;
    } else if (a == "--bundled") {
      o.bundled = true;
    } else if (a == "--period") {
      const char *v = value("--period");
      char *end = nullptr;
      errno = 0;
      unsigned long long p = v ? strtoull(v, &end, 10) : 0;
      if (!v || *v == '-' || end == v || *end != '\0' || errno != 0 || p == 0 || p > UINT32_MAX)
        return mirvel::tool::usage_error("ingest",
                                         "--period needs a whole number of seconds from 1 to 4294967295");
      o.period = p;
    } else if (a == "--threads") {
      const char *v = value("--threads");
      char *end = nullptr;
      unsigned long n = v && *v != '-' ? strtoul(v, &end, 10) : 0;
      if (!v || end == v || *end != '\0' || n == 0 || n > 256)
        return mirvel::tool::usage_error("ingest", "--threads needs a number from 1 to 256");
      o.threads = unsigned(n);
    } else if (a == "--out") {
      const char *v = value("--out");
      if (!v || !*v) return mirvel::tool::usage_error("ingest", "--out needs a directory");
      o.out = v;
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
  for (auto &e : ignore) store_extension_to_ignore(e.c_str());
  ingest job(o);
  return job.run();
}

}  // namespace

MIRVEL_COMMAND(ingest, "ingest",
               "[--period SECONDS] [--out DIR] [--bundled] [--threads N] [--ignore-extension EXT]... FILE...",
               "fold journal metric lines into NNT rollup files, one per metric and period", run_ingest);
