#include "node_replicate.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "journal/journal_reader.h"
#include "journal/journal_types.h"
#include "kest/kest_dyn_buffer.h"
#include "kest/kest_eventer.h"
#include "kest/kest_log.h"
#include "segq/segq.h"
#include "topo/topo.h"
#include "topo/topo_client.h"
#include "topo/topo_http.h"
#include "util/trel_proxy_buffer.h"
#include "kest/kest_json.h"

namespace mirvel::node {


// A job's handle knows only its journal_t; this leads back to the sender.
struct sender_journal {
  journal_t j;
  peer_sender::impl *owner;
};

struct peer_sender::impl {
  sender_journal sj{};
  journal_t &j = sj.j;
  const config &cfg;
  std::string peer_id, peer_url, api;
  owner_journal *journal;
  topo_config *tc;
  mirvel_client_t *client = nullptr;
  segq_ctx *global = nullptr;
  journal_interval_t gi{};
  segq_id acked{};  // the last message the peer has taken
  std::vector<job_data_t> jobs;
  std::vector<curl_handle_data_t *> handles;
  uint32_t round_robin = 0;
  uint64_t job_id = 0;
  // One round: jobs send in journal order. A job's place in the round
  // follows from its start (runs of `messages` from round_base); `turn` is
  // the place of the job whose turn it is.
  std::mutex round_mu;
  std::condition_variable round_cv;
  uint32_t round_base = 0;
  uint32_t turn = 0;
  bool round_failed = false;
  // The driver.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false, woken = false, peer_back = false;
  std::thread driver;
  std::atomic<uint64_t> sent_messages{0}, lines_sent{0}, rounds_failed{0}, skipped_by_peer{0};
  // Backlog = base + appended since - sent since, from a count of the
  // journal at start and whenever the checkpoint jumps.
  mutable std::mutex backlog_mu;
  uint64_t base_backlog = 0, appended_at_base = 0, sent_at_base = 0;
  void count_backlog() {
    const int64_t n = segq_count_after(global, &acked);
    std::lock_guard g(backlog_mu);
    base_backlog = n > 0 ? uint64_t(n) : 0;
    appended_at_base = journal->appended();
    sent_at_base = sent_messages;
  }
  bool sync_from_peer();
  std::atomic<bool> up{true};

  impl(const config &c, std::string id, std::string url, owner_journal *oj, topo_config *t)
      : cfg(c), peer_id(std::move(id)), peer_url(std::move(url)), journal(oj), tc(t) {
    sj.owner = this;
  }

