/* Compression: one-shot LZ4 frames and a streaming frame decompressor.
 *
 * Frames are standard LZ4 frames (liblz4's frame format) with a content
 * checksum, so a damaged frame is found when it is read back. Input is never
 * read past the length given and output never written past the room given.
 *
 * Ownership. kest_compress_lz4f returns a malloc'd buffer the caller frees.
 * A decompression context comes from kest_create_stream_decompress_ctx and
 * is released with kest_stream_decompress_destroy.
 *
 * Threads. Every function is reentrant; one context is used by one thread
 * at a time. */
#ifndef KEST_COMPRESS_H
#define KEST_COMPRESS_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef enum {
  KEST_COMPRESS_NONE = 0, /* bytes are copied as they are */
  KEST_COMPRESS_LZ4F = 1  /* one LZ4 frame */
} kest_compress_type;

/* The most bytes compressing len bytes as `type` can produce; 0 for an
 * unknown type. */
size_t kest_compress_bound(kest_compress_type type, size_t len);

/* Compresses in[0 .. len) into one LZ4 frame. On success returns 0 with *out
 * a malloc'd buffer of *outlen bytes (the caller frees it); on failure -1
 * with *out NULL and *outlen 0. len 0 gives a valid empty frame. */
int kest_compress_lz4f(const char *in, size_t len, unsigned char **out, size_t *outlen);

typedef struct kest_stream_decompress_ctx kest_stream_decompress_ctx_t;

/* A context that must be initialised before use; NULL if memory runs out. */
kest_stream_decompress_ctx_t *kest_create_stream_decompress_ctx(void);
/* Prepares ctx for a new stream of the given type; 0, or -1 for an unknown
 * type or when liblz4 cannot allocate. May be called again to start over. */
int kest_stream_decompress_init(kest_stream_decompress_ctx_t *ctx, kest_compress_type type);
/* Decompresses from in. On entry *consumed is the number of bytes available
 * at in and *produced the room at out; on return they are the bytes read and
 * written. Returns 0 on success (the call may stop early when out is full:
 * call again with the rest), -1 for corrupt input, a checksum mismatch, an
 * uninitialised context or a finished one fed more data that is not a
 * further frame. After -1 the context must be initialised again. */
int kest_stream_decompress(kest_stream_decompress_ctx_t *ctx, const unsigned char *in, size_t *consumed,
                           unsigned char *out, size_t *produced);
/* Ends the stream: 0 if everything fed so far formed whole frames (so the
 * output is complete), -1 for a truncated stream or after an error. */
int kest_stream_decompress_finish(kest_stream_decompress_ctx_t *ctx);
/* Releases ctx; NULL is ignored. */
void kest_stream_decompress_destroy(kest_stream_decompress_ctx_t *ctx);

KEST_END_DECLS

#endif
