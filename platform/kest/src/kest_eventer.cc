// Per-thread event loops over epoll: timers, descriptor watches and the
// completions that job queues hand back to owner threads.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kest/kest_log.h"
#include "kest_eventer_internal.hh"

namespace {

int64_t tv_us(const struct timeval &tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; }

// Wall-clock time, the same clock eventer_alloc_timer uses by default, so due times can be
// compared with it directly.
int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv_us(tv);
}

uint32_t to_epoll(int mask) {
  uint32_t ev = 0;
  // EPOLLRDHUP also wakes a reader when the peer shuts down just its sending side.
  if (mask & EVENTER_READ) ev |= EPOLLIN | EPOLLRDHUP;
  if (mask & EVENTER_WRITE) ev |= EPOLLOUT;
  if (mask & EVENTER_EXCEPTION) ev |= EPOLLPRI;
  return ev;
}

int from_epoll(uint32_t ev, int wanted) {
  int mask = 0;
  if (ev & (EPOLLIN | EPOLLRDHUP)) mask |= EVENTER_READ;
  if (ev & EPOLLOUT) mask |= EVENTER_WRITE;
  if (ev & EPOLLPRI) mask |= EVENTER_EXCEPTION;
  // Errors and hang-ups wake whatever the watcher waits for, so a reader
  // sees its end of file and a writer its failed write.
  if (ev & (EPOLLERR | EPOLLHUP)) mask |= EVENTER_EXCEPTION | (wanted & (EVENTER_READ | EVENTER_WRITE));
  return mask;
}

// Cannot collide with a descriptor's tag, whose low half is a non-negative fd and so is never all
// ones.
constexpr uint64_t kWakeTag = ~uint64_t{0};

struct loop {
  int ep = -1;
  int wake = -1;
  // Owner thread only.
  std::map<std::pair<int64_t, uint64_t>, eventer_t> timers;
  std::unordered_map<int, eventer_t> fds;
  // Numbers the events added to this loop, starting at 1. It separates timers due at the same
  // microsecond and tells successive watches of one descriptor number apart.
  uint64_t seq = 0;
  // Any thread.
  std::mutex posted_mu;
  std::vector<eventer_t> posted;
  bool dead = false;
  std::atomic<bool> stop{false};

  loop() {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    kestAssert(ep >= 0 && wake >= 0);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    kestAssert(epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) == 0);
  }
  loop(const loop &) = delete;
  loop &operator=(const loop &) = delete;
  // Runs when the last shared_ptr holder lets go, which may be on a posting thread. Events left
  // over are freed without a callback; their closures are not freed and watched descriptors are
  // not closed.
  ~loop() {
    for (auto &t : timers) delete t.second;
    for (auto &f : fds) delete f.second;
    for (auto *e : posted) delete e;
    close(ep);
    close(wake);
  }

  // Wakeups add up in the eventfd counter, so several signals before the loop wakes cost a single
  // wakeup.
  void signal() {
    uint64_t one = 1;
    ssize_t rc;
    do rc = write(wake, &one, sizeof one);
    while (rc < 0 && errno == EINTR);
  }
  // The first read resets the counter and the next one fails with EAGAIN, which ends the loop; on
  // a blocking descriptor it would hang.
  void drain_wake() {
    uint64_t v;
    while (read(wake, &v, sizeof v) > 0) {
    }
  }
};

struct registry {
  std::mutex mu;
  std::unordered_map<pthread_t, std::shared_ptr<loop>> loops;
};

registry &reg() {
  static auto *r = new registry;  // outlives every thread's exit
  return *r;
}

// Creates the loop on first request, so another thread can post to or stop a thread that has not
// touched its loop yet; my_loop later picks up the same one.
std::shared_ptr<loop> loop_for(pthread_t t) {
  auto &r = reg();
  std::lock_guard g(r.mu);
  auto &slot = r.loops[t];
  if (!slot) slot = std::make_shared<loop>();
  return slot;
}

// The thread's loop leaves the registry when the thread exits; posters that
// still hold it see it dead and free what they would have handed over.
struct thread_loop {
  std::shared_ptr<loop> l;
  ~thread_loop() {
    if (!l) return;
    {
      auto &r = reg();
      std::lock_guard g(r.mu);
      auto it = r.loops.find(pthread_self());
      if (it != r.loops.end() && it->second == l) r.loops.erase(it);
    }
    std::vector<eventer_t> left;
    {
      std::lock_guard g(l->posted_mu);
      // Marking the loop dead and taking the queue under one hold of the lock leaves no gap: an
      // event is either in left or refused to its poster.
      l->dead = true;
      left.swap(l->posted);
    }
    for (auto *e : left) delete e;
  }
};

thread_local thread_loop t_loop;

loop &my_loop() {
  // Cached per thread, so the registry mutex is needed just once for a thread's own loop.
  if (!t_loop.l) t_loop.l = loop_for(pthread_self());
  return *t_loop.l;
}