  static int sender(eventer_t e, int mask, void *closure, struct timeval *now);
  bool send_job(curl_handle_data_t *h);
  long count_unsent(segq_id *first, long limit);
  bool reopen_global();
  void run();
};

namespace {

constexpr uint64_t kMaxDamaged = 1000;  // damaged messages a job passes over before it gives up

uint64_t count_lines(const unsigned char *p, size_t n) {
  uint64_t c = 0;
  for (const unsigned char *e = p + n; (p = static_cast<const unsigned char *>(memchr(p, '\n', size_t(e - p))));)
    c++, p++;
  return c;
}

}  // namespace

// A job's run is the messages of its segment with markers in (start,
// start + count]: markers may skip numbers (a crash lost unsynced messages,
// a repair dropped some), and what a run misses a later round takes.
bool peer_sender::impl::send_job(curl_handle_data_t *h) {
  job_data_t *job = h->job;
  segq_id at = job->interval.start;
  const uint32_t end = uint32_t(at.marker + job->interval.count);
  const uint32_t place = uint32_t((at.marker - round_base) / uint32_t(cfg.messages));
  kest_dyn_buffer_reset(&h->payload);
  uint64_t messages = 0, damaged = 0;
  bool ok = segq_ctx_read_checkpoint(h->reader, &at) == 0;
  segq_id last = at;
  while (ok) {
    segq_id id;
    const void *data;
    size_t len;
    int rc = segq_ctx_read_message(h->reader, &id, &data, &len);
    if (rc == 1) break;
    if (rc != 0) {
      // A damaged message is passed over (the read position moved past
      // it): the peer loses it, this node's own copy is in its log. The
      // driver repairs the file between rounds.
      if (segq_ctx_err(h->reader) == SEGQ_ERR_FILE_CORRUPT && damaged < kMaxDamaged) {
        kest_log(kest_error, nullptr, __FILE__, __LINE__, "journal_sender: (%s) damaged message in %s skipped: %s\n",
                 h->id_str, j.pathname, segq_ctx_err_string(h->reader));
        damaged++;
        continue;
      }
      ok = false;
      break;
    }
    if (id.log != at.log || id.marker > end) break;
    kest_dyn_buffer_add(&h->payload, data, len);
    last = id;
    messages++;
  }
  // Wait for the job before this one, so the peer takes runs in order.
  {
    std::unique_lock lk(round_mu);
    round_cv.wait(lk, [&] { return round_failed || turn == place; });
    if (round_failed) ok = false;
  }
  const size_t n = kest_dyn_buffer_used(&h->payload);
  int fd = ok && n ? memfd_create("mirvel-send", MFD_CLOEXEC) : -1;
  if (fd >= 0) {
    const unsigned char *p = kest_dyn_buffer_data(&h->payload);
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += size_t(w);
    }
    int code = 0;
    // The position of the body's last message lets the peer tell a resend.
    const std::string api_at = api + "&journal=" + journal->id() + "&log=" + std::to_string(last.log) +
                               "&marker=" + std::to_string(last.marker);
    const int rc = done == n ? mirvel_client_api_put(client, peer_url.c_str(), api_at.c_str(), fd, nullptr, nullptr,
                                                     &code)
                             : CLIENT_PUT_FATAL_ERROR;
    h->last_curlcode = CURLcode(code);
    // Non-fatal: the peer took the body but refused some of its lines.
    ok = rc == CLIENT_PUT_SUCCESSFUL || rc == CLIENT_PUT_NON_FATAL_ERROR;
    close(fd);
  } else if (ok && n) {
    ok = false;
  }
  if (ok && last.marker != at.marker) segq_ctx_read_checkpoint(h->reader, &last);
  std::lock_guard g(round_mu);
  if (ok) {
    turn++;
    sent_messages += messages + damaged;
    lines_sent += count_lines(kest_dyn_buffer_data(&h->payload), n);
  } else {
    round_failed = true;
  }
  round_cv.notify_all();
  return ok;
}

int peer_sender::impl::sender(eventer_t, int mask, void *closure, struct timeval *) {
  if (mask != EVENTER_ASYNCH_WORK) return 0;
  auto *h = static_cast<curl_handle_data_t *>(closure);
  auto *self = reinterpret_cast<sender_journal *>(h->j)->owner;
  h->job->complete = self->send_job(h);
  return 0;
}

// Counts the messages after `acked` in acked's segment (or, when that one is
// used up, in the next), at most limit; *first gets the first one's id.
long peer_sender::impl::count_unsent(segq_id *first, long limit) {
  long n = 0;
  int repairs = 0;
  for (;;) {
    segq_id id;
    const void *data;
    size_t len;
    int rc = segq_ctx_read_message(global, &id, &data, &len);
    if (rc == 1) break;
    if (rc < 0) {
      // Cut the damage out and count again from the checkpoint; what cannot
      // be repaired (the segment being written) is passed over.
      if (repairs++ < 2 && libmirvel_repair_segq(peer_id.c_str(), "journal_sender", global, &id) == 0 &&
          reopen_global()) {
        n = 0;
        continue;
      }
      if (segq_ctx_err(global) == SEGQ_ERR_FILE_CORRUPT) continue;
      break;
    }
    if (n == 0) *first = id;
    if (id.log != first->log || n == limit) break;
    n++;
  }
  return n;
}

