/* Small system helpers. All are thread-safe. */
#ifndef KEST_UTIL_H
#define KEST_UTIL_H

#include <sys/time.h>
#include <sys/types.h>

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

/* First occurrence of needle in haystack, NULL if none. An empty needle
 * matches at haystack. */
void *kest_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen);
/* Wall-clock milliseconds since the Unix epoch. */
uint64_t kest_now_ms(void);
/* The wall clock as seconds and microseconds since the epoch; tz is ignored.
 * 0 on success, -1 with errno. */
int kest_gettimeofday(struct timeval *tv, void *tz);
/* Creates every missing parent directory of `file` (not the file itself)
 * with `mode`. Existing directories are fine. 0 on success, -1 with errno
 * (ENOTDIR when a component is not a directory, EINVAL for NULL/empty). */
int mkdir_for_file(const char *file, mode_t mode);

KEST_END_DECLS

#endif
