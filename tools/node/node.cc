#include "node.hh"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/ingest_engine.hh"
#include "common/nnt_text.hh"
#include "kest/kest_uuid.h"
#include "libmirvel_init.h"
#include "nnt/nnt.h"
#include "node_config.hh"
#include "node_http.hh"
#include "node_journal.hh"
#include "node_pages.hh"
#include "node_replicate.hh"
#include "node_rollup.hh"
#include "node_topology.hh"
#include "tallyerd/rollup.h"
#include "topo/topo.h"
#include "topo/topo_client.h"
#include "topo/topo_http.h"
#include "util/mem_reader.h"
#include "util/metric_locator.h"
#include "util/trel_proxy_buffer.h"

namespace mirvel::node {

namespace {

// The type byte of a null value may match no enumerator: read as a number.
bool is_text(const metric_value_t &v) {
  int kind;
  memcpy(&kind, &v.type, sizeof kind);
  return kind == MIRVEL_METRIC_STRING;
}

struct locator_ref {
  mirvel_metric_locator_t *p = nullptr;
  ~locator_ref() {
    if (p) mirvel_metric_locator_deref(p);
  }
};

std::string json_error(const std::string &msg) {
  std::string o = "{\"error\": \"";
  for (char c : msg) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", unsigned(c));
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"}";
}

void error_response(http_response &r, int status, const std::string &msg) {
  r.status = status;
  r.content_type = "application/json";
  r.body = json_error(msg);
}

bool parse_u64(const std::string &s, uint64_t *out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

constexpr size_t kSliceBytes = 256 * 1024;  // bodies below this are parsed on one thread
constexpr size_t kParseThreads = 4;

// A position in one sender's journal for this node.
struct replica_pos {
  std::string journal;  // the journal's id
  uint32_t log = 0, marker = 0;
  bool before(const replica_pos &o) const { return log != o.log ? log < o.log : marker < o.marker; }
};

bool is_journal_id(const std::string &s) { return s.size() == 16 && strspn(s.c_str(), "0123456789abcdef") == 16; }

// "R\t<peer uuid>\t<journal id>\t<log>\t<marker>": the record of a
// replicated body in the log.
bool parse_replica_record(std::string_view l, std::string *peer, replica_pos *pos) {
  if (l.size() < 2 || l[0] != 'R' || l[1] != '\t') return false;
  l.remove_prefix(2);
  const size_t t1 = l.find('\t');
  if (t1 != 36) return false;
  *peer = std::string(l.substr(0, 36));
  std::string rest(l.substr(37));
  const size_t t0 = rest.find('\t');
  if (t0 != 16 || !is_journal_id(rest.substr(0, 16))) return false;
  pos->journal = rest.substr(0, 16);
  rest = rest.substr(17);
  uint64_t lg = 0, mk = 0;
  const size_t t2 = rest.find('\t');
  if (t2 == std::string::npos) return false;
  std::string m = rest.substr(t2 + 1);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  if (!parse_u64(rest.substr(0, t2), &lg) || !parse_u64(m, &mk) || lg > UINT32_MAX || mk > UINT32_MAX) return false;
  pos->log = uint32_t(lg);
  pos->marker = uint32_t(mk);
  return true;
}

// Orders the bodies of one client stream (?client=ID&seq=N): a client may
// have several in flight to one node, which parses them at once but
// journals them in their order. A missing body is waited for at most
// kStreamWaitMs; then the stream goes on without it.
class stream_order {
 public:
  // Waits until every body before seq is done (or the wait times out).
  void wait_turn(const std::string &client, uint64_t seq) {
    std::unique_lock lk(mu_);
    stream &st = streams_[client];
    st.used = std::chrono::steady_clock::now();
    if (!cv_.wait_for(lk, std::chrono::milliseconds(kStreamWaitMs), [&] { return st.next >= seq; }))
      st.next = std::max(st.next, seq);
  }
  void done(const std::string &client, uint64_t seq) {
    std::lock_guard g(mu_);
    stream &st = streams_[client];
    st.done.insert(seq);
    while (!st.done.empty() && *st.done.begin() <= st.next) {
      if (*st.done.begin() == st.next) st.next++;
      st.done.erase(st.done.begin());
    }
    // Streams of finished runs go after a while.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = streams_.begin(); it != streams_.end();)
      it = now - it->second.used > std::chrono::minutes(10) ? streams_.erase(it) : std::next(it);
    cv_.notify_all();
  }

 private:
  static constexpr int kStreamWaitMs = 5000;
  struct stream {
    uint64_t next = 0;
    std::set<uint64_t> done;
    std::chrono::steady_clock::time_point used;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, stream> streams_;
};

class node {
 public:
  explicit node(config c) : cfg_(std::move(c)) {}
  int run();

 private:
  bool start(std::string *err);
  void announce_start();
  void stop();
  void handle(const http_request &q, http_response &r);
  struct placed_slice {
    std::vector<std::string> per;  // lines per owner (node index)
    uint64_t errors = 0, metric_lines = 0, taken = 0;
  };
  void place_slice(std::string_view body, bool replica, placed_slice &out) const;
  void put_write(const http_request &q, http_response &r);
  void get_metric(const http_request &q, http_response &r);
  bool relay(const std::string &path_and_query, host_config **owners, int n, http_response &r);
  node_view view() const;

  config cfg_;
  topo_config *tc_ = nullptr;
  int self_ = -1;  // index of this node in tc_->hc
  std::unique_ptr<owner_journal> wal_;
  std::vector<std::unique_ptr<owner_journal>> out_;  // per node index; empty for self
  std::vector<std::unique_ptr<peer_sender>> senders_;
  std::vector<peer_sender *> sender_of_;  // per node index
  node_rollup rollup_;
  http_server http_;
  mirvel_client_t *client_ = nullptr;
  std::mutex write_order_;
  // Per sending peer, the journal position of the last body taken from it.
  std::mutex applied_mu_;
  std::map<std::string, replica_pos> applied_;
  std::atomic<uint64_t> duplicates_{0};
  stream_order streams_;
  std::atomic<uint64_t> accepted_{0}, refused_{0}, replica_accepted_{0}, reads_{0}, relayed_{0},
      journal_errors_{0};
};

node_view node::view() const {
  node_view v;
  v.id = cfg_.id;
  v.accepted = accepted_;
  v.refused = refused_;
  v.replica_accepted = replica_accepted_;
  v.reads = reads_;
  v.relayed_reads = relayed_;
  v.journal_errors = journal_errors_;
  v.rollup_write_errors = rollup_.write_errors();
  v.rollup_rebuilds = rollup_.rebuilds();
  v.replica_duplicates = duplicates_;
  for (auto &s : senders_) {
    peer_stats st = s->stats();
    v.peers.push_back(peer_view{s->peer_id(), st.backlog, st.lines_sent, st.rounds_failed, st.up});
  }
  return v;
}

void node::place_slice(std::string_view b, bool replica, placed_slice &out) const {
  out.per.assign(size_t(tc_->host_count), std::string());
  std::string line;
  for (size_t at = 0; at < b.size();) {
    size_t nl = b.find('\n', at);
    size_t end = nl == std::string::npos ? b.size() : nl;
    line.assign(b, at, end - at);
    at = nl == std::string::npos ? b.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == 'M') out.metric_lines++;
    if (line.find('\0') != std::string::npos) {
      out.errors++;
      continue;
    }
    uint64_t ts;
    metric_value_t v{};
    locator_ref ml;
    int rc = parse_Mline(line.c_str(), &ts, &ml.p, &v, false);
    if (rc == 1 && is_text(v) && !v.is_null) free(v.storage.v_string);
    if (rc != 1) {
      out.errors++;
      continue;
    }
    host_config *owners[MAX_W];
    int n = topo_find_insertion_point_config_locator(tc_, ml.p, owners, tc_->w_count);
    bool placed = false;
    for (int i = 0; i < n; i++) {
      const int idx = int(owners[i] - tc_->hc);
      if (replica && idx != self_) continue;
      out.per[size_t(idx)].append(line).push_back('\n');
      placed = true;
    }
    if (!placed) {
      out.errors++;  // a replica line this node does not own: the sender's topology differs
      continue;
    }
    out.taken++;
  }
}

// PUT /write: every line is parsed and placed; each owner's lines go to its
// journal (this node's own: the write-ahead log) and are synced before the
// answer. A body from a peer's replication (?from=UUID) holds lines this node
// owns and goes to the write-ahead log only, so lines never travel twice.
void node::put_write(const http_request &q, http_response &r) {
  const bool replica = q.query.count("from") != 0;
  // A client stream's place: marked done however the body ends.
  std::string client;
  uint64_t seq = 0;
  if (!replica && q.query.count("client") && q.query.count("seq") && parse_u64(q.query.at("seq"), &seq))
    client = q.query.at("client").substr(0, 64);
  struct stream_done {
    stream_order &o;
    const std::string &c;
    uint64_t s;
    ~stream_done() {
      if (!c.empty()) o.done(c, s);
    }
  } mark{streams_, client, seq};
  std::string from_id;
  replica_pos pos{};
  bool has_pos = false;
  if (replica) {
    // Replicated lines are journaled for no one else, so only a peer of this
    // topology may send them.
    unsigned char from[16];
    const std::string &f = q.query.at("from");
    if (kest_uuid_parse(f.c_str(), from) != 0 || !topo_contains(tc_, from) || memcmp(from, cfg_.uuid, 16) == 0)
      return error_response(r, 403, "'" + f + "' is not a peer of this node's topology");
    char lower[37];
    kest_uuid_unparse_lower(from, lower);
    from_id = lower;
    // The sender's journal position of the body's last message: a body at
    // or before what this node took from that sender is a resend.
    if (q.query.count("journal") || q.query.count("log") || q.query.count("marker")) {
      uint64_t l, m;
      if (!q.query.count("journal") || !q.query.count("log") || !q.query.count("marker") ||
          !is_journal_id(q.query.at("journal")) || !parse_u64(q.query.at("log"), &l) ||
          !parse_u64(q.query.at("marker"), &m) || l > UINT32_MAX || m > UINT32_MAX)
        return error_response(r, 400, "journal (16 hex digits), log and marker (32-bit numbers) go together");
      pos = replica_pos{q.query.at("journal"), uint32_t(l), uint32_t(m)};
      has_pos = true;
      std::lock_guard g(applied_mu_);
      auto it = applied_.find(from_id);
      if (it != applied_.end() && it->second.journal == pos.journal && !it->second.before(pos)) {
        duplicates_++;
        r.body = "{\"errors\": 0}";
        return;
      }
    }
  }
  const int n_nodes = tc_->host_count;
  std::vector<std::string> per(static_cast<size_t>(n_nodes));
  uint64_t errors = 0, metric_lines = 0, taken = 0;
  const std::string &b = q.body;
  const auto topo_it = q.query.find("topology");
  const bool same_topology = topo_it != q.query.end() && topo_it->second == tc_->hex_signature;
  if (replica && same_topology) {
    // A peer under this very topology placed and parsed these lines before
    // it journaled them for this node: they go to the log as they are (the
    // rollup still refuses any line that does not parse).
    // Only metric lines: anything else (a record line of the log's own
    // kind among them) is refused.
    std::string &mine = per[size_t(self_)];
    mine.reserve(b.size() + 1);
    for (size_t at = 0; at < b.size();) {
      const size_t nl = b.find('\n', at);
      const size_t end = nl == std::string::npos ? b.size() : nl;
      if (end > at && b[at] == 'M') {
        mine.append(b, at, end - at).push_back('\n');
        taken++;
        metric_lines++;
      } else if (end > at) {
        errors++;
      }
      at = end + 1;
    }
  } else {
    // Slices of the body are parsed and placed in parallel; each owner's
    // lines are then joined in slice order, so the body's order is kept.
    const size_t parts = std::clamp<size_t>(b.size() / kSliceBytes, 1, kParseThreads);
    std::vector<size_t> cut(parts + 1, b.size());
    cut[0] = 0;
    for (size_t k = 1; k < parts; k++) {
      const size_t nl = b.find('\n', std::max(cut[k - 1], b.size() * k / parts));
      cut[k] = nl == std::string::npos ? b.size() : nl + 1;
    }
    std::vector<placed_slice> slices(parts);
    auto work = [&](size_t k) {
      place_slice(std::string_view(b).substr(cut[k], cut[k + 1] - cut[k]), replica, slices[k]);
    };
    std::vector<std::future<void>> helpers;
    for (size_t k = 1; k < parts; k++) helpers.push_back(std::async(std::launch::async, work, k));
    work(0);
    for (auto &h : helpers) h.get();
    for (auto &sl : slices) {
      errors += sl.errors;
      metric_lines += sl.metric_lines;
      taken += sl.taken;
      for (int i = 0; i < n_nodes; i++) per[size_t(i)] += sl.per[size_t(i)];
    }
  }
  if (metric_lines == 0 && !has_pos) {
    error_response(r, 400, "the body holds no M lines");
    refused_ += errors;
    return;
  }
  // One body at a time goes into the journals, so every journal holds the
  // bodies in the same order and all owners fold a metric's lines alike.
  // Within the body the journals are written and synced in parallel.
  std::vector<std::future<bool>> writes;
  if (!client.empty()) streams_.wait_turn(client, seq);
  {
    std::unique_lock<std::mutex> order;
    if (!replica) order = std::unique_lock(write_order_);  // a replica body only goes to the log
    if (has_pos) {
      // Recorded in the log with the lines, so it survives a restart with them.
      per[size_t(self_)] +=
          "R\t" + from_id + "\t" + pos.journal + "\t" + std::to_string(pos.log) + "\t" + std::to_string(pos.marker) + "\n";
    }
    for (int i = 0; i < n_nodes; i++) {
      if (per[size_t(i)].empty()) continue;
      if (i == self_) {
        const std::string &lines = per[size_t(i)];
        writes.push_back(std::async(std::launch::async, [&, this] {
          return wal_->append(lines, [&] {
            rollup_.push(lines);
            if (has_pos) {
              std::lock_guard g(applied_mu_);
              applied_[from_id] = pos;
            }
          });
        }));
      } else {
        writes.push_back(std::async(std::launch::async, [&, i, this] {
          const bool ok = out_[size_t(i)]->append(per[size_t(i)]);
          if (ok) sender_of_[size_t(i)]->notify();
          return ok;
        }));
      }
    }
    bool ok = true;
    for (auto &w : writes) ok &= w.get();
    if (!ok) {
      journal_errors_++;
      error_response(r, 500, "journal write failed; the body was not taken");
      return;
    }
  }
  (replica ? replica_accepted_ : accepted_) += taken;
  refused_ += errors;
  r.status = 200;
  r.body = "{\"errors\": " + std::to_string(errors) + "}";
}

bool node::relay(const std::string &path_and_query, host_config **owners, int n, http_response &r) {
  bool not_found = false;
  for (int i = 0; i < n; i++) {
    const std::string url = std::string(topo_host_config_url_prefix(owners[i])) + path_and_query;
    trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
    struct curl_slist *h = curl_slist_append(nullptr, "X-Mirvel-Relayed: 1");
    int rc = trel_proxy_buffer_perform_curl_topo(pb, nullptr, url.c_str(), 10000, h, nullptr, nullptr, tc_);
    long code = trel_proxy_buffer_get_httpcode(pb);
    if (rc == 0 && code == 200) {
      r.status = 200;
      r.content_type = "application/json";
      r.fd_len = trel_proxy_buffer_get_len(pb);
      if (r.fd_len == 0) {
        r.body.clear();
      } else {
        r.fd = trel_proxy_buffer_transfer_fd_ownership(pb);
        lseek(r.fd, 0, SEEK_SET);
      }
      trel_proxy_buffer_destroy(pb);
      return true;
    }
    if (rc == 0 && code == 404) not_found = true;
    trel_proxy_buffer_destroy(pb);
  }
  if (not_found)
    error_response(r, 404, "no data for this metric and period");
  else
    error_response(r, 502, "no owner of the metric answered");
  return false;
}

// GET /metric/<check uuid>/<name>?period=S&from=T&to=T
void node::get_metric(const http_request &q, http_response &r) {
  const std::string rest = q.path.substr(strlen("/metric/"));
  const size_t slash = rest.find('/');
  if (slash != 36) return error_response(r, 400, "expected /metric/<check uuid>/<name>");
  unsigned char uuid[16];
  const std::string uuid_text = rest.substr(0, 36);
  if (kest_uuid_parse(uuid_text.c_str(), uuid) != 0) return error_response(r, 400, "not a check UUID: " + uuid_text);
  const std::string name = rest.substr(37);
  uint64_t period = cfg_.period, from = 0, to = 0;
  bool has_from = false, has_to = false;
  for (auto &[k, v] : q.query) {
    uint64_t *dst = k == "period" ? &period : k == "from" ? &from : k == "to" ? &to : nullptr;
    if (!dst) return error_response(r, 400, "unknown parameter '" + k + "'");
    if (!parse_u64(v, dst)) return error_response(r, 400, k + " must be a non-negative integer");
    has_from |= k == "from";
    has_to |= k == "to";
  }
  mem_reader_t nr;
  mem_reader_init_mem(&nr, name.data(), name.size());
  locator_ref ml;
  ml.p = mirvel_metric_locator_create(uuid, &nr, METRIC_TYPE_NUMERIC);
  if (!ml.p) return error_response(r, 400, "the metric name is refused");
  host_config *owners[MAX_W];
  const int n = topo_find_insertion_point_config_locator(tc_, ml.p, owners, tc_->w_count);
  bool mine = false;
  for (int i = 0; i < n; i++) mine |= int(owners[i] - tc_->hc) == self_;
  if (!mine) {
    if (q.relayed) return error_response(r, 404, "this node does not own the metric");
    std::string pq = "/metric/" + uuid_text + "/" + percent_encode(name) + "?period=" + std::to_string(period);
    if (has_from) pq += "&from=" + std::to_string(from);
    if (has_to) pq += "&to=" + std::to_string(to);
    relayed_++;
    relay(pq, owners, n, r);
    return;
  }
  reads_++;
  rollup_.flush_now();  // reads see every line taken before them
  const std::string path = cfg_.datadir + "/nnt/" + ingest::metric_file_name(ml.p, period);
  std::string err;
  if (!nnt_text::dump_json(path.c_str(), has_from, from, has_to, to, &r.body, &err)) {
    if (err.empty()) return error_response(r, 404, "no data for this metric and period");
    return error_response(r, 500, err);
  }
  r.status = 200;
}

void node::handle(const http_request &q, http_response &r) {
  const std::string &p = q.path;
  // Peers address nodes by UUID (the connection map does the rest): a
  // request for another node reached the wrong address.
  unsigned char host[16];
  const std::string h = q.host.substr(0, q.host.rfind(':') == 36 ? 36 : q.host.size());
  if (h.size() == 36 && kest_uuid_parse(h.c_str(), host) == 0 && memcmp(host, cfg_.uuid, 16) != 0)
    return error_response(r, 421, "this is node " + cfg_.id + ", not " + h);
  if (p == "/write") {
    if (q.method != "PUT" && q.method != "POST") return error_response(r, 405, "use PUT");
    return put_write(q, r);
  }
  if (p == "/peer-started") {
    if (q.method != "POST") return error_response(r, 405, "use POST");
    unsigned char from[16];
    const auto it = q.query.find("from");
    host_config *peer = it == q.query.end() || kest_uuid_parse(it->second.c_str(), from) != 0 ? nullptr : topo_contains(tc_, from);
    if (!peer || int(peer - tc_->hc) == self_) return error_response(r, 403, "not a peer of this node's topology");
    if (sender_of_[size_t(peer - tc_->hc)]) sender_of_[size_t(peer - tc_->hc)]->peer_started();
    r.body = "{}";
    return;
  }
  if (q.method != "GET" && q.method != "HEAD") return error_response(r, 405, "use GET");
  if (p == "/state") {
    r.body = std::string("{\"current\": \"") + topo_signature(topo_active(), nullptr) + "\"}";
    return;
  }
  if (p.rfind("/topology/xml/", 0) == 0) {
    if (!topology_file_text(p.c_str() + strlen("/topology/xml/"), &r.body))
      return error_response(r, 404, "unknown topology signature");
    r.content_type = "application/xml";
    return;
  }
  if (p.rfind("/metric/", 0) == 0) return get_metric(q, r);
  if (p.rfind("/replica/", 0) == 0) {
    // What this node has taken from a sender: where its journal goes on.
    std::lock_guard g(applied_mu_);
    auto it = applied_.find(p.substr(strlen("/replica/")));
    if (it == applied_.end()) return error_response(r, 404, "nothing taken from that node");
    r.body = "{\"journal\": \"" + it->second.journal + "\", \"log\": " + std::to_string(it->second.log) +
             ", \"marker\": " + std::to_string(it->second.marker) + "}";
    return;
  }
  if (p == "/metrics") {
    r.content_type = "text/plain; version=0.0.4";
    r.body = metrics_text(view());
    return;
  }
  if (p == "/") {
    r.content_type = "text/html; charset=utf-8";
    r.body = status_page(view(), tc_);
    return;
  }
  error_response(r, 404, "no such resource");
}

bool node::start(std::string *err) {
  tc_ = topology_load(cfg_, err);
  if (!tc_) return false;
  for (int i = 0; i < tc_->host_count; i++)
    if (memcmp(tc_->hc[i].id, cfg_.uuid, 16) == 0) self_ = i;
  if (mkdir(cfg_.datadir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = cfg_.datadir + ": " + strerror(errno);
    return false;
  }
  trel_proxy_buffer_init(cfg_.proxy_dir.c_str(), 3000);
  const std::string jdir = cfg_.datadir + "/journal/";
  mkdir(jdir.c_str(), 0755);
  wal_ = std::make_unique<owner_journal>(jdir + cfg_.id, cfg_.segment_bytes);
  if (!wal_->open(err)) return false;
  // The rollups are rebuilt from the whole write-ahead log.
  auto record = [this](std::string_view l) {
    std::string peer;
    replica_pos pos;
    if (parse_replica_record(l, &peer, &pos)) applied_[peer] = pos;
  };
  if (!rollup_.open(cfg_.datadir + "/nnt", cfg_.period, cfg_.rollup_threads, wal_.get(), record, err)) return false;
  rollup_.start(cfg_.flush_ms);
  out_.resize(size_t(tc_->host_count));
  sender_of_.resize(size_t(tc_->host_count), nullptr);
  for (int i = 0; i < tc_->host_count; i++) {
    if (i == self_) continue;
    const host_config &h = tc_->hc[i];
    out_[size_t(i)] = std::make_unique<owner_journal>(jdir + h.id_str, cfg_.segment_bytes);
    if (!out_[size_t(i)]->open(err)) return false;
    senders_.push_back(std::make_unique<peer_sender>(cfg_, h.id_str, topo_host_config_url_prefix(&h),
                                                     out_[size_t(i)].get(), tc_));
    if (!senders_.back()->open(err)) return false;
    sender_of_[size_t(i)] = senders_.back().get();
  }
  const int port = http_.start(cfg_.address, cfg_.apiport, cfg_.max_body_bytes,
                               [this](const http_request &q, http_response &r) { handle(q, r); }, err);
  if (port < 0) return false;
  // The senders' client knows the cluster through this node itself.
  std::string boot = "http://" + cfg_.address + ":" + std::to_string(port);
  char *boots[] = {boot.data()};
  client_ = mirvel_client_alloc(1, boots);
  if (!client_ || !mirvel_client_get_active_topo(client_)) {
    *err = "cannot read the topology back from " + boot;
    return false;
  }
  mirvel_client_set_timeout(client_, cfg_.send_timeout_ms);
  mirvel_client_set_connecttimeout(client_, 1000);
  for (auto &s : senders_) s->start(client_);
  announce_start();
  if (!cfg_.portfile.empty()) {
    const std::string tmp = cfg_.portfile + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", port) < 0 || fclose(f) != 0 || rename(tmp.c_str(), cfg_.portfile.c_str()) != 0) {
      *err = cfg_.portfile + ": cannot write the port";
      return false;
    }
  }
  fprintf(stderr, "mirvel node %s: listening on %s:%d, topology %s\n", cfg_.id.c_str(), cfg_.address.c_str(), port,
          tc_->hex_signature);
  return true;
}

// Tells every peer that this node is (back) up, so senders waiting out a
// backoff try again now. Best effort: a peer that is down hears it when its
// own sender reaches this node.
void node::announce_start() {
  for (int i = 0; i < tc_->host_count; i++) {
    if (i == self_) continue;
    const std::string url = std::string(topo_host_config_url_prefix(&tc_->hc[i])) + "/peer-started?from=" + cfg_.id;
    CURL *h = curl_easy_init();
    if (!h) continue;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
    trel_proxy_buffer_perform_curl_topo(pb, h, url.c_str(), 1000, nullptr, nullptr, nullptr, tc_);
    trel_proxy_buffer_destroy(pb);
  }
}

void node::stop() {
  http_.stop();  // no new lines; running requests finish first
  for (auto &s : senders_) s->stop();
  senders_.clear();
  for (auto &j : out_)
    if (j) j->close();
  if (wal_) wal_->close();
  if (rollup_.close() != 0) fprintf(stderr, "mirvel node %s: a rollup file could not be written\n", cfg_.id.c_str());
  if (client_) mirvel_client_free(client_);
  client_ = nullptr;
}

int node::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::string err;
  if (!start(&err)) {
    fprintf(stderr, "mirvel: %s\n", err.c_str());
    stop();
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  fprintf(stderr, "mirvel node %s: stopping (signal %d)\n", cfg_.id.c_str(), sig);
  stop();
  return 0;
}

}  // namespace

int node_main(const char *config_path) {
  config c;
  std::string err;
  if (!config_load(config_path, &c, &err)) {
    fprintf(stderr, "mirvel: %s: %s\n", config_path, err.c_str());
    return 1;
  }
  node n(std::move(c));
  return n.run();
}

}  // namespace mirvel::node
