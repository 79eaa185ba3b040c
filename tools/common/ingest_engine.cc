#include "common/ingest_engine.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "nnt/nnt.h"
#include "tallyerd/rollup.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"

namespace mirvel::ingest {

namespace {

constexpr uint64_t kMaxEpochSeconds = 4999999999ull;  // the NNT header's limit
constexpr size_t kMaxNameChars = 200;                 // keeps file names under NAME_MAX
constexpr size_t kFlushPerMetric = 4096;              // pending buckets before a metric is written
constexpr size_t kFlushTotal = size_t{1} << 20;       // pending buckets before everything is written
constexpr size_t kExamples = 5;                       // positions kept per refusal reason
constexpr size_t kBlockBytes = size_t{4} << 20;       // input parsed at a time
constexpr size_t kMinLinesPerThread = 2048;
constexpr size_t kPipelineLinesPerWorker = 1024;  // per slice: small enough to stay in cache
constexpr int kBlank = 2;                         // not a parse_Mline result: an empty line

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

// Threads that live as long as the engine and take one part of each job;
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

struct parsed_line {
  int rc;
  uint64_t ts;
  metric_value_t v;
  mirvel_metric_locator_t *ml;
  const char *text;
};

}  // namespace

std::string metric_file_name(const mirvel_metric_locator_t *ml, uint64_t period) {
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
  return uuid + "/" + name + "." + std::to_string(period) + ".nnt";
}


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

uint64_t counts::refused_total() const {
  uint64_t n = 0;
  for (auto &[code, r] : refused) n += r.count;
  return n;
}

struct engine::impl {
  explicit impl(const options &o) : opt(o), period_ms(o.period * 1000), pool(o.threads), buf(kBlockBytes + 1) {}
  ~impl() {
    for (auto &m : metrics) free(m.last);
  }

  // --- input -------------------------------------------------------------

  std::span<char> space() {
    if (have + 1 >= buf.size()) buf.resize(buf.size() * 2);  // one very long line
    return {buf.data() + have, buf.size() - 1 - have};
  }

  void commit(size_t n) {
    have += n;
    if (have + 1 >= buf.size()) process_block(false);
  }

  void process_block(bool at_end) {
    size_t used = split_lines(buf.data(), have, at_end);
    process_batch();
    memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }

  // NUL-terminates every complete line in [p, p+len) into batch (and the
  // unterminated rest too at the end of input); returns the bytes used.
  size_t split_lines(char *p, size_t len, bool at_end) {
    batch.clear();
    size_t off = 0;
    while (off < len) {
      auto *nl = static_cast<char *>(memchr(p + off, '\n', len - off));
      if (nl == nullptr) break;
      *nl = '\0';
      if (nl > p + off && nl[-1] == '\r') nl[-1] = '\0';
      batch.push_back(p + off);
      off = size_t(nl - p) + 1;
    }
    if (at_end && off < len) {
      p[len] = '\0';  // the buffer keeps one spare byte for this
      batch.push_back(p + off);
      off = len;
    }
    return off;
  }

  // --- parsing -----------------------------------------------------------

  static void parse_range(char *const *lines, parsed_line *out, size_t n, bool bundled) {
    for (size_t i = 0; i < n; i++) {
      parsed_line &r = out[i];
      r.text = lines[i];
      r.ml = nullptr;
      r.ts = 0;
      memset(&r.v, 0, sizeof r.v);
      r.rc = r.text[0] == '\0' ? kBlank : parse_Mline(lines[i], &r.ts, &r.ml, &r.v, bundled);
    }
  }

  // Lines are parsed on several threads (parse_Mline keeps no state), then
  // folded in input order on this one, so the result does not depend on
  // the thread count.
  void process_batch() {
    if (opt.threads > 1)
      process_pipelined();
    else  // line by line, so the next line reuses the allocator's thread cache
      process_slice(batch.data(), batch.size());
  }

