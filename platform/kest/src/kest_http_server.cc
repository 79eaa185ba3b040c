// The HTTP server: worker threads that each run an event loop and a
// libmicrohttpd daemon in external-poll mode on their own listening socket
// (SO_REUSEPORT spreads connections over the workers).
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest/kest_log.h"
#include "kest_http_internal.hh"

// Belongs to a socket, not to a request: notify_connection makes and deletes it, so on a
// keep-alive connection it outlives its requests. current is the request in progress and is null
// between requests.
struct kest_http_connection {
  eventer_t event = nullptr;
  kest_http_session_ctx *current = nullptr;
  bool floated = false;
  ~kest_http_connection() { eventer_free(event); }
};

namespace {

using namespace kest_http;

struct worker;

struct server_state {
  kest_http_server_config cfg{};
  std::string address;
  unsigned short port = 0;
  std::vector<std::unique_ptr<worker>> workers;
  std::mutex mu;
  std::condition_variable cv;
  // Floated requests not yet ended, guarded by mu; kest_http_server_destroy waits for 0.
  int floated = 0;

  void float_one() {
    std::lock_guard g(mu);
    floated++;
  }
  void unfloat_one() {
    std::lock_guard g(mu);
    if (--floated == 0) cv.notify_all();
  }
};

// A worker is also the hooks object of its requests, so ending a floated request from another
// thread reaches the daemon that holds the connection. kick, stop and suspended are atomic because
// threads share them.
struct worker : server_hooks {
  server_state *srv = nullptr;
  std::atomic<bool> kick{false};
  std::atomic<bool> stop{false};
  std::atomic<int> suspended{0};  // connections of this daemon not yet resumed
  struct MHD_Daemon *d = nullptr;
  std::thread thread;
  pthread_t tid{};
  eventer_t watch = nullptr;
  eventer_t timer = nullptr;
  int64_t timer_due_ms = 0;

  void resume(kest_http_session_ctx *ctx) override;
};

int64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void run_mhd(worker *w);

int on_mhd_timer(eventer_t, int, void *closure, struct timeval *) {
  auto *w = static_cast<worker *>(closure);
  // Cleared before run_mhd, which would otherwise compare against, or try to remove, the timer
  // that is firing.
  w->timer = nullptr;  // the loop frees it
  run_mhd(w);
  return 0;
}

int on_mhd_ready(eventer_t, int, void *closure, struct timeval *) {
  run_mhd(static_cast<worker *>(closure));
  return EVENTER_READ;
}

// MHD wants to be run again after its timeout (idle connections, and 0 when
// it has work queued that its epoll descriptor no longer shows).
void run_mhd(worker *w) {
  MHD_run(w->d);
  MHD_UNSIGNED_LONG_LONG to;
  if (MHD_get_timeout(w->d, &to) != MHD_YES) return;
  int64_t due = now_ms() + int64_t(std::min<MHD_UNSIGNED_LONG_LONG>(to, 3600 * 1000));
  // An earlier timer covers this one: if one is due at 5000, a new due time of 9000 changes
  // nothing, while 4000 replaces it. Firing too soon costs one extra pass, which asks MHD for its
  // timeout again.
  if (w->timer && w->timer_due_ms <= due) return;
  if (w->timer && eventer_remove_timer(w->timer)) eventer_free(w->timer);
  struct timeval when = {time_t(due / 1000), suseconds_t((due % 1000) * 1000)};
  w->timer = eventer_alloc_timer(on_mhd_timer, w, &when);
  w->timer_due_ms = due;
  eventer_add(w->timer);
}

int noop_event(eventer_t, int, void *, struct timeval *) { return EVENTER_READ; }

void notify_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                       enum MHD_ConnectionNotificationCode toe) {
  (void)cls;
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *conn = new kest_http_connection;
    const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->event = eventer_alloc_fd(noop_event, conn, ci ? ci->connect_fd : 0, EVENTER_READ);
    // MHD calls this from MHD_run, so pthread_self is the worker thread. The event is not added to
    // the loop here; MHD polls the socket itself.
    eventer_set_owner(conn->event, pthread_self());
    *socket_context = conn;
  } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
    delete static_cast<kest_http_connection *>(*socket_context);
    *socket_context = nullptr;
  }
}

