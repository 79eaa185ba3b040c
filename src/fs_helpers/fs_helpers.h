/* Free space where a path lies.
 *
 * fs_get_avail answers from the file-system statistics (statfs); on ZFS,
 * whose general statistics describe free space poorly, it asks libzfs for
 * the dataset's available and used space and its compression ratio. libzfs
 * is not linked: it is loaded at run time ("libzfs.so.2", else "libzfs.so"),
 * once per process; when it cannot be loaded, or lacks a function, the
 * general figures stand (a missing function is logged once on kest_notice).
 *
 * Units: bytes; the compression ratio is a plain factor (1.5 = 150%).
 * Errors: fs_get_avail returns -1.0 when the statistics cannot be read
 * (outputs other than the ratio untouched), else 0.0; ZFS failures are
 * silent. NULL outputs are skipped.
 * Threads: any; concurrent first callers wait for the one load. */
#ifndef MIRVEL_FS_HELPERS_FS_HELPERS_H
#define MIRVEL_FS_HELPERS_FS_HELPERS_H

#include <stdint.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

#define ZFS_MAGIC 0x2fc12fc1
#define ZFS_PROP_USED 2
#define ZFS_PROP_AVAILABLE 3
#define ZFS_PROP_COMPRESSRATIO 5
#define ZFS_TYPE_FILESYSTEM 1
#define ZFS_MAXNAMELEN 256

double fs_get_avail(const char *path, uint64_t *fsid, uint64_t *space_total, uint64_t *space_avail,
                    double *compressratio);
/* Overwrites what ZFS can tell about the dataset holding path: available
 * space, total (used plus available) and compression ratio. */
void zfsinfo_dlopen(const char *path, uint64_t *space_total, uint64_t *space_avail, double *compressratio);

MIRVEL_END_DECLS

#endif
