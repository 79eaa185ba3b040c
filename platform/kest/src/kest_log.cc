/*
 * Keeps named log streams in a registry and writes printf-style messages to their descriptors. A
 * lookup or a configuration finds or creates the stream under the registry lock; streams are not
 * removed, so a returned pointer stays usable. Each change to the enabled state or the descriptor
 * is folded into one flag, and a logging call checks for material output before it formats
 * anything, then writes under a separate lock so that slow output does not hold up lookups.
 */
#include "kest/kest_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct kest_log_stream {
  // First, where kestL reads it without a call: enabled and with an output.
  std::atomic<int> material;
  const char *name;
  std::atomic<bool> enabled;
  std::atomic<int> fd;
  // Set by kest_log_stream_configure. A stream made only by a lookup keeps false here, and
  // kest_log_stream_exists reports it as absent.
  std::atomic<bool> configured;
};
static_assert(offsetof(kest_log_stream, material) == 0 && sizeof(std::atomic<int>) == sizeof(int));

namespace {

// The first value must match what refresh_material would compute, since that runs for these only
// after a change: debug starts at 0 because it is off, although it has descriptor 2.
kest_log_stream g_debug{0, "debug", false, 2, true};
kest_log_stream g_error{1, "error", true, 2, true};
kest_log_stream g_notice{1, "notice", true, 2, true};

struct registry {
  std::mutex mu;
  std::unordered_map<std::string, kest_log_stream *> by_name{
      {"debug", &g_debug}, {"error", &g_error}, {"notice", &g_notice}};
  std::mutex write_mu;
};

registry &reg() {
  static registry *r = new registry;  // never destroyed: streams outlive static teardown
  return *r;
}

// The caller holds r.mu. A created stream is off and has descriptor -1, so it stays silent until
// it has an output and is enabled. The name is copied because the caller's string may not last.
kest_log_stream *find_locked(registry &r, const char *name, bool create) {
  auto it = r.by_name.find(name);
  if (it != r.by_name.end()) return it->second;
  if (!create) return nullptr;
  auto *ls = new kest_log_stream{0, strdup(name), false, -1, false};
  r.by_name.emplace(name, ls);
  return ls;
}

int open_output(const char *output) {
  if (strcmp(output, "stderr") == 0) return 2;
  if (strcmp(output, "stdout") == 0) return 1;
  int fd;
  do fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    // A short write advances the buffer: if 4 of 10 bytes go out, the next call offers the other
    // 6. An error other than EINTR drops the rest of the message without a report.
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    buf += n;
    len -= size_t(n);
  }
}

// Called with the registry lock held after enabled or fd changed, so the
// last writer always publishes the current pair.
void refresh_material(kest_log_stream *ls) {
  ls->material.store(ls->enabled.load() && ls->fd.load() >= 0 ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int kest_log_global_on = 0;

kest_log_stream_t kest_debug = &g_debug;
kest_log_stream_t kest_error = &g_error;
kest_log_stream_t kest_notice = &g_notice;

kest_log_stream_t kest_log_stream_find(const char *name) {
  if (!name) return nullptr;
  auto &r = reg();
  std::lock_guard g(r.mu);
  return find_locked(r, name, true);
}

kest_boolean kest_log_stream_exists(const char *name) {
  if (!name) return false;
  auto &r = reg();
  std::lock_guard g(r.mu);
  auto *ls = find_locked(r, name, false);
  return ls && ls->configured.load(std::memory_order_acquire);
}

kest_log_stream_t kest_log_stream_configure(const char *name, const char *output, kest_boolean enabled) {
  if (!name) return nullptr;
  // -2 means no output was given and keeps the current descriptor, while a failed open gives -1.
  // Opening comes before the lookup, so a failure neither creates nor alters a stream.
  int fd = -2;
  if (output) {
    fd = open_output(output);
    if (fd < 0) return nullptr;
  }
  auto &r = reg();
  std::lock_guard g(r.mu);
  auto *ls = find_locked(r, name, true);
  if (fd != -2) {
    int old = ls->fd.exchange(fd);
    // Earlier file outputs stay open: a concurrent writer may still hold them.
    (void)old;
  }
  ls->enabled.store(enabled);
  refresh_material(ls);
  ls->configured.store(true, std::memory_order_release);
  return ls;
}

kest_boolean kest_log_stream_has_output(kest_log_stream_t ls) { return ls && ls->fd.load() >= 0; }

const char *kest_log_stream_get_name(kest_log_stream_t ls) { return ls ? ls->name : nullptr; }
void kest_log_stream_enable(kest_log_stream_t ls) {
  if (!ls) return;
  std::lock_guard g(reg().mu);
  ls->enabled.store(true);
  refresh_material(ls);
}
// A message that passed the check in kest_vlog before this call may still be written after it
// returns.
void kest_log_stream_disable(kest_log_stream_t ls) {
  if (!ls) return;
  std::lock_guard g(reg().mu);
  ls->enabled.store(false);
  refresh_material(ls);
}
kest_boolean kest_log_stream_is_enabled(kest_log_stream_t ls) { return ls && ls->enabled.load(); }

kest_boolean kest_log_has_material_output(kest_log_stream_t ls) { return kest_log_fast_material(ls); }

kest_boolean kest_log_global_enabled(void) {
  return __atomic_load_n(&kest_log_global_on, __ATOMIC_RELAXED) != 0;
}
void kest_log_set_global_enabled(kest_boolean on) {
  __atomic_store_n(&kest_log_global_on, on ? 1 : 0, __ATOMIC_SEQ_CST);
}

void kest_log_go_synch(void) {
  // Output is always written synchronously; only the C stdio buffers remain.
  fflush(nullptr);
}

void kest_vlog(kest_log_stream_t ls, const void *, const char *, int, const char *fmt, va_list ap) {
  if (!kest_log_has_material_output(ls)) return;
  char small[1024];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  const char *out = small;
  std::vector<char> big;
  // n leaves out the terminating NUL: 1023 characters fit in small, 1024 need a heap buffer of
  // 1025.
  if (size_t(n) >= sizeof small) {
    big.resize(size_t(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap);
    out = big.data();
  }
  auto &r = reg();
  std::lock_guard g(r.write_mu);  // one message is never interleaved with another
  write_all(ls->fd.load(), out, size_t(n));
}

void kest_log(kest_log_stream_t ls, const void *now, const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kest_vlog(ls, now, file, line, fmt, ap);
  va_end(ap);
}

}  // extern "C"