enum MHD_Result collect(void *cls, enum MHD_ValueKind, const char *key, const char *value) {
  static_cast<pairs *>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::string peer_text(struct MHD_Connection *c) {
  const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!ci || !ci->client_addr) return "";
  char host[NI_MAXHOST];
  socklen_t len = ci->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(ci->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

struct body_reader {
  pieces parts;
  size_t idx = 0;
  size_t start = 0;  // body offset of parts[idx]
};

// One call may span several pieces. With pieces of 5 and 10 bytes, pos 3 and max 4, it copies 2
// bytes from the first, moves start to 5, copies 2 from the second and returns 4.
ssize_t read_body(void *cls, uint64_t pos, char *buf, size_t max) {
  auto *r = static_cast<body_reader *>(cls);
  // The cursor moves forward only, so an earlier position means starting again at the first piece.
  if (pos < r->start) {
    r->idx = 0;
    r->start = 0;
  }
  size_t done = 0;
  while (r->idx < r->parts.size() && done < max) {
    const piece &p = *r->parts[r->idx];
    if (pos + done >= r->start + p.size()) {
      r->start += p.size();
      r->idx++;
      continue;
    }
    size_t off = size_t(pos + done - r->start);
    size_t n = std::min(p.size() - off, max - done);
    memcpy(buf + done, p.data() + off, n);
    done += n;
  }
  return done ? ssize_t(done) : ssize_t(MHD_CONTENT_READER_END_OF_STREAM);
}

void free_body(void *cls) { delete static_cast<body_reader *>(cls); }

// A single piece of owned bytes is copied into the response, while mapped or multi-piece bodies
// are moved out of ctx and streamed through read_body.
enum MHD_Result send_response(kest_http_session_ctx *ctx) {
  struct MHD_Response *r;
  if (ctx->body_len == 0) {
    r = MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
  } else if (ctx->body_pieces.size() == 1 && !ctx->body_pieces[0]->mapped()) {
    std::string &b = ctx->body_pieces[0]->bytes;
    r = MHD_create_response_from_buffer(b.size(), b.data(), MHD_RESPMEM_MUST_COPY);
  } else {
    auto *br = new body_reader;
    br->parts.swap(ctx->body_pieces);
    // On success MHD owns br and calls free_body when the response is destroyed; on failure it is
    // still ours to delete.
    r = MHD_create_response_from_callback(ctx->body_len, 256 * 1024, read_body, br, free_body);
    if (!r) delete br;
  }
  if (!r) return MHD_NO;
  for (auto &h : ctx->resp_headers) MHD_add_response_header(r, h.first.c_str(), h.second.c_str());
  int status = ctx->status >= 100 && ctx->status <= 999 ? ctx->status : 500;
  enum MHD_Result rc = MHD_queue_response(ctx->mhd, unsigned(status), r);
  // Drops this function's reference; a queued response keeps its own until MHD is finished with
  // it.
  MHD_destroy_response(r);
  ctx->responded = true;
  return rc;
}

enum MHD_Result refuse(kest_http_session_ctx *ctx, int status) {
  ctx->status = status;
  ctx->resp_headers.clear();
  ctx->body_pieces.clear();
  ctx->body_len = 0;
  return send_response(ctx);
}

kest_http_session_ctx *begin_request(worker *w, struct MHD_Connection *c, const char *url, const char *method) {
  auto *ctx = new kest_http_session_ctx;
  ctx->server_owned = true;
  ctx->hooks = w;
  ctx->mhd = c;
  ctx->method = method ? method : "";
  ctx->path = url ? url : "";
  ctx->remote = peer_text(c);
  MHD_get_connection_values(c, MHD_HEADER_KIND, collect, &ctx->headers);
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect, &ctx->query);
  const union MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (ci && ci->socket_context) {
    ctx->conn = static_cast<kest_http_connection *>(ci->socket_context);
    ctx->conn->current = ctx;
  }
  return ctx;
}

// Checks the declared length before the body is read. Without the header, as in a chunked upload,
// it passes and take_body counts the bytes instead. A number too large to parse counts as
// oversized.
bool oversized(worker *w, kest_http_session_ctx *ctx) {
  const char *cl = kest_http_request_header(ctx, "Content-Length");
  if (!cl) return false;
  char *end;
  errno = 0;
  unsigned long long n = strtoull(cl, &end, 10);
  return errno == ERANGE || n > w->srv->cfg.max_body;
}

// A sink gets the bytes directly, without the max_body limit. After a failure later chunks are
// dropped, and on_request answers once the upload is over.
void take_body(worker *w, kest_http_session_ctx *ctx, const char *data, size_t n) {
  if (ctx->failed) return;
  if (ctx->sink) {
    if (!ctx->sink(ctx, data, n, ctx->sink_closure)) {
      ctx->failed = true;
      if (ctx->status == 200) ctx->status = 500;
    }
    return;
  }
  // With max_body 100 and 90 bytes held, a chunk of 20 would make 110 and is refused with 413.
  if (ctx->body.size() + n > w->srv->cfg.max_body) {
    ctx->failed = true;
    ctx->status = 413;
    std::string().swap(ctx->body);
    return;
  }
  ctx->body.append(data, n);
}

// MHD calls this repeatedly for one request: first with the headers and no context, then for
// chunks of the body, then with size 0 when the body is complete, and again after a resume.
enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *url, const char *method,
                           const char *, const char *upload_data, size_t *upload_data_size, void **con_cls) {
  auto *w = static_cast<worker *>(cls);
  auto *ctx = static_cast<kest_http_session_ctx *>(*con_cls);
  if (!ctx) {
    ctx = begin_request(w, c, url, method);
    *con_cls = ctx;
    // The context is already in con_cls, so on_completed frees it even if the request is refused
    // here. begin may set a sink, so the size check has to follow it.
    if (w->srv->cfg.begin) w->srv->cfg.begin(ctx, w->srv->cfg.closure);
    if (!ctx->sink && oversized(w, ctx)) return refuse(ctx, 413);
    return MHD_YES;
  }
  if (ctx->responded) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (*upload_data_size) {
    take_body(w, ctx, upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (ctx->failed) return refuse(ctx, ctx->status);
  // The call that follows a resume finds handled set, skips the handler and sends the response.
  if (!ctx->handled) {
    ctx->handled = true;
    w->srv->cfg.handler(ctx, w->srv->cfg.closure);
    // mu is held from the test through the suspend, so worker::resume falls on one side or the
    // other. If it came first, ended is set and the response goes out now; if later, it sees
    // suspended and wakes the connection. Without the lock it could resume before the suspend.
    std::unique_lock g(ctx->mu);
    if (ctx->floated && !ctx->ended.load()) {
      MHD_suspend_connection(c);
      ctx->suspended = true;
      w->suspended.fetch_add(1);
      return MHD_YES;
    }
  }
  return send_response(ctx);
}

void on_completed(void *, struct MHD_Connection *, void **con_cls, enum MHD_RequestTerminationCode) {
  auto *ctx = static_cast<kest_http_session_ctx *>(*con_cls);
  if (!ctx) return;
  // Clearing these lets the next request on the same connection float in its turn.
  if (ctx->conn && ctx->conn->current == ctx) {
    ctx->conn->current = nullptr;
    ctx->conn->floated = false;
  }
  delete ctx;
  *con_cls = nullptr;
}

void mhd_log(void *, const char *fmt, va_list ap) { kest_vlog(kest_error, nullptr, __FILE__, __LINE__, fmt, ap); }

void worker::resume(kest_http_session_ctx *ctx) {
  bool wake;
  struct MHD_Connection *c;
  {
    std::lock_guard g(ctx->mu);
    if (!ctx->floated || ctx->ended.load()) return;
    ctx->ended.store(true);
    // Copied under mu: if the request was not suspended, the worker may answer and delete ctx once
    // the lock is released, so nothing below reads ctx.
    wake = ctx->suspended;
    c = ctx->mhd;
  }
  // Until resumed the connection cannot complete, so ctx and c stay valid.
  // MHD in external-poll mode leaves running the daemon after a resume to
  // its caller: have the worker run it on its next pass.
  if (wake) {
    MHD_resume_connection(c);
    suspended.fetch_sub(1);
    kick.store(true);
    eventer_loop_wakeup(tid);
  }
  // Comes last, because at a count of 0 kest_http_server_destroy may go on to tear down the
  // workers.
  srv->unfloat_one();
}

// MHD's epoll descriptor sits in the event loop, so socket activity, the MHD timer and kicks from
// resume lead to run_mhd on this one thread.
void worker_main(worker *w) {
  const union MHD_DaemonInfo *di = MHD_get_daemon_info(w->d, MHD_DAEMON_INFO_EPOLL_FD);
  w->watch = eventer_alloc_fd(on_mhd_ready, w, di->epoll_fd, EVENTER_READ);
  eventer_add(w->watch);
  run_mhd(w);
  while (!w->stop.load()) {
    eventer_loop_once(-1);
    // The flag is cleared before the pass, so a resume arriving during run_mhd sets it again and
    // gets another pass.
    if (w->kick.exchange(false)) run_mhd(w);
  }
  // MHD refuses to stop while a connection is suspended, and a resumed one
  // is only taken back by a pass of the daemon: a request floated just
  // before the stop must first be ended and passed through once more.
  while (w->suspended.load() > 0) {
    eventer_loop_once(10);
    run_mhd(w);
  }
  // suspended may have reached 0 after the last pass above; this one takes back connections
  // resumed in between.
  run_mhd(w);
  // The watch and the timer both lead to MHD_run, so they are removed before the daemon is
  // stopped.
  eventer_remove_fd(di->epoll_fd);
  eventer_free(w->watch);
  if (w->timer && eventer_remove_timer(w->timer)) eventer_free(w->timer);
  w->timer = nullptr;
  MHD_stop_daemon(w->d);
  w->d = nullptr;
}

void set_err(char **err, const std::string &msg) {
  if (err) *err = strdup(msg.c_str());
}

// A listening socket on addr:port that other workers may share.
int listen_on(const std::string &addr, unsigned short port, int *family, unsigned short *bound, std::string &why) {
  struct addrinfo hints {};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *ai = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(addr.c_str(), service.c_str(), &hints, &ai);
  if (rc != 0) {
    why = "bad address " + addr + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // The reuse options must be set before bind, and SO_REUSEPORT on each socket sharing the port.
  // IPV6_V6ONLY keeps an IPv6 listener off IPv4.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      (ai->ai_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
    why = "cannot listen on " + addr + " port " + service + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(ai);
    return -1;
  }
  *family = ai->ai_family;
  freeaddrinfo(ai);
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

struct MHD_Daemon *start_daemon(worker *w, int fd, int family) {
  // No polling-thread flag is set, so MHD starts no thread and works when run_mhd calls it.
  // Floated requests need the suspend flag.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  return MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, w, MHD_OPTION_EXTERNAL_LOGGER, mhd_log, nullptr,
                          MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_NOTIFY_CONNECTION, notify_connection, w, MHD_OPTION_NOTIFY_COMPLETED,
                          on_completed, w, MHD_OPTION_CONNECTION_TIMEOUT, w->srv->cfg.idle_timeout_s,
                          MHD_OPTION_END);
}

}  // namespace

struct kest_http_server {
  server_state st;
};

extern "C" {

// Opens the listeners for all workers before starting a thread, so on failure
// kest_http_server_destroy only has idle daemons to stop. Zero threads, max_body or idle_timeout_s
// select the defaults.
kest_http_server *kest_http_server_create(const kest_http_server_config *cfg, char **err) {
  if (err) *err = nullptr;
  if (!cfg || !cfg->handler) {
    set_err(err, "kest_http_server_create: no handler");
    return nullptr;
  }
  auto s = std::make_unique<kest_http_server>();
  server_state &st = s->st;
  st.cfg = *cfg;
  // st keeps its own copy of the address, and cfg.address is pointed at it, so the caller's string
  // may go away.
  st.address = cfg->address ? cfg->address : "127.0.0.1";
  st.cfg.address = st.address.c_str();
  if (st.cfg.threads <= 0) st.cfg.threads = KEST_HTTP_DEFAULT_THREADS;
  if (st.cfg.max_body == 0) st.cfg.max_body = KEST_HTTP_DEFAULT_MAX_BODY;
  if (st.cfg.idle_timeout_s == 0) st.cfg.idle_timeout_s = 60;
  unsigned short port = cfg->port;
  for (int i = 0; i < st.cfg.threads; i++) {
    auto w = std::make_unique<worker>();
    w->srv = &st;
    std::string why;
    int family = 0;
    // port goes in and comes back: if 0 was asked for and the first worker is given 40001, the
    // later workers ask for 40001 and share it.
    int fd = listen_on(st.address, port, &family, &port, why);
    if (fd >= 0) {
      w->d = start_daemon(w.get(), fd, family);
      if (!w->d) {
        close(fd);
        why = "cannot start the HTTP daemon on " + st.address;
      }
    }
    if (!w->d) {
      set_err(err, why);
      kest_http_server_destroy(s.release());
      return nullptr;
    }
    st.port = port;
    st.workers.push_back(std::move(w));
  }
  for (auto &w : st.workers) {
    // started lives on this stack and is captured by reference, so the loop must not move on until
    // the thread has set it. By then tid is set too, which later wakeups need.
    std::atomic<bool> started{false};
    worker *wp = w.get();
    w->thread = std::thread([wp, &started] {
      wp->tid = pthread_self();
      pthread_setname_np(pthread_self(), "kest_http");
      started.store(true);
      worker_main(wp);
    });
    while (!started.load()) std::this_thread::yield();
  }
  return s.release();
}

unsigned short kest_http_server_port(const kest_http_server *s) { return s ? s->st.port : 0; }

// Blocks without a time limit until the floated requests have ended, then stops and joins the
// workers in turn. Called on a worker thread, it would make that thread join itself.
void kest_http_server_destroy(kest_http_server *s) {
  if (!s) return;
  server_state &st = s->st;
  {
    std::unique_lock g(st.mu);
    st.cv.wait(g, [&] { return st.floated == 0; });
  }
  for (auto &w : st.workers) {
    if (w->thread.joinable()) {
      w->stop.store(true);
      eventer_loop_wakeup(w->tid);
      w->thread.join();
    } else if (w->d) {
      MHD_stop_daemon(w->d);
    }
  }
  delete s;
}

eventer_t kest_http_connection_event(kest_http_connection *conn) { return conn ? conn->event : nullptr; }

// Marks the request as floated, so on_request suspends the connection after the handler returns
// instead of answering. Returns null, with nothing counted, if there is no current request or it
// has already floated, been answered or ended. conn is read without a lock, so call this on the
// request's worker thread.
eventer_t kest_http_connection_event_float(kest_http_connection *conn) {
  if (!conn || conn->floated || !conn->current) return nullptr;
  kest_http_session_ctx *ctx = conn->current;
  {
    std::lock_guard g(ctx->mu);
    if (ctx->responded || ctx->ended.load()) return nullptr;
    ctx->floated = true;
  }
  conn->floated = true;
  static_cast<worker *>(ctx->hooks)->srv->float_one();
  return conn->event;
}

}  // extern "C"