// Asks the peer what it last took from this node. After a crash between a
// send and the checkpoint, or a send the peer took but did not answer in
// time, the checkpoint moves up to there, so no message is sent twice.
bool peer_sender::impl::sync_from_peer() {
  trel_proxy_buffer_t *pb = trel_proxy_buffer_new();
  const std::string url = peer_url + "/replica/" + cfg.id;
  const int rc = trel_proxy_buffer_perform_curl_topo(pb, nullptr, url.c_str(), 5000, nullptr, nullptr, nullptr, tc);
  const long code = trel_proxy_buffer_get_httpcode(pb);
  bool ok = rc == 0 && (code == 200 || code == 404);
  segq_id at{};
  bool found = false;
  if (ok && code == 200) {
    kest_json_object *o = trel_proxy_buffer_to_json_object(pb);
    kest_json_object *l = o ? kest_json_object_object_get(o, "log") : nullptr;
    kest_json_object *m = o ? kest_json_object_object_get(o, "marker") : nullptr;
    kest_json_object *jid = o ? kest_json_object_object_get(o, "journal") : nullptr;
    const char *js = jid ? kest_json_object_get_string(jid) : nullptr;
    // Only a position in this very journal counts.
    if (l && m && js && journal->id() == js) {
      at = segq_id{uint32_t(kest_json_object_get_int64(l)), uint32_t(kest_json_object_get_int64(m))};
      found = true;
    }
    if (o) kest_json_object_put(o);
  }
  trel_proxy_buffer_destroy(pb);
  const bool ahead = found && (at.log > acked.log || (at.log == acked.log && at.marker > acked.marker));
  if (ahead && segq_ctx_read_checkpoint(global, &at) == 0) {
    acked = at;
    skipped_by_peer++;
    count_backlog();
  } else {
    reopen_global();
  }
  return ok;
}

bool peer_sender::impl::reopen_global() {
  segq_ctx *g = segq_new(j.pathname);
  if (!g || segq_ctx_open_reader(g, "global_reader") != 0) {
    if (g) segq_ctx_close(g);
    return false;
  }
  segq_ctx_set_multi_process(g, 0);
  segq_ctx_close(global);
  global = g;
  return true;
}

void peer_sender::impl::run() {
  int backoff = cfg.backoff_ms;
  const long limit = long(cfg.jobs) * cfg.messages;
  bool synced = false;
  while (true) {
    {
      std::unique_lock lk(mu);
      if (stop) return;
    }
    if (!synced) synced = sync_from_peer();
    segq_id first{};
    const long n = count_unsent(&first, limit);
    if (n == 0) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(cfg.idle_ms), [&] { return stop || woken; });
      woken = false;
      continue;
    }
    gi.start = first;
    gi.count = n;
    {
      std::lock_guard g(round_mu);
      round_base = first.marker - 1;
      turn = 0;
      round_failed = false;
    }
    partition_jobs(cfg.jobs, cfg.messages, &round_robin, &job_id, tc->signature, handles.data(), &gi, jobs.data(),
                   &j, &impl::sender);
    eventer_jobq_drain(j.sender_jobq, -1);
    // The peer took the runs up to the first that failed.
    std::vector<job_data_t *> order;
    for (auto &jd : jobs)
      if (jd.job_id != 0 && jd.interval.count > 0) order.push_back(&jd);
    std::sort(order.begin(), order.end(),
              [](auto *a, auto *b) { return a->interval.start.marker < b->interval.start.marker; });
    segq_id reached = acked;
    uint64_t taken = 0;
    bool failed = false;
    for (auto *jd : order) {
      if (!jd->complete) {
        failed = true;
        break;
      }
      reached = segq_id{jd->interval.start.log, uint32_t(jd->interval.start.marker + jd->interval.count)};
      taken += uint64_t(jd->interval.count);
    }
    for (auto &jd : jobs) jd.job_id = 0, jd.interval.count = 0;
    // Moving the checkpoint also puts the read position back after it; a
    // round that moved nothing reopens the reader at its checkpoint.
    bool moved = false;
    if (taken) {
      const bool new_segment = reached.log != acked.log;
      if (segq_ctx_read_checkpoint(global, &reached) == 0) {
        moved = true;
        acked = reached;
        if (new_segment) segq_clean(j.pathname);
      }
    }
    if (!moved) reopen_global();
    if (failed) {
      up = false;
      rounds_failed++;
      synced = false;  // the peer may have taken the body it did not answer
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(backoff), [&] { return stop || peer_back; });
      backoff = peer_back ? cfg.backoff_ms : std::min(backoff * 2, cfg.max_backoff_ms);
      peer_back = false;
    } else {
      up = true;
      backoff = cfg.backoff_ms;
    }
  }
}

