#include "common/ingest_engine.hh"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "nnt/nnt.h"
#include "tallyerd/rollup.h"
#include "topo/topo_hash.h"
#include "util/metric_locator.h"

namespace mirvel::ingest {

namespace {

constexpr uint64_t kMaxEpochSeconds = 4999999999ull;  // the NNT header's limit
constexpr size_t kMaxNameChars = 200;                 // keeps file names under NAME_MAX
constexpr size_t kFlushPerMetric = 4096;              // one metric's finished buckets before a write
constexpr size_t kFlushTotal = size_t{1} << 20;       // finished buckets before a write
constexpr size_t kExamples = 5;                       // positions kept per refusal reason
constexpr size_t kBlockBytes = size_t{4} << 20;       // input buffered before it is parsed
static_assert(kBlockBytes > kMaxLineBytes, "a line of the longest length fits a block");
// Bytes of input each thread takes per step: small enough that the records
// of a step stay in the core's cache, large enough that the steps' hand-offs
// cost little.
constexpr size_t kSliceBytesOneThread = size_t{64} << 10;
constexpr size_t kSliceBytesPerThread = size_t{1} << 20;
constexpr size_t kMinFilesPerThread = 64;

constexpr uint32_t kNoMetric = UINT32_MAX;  // the locator cannot be made from these bytes
constexpr uint32_t kFresh = 1u << 31;       // line_rec::id indexes the worker's fresh list

// A value's kind as its number: a type letter need not match an enumerator.
int kind_of(const metric_value_t &v) {
  int code;
  memcpy(&code, &v.type, sizeof code);
  return code;
}

bool is_known_kind(int k) {
  switch (k) {
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'n':
    case 's':
    case 'h':
    case 'H':
      return true;
    default:
      return false;
  }
}

uint64_t hash_bytes(const char *p, size_t n) { return XXH3_64bits(p, n); }

// More threads than the CPUs this process may run on only take turns (and
// the files do not depend on the count), so the count is capped there.
unsigned usable_threads(unsigned asked) {
  unsigned n = std::clamp(asked, 1u, 256u);
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::min(n, unsigned(std::max(1, CPU_COUNT(&set))));
  return n;
}

// Laid out by use: the bucket, then what every sample reads, then what a
// new period touches; one metric's state is three cache lines.
struct alignas(64) metric_state {
  nnt_multitype bucket{};
  uint64_t slot = UINT64_MAX;  // index (time / period) of the open bucket
  int drun = 0, crun = 0;
  bool numeric = false;   // a numeric sample was folded
  bool written = false;   // its file was opened for writing
  bool has_last = false;  // last holds the previous sample
  bool dir_ready = false; // its directory exists
  // The previous sample, kept beside the bucket it feeds (add_data_to_bucket
  // allocates one with the first sample; it is moved here).
  metric_value_t last{};
  uint32_t pending = 0;  // its finished buckets in the partition's log
  std::string rel;       // file path relative to the output directory
};

// Raw check and name bytes (the contiguous "check<TAB>name" of a line) to
// a metric id: the locator, its canonical name and its SHA-256 are made
// once per distinct spelling, and spellings with one canonical name share
// the id.
class raw_index {
 public:
  // The id stored for these bytes, or false.
  bool find(uint64_t h, const char *key, size_t len, uint32_t *id) const {
    const size_t mask = slots_.size() - 1;
    const auto tag = uint32_t(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.len == 0) return false;
      if (s.tag == tag && s.len == len && memcmp(bytes_.data() + s.off, key, len) == 0) {
        *id = s.id;
        return true;
      }
    }
  }
  void prefetch_slot(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
  // The key bytes of the entry the probe for h starts at.
  void prefetch_key(uint64_t h) const {
    const slot &s = slots_[h & (slots_.size() - 1)];
    if (s.len != 0) {
      __builtin_prefetch(bytes_.data() + s.off);
      __builtin_prefetch(bytes_.data() + s.off + s.len - 1);
    }
  }
  // Beyond 4 GiB of spellings a new one is not kept: it is resolved again
  // each time, which costs time but changes nothing.
  void insert(uint64_t h, const char *key, size_t len, uint32_t id) {
    if (len == 0 || len > UINT32_MAX - bytes_.size()) return;
    put(slot{uint32_t(h >> 32), uint32_t(bytes_.size()), uint32_t(len), id}, h);
    bytes_.insert(bytes_.end(), key, key + len);
    if (++used_ * 2 > slots_.size()) grow();
  }

 private:
  // 16 bytes, so that the table the parsing threads all read stays small.
  struct slot {
    uint32_t tag = 0;  // the hash's high half (its low bits pick the slot)
    uint32_t off = 0;  // the key bytes in bytes_
    uint32_t len = 0;  // 0: empty (a split line's key holds at least a TAB)
    uint32_t id = 0;
  };
  void put(const slot &s, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].len != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, slot{});
    for (const slot &s : old)
      if (s.len != 0) put(s, hash_bytes(bytes_.data() + s.off, s.len));
  }
  std::vector<slot> slots_ = std::vector<slot>(1024);
  std::vector<char> bytes_;
  size_t used_ = 0;
};

// SHA-256 keys of the metrics to their ids. The keys are uniform, so their
// first 8 bytes index the table directly.
class key_index {
 public:
  bool find(const uint8_t *key, uint32_t *id) const {
    uint64_t tag = tag_of(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (s.tag == 0) return false;
      if (s.tag == tag && memcmp(keys_[s.id].data(), key, 32) == 0) {
        *id = s.id;
        return true;
      }
    }
  }
  // Adds key under the next id (ids are dense, from 0).
  uint32_t add(const uint8_t *key) {
    auto id = uint32_t(keys_.size());
    keys_.emplace_back();
    memcpy(keys_.back().data(), key, 32);
    put(slot{tag_of(key), id});
    if (keys_.size() * 2 > slots_.size()) grow();
    return id;
  }