  void process_slice(char *const *lines, size_t n) {
    parsed_line r;
    for (size_t i = 0; i < n; i++) {
      parse_range(lines + i, &r, 1, opt.bundled);
      fold(r);
      release_range(&r, 1);
    }
  }

  // Slices of the batch flow through two result buffers: while this thread
  // folds slice j-1 in input order, each worker releases its part of slice
  // j-2 (which it parsed, so frees go back to its own cache) and parses
  // its part of slice j.
  void process_pipelined() {
    const unsigned workers = opt.threads - 1;
    // Worker i owns lines [(i-1)*per, i*per) of both buffers, so it alone
    // releases and refills them.
    constexpr size_t per = kPipelineLinesPerWorker;
    const size_t slice = size_t{workers} * per;
    const size_t n = batch.size(), slices = (n + slice - 1) / slice;
    struct slot {
      std::vector<parsed_line> lines;
      size_t count = 0;
    };
    slot slots[2];
    for (auto &sl : slots) sl.lines.resize(slice);
    in_pipeline = true;
    for (size_t j = 0; j <= slices + 1; j++) {
      slot &cur = slots[j % 2], &prev = slots[(j + 1) % 2];
      const size_t old_count = cur.count;
      const size_t from = j * slice, count = j < slices ? std::min(slice, n - from) : 0;
      const size_t fold_count = j >= 1 && j <= slices ? prev.count : 0;
      pool.run(workers + 1, [&](unsigned i) {
        if (i == 0) {
          for (size_t k = 0; k < fold_count; k++) fold(prev.lines[k]);
          return;
        }
        const size_t a = size_t{i - 1} * per;
        if (a < old_count) release_range(cur.lines.data() + a, std::min(old_count, a + per) - a);
        if (a < count)
          parse_range(batch.data() + from + a, cur.lines.data() + a, std::min(count, a + per) - a, opt.bundled);
      });
      cur.count = count;
      if (flush_due) {
        in_pipeline = false;
        flush_due = false;
        flush_all();
        in_pipeline = true;
      }
    }
    in_pipeline = false;
  }

  static void release_range(parsed_line *r, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (r[i].rc != 1) continue;
      if (r[i].v.type == MIRVEL_METRIC_STRING && !r[i].v.is_null) free(r[i].v.storage.v_string);
      mirvel_metric_locator_deref(r[i].ml);
    }
  }

  // Runs fn(from, to) over [0, n) split among up to opt.threads threads.
  // Part i always runs on worker i, so a split of the same n frees on the
  // thread that allocated.
  template <class Fn>
  void parallel_for(size_t n, Fn &&fn, size_t min_per_thread = kMinLinesPerThread) {
    unsigned t = n >= min_per_thread * 2 ? std::min<unsigned>(opt.threads, unsigned(n / min_per_thread)) : 1;
    if (t <= 1) {
      if (n > 0) fn(size_t{0}, n);
      return;
    }
    size_t per = (n + t - 1) / t;
    pool.run(t, [&fn, per, n](unsigned i) {
      size_t from = size_t{i} * per;
      if (from < n) fn(from, std::min(n, from + per));
    });
  }

  // --- folding -----------------------------------------------------------

  bool histogram_line(const parsed_line &r) {
    if (sink != nullptr && sink->add(r.text, strlen(r.text), r.ts, opt.bundled)) {
      ++c.histogram_kept;
      return true;
    }
    ++c.histogram;
    return false;
  }