int run_posted(loop &l) {
  std::vector<eventer_t> batch;
  {
    std::lock_guard g(l.posted_mu);
    if (l.posted.empty()) return 0;
    // Swapping the queue out lets callbacks run without the lock, so they can cause new posts;
    // those wait for the next call.
    batch.swap(l.posted);
  }
  for (auto *e : batch) {
    kest_ev::call(e, EVENTER_ASYNCH_COMPLETE);
    delete e;
  }
  return int(batch.size());
}

// Due timers all leave the map before the first callback runs, so a callback that adds an already
// due timer cannot keep this pass going forever. Each event is freed after its callback, so a
// repeating timer has to add a new one.
int run_due_timers(loop &l) {
  if (l.timers.empty()) return 0;
  int64_t now = now_us();
  std::vector<eventer_t> due;
  auto it = l.timers.begin();
  while (it != l.timers.end() && it->first.first <= now) {
    due.push_back(it->second);
    it = l.timers.erase(it);
  }
  for (auto *e : due) {
    kest_ev::call(e, EVENTER_TIMER);
    delete e;
  }
  return int(due.size());
}

int run_ready(loop &l, const struct epoll_event &ev) {
  int fd = int(uint32_t(ev.data.u64));
  uint64_t gen = ev.data.u64 >> 32;
  auto it = l.fds.find(fd);
  // An earlier callback in the same batch may have removed this descriptor and watched the same
  // number again; the new watch has another seq, so the stale event is dropped.
  if (it == l.fds.end() || (it->second->seq & 0xffffffffu) != gen) return 0;  // removed this pass
  eventer_t e = it->second;
  int newmask = kest_ev::call(e, from_epoll(ev.events, e->mask));
  // The callback may have removed and freed e, so the map is searched again and e is compared as a
  // pointer before anything reads it.
  it = l.fds.find(fd);
  if (it == l.fds.end() || it->second != e) return 1;  // the callback took it off the loop
  // A returned mask of 0 ends the watch and frees the event, but closing the descriptor is left to
  // the callback.
  if (newmask == 0) {
    epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
    l.fds.erase(it);
    delete e;
  } else if (newmask != e->mask) {
    e->mask = newmask;
    struct epoll_event mod {};
    mod.events = to_epoll(newmask);
    mod.data.u64 = ev.data.u64;
    epoll_ctl(l.ep, EPOLL_CTL_MOD, fd, &mod);
  }
  return 1;
}

int wait_ms(loop &l, int timeout_ms) {
  if (l.timers.empty()) return timeout_ms;
  int64_t left = l.timers.begin()->first.first - now_us();
  // Rounds up: 300 us left gives 1 ms. Rounding down would give 0 and make the loop spin until the
  // timer came due.
  int64_t due = left <= 0 ? 0 : (left + 999) / 1000;
  if (timeout_ms < 0 || due < timeout_ms) return int(due);
  return timeout_ms;
}

struct names {
  std::shared_mutex mu;
  std::unordered_map<std::string, eventer_func_t> map;
};

names &callback_names() {
  static auto *n = new names;
  return *n;
}

eventer_t alloc(eventer::kind k, eventer_func_t f, void *closure) {
  if (!f) return nullptr;
  auto *e = new eventer;
  e->type = k;
  e->callback = f;
  e->closure = closure;
  return e;
}

}  // namespace

namespace kest_ev {

void post_completion(eventer_t e) {
  auto l = loop_for(e->owner);
  {
    std::lock_guard g(l->posted_mu);
    if (!l->dead) {
      l->posted.push_back(e);
      // From here the loop owns the event, and its thread may run and free it at any moment, so it
      // must not be touched again. A non-null e after the block means that it was refused.
      e = nullptr;
    }
  }
  if (e) {
    delete e;
    return;
  }
  l->signal();
}

}  // namespace kest_ev

