/* UUIDs as 16 bytes and their 36-character text form 8-4-4-4-12.
 * All functions are thread-safe. */
#ifndef KEST_UUID_H
#define KEST_UUID_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

#ifndef _UUID_UUID_H
typedef unsigned char uuid_t[16];
#endif

/* Parses the first 36 characters of `in` as hexadecimal digits of either case
 * in the form 8-4-4-4-12. Characters after the 36th are not looked at, so a
 * UUID followed by more text (a path, a name) parses; callers that need the
 * exact text compare the first 36 characters with the canonical form.
 * Returns 0 on success, -1 (uu unchanged) otherwise, also for NULL. */
int kest_uuid_parse(const char *in, uuid_t uu);
/* Writes 36 lower-case characters and a NUL (37 bytes) to out. */
void kest_uuid_unparse_lower(const uuid_t uu, char *out);
/* A random version-4 UUID (variant 10xx). */
void kest_uuid_generate(uuid_t uu);
/* memcmp order: <0, 0, >0. */
int kest_uuid_compare(const uuid_t a, const uuid_t b);
void kest_uuid_copy(uuid_t dst, const uuid_t src);
void kest_uuid_clear(uuid_t uu);
/* 1 when all 16 bytes are zero, else 0. */
int kest_uuid_is_null(const uuid_t uu);

KEST_END_DECLS

#endif
