// mirvel put --boot URL[,URL...] FILE: journal M lines into a cluster.
//
// Each line goes to the first owner of its metric (the node journals it for
// the other owners). Lines are batched per node into temporary files and each
// node's batches are sent in input order by a thread of its own, so nodes
// take their batches in parallel. A batch that its node does not take is
// passed on by that node's thread, line by line, to each metric's next owner
// that is still up (which journals it for the one that is down). The node is
// not tried again during the run, and its later batches take the same way,
// so no metric's lines arrive out of order.
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "command.hh"
#include "kest/kest_log.h"
#include "libmirvel_init.h"
#include "tallyerd/rollup.h"
#include "topo/topo.h"
#include "topo/topo_client.h"
#include "util/metric_locator.h"

namespace {

// The type byte of a null value may match no enumerator: read as a number.
bool is_text(const metric_value_t &v) {
  int kind;
  memcpy(&kind, &v.type, sizeof kind);
  return kind == MIRVEL_METRIC_STRING;
}

using mirvel::tool::fail;
using mirvel::tool::usage_error;

constexpr size_t kMaxQueued = 4;  // batches waiting per node: bounds the temporary space
constexpr int kExamples = 5;
size_t kBlockBytes = 4 << 20;  // input read and placed at a time; grows for longer lines
// place() results beside parse_Mline's codes (-1 to -10).
constexpr int kBlank = 1 << 20;
constexpr int kNotM = -100, kNul = -101, kNoOwner = -102;

struct batch {
  int fd = -1;
  uint64_t lines = 0;
  uint64_t bytes = 0;
  uint64_t seq = 0;  // place in its node's stream
};

// A batch being filled: of one owner list, or (empty key) of lines the node
// places itself.
struct filling {
  batch b;
  std::string buf;  // bytes of b not yet written
};

constexpr int kSendersPerNode = 2;  // batches in flight per node

struct node_state;

struct cluster {
  mirvel_client_t *client = nullptr;
  std::vector<std::unique_ptr<node_state>> nodes;
  std::unordered_map<std::string, size_t> index;  // node URL -> position in nodes
  uint64_t batch_bytes = 1 << 20;
  std::string tmpdir;
  std::string run_id;  // names this run's batch streams to the nodes
  topo_config *tc = nullptr;  // the active topology; lives as long as the client
  std::atomic<uint64_t> lost_lines{0};
  // Routes a line to the first of its owners that is up; false when none is.
  bool route(const char *line, size_t len, size_t skip_node);
  // The node index of the line's first owner, kBlank for an empty line, or
  // a negative refusal code (parse_Mline's, kNul, kNoOwner); *owners gets
  // the key of all its owners in order. Thread-safe.
  int place(const char *line, size_t len, std::string *owners) const;
};

struct node_state {
  std::string url;
  cluster *cl = nullptr;
  std::atomic<bool> down{false};
  // The batch being filled, and the queue of full ones.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<batch> queue;
  bool closing = false;
  int busy = 0;  // batches being sent
  uint64_t sealed = 0, queued = 0;  // tickets of sealed batches, and of those queued
  uint64_t finished = 0;            // batches before this one are all sent or passed on
  std::set<uint64_t> finished_after;
  std::map<std::string, filling> open;  // by owner key
  std::vector<std::thread> senders;
  // Summary.
  uint64_t lines_sent = 0, batches_sent = 0, batches_partial = 0, batches_failed = 0, lines_rerouted = 0;

