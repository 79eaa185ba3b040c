// Contexts, errors, subscribers and cleaning.
#include "segq/segq.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "segq_ctx.hh"
#include "segq_sys.hh"

using namespace segq;

void segq_writer_close(segq_ctx *ctx);  // segq_writer.cc
void segq_reader_close(segq_ctx *ctx);  // segq_reader.cc

namespace {

constexpr const char *k_meta_lock = "segq.lock";

bool dir_exists(segq_ctx *ctx) {
  struct stat st;
  if (stat(ctx->path, &st) != 0) {
    fail_errno(ctx, SEGQ_ERR_FILE_OPEN, std::string("cannot open journal ") + ctx->path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    fail(ctx, SEGQ_ERR_FILE_OPEN, std::string("not a directory: ") + ctx->path);
    return false;
  }
  return true;
}

bool check_name(segq_ctx *ctx, const char *name) {
  if (valid_subscriber(name)) return true;
  fail(ctx, SEGQ_ERR_INVALID_ARG,
       std::string("bad subscriber name '") + (name ? name : "(null)") +
           "': 1 to 128 of [A-Za-z0-9._~@+-], no leading '.'");
  return false;
}

}  // namespace

extern "C" {

segq_ctx *segq_new(const char *path) {
  if (!path || !*path) return nullptr;
  auto *ctx = static_cast<segq_ctx *>(calloc(1, sizeof(segq_ctx)));
  if (!ctx) return nullptr;
  ctx->path = strdup(path);
  ctx->state = new (std::nothrow) segq_ctx_state;
  if (!ctx->path || !ctx->state) {
    free(ctx->path);
    delete ctx->state;
    free(ctx);
    return nullptr;
  }
  return ctx;
}

void segq_ctx_close(segq_ctx *ctx) {
  if (!ctx) return;
  if (ctx->state) {
    if (ctx->state->m == segq_ctx_state::mode::writer) segq_writer_close(ctx);
    if (ctx->state->m == segq_ctx_state::mode::reader) segq_reader_close(ctx);
    delete ctx->state;
  }
  free(ctx->path);
  free(ctx);
}

int segq_ctx_err(segq_ctx *ctx) { return ctx && ctx->state ? ctx->state->err : SEGQ_ERR_INVALID_ARG; }

const char *segq_ctx_err_string(segq_ctx *ctx) {
  return ctx && ctx->state ? ctx->state->errstr.c_str() : "no context";
}

int segq_ctx_set_multi_process(segq_ctx *ctx, int on) {
  if (!ctx) return -1;
  ctx->state->multi = on != 0;
  return 0;
}

int segq_get_checkpoint(segq_ctx *ctx, const char *subscriber, segq_id *id) {
  if (!ctx || !id) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_get_checkpoint: NULL argument");
  if (!check_name(ctx, subscriber) || !dir_exists(ctx)) return -1;
  int rc = read_checkpoint_file(ctx->path, subscriber, id);
  if (rc == SEGQ_ERR_INVALID_SUBSCRIBER) return fail(ctx, rc, std::string("no subscriber ") + subscriber);
  if (rc == SEGQ_ERR_CHECKPOINT_CORRUPT)
    return fail(ctx, rc, "corrupt checkpoint file " + join(ctx->path, std::string(subscriber) + ".cp"));
  if (rc != SEGQ_OK)
    return fail_errno(ctx, rc, "cannot read " + join(ctx->path, std::string(subscriber) + ".cp"), errno);
  clear_err(ctx);
  return 0;
}

int segq_ctx_add_subscriber(segq_ctx *ctx, const char *name, int whence) {
  if (!ctx) return -1;
  if (!check_name(ctx, name) || !dir_exists(ctx)) return -1;
  if (whence != SEGQ_BEGIN && whence != SEGQ_END)
    return fail(ctx, SEGQ_ERR_INVALID_ARG, "whence must be SEGQ_BEGIN or SEGQ_END");
  // Under the lock, so that a clean cannot remove the segment this
  // subscriber is about to start in.
  file_lock lk(ctx->path, k_meta_lock, true);
  if (!lk.held()) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, join(ctx->path, k_meta_lock), lk.error());
  segq_id id{0, 0};
  int e = 0;
  if (whence == SEGQ_END) {
    if (!last_position(ctx->path, &id, &e)) return fail_errno(ctx, SEGQ_ERR_FILE_READ, ctx->path, e);
  } else {
    std::vector<uint32_t> logs;
    if (!list_segments(ctx->path, &logs)) return fail_errno(ctx, SEGQ_ERR_FILE_READ, ctx->path, errno);
    if (!logs.empty()) id.log = logs.front();
  }
  uint8_t bytes[k_cp_size];
  encode_cp(bytes, id);
  const std::string final_path = join(ctx->path, std::string(name) + ".cp");
  std::string tmp = write_temp(ctx->path, bytes, sizeof bytes);
  if (tmp.empty())
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot write checkpoint in " + std::string(ctx->path),
                      errno);
  // link, unlike rename, refuses to replace an existing subscriber.
  int r = sys::g.link(tmp.c_str(), final_path.c_str());
  int le = errno;
  sys::g.unlink(tmp.c_str());
  if (r != 0) {
    if (le == EEXIST) return fail(ctx, SEGQ_ERR_SUBSCRIBER_EXISTS, std::string("subscriber exists: ") + name);
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot create " + final_path, le);
  }
  if (sync_dir(ctx->path) != 0) return fail_errno(ctx, SEGQ_ERR_FILE_SYNC, ctx->path, errno);
  clear_err(ctx);
  return 0;
}

