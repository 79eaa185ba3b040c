/* Views of byte ranges through which text is parsed without copying.
 *
 * mem_reader_t views read-only memory and owns nothing; rw_buffer_t views
 * writable memory owned by its holder; strdup_reader_t owns a heap copy of
 * a string. Operations take their input by const pointer and write a
 * separate output, which may be the input object itself. None fails on a bad
 * size: out-of-range requests yield an empty output and the documented
 * result. No locks: one thread at a time, and the memory under a view must
 * outlive it. */
#ifndef MIRVEL_UTIL_MEM_READER_H
#define MIRVEL_UTIL_MEM_READER_H

#include <stddef.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

typedef struct mem_reader {
  const char *input_buffer;
  size_t input_buffer_size;
} mem_reader_t;

typedef struct rw_buffer {
  mem_reader_t mem;
} rw_buffer_t;

typedef struct strdup_reader {
  rw_buffer_t to_free;
} strdup_reader_t;

void mem_reader_init_empty(mem_reader_t *m);
void mem_reader_init_mem(mem_reader_t *m, const void *buffer, size_t buffer_size);
/* size <= input size: output is input less its first size bytes, returns
 * size. Otherwise output is empty and the input's size is returned. */
size_t mem_reader_try_advance(const mem_reader_t *input, size_t size, mem_reader_t *output);
/* size <= input size: output is the first size bytes, true. Otherwise empty, false. */
kest_boolean mem_reader_try_truncate(const mem_reader_t *input, size_t size, mem_reader_t *output);
/* output runs from the start of input to advance_undo bytes before the start
 * of advanced (a reader got by advancing input). An advanced reader that does
 * not lie within input, or an undo larger than the distance, gives empty. */
void mem_reader_truncate_to(const mem_reader_t *input, const mem_reader_t *advanced, size_t advance_undo,
                            mem_reader_t *output);
const char *mem_reader_get_buffer(const mem_reader_t *input);
size_t mem_reader_get_buffer_size(const mem_reader_t *input);
/* First sep at index i: output is what follows it, returns i+1. Not found:
 * output empty, returns size+1. Empty input: output empty, returns 0. */
size_t mem_reader_find_pos_after_sep(const mem_reader_t *input, char sep, mem_reader_t *output);
/* Last sep at index i: output is what follows it, returns i+1. Not found or
 * empty input: output empty, returns 0. */
size_t mem_reader_find_pos_after_sep_from_end(const mem_reader_t *input, char sep, mem_reader_t *output);
/* Input begins with the cmp_len bytes of cmp: output is the rest, true.
 * Otherwise output is a copy of input, false. */
kest_boolean mem_reader_advance_if_match(const mem_reader_t *input, const char *cmp, size_t cmp_len,
                                         mem_reader_t *output);

void rw_buffer_init(rw_buffer_t *s);
void rw_buffer_fill(rw_buffer_t *s, char *input, size_t input_len);
void rw_buffer_get_reader(const rw_buffer_t *s, mem_reader_t *output);
/* Writes write_char just before the start of successor, if that start is
 * non-NULL, after the start of s and at most s's size past it. */
kest_boolean rw_buffer_write_preceding_byte(rw_buffer_t *s, const mem_reader_t *successor, char write_char);
/* The writable address of pos's start, if pos lies within s; else NULL. */
char *rw_buffer_get_buffer(rw_buffer_t *s, const mem_reader_t *pos);

void strdup_reader_init(strdup_reader_t *s);
/* Frees the owned copy and makes s empty. */
void strdup_reader_cleanup(strdup_reader_t *s);
/* Replaces the owned copy with a copy of input (viewed without its NUL);
 * false, leaving s empty, if the copy cannot be made. */
kest_boolean strdup_reader_try_fill(strdup_reader_t *s, const char *input);
rw_buffer_t *strdup_reader_get_buffer(strdup_reader_t *s);

MIRVEL_END_DECLS

#endif