  void fold(parsed_line &r) {
    ++line_no;
    ++c.lines;
    int rc = r.rc;
    metric_value_t &v = r.v;
    if (rc == kBlank) {
      ++c.blank;
      return;
    }
    if (rc == 0) {
      if (r.text[0] == 'H')
        histogram_line(r);
      else
        ++c.other;
      return;
    }
    if (rc < 0) {
      if (rc == -9 && (v.type == MIRVEL_METRIC_HISTOGRAM || v.type == MIRVEL_METRIC_HISTOGRAM_CUMULATIVE))
        histogram_line(r);
      else
        refuse(rc);
      return;
    }
    if (v.type == MIRVEL_METRIC_STRING) {
      ++c.text;
      return;
    }
    if (v.is_null) {
      ++c.nulls;
      return;
    }
    if (r.ts / 1000 > kMaxEpochSeconds) return refuse(kTimeRange);
    metric_state &m = state_for(r.ml);
    uint64_t slot = r.ts / period_ms;
    if (m.slot != UINT64_MAX && slot < m.slot) return refuse(kOutOfOrder);
    if (slot != m.slot) {
      close_bucket(m);
      m.slot = slot;
    }
    add_data_to_bucket(&v, &m.last, &m.bucket, &m.drun, &m.crun);
    ++c.samples;
  }

  void refuse(int code) {
    auto &r = c.refused[code];
    ++r.count;
    if (r.examples.size() < kExamples) r.examples.push_back(input + ":" + std::to_string(line_no));
  }

  metric_state &state_for(const mirvel_metric_locator_t *ml) {
    const uint8_t *key = mirvel_metric_locator_get_hash(ml);
    uint64_t tag = 0;
    size_t at = 0;
    size_t idx = index.find(key, metrics, &tag, &at);
    if (idx != metric_index::npos) return metrics[idx];
    metrics.emplace_back();
    memcpy(metrics.back().key.data(), key, 32);
    metrics.back().rel = file_name(ml);
    index.insert(tag, at, metrics.size() - 1);
    c.metrics = metrics.size();
    return metrics.back();
  }

  std::string file_name(const mirvel_metric_locator_t *ml) const { return metric_file_name(ml, opt.period); }

  void close_bucket(metric_state &m) {
    if (m.bucket.type != NNT_TYPE_ABSENT) {
      m.pending.emplace_back(m.slot, m.bucket);
      ++pending_total;
    }
    m.bucket = nnt_multitype{};
    m.drun = m.crun = 0;
    if (m.pending.size() >= kFlushPerMetric) write(m);
    // Inside the pipeline the pool is busy: flush between its steps.
    if (pending_total >= kFlushTotal) {
      if (in_pipeline)
        flush_due = true;
      else
        flush_all();
    }
  }

  // Open buckets as they stand, for a flush that keeps them open.
  void snapshot_open_buckets() {
    for (auto &m : metrics) {
      if (m.bucket.type == NNT_TYPE_ABSENT) continue;
      m.pending.emplace_back(m.slot, m.bucket);
      ++pending_total;
    }
  }

  // --- writing -----------------------------------------------------------

  // Outcome of writing files, merged on this thread.
  struct write_log {
    uint64_t datums = 0, files = 0;
    std::vector<std::pair<std::string, std::string>> errors;
  };

  void merge(write_log &log) {
    c.datums += log.datums;
    c.files += log.files;
    for (auto &[where, what] : log.errors) write_error(where, what);
  }

  // Every metric's file is its own: they are written in parallel once their
  // directories exist.
  void flush_all() {
    std::vector<metric_state *> todo;
    for (auto &m : metrics) {
      if (m.pending.empty()) continue;
      pending_total -= m.pending.size();
      if (ensure_dir(m.rel))
        todo.push_back(&m);
      else
        m.pending.clear();
    }
    std::vector<write_log> logs(opt.threads);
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
    ++c.write_errors;
    if (on_error) on_error(where, what);
  }

