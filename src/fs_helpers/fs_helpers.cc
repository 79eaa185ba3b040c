/*
 * Reports how much space the file system holding a path has, first from statfs and then, when the
 * type matches ZFS_MAGIC, from libzfs, whose figures overwrite the general ones. The ZFS query
 * goes through loaded(), which fills the function pointers in g_zfs on first use; after that they
 * are only read. Each query opens its own library and dataset handles and closes them before
 * returning.
 */
#include "fs_helpers/fs_helpers.h"

#include <dlfcn.h>
#include <sys/statfs.h>

#include <atomic>
#include <cstring>

#include "kest/kest_log.h"

namespace {

using zfs_init_f = void *(*)(void);
using zfs_fini_f = void (*)(void *);
using zfs_path_to_zhandle_f = void *(*)(void *, const char *, int);
using zfs_close_f = void (*)(void *);
using zfs_prop_get_numeric_f = int (*)(void *, int, uint64_t *, int *, char *, size_t);

struct zfs_lib {
  // tried picks the one thread that loads, and finished releases the threads waiting for it.
  // finished also becomes true after a failed load, so success shows only in handle being
  // non-null.
  std::atomic<bool> tried{false};
  std::atomic<bool> finished{false};
  void *handle = nullptr;
  zfs_init_f init = nullptr;
  zfs_fini_f fini = nullptr;
  zfs_path_to_zhandle_f path_to_zhandle = nullptr;
  zfs_close_f close = nullptr;
  zfs_prop_get_numeric_f prop_get_numeric = nullptr;
};

zfs_lib g_zfs;

template <class F>
bool find(void *h, const char *name, const char *what, F *out) {
  // Clears any earlier error, so that the dlerror below describes this lookup.
  dlerror();
  void *sym = dlsym(h, name);
  if (sym) {
    *out = reinterpret_cast<F>(sym);
    return true;
  }
  const char *why = dlerror();
  kest_log(kest_notice, nullptr, __FILE__, __LINE__, what, why ? why : "not found");
  return false;
}

void load() {
  void *h = dlopen("libzfs.so.2", RTLD_LAZY | RTLD_GLOBAL);
  if (!h) h = dlopen("libzfs.so", RTLD_LAZY | RTLD_GLOBAL);
  if (!h) return;
  zfs_lib &z = g_zfs;
  if (find(h, "libzfs_init", "Cannot locate libzfs_init function: %s\n", &z.init) &&
      find(h, "libzfs_fini", "Cannot locate libzfs_fini function: %s\n", &z.fini) &&
      find(h, "zfs_path_to_zhandle", "Cannot locate zfs_path_to_zhandle function: %s\n", &z.path_to_zhandle) &&
      find(h, "zfs_close", "Cannot locate zfs_close function: %s\n", &z.close) &&
      find(h, "zfs_prop_get_numeric", "Cannot locate zfs_prop_get_numeric function: %s\n", &z.prop_get_numeric)) {
    z.handle = h;
    return;
  }
  // One missing function gives up the whole library: pointers already found would dangle after
  // dlclose.
  z.init = nullptr;
  z.fini = nullptr;
  z.path_to_zhandle = nullptr;
  z.close = nullptr;
  z.prop_get_numeric = nullptr;
  dlclose(h);
}

// Loads once; later callers spin until the first one has finished.
bool loaded() {
  bool expected = false;
  if (g_zfs.tried.compare_exchange_strong(expected, true)) {
    load();
    // Pairs with the acquire load below: a waiter that sees true also sees the pointers load()
    // wrote.
    g_zfs.finished.store(true, std::memory_order_release);
  } else {
    while (!g_zfs.finished.load(std::memory_order_acquire)) __builtin_ia32_pause();
  }
  return g_zfs.handle != nullptr;
}

bool prop(void *d, int which, uint64_t *value) {
  char buf[ZFS_MAXNAMELEN];
  int source = 0;
  return g_zfs.prop_get_numeric(d, which, value, &source, buf, sizeof buf) == 0;
}

}  // namespace

extern "C" {

void zfsinfo_dlopen(const char *path, uint64_t *space_total, uint64_t *space_avail, double *compressratio) {
  if (!loaded() || !path) return;
  void *h = g_zfs.init();
  if (!h) return;
  void *d = g_zfs.path_to_zhandle(h, path, ZFS_TYPE_FILESYSTEM);
  if (!d) {
    g_zfs.fini(h);
    return;
  }
  uint64_t avail, used, ratio;
  if (prop(d, ZFS_PROP_AVAILABLE, &avail)) {
    if (space_avail) *space_avail = avail;
    // Total is the sum of both properties: 70 available and 30 used give 100. If either is
    // unreadable, the statfs total stands.
    if (prop(d, ZFS_PROP_USED, &used) && space_total) *space_total = avail + used;
  }
  // The ratio arrives in hundredths: 150 becomes 1.5.
  if (prop(d, ZFS_PROP_COMPRESSRATIO, &ratio) && compressratio) *compressratio = double(ratio) / 100.0;
  g_zfs.close(d);
  g_zfs.fini(h);
}

double fs_get_avail(const char *path, uint64_t *fsid, uint64_t *space_total, uint64_t *space_avail,
                    double *compressratio) {
  // Set before anything can fail, so errors and other file systems yield 1.0.
  if (compressratio) *compressratio = 1.0;
  struct statfs sfs;
  if (!path || statfs(path, &sfs) != 0) return -1.0;
  uint64_t id;
  static_assert(sizeof id == sizeof sfs.f_fsid);
  memcpy(&id, &sfs.f_fsid, sizeof id);
  if (fsid) *fsid = id;
  if (space_total) *space_total = uint64_t(sfs.f_blocks) * uint64_t(sfs.f_bsize);
  if (space_avail) *space_avail = uint64_t(sfs.f_bavail) * uint64_t(sfs.f_bsize);
  if (uint64_t(sfs.f_type) == uint64_t(ZFS_MAGIC)) zfsinfo_dlopen(path, space_total, space_avail, compressratio);
  return 0.0;
}

}  // extern "C"
