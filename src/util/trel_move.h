/* Moving and copying files, within and across file systems.
 *
 * A move never renames: it copies the source's bytes into the destination
 * (in the kernel with copy_file_range, or through a read-only mapping of the
 * source where the kernel cannot copy between the two files; no user-space
 * buffer either way), flushes the destination to disk and only then removes
 * the source, so the same code serves every pair
 * of file systems and a crash leaves at least one whole copy. A destination
 * that exists is truncated and overwritten and keeps its permission bits; a
 * new one gets the source's. When the first attempt fails, the
 * destination's missing directories are made (mode 0777 less the umask) and
 * the attempt is made once more. A failed attempt removes a destination
 * that it created itself; one that existed stays (truncated). Moving a file
 * onto itself fails and changes nothing.
 *
 * Steps go to the "debug/trel_move" stream, failures to "error/trel_move".
 *
 * Errors: 0 on success, -1 on failure (errno tells the last failure).
 * Threads: any; two moves of the same files at once are not coordinated. */
#ifndef MIRVEL_UTIL_TREL_MOVE_H
#define MIRVEL_UTIL_TREL_MOVE_H

#include <sys/time.h>

#include "kest/kest_eventer.h"
#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* The closure of a queued move; the job frees both strings and itself. */
typedef struct {
  char *src;
  char *dest;
} asynch_move_t;

int trel_synch_move(const char *src, const char *dest);
/* Copies src to dest and keeps src. */
int trel_synch_copy(const char *src, const char *dest);
/* Job callbacks (see kest/kest_eventer.h). In the WORK phase: moves vf's
 * src to dest (vf: heap asynch_move_t), or unlinks the path vf (heap
 * string); then frees vf and sets the event's mask to 0. Other phases do
 * nothing. Results are not reported. Return 0. */
int trel_asynch_move(eventer_t e, int mask, void *vf, struct timeval *now);
int trel_asynch_unlink(eventer_t e, int mask, void *vf, struct timeval *now);
/* Registers "trel_move_trel_asynch_unlink" and "trel_move_trel_asynch_move"
 * and opens the log streams, once. */
void trel_move_init(void);

MIRVEL_END_DECLS

#endif