  bool ensure_dir(const std::string &rel) {
    std::string dir = opt.out + "/" + rel.substr(0, rel.find('/'));
    if (dirs.count(dir)) return true;
    if ((mkdir(opt.out.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
      write_error(dir, strerror(errno));
      return false;
    }
    dirs.insert(dir);
    return true;
  }

  nnt_handle *open_for(const std::string &path, uint64_t first_time, write_log &log) {
    // An existing file (EEXIST) is opened and extended.
    if (nnt_create(nullptr, path.c_str(), first_time, opt.period, 0644) != 0 && errno != EEXIST) {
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
    if (period != opt.period) {
      log.errors.emplace_back(
          path, "period " + std::to_string(period) + " differs from --period " + std::to_string(opt.period));
      nnt_close(h);
      return nullptr;
    }
    if (first_time < epoch) h = rewind(h, path, first_time, log);
    return h;
  }

  // Earlier data than the file holds: rewrite it with an earlier epoch.
  static nnt_handle *rewind(nnt_handle *h, const std::string &path, uint64_t first_time, write_log &log) {
    std::string tmp = path + ".rewind";
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && nnt_rewind_epoch(h, first_time, fd) == 0;
    if (fd >= 0) ::close(fd);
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
    pending_total -= m.pending.size();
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
    auto todo = std::move(m.pending);
    m.pending.clear();
    std::string path = opt.out + "/" + m.rel;
    nnt_handle *h = open_for(path, todo.front().first * opt.period, log);
    if (h == nullptr) return;
    if (!m.written) ++log.files;
    m.written = true;
    std::vector<nnt_multitype> run;
    for (size_t i = 0; i < todo.size();) {
      size_t j = i;
      run.clear();
      // Consecutive slots only: gaps keep whatever the file already holds.
      while (j < todo.size() && todo[j].first == todo[i].first + (j - i)) run.push_back(todo[j++].second);
      int n = nnt_put_range(h, todo[i].first * opt.period, int(run.size()), run.data());
      if (n != int(run.size())) log.errors.emplace_back(path, "short write of rollups");
      if (n > 0) log.datums += uint64_t(n);
      i = j;
    }
    nnt_close(h);
  }

  int result() const { return c.write_errors == 0 ? 0 : -1; }

  const options opt;
  const uint64_t period_ms;
  worker_pool pool;
  std::vector<metric_state> metrics;
  metric_index index;
  std::set<std::string> dirs;
  counts c;
  std::string input;
  uint64_t line_no = 0;
  std::vector<char> buf;
  size_t have = 0;
  std::vector<char *> batch;
  size_t pending_total = 0;
  bool in_pipeline = false, flush_due = false, closed = false;
  error_handler on_error;
  histogram_sink *sink = nullptr;
};

engine::engine(const options &o) : p_(std::make_unique<impl>(o)) {}
engine::~engine() = default;

void engine::set_error_handler(error_handler h) { p_->on_error = std::move(h); }
void engine::set_histogram_sink(histogram_sink *s) { p_->sink = s; }

void engine::begin_input(const std::string &name) {
  if (p_->have > 0) end_input();
  p_->input = name;
  p_->line_no = 0;
}

void engine::feed(const char *data, size_t len) {
  while (len > 0) {
    std::span<char> s = space();
    size_t n = std::min(len, s.size());
    memcpy(s.data(), data, n);
    commit(n);
    data += n;
    len -= n;
  }
}

std::span<char> engine::space() { return p_->space(); }
void engine::commit(size_t n) { p_->commit(n); }
void engine::end_input() { p_->process_block(true); }

int engine::flush() {
  impl &e = *p_;
  if (e.closed) return e.result();
  e.process_block(false);
  e.snapshot_open_buckets();
  e.flush_all();
  if (e.sink != nullptr && e.sink->flush(e.opt.out, false) != 0) e.write_error(e.opt.out, "histograms not written");
  return e.result();
}

int engine::close() {
  impl &e = *p_;
  if (e.closed) return e.result();
  e.process_block(true);
  for (auto &m : e.metrics) e.close_bucket(m);
  e.flush_all();
  if (e.sink != nullptr && e.sink->flush(e.opt.out, true) != 0) e.write_error(e.opt.out, "histograms not written");
  e.closed = true;
  return e.result();
}

const counts &engine::stats() const { return p_->c; }

}  // namespace mirvel::ingest
