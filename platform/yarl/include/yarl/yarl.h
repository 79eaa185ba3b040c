/* Metric names with stream tags: canonical form and parsed tag sets.
 *
 * Name syntax. A metric name is a base name followed by zero or more tag
 * blocks: "|ST[tags]" (stream tags, part of the metric's identity) and
 * "|MT{tags}" (measurement tags, which describe one measurement). The base
 * name runs up to the first "|ST[" or "|MT{"; it may hold any byte but NUL
 * (a '|' not followed by a block opener is plain text). After a block only
 * another block or the end of the name may follow.
 *
 * Tag syntax. Tags inside a block are separated by ','. A tag is
 * "category:value"; a tag without ':' is a category with an empty value.
 * The category must not be empty. A part is either plain text, which may
 * hold any byte but NUL and , | [ ] { } " (and, in the category, ':'), or
 * quoted as b"BASE64" (standard alphabet, '=' padding, strict), which may
 * hold any bytes, e.g. b"aGVsbG8sIHdvcmxk" for "hello, world". A quoted part
 * and its plain spelling mean the same tag. The canonical form writes a
 * part plainly only when all its bytes are printable ASCII other than space
 * and the bytes above; otherwise quoted.
 * Limits (after decoding): category with its ':' at most 255 bytes, whole
 * tag at most 65535 bytes.
 *
 * Canonical form. The base name unchanged; then the stream-tag blocks, then
 * the measurement-tag blocks, each with its tags sorted (byte order of the
 * category, then of the value), duplicates removed, and each part written
 * plainly when it can be, quoted otherwise; empty blocks are dropped.
 * Canonicalisation is idempotent. Several blocks of one kind stay separate
 * unless merging is asked for, so a name with two stream-tag blocks keeps
 * both (and is refused by callers that allow only one).
 *
 * Thread-safety: every function is reentrant; a tag set or context belongs
 * to one thread at a time. */
#ifndef YARL_YARL_H
#define YARL_YARL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

/* Refusal codes of the functions below (all negative). */
#define YARL_ERR_SYNTAX (-1)   /* a block or tag that does not follow the syntax */
#define YARL_ERR_QUOTING (-2)  /* a b"..." part that is not valid base64 */
#define YARL_ERR_NUL (-3)      /* a NUL byte in the base name */
#define YARL_ERR_TOO_LONG (-4) /* a tag over the limits above */
#define YARL_ERR_REFUSED (-5)  /* the validation function refused a tag */
#define YARL_ERR_NOMEM (-6)

/* One tag, in decoded form: `tag` points to total_size bytes, the category
 * with its ':' (category_size bytes) followed by the value. */
typedef struct {
  uint16_t total_size;
  uint8_t category_size;
  const char *tag;
} yarl_metric_tag_t;

/* Sorted, duplicate-free tags owned by the set. canonical_size is the length
 * of the canonical text of the tags (joined by ',', without the block's
 * brackets). Release with yarl_metric_tagset_cleanup. */
typedef struct {
  yarl_metric_tag_t *tags;
  int tag_count;
  int canonical_size;
} yarl_metric_tagset_t;

typedef struct yarl_metric_tagset_context yarl_metric_tagset_context_t;

/* Called for each tag with its decoded category (including the ':', counted
 * in cat_len) and value; false refuses the tag. */
typedef bool (*yarl_metric_tag_validate_fn)(const char *cat, size_t cat_len, const char *val, size_t val_len);

/* Parses len bytes of tag text (the inside of a block) into set; an empty
 * text gives an empty set. 0 on success; a negative code otherwise, and set
 * is then empty. NULL text with len 0 is the empty text. */
int yarl_metric_tagset_init(yarl_metric_tagset_t *set, const char *text, size_t len);
/* A context, NULL without memory. Free with yarl_metric_tagset_context_free. */
yarl_metric_tagset_context_t *yarl_metric_tagset_context_alloc(void);
void yarl_metric_tagset_context_set_validate_function(yarl_metric_tagset_context_t *ctx,
                                                      yarl_metric_tag_validate_fn fn);
void yarl_metric_tagset_context_free(yarl_metric_tagset_context_t *ctx);
/* As yarl_metric_tagset_init, also refusing (YARL_ERR_REFUSED) when ctx's
 * validation function refuses any tag. ctx may be NULL. */
int yarl_metric_tagset_init_with_context(yarl_metric_tagset_t *set, const char *text, size_t len,
                                         yarl_metric_tagset_context_t *ctx);
/* Releases what an init made; the set is empty afterwards. NULL is ignored. */
void yarl_metric_tagset_cleanup(yarl_metric_tagset_t *set);

/* Writes the canonical form of the in_len bytes at `in` to out (at most
 * out_len bytes) and returns its length, which may exceed out_len (then the
 * output is cut short); a negative code when the name is refused.
 * sort_tags: sort and deduplicate the tags of each block (otherwise keep
 * their order, still normalising their spelling). null_terminate: write a
 * NUL after the name when it fits (not counted in the result).
 * merge_blocks: join all stream-tag blocks into one, and all
 * measurement-tag blocks into one. */
ssize_t yarl_metric_canonicalize_ex(const char *in, size_t in_len, char *out, size_t out_len, bool sort_tags,
                                    bool null_terminate, bool merge_blocks);
/* yarl_metric_canonicalize_ex(in, in_len, out, out_len, true, true, false). */
ssize_t yarl_metric_canonicalize(const char *in, size_t in_len, char *out, size_t out_len);

KEST_END_DECLS

#endif