int segq_ctx_remove_subscriber(segq_ctx *ctx, const char *name) {
  if (!ctx) return -1;
  if (!check_name(ctx, name) || !dir_exists(ctx)) return -1;
  file_lock lk(ctx->path, k_meta_lock, true);
  if (!lk.held()) return fail_errno(ctx, SEGQ_ERR_FILE_OPEN, join(ctx->path, k_meta_lock), lk.error());
  const std::string p = join(ctx->path, std::string(name) + ".cp");
  if (sys::g.unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return fail(ctx, SEGQ_ERR_INVALID_SUBSCRIBER, std::string("no subscriber ") + name);
    return fail_errno(ctx, SEGQ_ERR_FILE_WRITE, "cannot remove " + p, errno);
  }
  if (sync_dir(ctx->path) != 0) return fail_errno(ctx, SEGQ_ERR_FILE_SYNC, ctx->path, errno);
  clear_err(ctx);
  return 0;
}

int segq_ctx_list_subscribers(segq_ctx *ctx, char ***names) {
  if (!ctx || !names) return fail(ctx, SEGQ_ERR_INVALID_ARG, "segq_ctx_list_subscribers: NULL argument");
  *names = nullptr;
  if (!dir_exists(ctx)) return -1;
  std::vector<std::string> v;
  if (!list_subscriber_names(ctx->path, &v)) return fail_errno(ctx, SEGQ_ERR_FILE_READ, ctx->path, errno);
  char **arr = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
  if (!arr) return fail(ctx, SEGQ_ERR_NO_MEMORY, "out of memory");
  for (size_t i = 0; i < v.size(); i++) {
    arr[i] = strdup(v[i].c_str());
    if (!arr[i]) {
      segq_ctx_list_subscribers_dispose(ctx, arr);
      return fail(ctx, SEGQ_ERR_NO_MEMORY, "out of memory");
    }
  }
  *names = arr;
  clear_err(ctx);
  return int(v.size());
}

void segq_ctx_list_subscribers_dispose(segq_ctx *, char **names) {
  if (!names) return;
  for (char **p = names; *p; p++) free(*p);
  free(names);
}

int segq_clean(const char *path) {
  if (!path || !*path) return -1;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  file_lock lk(path, k_meta_lock, true);
  if (!lk.held()) return -1;
  std::vector<sub_cp> cps;
  std::string bad;
  int code;
  // An unreadable checkpoint could be the lowest: remove nothing.
  if (!read_all_checkpoints(path, &cps, &bad, &code)) return -1;
  if (cps.empty()) return 0;
  uint32_t min_log = UINT32_MAX;
  for (auto &c : cps) min_log = std::min(min_log, c.id.log);
  std::vector<uint32_t> logs;
  if (!list_segments(path, &logs) || logs.empty()) return 0;
  const uint32_t hi = logs.back();
  int removed = 0;
  for (uint32_t log : logs) {
    if (log >= min_log || log == hi) break;
    // The data file first: the segment is gone at once, a left index is
    // only litter that the next clean takes.
    if (sys::g.unlink(join(path, seg_name(log)).c_str()) != 0 && errno != ENOENT) return -1;
    sys::g.unlink(join(path, idx_name(log)).c_str());
    removed++;
  }
  // Index files whose segment is gone, and temporary files of processes
  // that died before renaming them.
  if (DIR *d = opendir(path)) {
    std::vector<std::string> litter;
    while (struct dirent *e = readdir(d)) {
      uint32_t log;
      long pid = 0;
      if (parse_idx_name(e->d_name, &log) && log < min_log && log != hi &&
          !file_exists(join(path, seg_name(log))))
        litter.push_back(e->d_name);
      else if (sscanf(e->d_name, ".tmp.%ld.", &pid) == 1 && pid > 0 && kill(pid_t(pid), 0) != 0 &&
               errno == ESRCH)
        litter.push_back(e->d_name);
    }
    closedir(d);
    for (auto &name : litter) sys::g.unlink(join(path, name).c_str());
  }
  if (removed && sync_dir(path) != 0) return -1;
  return removed;
}

}  // extern "C"