 private:
  struct slot {
    uint64_t tag = 0;  // 0: empty
    uint32_t id = 0;
  };
  static uint64_t tag_of(const uint8_t *key) {
    uint64_t tag;
    memcpy(&tag, key, sizeof tag);
    return tag | 1;
  }
  void put(slot s) {
    size_t mask = slots_.size() - 1;
    size_t i = s.tag & mask;
    while (slots_[i].tag != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, slot{});
    for (const slot &s : old)
      if (s.tag != 0) put(s);
  }
  std::vector<slot> slots_ = std::vector<slot>(1024);
  std::vector<std::array<uint8_t, 32>> keys_;
};

// Threads that live as long as the engine and take one part of each job;
// part 0 runs on the caller. Parts without a thread (none could be
// started) run on the caller too. A job is a step of a few milliseconds,
// so both sides spin a little before they sleep.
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
      stop_.store(true);
      state_.store(((state_.load() >> 16) + 1) << 16);
    }
    start_.notify_all();
    for (auto &t : threads_) t.join();
  }
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  // Runs part(i) for every i in [0, parts) and returns when all are done.
  void run(unsigned parts, const std::function<void(unsigned)> &part) {
    unsigned on_threads = std::min<unsigned>(parts - 1, unsigned(threads_.size()));
    job_ = &part;
    left_.store(on_threads);
    {
      std::lock_guard g(mu_);  // a worker about to sleep sees the change or the notify
      state_.store(((state_.load() >> 16) + 1) << 16 | (on_threads + 1));
    }
    start_.notify_all();
    part(0);
    for (unsigned i = on_threads + 1; i < parts; i++) part(i);
    for (int spin = 0; spin < kSpins && left_.load() != 0; spin++) pause();
    if (left_.load() != 0) {
      std::unique_lock l(mu_);
      done_.wait(l, [this] { return left_.load() == 0; });
    }
    job_ = nullptr;
  }

 private:
  // Some tens of microseconds, about what a wake-up costs. On a machine
  // with more runnable threads than cores, a thread that spins longer
  // takes the core from the very thread it waits for (measured: 4 threads
  // on 4 busy cores ran 30 % faster than with ten times the spinning).
  static constexpr int kSpins = 2000;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void serve(unsigned index) {
    uint64_t seen = 0;
    for (;;) {
      for (int spin = 0; spin < kSpins && state_.load() >> 16 == seen; spin++) pause();
      if (state_.load() >> 16 == seen) {
        std::unique_lock l(mu_);
        start_.wait(l, [&] { return state_.load() >> 16 != seen; });
      }
      // One load gives the job's number and its part count together: a
      // worker left out of one job may only see it when the next is set up.
      const uint64_t st = state_.load();
      seen = st >> 16;
      if (stop_.load()) return;
      if (index >= (st & 0xffff)) continue;
      (*job_)(index);  // run() waits for this part, so job_ is this job's
      if (left_.fetch_sub(1) == 1) {
        std::lock_guard g(mu_);
        done_.notify_one();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable start_, done_;
  const std::function<void(unsigned)> *job_ = nullptr;  // set before state_ moves on
  std::atomic<unsigned> left_{0};
  std::atomic<uint64_t> state_{0};  // job number << 16 | parts of it
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A numeric sample, ready to fold.
// Half a cache line: the thread that folds it is usually not the one that
// parsed it, so every byte crosses between cores.
struct line_rec {
  uint64_t ts;       // milliseconds, also the value's whence_ms
  uint64_t storage;  // the value's bits (metric_value_t::storage)
  uint32_t id;       // metric id, or kFresh | index into the worker's fresh list
  uint32_t line;     // index of the line within the worker's part of the step
  int kind;          // the value's type, as its number (a numeric kind here)
};
static_assert(sizeof(line_rec) == 32, "a record is half a cache line");

// A spelling first seen in this step, resolved to a metric id between the
// steps' two phases.
struct fresh_key {
  const char *key;
  size_t len;
  uint64_t hash;
  bool made;                      // false: the locator could not be made (-8)
  std::array<uint8_t, 32> sha;    // the metric's key
  std::string rel;                // its file, relative to the output directory
  uint32_t id;
};

struct refused_at {
  int code;
  uint32_t line;
};

// What one thread found in its part of a step.
struct alignas(128) part_result {
  uint64_t lines = 0, blank = 0, other = 0, text = 0, nulls = 0, histogram_lines = 0;
  std::vector<refused_at> refusals;
  std::vector<std::pair<const char *, uint32_t>> histograms;  // line text and index, for the sink
  std::vector<line_rec> recs;
  std::vector<std::vector<uint32_t>> by_part;  // recs of known metrics, per fold partition
  std::vector<uint32_t> fresh_recs;            // recs whose metric is resolved later
  std::vector<std::vector<uint32_t>> late;     // fresh_recs once resolved, per fold partition
  std::vector<fresh_key> fresh;
  std::vector<uint32_t> fresh_table;  // open addressing over fresh (index + 1; 0 empty)
  uint32_t first_line = 0;            // line number before this part (set between the phases)

  void reset(unsigned partitions) {
    lines = blank = other = text = nulls = histogram_lines = 0;
    refusals.clear();
    histograms.clear();
    recs.clear();
    by_part.resize(partitions);
    late.resize(partitions);
    for (auto &v : by_part) v.clear();
    for (auto &v : late) v.clear();
    fresh_recs.clear();
    fresh.clear();
    if (!fresh_table.empty()) std::fill(fresh_table.begin(), fresh_table.end(), 0);
  }

  fresh_key *find_fresh(uint64_t h, const char *key, size_t len) {
    if (fresh_table.empty()) return nullptr;
    size_t mask = fresh_table.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t f = fresh_table[i];
      if (f == 0) return nullptr;
      fresh_key &k = fresh[f - 1];
      if (k.hash == h && k.len == len && memcmp(k.key, key, len) == 0) return &k;
    }
  }
  void add_fresh(fresh_key &&k) {
    fresh.push_back(std::move(k));
    if (fresh.size() * 2 > fresh_table.size()) {
      fresh_table.assign(std::max<size_t>(64, fresh_table.size() * 2), 0);
      for (size_t j = 0; j < fresh.size(); j++) put_fresh(j);
    } else {
      put_fresh(fresh.size() - 1);
    }
  }
  void put_fresh(size_t j) {
    size_t mask = fresh_table.size() - 1;
    size_t i = fresh[j].hash & mask;
    while (fresh_table[i] != 0) i = (i + 1) & mask;
    fresh_table[i] = uint32_t(j + 1);
  }
};

// Append-only (slot, bucket) records in chunks that never move, kept for
// reuse once cleared. Chunks are mapped with their pages already in place:
// the log takes a record per period of every metric, and faulting it in a
// page at a time costs more than writing it.
class bucket_log {
 public:
  // A finished bucket without the min/max fields, which v1 files do not
  // hold (they read back as 0): 48 bytes where the whole value takes 72.
  struct entry {
    uint64_t slot;
    uint64_t value;
    uint32_t count;
    float stddev, derivative, derivative_stddev, counter, counter_stddev;
    uint8_t type, stddev_present;

    void set(uint64_t s, const nnt_multitype &b) {
      slot = s;
      memcpy(&value, &b.value, sizeof value);
      count = b.count;
      stddev = b.stddev;
      derivative = b.derivative;
      derivative_stddev = b.derivative_stddev;
      counter = b.counter;
      counter_stddev = b.counter_stddev;
      type = uint8_t(b.type);
      stddev_present = b.stddev_present;
    }
    nnt_multitype bucket() const {
      nnt_multitype b{};
      b.type = nnt_type_t(type);
      b.count = count;
      b.stddev_present = stddev_present;
      b.stddev = stddev;
      memcpy(&b.value, &value, sizeof value);
      b.derivative = derivative;
      b.derivative_stddev = derivative_stddev;
      b.counter = counter;
      b.counter_stddev = counter_stddev;
      return b;
    }
  };
  static_assert(sizeof(entry) == 48, "a log record is 48 bytes");
  bucket_log() = default;
  bucket_log(const bucket_log &) = delete;
  bucket_log &operator=(const bucket_log &) = delete;
  bucket_log(bucket_log &&o) noexcept : chunks_(std::move(o.chunks_)), used_(o.used_) { o.chunks_.clear(); }
  ~bucket_log() {
    for (entry *c : chunks_) munmap(c, kChunkBytes);
  }
  void push(uint64_t slot, const nnt_multitype &b) {
    if (used_ % kPerChunk == 0 && used_ / kPerChunk == chunks_.size()) add_chunk();
    chunks_[used_ / kPerChunk][used_ % kPerChunk].set(slot, b);
    ++used_;
  }
  void prefetch(size_t i) const { __builtin_prefetch(&(*this)[i]); }
  const entry &operator[](size_t i) const { return chunks_[i / kPerChunk][i % kPerChunk]; }
  size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr size_t kPerChunk = kChunkBytes / sizeof(entry);
  [[gnu::noinline]] void add_chunk() {
    void *p = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back(static_cast<entry *>(p));
  }
  std::vector<entry *> chunks_;
  size_t used_ = 0;
};

// The metrics one fold partition owns (metric id % partitions), and what
// folding found there.
struct alignas(128) partition {
  std::vector<metric_state> states;  // by metric id / partitions
  uint64_t samples = 0, metrics = 0;
  // Finished buckets in the order they were closed, with the metric of
  // each beside them: appending is one sequential write, where a list per
  // metric would miss the cache on every new period. A metric's buckets are
  // in slot order here (its slots only grow).
  bucket_log log;
  std::vector<uint32_t> log_metric;  // metric id / partitions, of each record
  bool due = false;                                     // a metric reached kFlushPerMetric
  std::vector<std::pair<uint32_t, uint32_t>> out_of_order;  // (part, line), the first few per step
  std::vector<uint32_t> order;                              // samples of one part, in input order
  uint64_t out_of_order_count = 0;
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
    case kNullUnknownType:
      return "null value of unknown type";
    case kNulByte:
      return "line contains a NUL byte";
    case kLineTooLong:
      return "line longer than 1 MiB";
    case kUnrepresentable:
      return "value not representable in its type";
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
  explicit impl(const options &o)
      : opt(o),
        period_ms(o.period * 1000),
        threads(usable_threads(o.threads)),
        pool(threads),
        buf(kBlockBytes + 1),
        results(threads),
        parts(threads) {
    for (auto &r : results) r.reset(threads);
  }
  ~impl() = default;

  // --- input -------------------------------------------------------------

  std::span<char> space() { return {buf.data() + have, buf.size() - 1 - have}; }

  void commit(size_t n) {
    if (skipping) n = skip_long_line(n);
    have += n;
    if (have + 1 >= buf.size()) process_block(false);
  }

  // Fills the free part of the block from fd; the bytes read, 0 at the end,
  // or -errno.
  ssize_t fill_from(int fd, bool regular, uint64_t *offset) {
    std::span<char> free_space = space();
    if (!regular) {
      size_t got = 0;
      while (got < free_space.size()) {
        ssize_t n = ::read(fd, free_space.data() + got, free_space.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got > 0 ? ssize_t(got) : -errno;
        if (n == 0) break;
        got += size_t(n);
      }
      return ssize_t(got);
    }
    // Each thread copies its share of the block out of the page cache.
    const unsigned n = free_space.size() >= kSliceBytesOneThread * threads ? threads : 1;
    const size_t share = free_space.size() / n;
    std::vector<ssize_t> got(n, 0);
    std::vector<int> err(n, 0);
    run(n, [&](unsigned i) {
      char *at = free_space.data() + share * i;
      size_t want = i + 1 == n ? free_space.size() - share * i : share;
      off_t off = off_t(*offset + share * i);
      size_t have_here = 0;
      while (have_here < want) {
        ssize_t k = pread(fd, at + have_here, want - have_here, off + off_t(have_here));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
          err[i] = errno;
          break;
        }
        if (k == 0) break;
        have_here += size_t(k);
      }
      got[i] = ssize_t(have_here);
    });
    // Only a run of full shares is contiguous; a short one is the end.
    size_t total = 0;
    for (unsigned i = 0; i < n; i++) {
      if (err[i] != 0 && total == 0) return -err[i];
      total += size_t(got[i]);
      size_t want = i + 1 == n ? free_space.size() - share * i : share;
      if (size_t(got[i]) < want || err[i] != 0) break;
    }
    *offset += total;
    return ssize_t(total);
  }

  // Drops the n bytes just read at buf+have up to the end of the line being
  // skipped; returns the bytes kept (those after its newline).
  size_t skip_long_line(size_t n) {
    char *p = buf.data() + have;
    auto *nl = static_cast<char *>(memchr(p, '\n', n));
    if (nl == nullptr) return 0;
    skipping = false;
    size_t keep = n - size_t(nl + 1 - p);
    memmove(p, nl + 1, keep);
    return keep;
  }

  // Folds the complete lines buffered (and at the end the last one without
  // its newline). A line that outgrows kMaxLineBytes is refused and skipped
  // as it streams past, never held whole.
  void process_block(bool at_end) {
    char *p = buf.data();
    auto *last_nl = static_cast<char *>(memrchr(p, '\n', have));
    size_t used = last_nl == nullptr ? 0 : size_t(last_nl - p) + 1;
    if (used > 0) process_lines(p, used);
    size_t rest = have - used;
    if (rest > kMaxLineBytes) {
      refuse_whole_line(kLineTooLong);
      skipping = !at_end;
      rest = 0;
    } else if (at_end && rest > 0) {
      p[have] = '\n';  // the buffer keeps one spare byte for this
      process_lines(p + used, rest + 1);
      rest = 0;
    }
    memmove(p, p + used, rest);
    have = rest;
  }

  void refuse_whole_line(int code) {
    ++line_no;
    ++c.lines;
    add_refusal(code, line_no);
  }

  // --- one step: parse in parts, resolve new metrics, fold by partition --

  // [p, p+len) holds whole lines, each ending in '\n'.
  void process_lines(char *p, size_t len) {
    char *end = p + len;
    while (p < end) {
      // Steps stay small while many spellings are new: parts of one step
      // each make a locator for a spelling they share, so large parts
      // repeat that work.
      const size_t slice = threads == 1 ? kSliceBytesOneThread
                           : many_fresh    ? kSliceBytesOneThread * threads
                                           : kSliceBytesPerThread * threads;
      char *stop = end;
      if (size_t(end - p) > slice) {
        auto *nl = static_cast<char *>(memchr(p + slice, '\n', size_t(end - p - slice)));
        stop = nl + 1;  // there is one: the range ends in a newline
      }
      step(p, stop);
      p = stop;
    }
  }

  void step(char *from, char *to) {
    const unsigned n = threads == 1 || size_t(to - from) < kSliceBytesOneThread ? 1 : threads;
    // Parts begin at line starts; a line longer than a part leaves the
    // next part empty.
    std::array<char *, 257> bounds;
    bounds[0] = from;
    for (unsigned k = 1; k < n; k++) {
      char *guess = std::max(bounds[k - 1], from + size_t(to - from) / n * k);
      bounds[k] = guess == from ? from : static_cast<char *>(memchr(guess - 1, '\n', size_t(to - guess) + 1)) + 1;
    }
    bounds[n] = to;
    for (unsigned i = 0; i < n; i++) results[i].reset(threads);
    run(n, [&](unsigned i) { parse_part(bounds[i], bounds[i + 1], results[i]); });
    merge_parsed(n);
    run(threads, [&](unsigned pi) { fold_partition(pi, n); });
    after_fold();
  }

  void run(unsigned n, const std::function<void(unsigned)> &fn) {
    if (n == 1) {
      fn(0);
      return;
    }
    pool.run(n, fn);
  }

  // Phase 1: every line of [a, b) classified; numeric samples kept as
  // records. Reads the shared indexes, writes only r.
  // Lines are split a batch ahead of their lookup, so the index entries
  // they need are on their way to the cache when they are looked up.
  struct split_line {
    const char *line;
    size_t len;
    uint32_t idx;
    int rc;  // tallyerd_mline_split's result, or kDone when the line is dealt with
    uint64_t hash;
    tallyerd_mline_t f;
  };
  static constexpr int kDone = 100;
  static constexpr size_t kBatch = 16;

  void parse_part(char *a, char *b, part_result &r) {
    // parse_Mline would read a line only to its first NUL; such lines are
    // rare enough to look for them per line only where the part has one.
    const bool has_nul = memchr(a, '\0', size_t(b - a)) != nullptr;
    split_line batch[kBatch];
    uint32_t idx = 0;
    while (a < b) {
      size_t n = 0;
      for (; n < kBatch && a < b; n++) {
        auto *nl = static_cast<char *>(memchr(a, '\n', size_t(b - a)));
        *nl = '\0';
        size_t len = size_t(nl - a);
        if (len > 0 && a[len - 1] == '\r') a[--len] = '\0';
        split_line &sl = batch[n];
        sl.line = a;
        sl.len = len;
        sl.idx = idx++;
        split(sl, has_nul, r);
        a = nl + 1;
      }
      for (size_t i = 0; i < n; i++)
        if (batch[i].rc == 1) raw.prefetch_key(batch[i].hash);
      for (size_t i = 0; i < n; i++)
        if (batch[i].rc == 1) parse_line(batch[i].line, batch[i].idx, batch[i].f, batch[i].hash, r);
    }
    r.lines = idx;
  }

  void split(split_line &sl, bool has_nul, part_result &r) {
    sl.rc = kDone;
    if (sl.len == 0) {
      ++r.blank;
      return;
    }
    if (sl.len > kMaxLineBytes) return r.refusals.push_back({kLineTooLong, sl.idx});
    if (has_nul && strlen(sl.line) != sl.len) return r.refusals.push_back({kNulByte, sl.idx});
    int rc = tallyerd_mline_split(sl.line, sl.len, opt.bundled, &sl.f);
    if (rc == 0) {
      if (sl.line[0] == 'H')
        add_histogram(sl.line, sl.idx, r);
      else
        ++r.other;
      return;
    }
    if (rc < 0) return r.refusals.push_back({rc, sl.idx});
    sl.rc = 1;
    sl.hash = hash_bytes(sl.f.check, size_t(sl.f.name + sl.f.name_len - sl.f.check));
    raw.prefetch_slot(sl.hash);
  }

  void parse_line(const char *line, uint32_t idx, const tallyerd_mline_t &f, uint64_t h, part_result &r) {
    int rc;
    const char *key = f.check;
    const size_t key_len = size_t(f.name + f.name_len - f.check);
    uint32_t id;
    metric_value_t v;
    unsigned fit = 0;
    if (raw.find(h, key, key_len, &id)) {
      if (!value_of(f, line, idx, &v, &fit, r)) return;
      if (id == kNoMetric) return r.refusals.push_back({-8, idx});
    } else {
      fresh_key *fk = r.find_fresh(h, key, key_len);
      if (fk == nullptr) {
        unsigned char uuid[16];
        int account = 0;
        if ((rc = tallyerd_mline_identity(&f, uuid, &account)) != 0) return r.refusals.push_back({rc, idx});
        if (!value_of(f, line, idx, &v, &fit, r)) return;
        mem_reader_t name;
        mem_reader_init_mem(&name, f.name, f.name_len);
        auto kind = *f.type == 's' ? METRIC_TYPE_TEXT : METRIC_TYPE_NUMERIC;
        // What the locator gives is taken here, on this part's thread.
        mirvel_metric_locator_t *ml = mirvel_metric_locator_create_full(account, kind, uuid, &name);
        fresh_key nk{key, key_len, h, ml != nullptr, {}, {}, 0};
        if (ml != nullptr) {
          memcpy(nk.sha.data(), mirvel_metric_locator_get_hash(ml), 32);
          nk.rel = file_name(ml);
          mirvel_metric_locator_deref(ml);
        }
        r.add_fresh(std::move(nk));
        fk = &r.fresh.back();
      } else if (!value_of(f, line, idx, &v, &fit, r)) {
        return;
      }
      if (!fk->made) return r.refusals.push_back({-8, idx});
      id = kFresh | uint32_t(fk - r.fresh.data());
    }
    const int k = kind_of(v);
    if (k == MIRVEL_METRIC_STRING) {
      ++r.text;
      return;
    }
    if (v.is_null) {
      if (is_known_kind(k))
        ++r.nulls;
      else
        r.refusals.push_back({kNullUnknownType, idx});
      return;
    }
    if (fit & (TALLYERD_VALUE_PARTIAL | TALLYERD_VALUE_RANGE)) return r.refusals.push_back({kUnrepresentable, idx});
    if (f.ts_ms / 1000 > kMaxEpochSeconds) return r.refusals.push_back({kTimeRange, idx});
    auto at = uint32_t(r.recs.size());
    line_rec rec{f.ts_ms, 0, id, idx, k};
    memcpy(&rec.storage, &v.storage, sizeof rec.storage);
    r.recs.push_back(rec);
    if (id & kFresh)
      r.fresh_recs.push_back(at);
    else
      r.by_part[id % threads].push_back(at);
  }

  // The value, or false when the line was dealt with (-9: a histogram value
  // or a refusal).
  bool value_of(const tallyerd_mline_t &f, const char *line, uint32_t idx, metric_value_t *v, unsigned *fit,
                part_result &r) {
    if (tallyerd_mline_value(&f, v, fit) == 0) return true;
    const int k = kind_of(*v);
    if (k == MIRVEL_METRIC_HISTOGRAM || k == MIRVEL_METRIC_HISTOGRAM_CUMULATIVE)
      add_histogram(line, idx, r);
    else
      r.refusals.push_back({-9, idx});
    return false;
  }

  void add_histogram(const char *line, uint32_t idx, part_result &r) {
    ++r.histogram_lines;
    if (sink != nullptr) r.histograms.emplace_back(line, idx);
  }

  // Between the phases, on the calling thread, in input order: counts,
  // refusals, histograms, and the metric of every spelling seen first.
  void merge_parsed(unsigned n) {
    size_t fresh = 0, lines = 0;
    for (unsigned i = 0; i < n; i++) {
      part_result &r = results[i];
      r.first_line = uint32_t(line_no);  // fits: a step holds far fewer lines
      c.lines += r.lines;
      c.blank += r.blank;
      c.other += r.other;
      c.text += r.text;
      c.nulls += r.nulls;
      for (auto &x : r.refusals) add_refusal(x.code, line_no + x.line + 1);
      if (sink == nullptr) {
        c.histogram += r.histogram_lines;
      } else {
        for (auto &[text, idx] : r.histograms) {
          tallyerd_mline_t f;
          uint64_t ts = tallyerd_mline_split(text, strlen(text), opt.bundled, &f) == -1 ? 0 : f.ts_ms;
          if (sink->add(text, strlen(text), ts, opt.bundled))
            ++c.histogram_kept;
          else
            ++c.histogram;
        }
      }
      for (auto &fk : r.fresh) resolve(fk);
      fresh += r.fresh.size();
      lines += r.lines;
      for (uint32_t at : r.fresh_recs) {
        line_rec &rec = r.recs[at];
        rec.id = r.fresh[rec.id & ~kFresh].id;
        r.late[rec.id % threads].push_back(at);
      }
      line_no += r.lines;
    }
    many_fresh = fresh * 16 > lines;
  }

  void resolve(fresh_key &fk) {
    uint32_t id;
    if (raw.find(fk.hash, fk.key, fk.len, &id)) {
      // Another part saw the same spelling first.
    } else if (!fk.made) {
      id = kNoMetric;
      raw.insert(fk.hash, fk.key, fk.len, id);
    } else {
      if (!keys.find(fk.sha.data(), &id)) {
        id = keys.add(fk.sha.data());
        metric_state &m = parts[id % threads].states.emplace_back();
        m.rel = std::move(fk.rel);
      }
      raw.insert(fk.hash, fk.key, fk.len, id);
    }
    fk.id = id;
  }

  // Phase 2: partition pi folds its metrics' samples in input order.
  void fold_partition(unsigned pi, unsigned n) {
    partition &pt = parts[pi];
    for (unsigned i = 0; i < n; i++) {
      part_result &r = results[i];
      const auto &known = r.by_part[pi], &late = r.late[pi];
      std::vector<uint32_t> &order = pt.order;
      order.clear();
      if (late.empty()) {
        order.assign(known.begin(), known.end());
      } else {
        order.resize(known.size() + late.size());
        std::merge(known.begin(), known.end(), late.begin(), late.end(), order.begin());
      }
      for (size_t k = 0; k < order.size(); k++) {
        fold(pt, r.recs[order[k]], i);
      }
    }
  }

  void fold(partition &pt, line_rec &rec, unsigned part) {
    metric_state &m = pt.states[rec.id / threads];
    if (!m.numeric) {
      m.numeric = true;
      ++pt.metrics;
    }
    uint64_t slot = rec.ts / period_ms;
    if (m.slot != UINT64_MAX && slot < m.slot) {
      if (pt.out_of_order.size() < kExamples) pt.out_of_order.emplace_back(part, rec.line);
      ++pt.out_of_order_count;
      return;
    }
    if (slot != m.slot) {
      close_bucket(pt, m);
      m.slot = slot;
    }
    metric_value_t *last = m.has_last ? &m.last : nullptr;
    metric_value_t v;
    memset(&v, 0, sizeof v);
    v.whence_ms = rec.ts;
    memcpy(&v.type, &rec.kind, sizeof v.type);
    memcpy(&v.storage, &rec.storage, sizeof v.storage);
    add_data_to_bucket(&v, &last, &m.bucket, &m.drun, &m.crun);
    if (!m.has_last && last != nullptr) {
      m.last = *last;
      m.has_last = true;
      free(last);
    }
    ++pt.samples;
  }

  void close_bucket(partition &pt, metric_state &m) {
    if (m.bucket.type != NNT_TYPE_ABSENT) {
      pt.log.push(m.slot, m.bucket);
      pt.log_metric.push_back(uint32_t(&m - pt.states.data()));
      if (++m.pending == kFlushPerMetric) pt.due = true;
    }
    m.bucket = nnt_multitype{};
    m.drun = m.crun = 0;
  }

  void after_fold() {
    std::vector<uint64_t> late_refusals;
    size_t pending = 0;
    bool due = false;
    for (auto &pt : parts) {
      c.samples += pt.samples;
      c.metrics += pt.metrics;
      pt.samples = pt.metrics = 0;
      for (auto &[part, line] : pt.out_of_order) late_refusals.push_back(results[part].first_line + line + 1);
      if (pt.out_of_order_count > 0) {
        c.refused[kOutOfOrder].count += pt.out_of_order_count;
        pt.out_of_order_count = 0;
      }
      pt.out_of_order.clear();
      due |= pt.due;
      pending += pt.log.size();
    }
    if (!late_refusals.empty()) {
      std::sort(late_refusals.begin(), late_refusals.end());
      auto &ex = c.refused[kOutOfOrder].examples;
      for (uint64_t line : late_refusals)
        if (ex.size() < kExamples) ex.push_back(input + ":" + std::to_string(line));
    }
    if (due || pending >= kFlushTotal) flush_all();
  }

  void add_refusal(int code, uint64_t line) {
    auto &r = c.refused[code];
    ++r.count;
    if (r.examples.size() < kExamples) r.examples.push_back(input + ":" + std::to_string(line));
  }

  std::string file_name(const mirvel_metric_locator_t *ml) const { return metric_file_name(ml, opt.period); }

  // Open buckets as they stand, for a flush that keeps them open.
  void snapshot_open_buckets() {
    for (auto &pt : parts)
      for (auto &m : pt.states) {
        if (m.bucket.type == NNT_TYPE_ABSENT) continue;
        pt.log.push(m.slot, m.bucket);
        pt.log_metric.push_back(uint32_t(&m - pt.states.data()));
      }
  }

  void close_all_buckets() {
    for (auto &pt : parts)
      for (auto &m : pt.states) close_bucket(pt, m);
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

  // Runs fn(from, to) over [0, n) split among the threads.
  template <class Fn>
  void parallel_for(size_t n, Fn &&fn) {
    unsigned t = std::min<unsigned>(threads, unsigned(std::max<size_t>(1, n / kMinFilesPerThread)));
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

  // A metric's finished buckets: positions in its partition's log.
  struct file_job {
    metric_state *m;
    const bucket_log *log;
    const uint32_t *at;
    uint32_t count;
  };

  // Every metric's file is its own: they are written in parallel once their
  // directories exist. Each partition's log is grouped by metric first
  // (counting sort of the positions; a metric's stay in slot order).
  void flush_all() {
    // Partitions group their logs in parallel.
    std::vector<std::vector<uint32_t>> order(threads), start(threads);
    run(threads, [&](unsigned pi) {
      partition &pt = parts[pi];
      if (pt.log.size() == 0) return;
      std::vector<uint32_t> &st = start[pi];
      st.assign(pt.states.size() + 1, 0);
      for (uint32_t id : pt.log_metric) ++st[id + 1];
      for (size_t k = 1; k < st.size(); k++) st[k] += st[k - 1];
      std::vector<uint32_t> &ord = order[pi];
      ord.resize(pt.log.size());
      std::vector<uint32_t> next(st.begin(), st.end() - 1);
      for (uint32_t at = 0; at < pt.log_metric.size(); at++) ord[next[pt.log_metric[at]]++] = at;
    });
    std::vector<file_job> jobs;
    for (unsigned pi = 0; pi < threads; pi++) {
      partition &pt = parts[pi];
      if (pt.log.size() == 0) continue;
      const std::vector<uint32_t> &st = start[pi];
      for (size_t id = 0; id < pt.states.size(); id++) {
        metric_state &m = pt.states[id];
        uint32_t count = st[id + 1] - st[id];
        m.pending = 0;
        if (count == 0) continue;
        if (!m.dir_ready) {
          if (!ensure_dir(m.rel)) continue;
          m.dir_ready = true;
        }
        jobs.push_back(file_job{&m, &pt.log, order[pi].data() + st[id], count});
      }
    }
    std::vector<write_log> logs(threads);
    std::atomic<unsigned> next_log{0};
    parallel_for(jobs.size(), [&](size_t from, size_t to) {
      write_log &log = logs[next_log.fetch_add(1)];
      std::vector<nnt_multitype> run;
      for (size_t i = from; i < to; i++) {
        // The next file's buckets are far apart in the log: fetched while
        // this file's calls run.
        if (i + 1 < to)
          for (uint32_t k = 0; k < jobs[i + 1].count; k++) jobs[i + 1].log->prefetch(jobs[i + 1].at[k]);
        write_file(jobs[i], run, log);
      }
    });
    for (auto &log : logs) merge(log);
    for (auto &pt : parts) {
      pt.log.clear();
      pt.log_metric.clear();
      pt.due = false;
    }
  }

  void write_error(const std::string &where, const std::string &what) {
    ++c.write_errors;
    if (on_error) on_error(where, what);
  }

  // An output directory that cannot be made fails every file below it: that
  // is said once, and the files are counted.
  bool make_out() {
    if (out_errno == 0 && !out_made) {
      struct stat st;
      if (mkdir(opt.out.c_str(), 0755) != 0 && errno != EEXIST) {
        out_errno = errno;
      } else if (stat(opt.out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out_errno = ENOTDIR;
      } else {
        out_made = true;
      }
      if (out_errno != 0) {
        write_error(opt.out, std::string("cannot make the output directory: ") + strerror(out_errno));
        return false;
      }
    }
    if (out_errno != 0) {
      ++c.write_errors;
      return false;
    }
    return true;
  }

  void flush_sink(bool final) {
    if (sink == nullptr) return;
    // Without an output directory the histograms are lost with the files: said once.
    if (c.histogram_kept > 0 && !make_out()) return;
    if (sink->flush(opt.out, final) != 0) write_error(opt.out, "histograms not written");
  }

  bool ensure_dir(const std::string &rel) {
    std::string dir = opt.out + "/" + rel.substr(0, rel.find('/'));
    if (dirs.count(dir) != 0) return true;
    if (!make_out()) return false;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      // Usually the output directory's fault, so each cause is told once.
      if (dir_errno != errno) {
        dir_errno = errno;
        write_error(dir, strerror(errno));
      } else {
        ++c.write_errors;
      }
      return false;
    }
    dirs.insert(dir);
    return true;
  }

  nnt_handle *open_for(const std::string &path, uint64_t first_time, write_log &log) {
    // An existing file is opened and extended, a missing one created. The
    // order of the two attempts follows the last file's case, so a run over
    // existing files (or over new ones) rarely makes a call that fails.
    char *err = nullptr;
    nnt_handle *h = nullptr;
    const bool try_open = files_exist.load(std::memory_order_relaxed);
    if (try_open) {
      h = nnt_open_sync(path.c_str(), false, &err);
      // EIO: a damaged file, possibly what a killed run left, which the
      // creation below mends (or refuses, and the open reports why).
      if (h == nullptr && errno != ENOENT && errno != EIO) return open_failed(path, err, log);
      free(err);
      err = nullptr;
    }
    if (h == nullptr) {
      // Takes a file shorter than a header as new and cuts a torn tail off.
      if (nnt_create_range(nullptr, path.c_str(), first_time, opt.period, 0644, first_time, 0, nullptr) != 0) {
        if (errno != EEXIST) {
          log.errors.emplace_back(path, std::string("cannot create: ") + strerror(errno));
          return nullptr;
        }
        files_exist.store(true, std::memory_order_relaxed);
      } else {
        files_exist.store(false, std::memory_order_relaxed);
      }
      h = nnt_open_sync(path.c_str(), false, &err);
      if (h == nullptr) return open_failed(path, err, log);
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

  static nnt_handle *open_failed(const std::string &path, char *err, write_log &log) {
    log.errors.emplace_back(path, err ? err : "cannot open");
    free(err);
    return nullptr;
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

  // Writes one metric's finished buckets; touches nothing but its state and log.
  void write_file(const file_job &job, std::vector<nnt_multitype> &run, write_log &log) {
    metric_state &m = *job.m;
    auto slot_at = [&](uint32_t k) { return (*job.log)[job.at[k]].slot; };
    // Consecutive slots from i into run; returns where the next run starts.
    // Gaps keep whatever the file already holds.
    auto gather = [&](uint32_t i) {
      uint32_t j = i;
      run.clear();
      while (j < job.count && slot_at(j) == slot_at(i) + (j - i)) run.push_back((*job.log)[job.at[j++]].bucket());
      return j;
    };
    auto count = [&](int n, const std::string &path) {
      if (n != int(run.size())) log.errors.emplace_back(path, "short write of rollups");
      if (n > 0) log.datums += uint64_t(n);
      if (!m.written) ++log.files;
      m.written = true;
    };
    std::string path = opt.out + "/" + m.rel;
    uint32_t i = 0;
    // The first attempt follows the last file's case, so a run over
    // existing files (or over new ones) rarely makes a call that fails.
    for (int attempt = 0; attempt < 2 && i < job.count; attempt++) {
      if (!files_exist.load(std::memory_order_relaxed)) {
        // A new file is made with its header and first run in one write.
        uint32_t j = gather(i);
        const uint64_t first = slot_at(i) * opt.period;
        int n = nnt_create_range(nullptr, path.c_str(), first, opt.period, 0644, first, int(run.size()), run.data());
        if (n >= 0) {
          count(n, path);
          i = j;
          break;  // the rest of the file's runs go through a handle
        }
        if (errno != EEXIST) {
          log.errors.emplace_back(path, std::string("cannot create: ") + strerror(errno));
          return;
        }
        files_exist.store(true, std::memory_order_relaxed);
      } else {
        // An existing file is extended without a handle: one open, read,
        // write and close per run. Anything unusual (a damaged file,
        // another period, earlier data) takes the handle path below.
        int n = 0;
        while (i < job.count) {
          uint32_t j = gather(i);
          char *err = nullptr;
          n = nnt_put_range_file(path.c_str(), opt.period, slot_at(i) * opt.period, int(run.size()), run.data(),
                                 nullptr, &err);
          if (n == -3 && errno != ENOENT && errno != EIO) {
            open_failed(path, err, log);
            return;
          }
          free(err);
          if (n < -1) break;
          count(n, path);
          i = j;
        }
        if (n != -3 || errno != ENOENT) break;
        files_exist.store(false, std::memory_order_relaxed);
      }
    }
    if (i == job.count) return;
    nnt_handle *h = open_for(path, slot_at(i) * opt.period, log);
    if (h == nullptr) return;
    if (!m.written) ++log.files;
    m.written = true;
    while (i < job.count) {
      uint32_t j = gather(i);
      int n = nnt_put_range(h, slot_at(i) * opt.period, int(run.size()), run.data());
      if (n != int(run.size())) log.errors.emplace_back(path, "short write of rollups");
      if (n > 0) log.datums += uint64_t(n);
      i = j;
    }
    nnt_close(h);
  }

  // One syncfs makes every file and directory written durable. Nothing
  // written, nothing to sync: a missing output directory is no failure.
  void sync_output() {
    if (!opt.sync) return;
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(opt.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && c.files == 0) return;
    if (fd < 0) return write_error(opt.out, std::string("cannot sync: ") + strerror(errno));
    int rc = syncfs(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return write_error(opt.out, std::string("cannot sync: ") + strerror(e));
    ++c.syncs;
    c.sync_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  int result() const { return c.write_errors == 0 ? 0 : -1; }

  const options opt;
  const uint64_t period_ms;
  const unsigned threads;
  worker_pool pool;
  raw_index raw;
  key_index keys;
  std::atomic<bool> files_exist{false};  // the last file written already existed
  bool out_made = false;                 // options::out exists as a directory
  int out_errno = 0, dir_errno = 0;      // why it (or the last metric directory) could not be made
  std::set<std::string> dirs;
  counts c;
  std::string input;
  uint64_t line_no = 0;
  std::vector<char> buf;
  size_t have = 0;
  bool skipping = false, closed = false;
  bool many_fresh = true;  // the last step met many spellings for the first time
  std::vector<part_result> results;
  std::vector<partition> parts;
  error_handler on_error;
  histogram_sink *sink = nullptr;
};

engine::engine(const options &o) : p_(std::make_unique<impl>(o)) {}
engine::~engine() = default;

void engine::set_error_handler(error_handler h) { p_->on_error = std::move(h); }
void engine::set_histogram_sink(histogram_sink *s) { p_->sink = s; }

void engine::begin_input(const std::string &name) {
  if (p_->have > 0 || p_->skipping) end_input();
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

int engine::read_input(int fd, const std::function<void(uint64_t)> &on_block) {
  impl &e = *p_;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
  int streamed = 0;
  if (start < 0 && e.threads > 1 && read_streamed(fd, on_block, &streamed)) return streamed;
  uint64_t offset = start < 0 ? 0 : uint64_t(start);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = e.fill_from(fd, regular && start >= 0, &offset);
    if (n < 0) {
      end_input();
      return int(-n);
    }
    if (n == 0) break;
    total += uint64_t(n);
    commit(size_t(n));
    if (on_block) on_block(total);
  }
  if (regular && start >= 0) lseek(fd, off_t(offset), SEEK_SET);
  end_input();
  return 0;
}

// A pipe is read on a thread of its own, a block ahead of the parsing, so
// the wait for the writer and the copy out of the pipe overlap the work.
bool engine::read_streamed(int fd, const std::function<void(uint64_t)> &on_block, int *result) {
  struct block {
    std::vector<char> data = std::vector<char>(kBlockBytes);
    size_t len = 0;
    int err = 0;
    bool last = false;
  };
  block blocks[2];
  std::mutex mu;
  std::condition_variable cv;
  std::vector<block *> empty = {&blocks[0], &blocks[1]}, filled;
  bool stop = false;
  auto reader = [&] {
    for (;;) {
      block *b;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return stop || !empty.empty(); });
        if (stop) return;
        b = empty.back();
        empty.pop_back();
      }
      b->len = 0;
      b->err = 0;
      b->last = false;
      while (b->len < b->data.size()) {
        ssize_t n = ::read(fd, b->data.data() + b->len, b->data.size() - b->len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          b->err = n < 0 ? errno : 0;
          b->last = true;
          break;
        }
        b->len += size_t(n);
      }
      std::lock_guard g(mu);
      filled.insert(filled.begin(), b);
      cv.notify_all();
      if (b->last) return;
    }
  };
  std::thread t;
  try {
    t = std::thread(reader);
  } catch (const std::system_error &) {
    return false;  // read on this thread instead
  }
  uint64_t total = 0;
  int err = 0;
  for (;;) {
    block *b;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !filled.empty(); });
      b = filled.back();
      filled.pop_back();
    }
    feed(b->data.data(), b->len);
    total += b->len;
    if (on_block && b->len > 0) on_block(total);
    const bool last = b->last;
    err = b->err;
    {
      std::lock_guard g(mu);
      empty.push_back(b);
      if (last) stop = true;
      cv.notify_all();
    }
    if (last) break;
  }
  t.join();
  end_input();
  *result = err;
  return true;
}

std::span<char> engine::space() { return p_->space(); }
void engine::commit(size_t n) { p_->commit(n); }

void engine::end_input() {
  p_->process_block(true);
  p_->skipping = false;
}

int engine::flush() {
  impl &e = *p_;
  if (e.closed) return e.result();
  e.process_block(false);
  e.snapshot_open_buckets();
  e.flush_all();
  e.flush_sink(false);
  e.sync_output();
  return e.result();
}

int engine::close() {
  impl &e = *p_;
  if (e.closed) return e.result();
  e.process_block(true);
  e.skipping = false;
  e.close_all_buckets();
  e.flush_all();
  e.flush_sink(true);
  e.sync_output();
  e.closed = true;
  return e.result();
}

const counts &engine::stats() const { return p_->c; }

}  // namespace mirvel::ingest
