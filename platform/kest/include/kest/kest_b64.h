/* Base64 with the standard alphabet (A-Z a-z 0-9 + /) and '=' padding.
 *
 * Encoding always pads to a multiple of 4 characters. Decoding is strict:
 * whitespace is NOT skipped, every character must belong to the alphabet,
 * the input length must be a multiple of 4, '=' may only appear as one or
 * two final characters, and the unused bits before the padding must be zero.
 * Any violation gives 0. An empty input decodes to 0 bytes, so 0 also means
 * "nothing"; callers that need to tell the two apart check src_len first.
 * All functions are pure and thread-safe; no NUL is ever written. */
#ifndef KEST_B64_H
#define KEST_B64_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

/* Characters produced by encoding n bytes: 4 * ceil(n / 3), no NUL. */
size_t kest_b64_encode_len(size_t n);
/* Encodes src into dest; returns the characters written, 0 if dest_len is
 * smaller than kest_b64_encode_len(src_len). */
size_t kest_b64_encode(const unsigned char *src, size_t src_len, char *dest, size_t dest_len);
/* Bytes enough to hold the decoding of any src_len characters. */
size_t kest_b64_max_decode_len(size_t src_len);
/* Decodes src into dest; returns the byte count, 0 on malformed input or
 * when dest_len is smaller than the decoded size. */
size_t kest_b64_decode(const char *src, size_t src_len, unsigned char *dest, size_t dest_len);

KEST_END_DECLS

#endif