peer_sender::peer_sender(const config &c, const std::string &peer_id, const std::string &peer_url,
                         owner_journal *journal, topo_config *tc)
    : p_(std::make_unique<impl>(c, peer_id, peer_url, journal, tc)), peer_id_(peer_id) {
  // The topology the lines were placed on: a peer under the same one takes
  // them as placed.
  p_->api = "/write?from=" + c.id + "&topology=" + tc->hex_signature;
}

peer_sender::~peer_sender() {
  stop();
  for (auto *h : p_->handles) {
    if (!h) continue;
    if (h->reader) segq_ctx_close(h->reader);
    kest_dyn_buffer_destroy(&h->payload);
    kest_dyn_buffer_destroy(&h->url);
    free(h);
  }
  if (p_->global) segq_ctx_close(p_->global);
  if (p_->j.sender_jobq) eventer_jobq_destroy(p_->j.sender_jobq);
}

bool peer_sender::open(std::string *err) {
  impl &p = *p_;
  snprintf(p.j.pathname, sizeof p.j.pathname, "%s", p.journal->dir().c_str());
  p.j.sender_jobq = eventer_jobq_create(("sender/" + p.peer_id).c_str());
  // Every job of a round runs at once: a job waiting for its turn must
  // never keep the one before it from a thread.
  eventer_jobq_set_concurrency(p.j.sender_jobq, p.cfg.jobs);
  char id[37];
  snprintf(id, sizeof id, "%s", p.peer_id.c_str());
  p.global = journal_create_global_reader(p.j.pathname, id, segq_id{0, 0}, &p.gi, false);
  if (!p.global) {
    *err = p.journal->dir() + ": cannot open the global reader";
    return false;
  }
  p.acked = p.gi.start;
  p.jobs.resize(size_t(p.cfg.jobs));
  p.handles.resize(size_t(p.cfg.jobs), nullptr);
  create_readers(p.jobs.data(), p.cfg.jobs, p.handles.data(), p.global, &p.j, id, nullptr, p.cfg.send_timeout_ms);
  p.count_backlog();  // what an earlier run left unsent
  if (!p.reopen_global()) {
    *err = p.journal->dir() + ": cannot reopen the global reader";
    return false;
  }
  return true;
}

void peer_sender::start(mirvel_client_t *client) {
  p_->client = client;
  p_->driver = std::thread([this] { p_->run(); });
}

void peer_sender::notify() {
  std::lock_guard g(p_->mu);
  p_->woken = true;
  p_->cv.notify_one();
}

void peer_sender::peer_started() {
  std::lock_guard g(p_->mu);
  p_->peer_back = true;
  p_->woken = true;
  p_->cv.notify_one();
}

void peer_sender::stop() {
  {
    std::lock_guard g(p_->mu);
    p_->stop = true;
  }
  p_->cv.notify_all();
  if (p_->driver.joinable()) p_->driver.join();
}

peer_stats peer_sender::stats() const {
  peer_stats s;
  {
    std::lock_guard g(p_->backlog_mu);
    const uint64_t written = p_->base_backlog + (p_->journal->appended() - p_->appended_at_base),
                   sent = p_->sent_messages - p_->sent_at_base;
    s.backlog = written > sent ? written - sent : 0;
  }
  s.lines_sent = p_->lines_sent;
  s.rounds_failed = p_->rounds_failed;
  s.up = p_->up;
  return s;
}

}  // namespace mirvel::node