extern "C" {

eventer_t eventer_alloc_asynch(eventer_func_t f, void *closure) {
  eventer_t e = alloc(eventer::kind::asynch, f, closure);
  if (e) e->mask = EVENTER_ASYNCH;
  return e;
}

// A null when means now, so the timer is due on the first pass after it is added.
eventer_t eventer_alloc_timer(eventer_func_t f, void *closure, struct timeval *when) {
  eventer_t e = alloc(eventer::kind::timer, f, closure);
  if (!e) return nullptr;
  e->mask = EVENTER_TIMER;
  if (when) {
    e->whence = *when;
  } else {
    gettimeofday(&e->whence, nullptr);
  }
  return e;
}

eventer_t eventer_alloc_fd(eventer_func_t f, void *closure, int fd, int mask) {
  if (fd < 0) return nullptr;
  eventer_t e = alloc(eventer::kind::fd, f, closure);
  if (!e) return nullptr;
  e->fd = fd;
  e->mask = mask;
  return e;
}

// Meant for events no loop holds; the loop frees the ones it runs to completion.
void eventer_free(eventer_t e) { delete e; }

// Changes the record alone; epoll learns of a mask from eventer_add or from a callback's return
// value.
void eventer_set_mask(eventer_t e, int mask) {
  if (e) e->mask = mask;
}
int eventer_get_mask(eventer_t e) { return e ? e->mask : 0; }
int eventer_get_fd(eventer_t e) { return e ? e->fd : -1; }
void *eventer_get_closure(eventer_t e) { return e ? e->closure : nullptr; }
void eventer_set_closure(eventer_t e, void *closure) {
  if (e) e->closure = closure;
}
eventer_func_t eventer_get_callback(eventer_t e) { return e ? e->callback : nullptr; }
pthread_t eventer_get_owner(eventer_t e) { return e && e->has_owner ? e->owner : pthread_t{}; }
void eventer_set_owner(eventer_t e, pthread_t owner) {
  if (!e) return;
  e->owner = owner;
  e->has_owner = true;
}
struct timeval eventer_get_whence(eventer_t e) { return e ? e->whence : timeval{}; }

// Puts the event on the calling thread's loop, replacing any owner set before, and the loop takes
// ownership of it. A descriptor can have one watch per loop.
void eventer_add(eventer_t e) {
  if (!e) return;
  kestAssert(e->type != eventer::kind::asynch);
  loop &l = my_loop();
  eventer_set_owner(e, pthread_self());
  e->seq = ++l.seq;
  if (e->type == eventer::kind::timer) {
    l.timers.emplace(std::make_pair(tv_us(e->whence), e->seq), e);
    return;
  }
  kestAssert(l.fds.find(e->fd) == l.fds.end());
  l.fds.emplace(e->fd, e);
  struct epoll_event ev {};
  ev.events = to_epoll(e->mask);
  // The low half is the descriptor and the high half the low 32 bits of seq: fd 7 with seq 3 gives
  // 0x300000007, which run_ready takes apart again.
  ev.data.u64 = ((e->seq & 0xffffffffu) << 32) | uint32_t(e->fd);
  if (epoll_ctl(l.ep, EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    // Kept on the loop, so eventer_remove_fd can still hand it back.
    kest_log(kest_error, nullptr, __FILE__, __LINE__, "eventer_add: cannot watch fd %d: %s\n", e->fd,
             strerror(errno));
  }
}

// Works on the calling thread's loop and does not free the event, which returns to the caller.
void eventer_remove_fd(int fd) {
  loop &l = my_loop();
  auto it = l.fds.find(fd);
  if (it == l.fds.end()) return;
  epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
  l.fds.erase(it);
}

kest_boolean eventer_remove_timer(eventer_t e) {
  if (!e || e->type != eventer::kind::timer) return false;
  loop &l = my_loop();
  // The key is rebuilt from the event, so whence must not change while it is queued. True gives
  // the event back to the caller; false means it was not in the map, for instance because it was
  // never added or is already being run.
  return l.timers.erase(std::make_pair(tv_us(e->whence), e->seq)) > 0;
}

int eventer_loop_once(int timeout_ms) {
  loop &l = my_loop();
  int ran = run_posted(l);
  // Having run something, the pass polls without sleeping, so the caller gets its count back
  // promptly.
  int wait = ran ? 0 : wait_ms(l, timeout_ms);
  struct epoll_event evs[64];
  int n = epoll_wait(l.ep, evs, 64, wait);
  ran += run_due_timers(l);
  // On a failed wait, such as one interrupted by a signal, n is -1 and this loop is skipped.
  // Descriptors beyond the 64 slots stay ready and show up in the next pass.
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u64 == kWakeTag) {
      l.drain_wake();
      continue;
    }
    ran += run_ready(l, evs[i]);
  }
  // Picks up completions that arrived during the wait, whose wakeup has just been drained.
  ran += run_posted(l);
  return ran;
}

void eventer_loop_run(void) {
  loop &l = my_loop();
  while (!l.stop.exchange(false)) eventer_loop_once(-1);
}

void eventer_loop_stop(pthread_t t) {
  auto l = loop_for(t);
  // Set before the signal; in the other order the loop could wake, see no request and go back to
  // sleep.
  l->stop.store(true);
  l->signal();
}

void eventer_loop_wakeup(pthread_t t) { loop_for(t)->signal(); }

void eventer_name_callback(const char *name, eventer_func_t f) {
  if (!name) return;
  auto &n = callback_names();
  std::unique_lock g(n.mu);
  // Naming a callback again replaces the earlier one.
  n.map[name] = f;
}

eventer_func_t eventer_callback_for_name(const char *name) {
  if (!name) return nullptr;
  auto &n = callback_names();
  std::shared_lock g(n.mu);
  auto it = n.map.find(name);
  return it == n.map.end() ? nullptr : it->second;
}

}  // extern "C"
