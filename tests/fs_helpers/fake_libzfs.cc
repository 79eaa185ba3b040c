// A stand-in for libzfs with just the calls the free-space query makes.
// Each build variant leaves one thing out or makes one thing fail.
#include <cstddef>
#include <cstdint>

extern "C" {

int fake_zfs_live_handles = 0;
int fake_zfs_live_datasets = 0;

static int g_lib, g_ds;

void *libzfs_init(void) {
#ifdef FAKE_INITNULL
  return nullptr;
#else
  __atomic_add_fetch(&fake_zfs_live_handles, 1, __ATOMIC_RELAXED);
  return &g_lib;
#endif
}

void libzfs_fini(void *h) {
  if (h == &g_lib) __atomic_sub_fetch(&fake_zfs_live_handles, 1, __ATOMIC_RELAXED);
}

void *zfs_path_to_zhandle(void *h, const char *path, int type) {
#ifdef FAKE_NOHANDLE
  return nullptr;
#else
  if (h != &g_lib || !path || type != 1) return nullptr;
  __atomic_add_fetch(&fake_zfs_live_datasets, 1, __ATOMIC_RELAXED);
  return &g_ds;
#endif
}

#ifndef FAKE_NOCLOSE
void zfs_close(void *d) {
  if (d == &g_ds) __atomic_sub_fetch(&fake_zfs_live_datasets, 1, __ATOMIC_RELAXED);
}
#endif

int zfs_prop_get_numeric(void *d, int prop, uint64_t *value, int *src, char *buf, size_t len) {
  if (d != &g_ds || !value || !src || !buf || len != 256) return -1;
  switch (prop) {
    case 2:  // used
      *value = 500;
      return 0;
    case 3:  // available
#ifdef FAKE_AVAILFAILS
      return -1;
#else
      *value = 1000;
      return 0;
#endif
    case 5:  // compression ratio, in hundredths
      *value = 150;
      return 0;
  }
  return -1;
}

}  // extern "C"
