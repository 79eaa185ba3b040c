/*
 * Gathers histogram lines into in-memory series, one per metric, time window and cumulative flag,
 * and merges them into record files on disk. add() decodes a line and puts its histogram into its
 * window; once the buckets added exceed a budget, pack_all() serializes the windows, and
 * open_window() restores one when it is needed again. flush() calls write() for each metric, which
 * reads the existing file, lets entries in memory win over stored ones at equal times, and
 * replaces the file whole. The state between calls sits in impl, keyed by the metric's hash.
 */
#include "common/ingest_hist.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/hist_file.hh"
#include "common/hist_sys.hh"
#include "quantabins/quantabins.h"
#include "topo/topo_hash.h"
#include "util/histogram.h"
#include "util/histogram_series.h"

namespace mirvel::ingest {

namespace {

// ::open is variadic, so its address does not fit a function pointer with a fixed mode argument;
// this wrapper has the fixed form.
int real_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

const hist_sys_ops k_real_hist_sys = {real_open, ::read, ::write, ::fsync, ::close, ::rename};
// Mutable, so replacing an entry changes the file calls of the helpers below. The mkdir, unlink
// and directory sync calls do not go through it.
hist_sys_ops g_hist_sys = k_real_hist_sys;

namespace {

constexpr size_t kMaxNameChars = 200;  // as for the NNT files: keeps names under NAME_MAX

struct series_deleter {
  void operator()(histogram_series_t *s) const { histogram_series_free(s); }
};
using series_ptr = std::unique_ptr<histogram_series_t, series_deleter>;

// (window start, flags): the order of records in a file.
using window_key = std::pair<uint64_t, uint16_t>;

// One window: open (hs) or packed (frame).
struct window_state {
  // At most one of the two holds data: pack() drops hs once frame is filled, and open_window()
  // empties frame once hs is restored. Both are empty only until add() has allocated a series for
  // a new window.
  series_ptr hs;
  std::string frame;
};

struct metric {
  std::string rel;  // <check uuid>/<name>.<window>.hist
  std::map<window_key, window_state> windows;
};

// The frame is built aside and hs is released last, so a failed serialization leaves the window
// open with its data intact.
bool pack(window_state &w) {
  if (!w.hs) return true;
  size_t max = histogram_series_serialize_maxsize(w.hs.get()), n = 0;
  std::string frame(max, '\0');
  if (!histogram_series_serialize(w.hs.get(), frame.data(), frame.size(), &n) || n > frame.size())
    return false;
  frame.resize(n);
  w.frame = std::move(frame);
  w.hs.reset();
  return true;
}

// The window's series, reading a packed one back; nullptr if that fails.
histogram_series_t *open_window(window_state &w) {
  // When a frame cannot be decoded it is kept. add() then sees a null series with a non-empty
  // frame and refuses the line, instead of starting a new series over the packed data.
  if (!w.hs && !w.frame.empty()) {
    w.hs.reset(histogram_series_deserialize(w.frame.data(), w.frame.size()));
    if (w.hs) std::string().swap(w.frame);
  }
  return w.hs.get();
}

std::string file_name(const mirvel_metric_locator_t *ml, uint32_t window_s) {
  std::vector<char> path(8192);
  size_t off = mirvel_metric_locator_b64_path(ml, path.data(), path.size());
  char ubuf[37];
  mem_reader_t u;
  mem_reader_init_mem(&u, ubuf, sizeof ubuf);
  mirvel_metric_locator_get_check_uuid_str_buf(ml, &u);
  // An offset of 0 means no usable path and leads to the hash form below. A path that ends right
  // after the 36 characters of the UUID belongs to an empty metric name, written as "-".
  std::string name = off == 0 ? "" : (path[36] == '\0' ? "-" : path.data() + off);
  if (name.empty() || name.size() > kMaxNameChars) {
    char hex[65];
    topo_hash_to_hex(mirvel_metric_locator_get_hash(ml), hex);
    name = std::string("h-") + hex;
  }
  return std::string(ubuf, 36) + "/" + name + "." + std::to_string(window_s) + ".hist";
}

// An "M" line whose type is 'h' or 'H' as a histogram line: the type field
// is cut out, so the value follows the name. Empty if it is not one.
std::string as_histogram_line(std::string_view line, bool bundled, bool &cumulative) {
  // Counts the fields before the type letter. Unbundled, the tab-separated fields "M src 1.5 uuid
  // name h AAAA" have five of them, and cutting "h" and its tab gives "M src 1.5 uuid name AAAA".
  // The leading M stays.
  size_t type_field = bundled ? 4 : 5, at = 0;
  for (size_t f = 0; f < type_field; f++) {
    at = line.find('\t', at);
    if (at == std::string_view::npos) return {};
    at++;
  }
  if (line.size() < at + 2 || line[at + 1] != '\t' || (line[at] != 'h' && line[at] != 'H')) return {};
  cumulative = line[at] == 'H';
  std::string out(line.substr(0, at));
  out.append(line.substr(at + 2));
  return out;
}

// A write may take only part of the bytes, so the loop goes on from where the last one stopped. On
// false, errno holds the reason for the caller's message.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = g_hist_sys.write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;  // no progress and no reason: do not spin
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool read_file(const std::string &path, std::string &out, bool &exists, std::string &err) {
  int fd = g_hist_sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  // A missing file is a success with exists false and out empty, so the caller merges into
  // nothing. Any other open error must stop the merge, or the existing file would be replaced
  // without its old entries.
  exists = fd >= 0 || errno != ENOENT;
  if (fd < 0) {
    if (exists) err = strerror(errno);
    return !exists;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = g_hist_sys.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = strerror(errno);
      g_hist_sys.close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  g_hist_sys.close(fd);
  return true;
}

// The file appears whole or not at all.
bool replace_file(const std::string &dir, const std::string &path, const std::string &bytes,
                  std::string &err) {
  // The temporary file sits in the same directory because rename replaces a file atomically only
  // within one file system.
  std::string tmp = path + ".tmp";
  int fd = g_hist_sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = strerror(errno);
    return false;
  }
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  bool ok = write_all(fd, bytes.data(), bytes.size()) && g_hist_sys.fsync(fd) == 0;
  if (!ok) err = strerror(errno);
  // A failed close counts as a failed write, but it does not hide an earlier error.
  if (g_hist_sys.close(fd) != 0 && ok) {
    err = strerror(errno);
    ok = false;
  }
  if (ok && g_hist_sys.rename(tmp.c_str(), path.c_str()) != 0) {
    err = strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The new name is an entry of the directory, so the directory has to be synced as well for the
  // rename to last through a crash.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

struct copy_ctx {
  histogram_series_t *into;
  histogram_series_t *skip;  // entries at these times are not copied
  bool ok = true;
};

bool copy_entry(uint64_t t, histogram_t *h, void *closure) {
  auto &c = *static_cast<copy_ctx *>(closure);
  if (!h) return c.ok = false;  // a damaged entry: leave the file alone
  if (c.skip && histogram_series_at(c.skip, t)) return true;
  return c.ok = histogram_series_add(c.into, t, h, false);
}

}  // namespace

struct hist_keeper::impl {
  uint32_t window_s;
  error_handler on_error;
  std::unordered_map<std::string, metric> metrics;  // by the locator's 32-byte key
  uint64_t samples = 0, files = 0;
  uint64_t open_budget = 0;
  // Grows by each histogram's bucket count, even when it lands on a time already present, so it
  // measures what was added and not what is held.
  uint64_t open_buckets = 0;  // added since every window was last packed

  void pack_all() {
    for (auto &[k, m] : metrics)
      for (auto &[key, ws] : m.windows)
        if (!pack(ws))
          error(m.rel, "window " + std::to_string(key.first) + " could not be packed; kept open");
    open_buckets = 0;
  }

  void error(const std::string &where, const std::string &what) {
    if (on_error) on_error(where, what);
  }

  // Writes one metric's file; false on failure (reported).
  bool write(const std::string &out, metric &m) {
    std::string path = out + "/" + m.rel, dir = path.substr(0, path.rfind('/'));
    if ((::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)) {
      error(dir, strerror(errno));
      return false;
    }
    std::string old, err;
    bool exists = false;
    if (!read_file(path, old, exists, err)) {
      error(path, err);
      return false;
    }
    std::vector<histfile::record> records;
    uint64_t bad_at = 0;
    if (!histfile::parse(old, records, err, bad_at)) {
      error(path + ": byte " + std::to_string(bad_at), err + "; file left as it was");
      return false;
    }
    // Starts with the old records byte for byte, so windows without new data are carried over
    // unchanged. The ordered map fixes the sequence of records whatever order the lines came in.
    std::map<window_key, std::string> result;
    for (auto &r : records) {
      std::string &slot = result[{r.base_ms, r.flags}];
      slot.assign(old.data() + r.at, histfile::kHeaderSize + r.payload.size());
    }
    for (auto &[key, ws] : m.windows) {
      histogram_series_t *hs = open_window(ws);
      if (!hs) {
        error(path, "window " + std::to_string(key.first) + " could not be read back from memory");
        return false;
      }
      auto found = std::find_if(records.begin(), records.end(), [&](const histfile::record &r) {
        return r.base_ms == key.first && r.flags == key.second;
      });
      // The merge goes into a fresh series, so hs keeps only what this keeper was fed and a later
      // flush can repeat the merge from it.
      series_ptr merged(histogram_series_alloc(hs->base_ms, hs->window_ms));
      copy_ctx c{merged.get(), hs};
      if (found != records.end()) {
        series_ptr prior(histogram_series_deserialize(found->payload.data(), found->payload.size()));
        // Entries of a different window length must not be mixed into this record, so a mismatch
        // counts as unreadable.
        if (!prior || prior->window_ms != hs->window_ms) c.ok = false;
        if (c.ok) histogram_series_foreach(prior.get(), copy_entry, &c);
        if (!c.ok) {
          error(path + ": byte " + std::to_string(found->at),
                "window " + std::to_string(key.first) + " cannot be read whole; file left as it was");
          return false;
        }
      }
      // Without this reset each entry of hs would find itself in skip and be left out. With 1000
      // and 2000 in the file and 2000 and 3000 in memory, 1000 comes from the file and the other
      // two from memory.
      c.skip = nullptr;
      histogram_series_foreach(hs, copy_entry, &c);
      std::string rec;
      if (!c.ok || !histfile::append_series(rec, merged.get(), key.second)) {
        error(path, "window " + std::to_string(key.first) + " could not be serialized");
        return false;
      }
      result[key] = std::move(rec);
    }
    std::string bytes;
    for (auto &[key, rec] : result) bytes += rec;
    // An unchanged file is not rewritten and not counted in files.
    if (exists && bytes == old) return true;
    if (!replace_file(dir, path, bytes, err)) {
      error(path, err);
      return false;
    }
    files++;
    return true;
  }
};

hist_keeper::hist_keeper(uint32_t window_seconds, uint64_t open_buckets) : p_(std::make_unique<impl>()) {
  p_->window_s = window_seconds ? window_seconds : 3600;
  p_->open_budget = open_buckets;
}

hist_keeper::~hist_keeper() = default;

void hist_keeper::set_error_handler(error_handler h) { p_->on_error = std::move(h); }

// Returns true only when the histogram was stored; null values and lines that do not decode give
// false.
bool hist_keeper::add(const char *line, size_t len, uint64_t, bool bundled) {
  bool cumulative = false;
  std::string converted;
  const char *text = line;
  if (line[0] == 'M') {
    converted = as_histogram_line(std::string_view(line, len), bundled, cumulative);
    if (converted.empty()) return false;
    text = converted.c_str();
  }
  // Read the histogram first: a value that is not one is only counted, and
  // the decoder would log every such line.
  histogram_t *h = hist_alloc();
  if (!h) return false;
  {
    std::string_view rest(text);
    for (int f = bundled ? 4 : 5; f > 0 && !rest.empty(); f--) {
      size_t tab = rest.find('\t');
      rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    }
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.empty() || hist_deserialize_b64(h, rest.data(), rest.size()) < 0) {
      hist_free(h);
      return false;
    }
  }
  uint64_t ms = 0;
  mirvel_metric_locator_t *ml = nullptr;
  metric_value_t v{};
  // The account marker is read only from the copy of the check field.
  char cid[256];
  if (decode_histogram_string(text, &ms, &ml, &v, bundled, cid, sizeof cid - 1) != 1) {
    hist_free(h);
    return false;
  }
  bool kept = false;
  if (!v.is_null) {
    uint64_t window_ms = uint64_t(p_->window_s) * 1000;
    {
      std::string key(reinterpret_cast<const char *>(mirvel_metric_locator_get_hash(ml)), 32);
      metric &m = p_->metrics[key];
      if (m.rel.empty()) m.rel = file_name(ml, p_->window_s);
      // Rounds down to the window start: with 3600 s windows, 7265000 ms leaves a remainder of
      // 65000 and gives base 7200000.
      uint64_t base = ms - ms % window_ms;
      window_key wk{base, cumulative ? histfile::kCumulative : uint16_t(0)};
      window_state &ws = m.windows[wk];
      histogram_series_t *hs = open_window(ws);
      if (!hs && ws.frame.empty())
        hs = (ws.hs = series_ptr(histogram_series_alloc(base, uint32_t(window_ms)))).get();
      // Zero buckets carry nothing; without them the bytes written do not
      // depend on whether a window was packed in between.
      hist_remove_zeroes(h);
      // Taken before the histogram is handed over, since h is given up once the add succeeds.
      uint64_t nb = uint64_t(hist_bucket_count(h));
      if (hs && histogram_series_add(hs, ms, h, true)) {
        // The series holds the histogram now; clearing h keeps the hist_free below from releasing
        // it.
        h = nullptr;
        kept = true;
        p_->samples++;
        // pack_all() may free the series behind hs, so hs must not be used after this.
        if ((p_->open_buckets += nb) > p_->open_budget) p_->pack_all();
      }
    }
    std::free(v.storage.v_string);
  }
  hist_free(h);
  mirvel_metric_locator_deref(ml);
  return kept;
}

int hist_keeper::flush(const std::string &out, bool final) {
  // Sorted, so errors come in the same order every run.
  std::vector<metric *> order;
  for (auto &[k, m] : p_->metrics) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const metric *a, const metric *b) { return a->rel < b->rel; });
  int rc = 0;
  // One metric's failure does not keep the others from being written.
  for (metric *m : order)
    if (!p_->write(out, *m)) rc = -1;
  // Before the final flush the windows stay in memory. The next flush replaces the same times in
  // the file with the current sums, so nothing is counted twice.
  if (final) p_->metrics.clear();
  return rc;
}

uint64_t hist_keeper::samples() const { return p_->samples; }
uint64_t hist_keeper::files_written() const { return p_->files; }

}  // namespace mirvel::ingest
