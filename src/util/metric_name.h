/* Peeling metadata blocks off metric names and parsing their stream tags.
 *
 * A name may end in blocks introduced by '|': "ST[...]" holds stream tags
 * (part of the metric's identity), "MT{...}" measurement tags (not part of
 * it). All work is done on views; nothing is copied or modified. Every
 * function is reentrant; readers and tag sets belong to the caller. */
#ifndef MIRVEL_UTIL_METRIC_NAME_H
#define MIRVEL_UTIL_METRIC_NAME_H

#include <stdbool.h>
#include <stddef.h>

#include "libmirvel_defines.h"
#include "util/mem_reader.h"
#include "yarl/yarl.h"

MIRVEL_BEGIN_DECLS

typedef enum {
  METRIC_METADATA_ITER_DONE = 0,     /* no further block at the end */
  METRIC_METADATA_ITER_REQUIRED = 1, /* a stream-tag block was peeled */
  METRIC_METADATA_ITER_OPTIONAL = 2  /* a measurement-tag block was peeled */
} metric_metadata_iter_t;

/* Peels the last block. metric_name_out (may be metric_name_in) is set to
 * the whole input, or to the input before the block's '|' when one was
 * peeled; metadata_type then views the tail's first two bytes and
 * metadata_value the tail without its first three bytes and its last. */
metric_metadata_iter_t metric_name_parse_next_metadata(const mem_reader_t *metric_name_in,
                                                       mem_reader_t *metric_name_out,
                                                       mem_reader_t *metadata_type,
                                                       mem_reader_t *metadata_value);

/* Strips the blocks and parses the single stream-tag block into
 * stream_tags. True on success: metric_name_out (may be metric_name_in)
 * views the name without the peeled blocks and stream_tags holds the tags
 * (release with yarl_metric_tagset_cleanup). False for a malformed block,
 * two stream-tag blocks, or a tag in a reserved category ("__name:",
 * "__type:", "__activity:", "__check_uuid:"); stream_tags is then empty. */
kest_boolean metric_name_v1_parse(const mem_reader_t *metric_name_in, mem_reader_t *metric_name_out,
                                  yarl_metric_tagset_t *stream_tags);

/* Opens "debug/metric_name" and "error/metric_name"; idempotent. */
void mirvel_metric_name_lib_init(void);

MIRVEL_END_DECLS

#endif