  bool flush_buf(filling &f) {
    size_t at = 0;
    while (at < f.buf.size()) {
      ssize_t w = write(f.b.fd, f.buf.data() + at, f.buf.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      at += size_t(w);
    }
    f.buf.clear();
    return true;
  }
  bool new_file(filling &f) {
    std::string tmpl = cl->tmpdir + "/mirvel-put-XXXXXX";
    f.b.fd = mkstemp(tmpl.data());
    if (f.b.fd < 0) return false;
    unlink(tmpl.c_str());  // lives through its descriptor only
    return true;
  }
  // Adds one line (without its newline) for the node to place: from other
  // nodes' senders when they reroute.
  bool add(const char *line, size_t len) {
    std::unique_lock lk(mu);
    filling &f = open[std::string()];
    if (f.b.fd < 0 && !new_file(f)) return false;
    f.buf.append(line, len).push_back('\n');
    f.b.lines++;
    f.b.bytes += len + 1;
    if (f.buf.size() >= (1 << 20) && !flush_buf(f)) return false;
    if (f.b.bytes >= cl->batch_bytes) return seal(lk, f);
    return true;
  }
  // Adds `lines` whole lines (each with its newline) at once, all placed on
  // the owners of key `owners`.
  bool add_lines(const std::string &owners, const std::string &text, uint64_t lines) {
    std::unique_lock lk(mu);
    filling &f = open[owners];
    if (f.b.fd < 0 && !new_file(f)) return false;
    f.buf += text;
    f.b.lines += lines;
    f.b.bytes += text.size();
    if (f.buf.size() >= (1 << 20) && !flush_buf(f)) return false;
    if (f.b.bytes >= cl->batch_bytes) return seal(lk, f);
    return true;
  }
  // Queues the batch being filled. Batches keep the order in which they were
  // sealed, also when several threads wait for room in the queue.
  bool seal(std::unique_lock<std::mutex> &lk, filling &f) {
    if (f.b.fd < 0) return true;
    if (!flush_buf(f)) return false;
    batch b = f.b;
    f.b = batch{};
    const uint64_t ticket = sealed++;
    b.seq = ticket;
    cv.wait(lk, [&] { return queue.size() < kMaxQueued && queued == ticket; });
    queue.push_back(b);
    queued++;
    cv.notify_all();
    return true;
  }
  // Seals the open batch and waits until every queued one is sent; true
  // when there was anything to do.
  bool settle() {
    std::unique_lock lk(mu);
    bool work = !queue.empty() || busy;
    for (auto &[key, f] : open) {
      work |= f.b.fd >= 0;
      seal(lk, f);
    }
    cv.wait(lk, [&] { return queue.empty() && busy == 0; });
    return work;
  }
  void finish() {
    std::lock_guard g(mu);
    closing = true;
    cv.notify_all();
  }
  void run() {
    for (;;) {
      batch b;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || closing; });
        if (queue.empty()) return;
        b = queue.front();
        queue.pop_front();
        busy++;
        cv.notify_all();
      }
      send(b);
      close(b.fd);
      std::lock_guard g(mu);
      finished_after.insert(b.seq);
      while (finished_after.count(finished)) finished_after.erase(finished++);
      busy--;
      cv.notify_all();
    }
  }
  void send(const batch &b) {
    int rc = -1, code = 0;
    // The node takes a stream's batches in their order even when two are in
    // flight.
    const std::string api = "/write?client=" + cl->run_id + "&seq=" + std::to_string(b.seq);
    if (!down.load()) rc = mirvel_client_api_put(cl->client, url.c_str(), api.c_str(), b.fd, nullptr, nullptr, &code);
    if (rc == 0 || rc == -2) {
      std::lock_guard g(mu);
      lines_sent += b.lines;
      batches_sent++;
      batches_partial += rc == -2;
      return;
    }
    // The node did not take the batch: its lines go to their next owners,
    // after the batches before it have gone their way.
    down = true;
    {
      std::unique_lock lk(mu);
      batches_failed++;
      cv.wait(lk, [&] { return finished == b.seq; });
    }
    lseek(b.fd, 0, SEEK_SET);
    std::string data(b.bytes, '\0');
    size_t got = 0;
    while (got < data.size()) {
      ssize_t r = pread(b.fd, data.data() + got, data.size() - got, off_t(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    data.resize(got);
    const size_t self = cl->index[url];
    for (size_t at = 0; at < data.size();) {
      size_t nl = data.find('\n', at);
      if (nl == std::string::npos) nl = data.size();
      if (cl->route(data.data() + at, nl - at, self)) {
        std::lock_guard g(mu);
        lines_rerouted++;
      } else {
        cl->lost_lines++;
      }
      at = nl + 1;
    }
  }
};

int cluster::place(const char *line, size_t len, std::string *owners) const {
  if (len == 0) return kBlank;
  if (strlen(line) != len) return kNul;
  uint64_t ts;
  metric_value_t v{};
  mirvel_metric_locator_t *ml = nullptr;
  const int rc = parse_Mline(line, &ts, &ml, &v, false);
  if (rc == 1 && is_text(v) && !v.is_null) free(v.storage.v_string);
  if (rc != 1) return rc == 0 ? kNotM : rc;
  // Always the first owner: when it is down, its sender passes the line on
  // behind the earlier ones, so a metric's lines keep their order. The
  // owner key lets the node journal the line for all owners unparsed.
  host_config *hc[MAX_W];
  const int k = topo_find_insertion_point_config_locator(tc, ml, hc, tc->w_count);
  mirvel_metric_locator_deref(ml);
  if (k <= 0) return kNoOwner;
  owners->clear();
  for (int i = 0; i < k; i++) owners->push_back(char(hc[i] - tc->hc));  // at most MAX_CLUSTER_SIZE nodes
  return int(hc[0] - tc->hc);
}

bool cluster::route(const char *line, size_t len, size_t skip_node) {
  std::string l(line, len);
  uint64_t ts;
  metric_value_t v{};
  mirvel_metric_locator_t *ml = nullptr;
  if (parse_Mline(l.c_str(), &ts, &ml, &v, false) != 1) return false;
  if (is_text(v) && !v.is_null) free(v.storage.v_string);
  char *hosts[MAX_W] = {};
  int n = mirvel_client_find(client, hosts, MAX_W, ml);
  mirvel_metric_locator_deref(ml);
  bool done = false;
  for (int i = 0; i < n; i++) {
    if (!done) {
      auto it = index.find(hosts[i]);
      if (it != index.end() && it->second != skip_node && !nodes[it->second]->down.load())
        done = nodes[it->second]->add(l.data(), l.size());
    }
    free(hosts[i]);
  }
  return done;
}

std::string refusal_text(int rc) {
  switch (rc) {
    case kNotM:
      return "not an M line";
    case kNul:
      return "NUL byte in the line";
    case kNoOwner:
      return "no owner in the topology";
    default:
      return "parse_Mline " + std::to_string(rc);
  }
}

std::vector<std::string> split_boot(const std::string &s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t c = s.find(',', at);
    if (c == std::string::npos) c = s.size();
    if (c > at) out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  return out;
}

// A size in bytes from 1 to max, digits only: strtoull alone would take "-1"
// and overflows as huge sizes.
bool parse_bytes(const char *s, uint64_t max, uint64_t *out) {
  if (*s < '0' || *s > '9') return false;
  char *end;
  errno = 0;
  const unsigned long long v = strtoull(s, &end, 10);
  if (errno || *end || v == 0 || v > max) return false;
  *out = v;
  return true;
}

int run_put(int argc, char **argv) {
  // Blocks and batch texts are megabytes each: kept on the heap for the
  // next block rather than mapped and unmapped every time (page faults and
  // TLB shootdowns across all the placing threads).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string boot;
  const char *file = nullptr;
  uint64_t batch_bytes = 1 << 20;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--block-bytes" && i + 1 < argc) {
      uint64_t v;
      if (!parse_bytes(argv[++i], 1ull << 30, &v))
        return usage_error("put", "--block-bytes needs a number of bytes from 1 to 1073741824");
      kBlockBytes = size_t(v);
    } else if (a == "--threads" && i + 1 < argc) {
      char *end;
      const unsigned long t = strtoul(argv[++i], &end, 10);
      if (*end || t == 0 || t > 256) return usage_error("put", "--threads needs a number from 1 to 256");
      threads = unsigned(t);
    } else if (a == "--boot" && i + 1 < argc) {
      boot = argv[++i];
    } else if (a == "--batch-bytes" && i + 1 < argc) {
      if (!parse_bytes(argv[++i], 1ull << 40, &batch_bytes))
        return usage_error("put", "--batch-bytes needs a number of bytes from 1 to 1099511627776");
    } else if (!file && (a == "-" || a.rfind("--", 0) != 0)) {
      file = argv[i];
    } else {
      return usage_error("put", "unexpected argument '" + a + "'");
    }
  }
  if (boot.empty() || !file) return usage_error("put", "expected --boot URL[,URL...] FILE");
  std::vector<std::string> boots = split_boot(boot);
  std::vector<char *> bp;
  for (auto &b : boots) bp.push_back(b.data());
  cluster cl;
  cl.batch_bytes = batch_bytes;
  const char *t = getenv("TMPDIR");
  cl.tmpdir = t && *t ? t : "/tmp";
  cl.client = mirvel_client_alloc(int(bp.size()), bp.data());
  if (!cl.client) return fail("cannot make a cluster client from '" + boot + "'");
  // The library logs why each boot node failed as well; the tool says it in one line.
  const bool errors_on = kest_log_stream_is_enabled(kest_error);
  kest_log_stream_disable(kest_error);
  cl.tc = mirvel_client_get_active_topo(cl.client);
  const bool have_topo = cl.tc != nullptr;
  if (errors_on) kest_log_stream_enable(kest_error);
  if (!have_topo) {
    mirvel_client_free(cl.client);
    return fail(boot, "no boot node gave an active topology");
  }
  const int n = mirvel_client_node_count(cl.client);
  std::vector<char *> hosts(size_t(std::max(n, 1)), nullptr);
  mirvel_client_get_all_nodes(cl.client, hosts.data());
  for (int i = 0; i < n; i++) {
    auto ns = std::make_unique<node_state>();
    ns->url = hosts[size_t(i)];
    ns->cl = &cl;
    cl.index[ns->url] = size_t(i);
    cl.nodes.push_back(std::move(ns));
    free(hosts[size_t(i)]);
  }
  {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
    char id[17];
    snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(r));
    cl.run_id = id;
  }
  for (auto &ns : cl.nodes)
    for (int k = 0; k < kSendersPerNode; k++) ns->senders.emplace_back([p = ns.get()] { p->run(); });

  mirvel::tool::input in;
  std::string err;
  int status = 0;
  std::map<int, std::pair<uint64_t, std::vector<uint64_t>>> refused;
  uint64_t lineno = 0;
  if (!mirvel::tool::open_input(file, in, err)) {
    status = fail(mirvel::tool::shown_path(file), err);
  } else {
    // Blocks of whole lines: workers split and place slices of a block in
    // parallel; then, while the next block is read and placed, the block's
    // lines go to their batches in input order.
    struct slice {
      // The lines of each owner key and their count.
      std::map<std::string, std::pair<std::string, uint64_t>> text;
      std::vector<std::pair<uint64_t, int>> refusals;  // line within the slice, code
      uint64_t lines = 0;
    };
    std::vector<char> block;
    size_t carry = 0;
    std::future<void> adding;  // the previous block's lines going to their batches
    for (bool eof = false; !eof;) {
      block.resize(carry + kBlockBytes);
      const size_t got = fread(block.data() + carry, 1, kBlockBytes, in.f);
      eof = got < kBlockBytes;
      size_t used = carry + got, end = used;
      if (!eof) {
        while (end > 0 && block[end - 1] != '\n') end--;
        if (end == 0) {  // a line longer than a block: read on
          carry = used;
          block.resize(used);
          kBlockBytes *= 2;
          continue;
        }
      }
      const size_t parts = std::clamp<size_t>(end / (64 << 10), 1, threads);
      std::vector<size_t> cut(parts + 1, end);
      cut[0] = 0;
      for (size_t k = 1; k < parts; k++) {
        const size_t from = std::max(cut[k - 1], end * k / parts);
        const char *nl = from < end ? static_cast<const char *>(memchr(block.data() + from, '\n', end - from)) : nullptr;
        cut[k] = nl ? size_t(nl - block.data()) + 1 : end;
      }
      auto sl = std::make_shared<std::vector<slice>>(parts);
      auto place = [&](size_t part) {
        slice &out = (*sl)[part];
        std::string owners;
        for (size_t at = cut[part]; at < cut[part + 1];) {
          char *nl = static_cast<char *>(memchr(block.data() + at, '\n', cut[part + 1] - at));
          const size_t stop = nl ? size_t(nl - block.data()) : cut[part + 1];
          if (stop < block.size()) block[stop] = '\0';
          const int d = cl.place(block.data() + at, stop - at, &owners);
          if (d < 0) {
            out.refusals.emplace_back(out.lines, d);
          } else if (d != kBlank) {
            auto &slot = out.text[owners];
            slot.first.append(block.data() + at, stop - at).push_back('\n');
            slot.second++;
          }
          out.lines++;
          at = stop + 1;
        }
      };
      std::vector<std::thread> workers;
      for (size_t p = 1; p < parts; p++) workers.emplace_back(place, p);
      place(0);
      for (auto &w : workers) w.join();
      for (const slice &x : *sl) {
        for (auto [i, code] : x.refusals) {
          auto &r = refused[code];
          if (r.first++ < kExamples) r.second.push_back(lineno + i + 1);
        }
        lineno += x.lines;
      }
      // The parts go to the batches in order, so every node still sees its
      // lines in input order.
      if (adding.valid()) adding.get();
      adding = std::async(std::launch::async, [sl, &cl] {
        for (slice &x : *sl)
          for (auto &[owners, slot] : x.text) {
            const size_t k = static_cast<unsigned char>(owners[0]);
            if (!cl.nodes[k]->add_lines(owners, slot.first, slot.second)) cl.lost_lines += slot.second;
          }
      });
      carry = used - end;  // the start of the next block's first line
      if (carry) memmove(block.data(), block.data() + end, carry);
    }
    if (adding.valid()) adding.get();
    if (ferror(in.f)) status = fail(mirvel::tool::shown_path(file), strerror(errno));
  }
  // Batches of a failed node are rerouted to the others' queues, so nodes
  // are finished in rounds until none has work left.
  for (bool work = true; work;) {
    work = false;
    for (auto &ns : cl.nodes) work |= ns->settle();
  }
  for (auto &ns : cl.nodes) ns->finish();
  for (auto &ns : cl.nodes)
    for (auto &th : ns->senders) th.join();
  for (auto &ns : cl.nodes) {
    printf("%s: %llu lines in %llu batches", ns->url.c_str(), (unsigned long long)ns->lines_sent,
           (unsigned long long)ns->batches_sent);
    if (ns->batches_partial) printf(", %llu with refused lines", (unsigned long long)ns->batches_partial);
    if (ns->batches_failed)
      printf(", %llu batches not taken (%llu lines sent to other owners)", (unsigned long long)ns->batches_failed,
             (unsigned long long)ns->lines_rerouted);
    printf("\n");
  }
  for (auto &[rc, r] : refused) {
    std::string at;
    for (uint64_t l : r.second) at += (at.empty() ? " " : ", ") + std::to_string(l);
    fprintf(stderr, "mirvel: %s: %llu line%s refused (%s), first at line%s\n", mirvel::tool::shown_path(file).c_str(),
            (unsigned long long)r.first, r.first == 1 ? "" : "s", refusal_text(rc).c_str(), at.c_str());
  }
  if (cl.lost_lines) {
    fprintf(stderr, "mirvel: %llu lines were taken by none of their owners\n", (unsigned long long)cl.lost_lines.load());
    status = 1;
  }
  mirvel_client_free(cl.client);
  return status;
}

}  // namespace

MIRVEL_COMMAND(put, "put", "--boot URL[,URL...] FILE [--batch-bytes N] [--block-bytes N] [--threads N]", "journal M lines into a cluster", run_put,
               "Sends each M line of FILE ('-': standard input) to the first owner of its metric\n"
               "on the cluster's active topology, read from the first boot node that answers.\n"
               "Lines are batched per node and each node's batches are sent in input order, all\n"
               "nodes in parallel. A batch that its node does not take goes to each line's next\n"
               "owner instead. Prints one summary line per node; exits 1 when a line was taken\n"
               "by none of its owners. Lines that do not parse are counted and listed.\n"
               "\n"
               "  --boot URL[,URL...]  nodes to learn the topology from (http://HOST:PORT)\n"
               "  --batch-bytes N      bytes per batch (default 1048576)\n"
               "  --block-bytes N      input bytes read and placed at a time (default 4194304)\n"
               "  --threads N          threads that parse and place lines (default: cores, at most 8)\n");
