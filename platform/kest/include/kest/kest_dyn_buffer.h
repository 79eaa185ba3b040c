/* A growable byte buffer that starts in an inline array, so small buffers
 * live on the stack without allocation.
 *
 * The struct is public so callers can embed it; use only the functions.
 * `data` points at static_buffer until growth moves it to the heap; after
 * growth, earlier pointers into the buffer are invalid. A buffer must not be
 * copied by value while it uses static_buffer. Not thread-safe. Allocation
 * failure is fatal (the process aborts), so the add functions never fail. */
#ifndef KEST_DYN_BUFFER_H
#define KEST_DYN_BUFFER_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

#define KEST_DYN_BUFFER_INLINE 4096

typedef struct kest_dyn_buffer {
  unsigned char *data; /* start of the bytes */
  size_t size;         /* capacity of data in bytes */
  unsigned char *pos;  /* end of the used bytes (write position) */
  unsigned char static_buffer[KEST_DYN_BUFFER_INLINE];
} kest_dyn_buffer_t;

void kest_dyn_buffer_init(kest_dyn_buffer_t *b);
/* Appends len bytes. */
void kest_dyn_buffer_add(kest_dyn_buffer_t *b, const void *data, size_t len);
/* Appends formatted text WITHOUT its NUL; a NUL is however kept in the
 * buffer just past the used bytes, so data is a C string afterwards. */
void kest_dyn_buffer_add_printf(kest_dyn_buffer_t *b, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Makes room for len more bytes after the used ones. */
void kest_dyn_buffer_ensure(kest_dyn_buffer_t *b, size_t len);
/* Where the next byte goes; valid for as many bytes as were ensured. */
unsigned char *kest_dyn_buffer_write_pointer(kest_dyn_buffer_t *b);
/* Marks len more bytes as used (after writing them at the write pointer);
 * len beyond the capacity is fatal. */
void kest_dyn_buffer_advance(kest_dyn_buffer_t *b, size_t len);
unsigned char *kest_dyn_buffer_data(kest_dyn_buffer_t *b);
/* Used bytes. */
size_t kest_dyn_buffer_used(kest_dyn_buffer_t *b);
/* Capacity in bytes. */
size_t kest_dyn_buffer_size(kest_dyn_buffer_t *b);
/* Forgets the contents, keeps the capacity. */
void kest_dyn_buffer_reset(kest_dyn_buffer_t *b);
/* Frees heap storage; the buffer is back to its initial state. */
void kest_dyn_buffer_destroy(kest_dyn_buffer_t *b);

KEST_END_DECLS

#endif
