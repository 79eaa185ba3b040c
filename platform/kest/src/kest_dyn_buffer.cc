/*
 * Collects bytes in a growable buffer that starts in storage inside the struct and moves to the
 * heap once that is full. Appends go through grow, which may move the block, so pointers from the
 * accessors are stale after an append or ensure. Direct writers call ensure, write at the write
 * pointer, then advance. An initialized struct must not be copied bytewise, because data may point
 * into the struct itself.
 */
#include "kest/kest_dyn_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/kest_log.h"

namespace {

size_t used(const kest_dyn_buffer_t *b) { return size_t(b->pos - b->data); }

void grow(kest_dyn_buffer_t *b, size_t extra) {
  size_t need = used(b) + extra;
  kestAssert(need >= extra);  // size_t overflow
  if (need <= b->size) return;
  // Capacity doubles until it fits: with size 100, 90 used and 200 extra, need is 290 and cap goes
  // 200, then 400.
  size_t cap = b->size ? b->size : KEST_DYN_BUFFER_INLINE;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  size_t n = used(b);
  unsigned char *mem;
  // The inline storage did not come from malloc, so it cannot be passed to realloc.
  if (b->data == b->static_buffer) {
    mem = static_cast<unsigned char *>(malloc(cap));
    kestAssert(mem != NULL);
    memcpy(mem, b->data, n);
  } else {
    mem = static_cast<unsigned char *>(realloc(b->data, cap));
    kestAssert(mem != NULL);
  }
  b->data = mem;
  b->size = cap;
  b->pos = mem + n;
}

}  // namespace

extern "C" {

void kest_dyn_buffer_init(kest_dyn_buffer_t *b) {
  b->data = b->static_buffer;
  b->size = sizeof b->static_buffer;
  b->pos = b->data;
}

void kest_dyn_buffer_add(kest_dyn_buffer_t *b, const void *data, size_t len) {
  if (len == 0) return;
  grow(b, len);
  memcpy(b->pos, data, len);
  b->pos += len;
}

void kest_dyn_buffer_add_printf(kest_dyn_buffer_t *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t room = b->size - used(b);
  int n = vsnprintf(reinterpret_cast<char *>(b->pos), room, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminator, so n equal to room already means a cut last character. The list
  // must be restarted, as the first pass consumed it.
  if (size_t(n) >= room) {
    grow(b, size_t(n) + 1);
    va_start(ap, fmt);
    vsnprintf(reinterpret_cast<char *>(b->pos), size_t(n) + 1, fmt, ap);
    va_end(ap);
  }
  // The terminator is not counted, so the next append overwrites it.
  b->pos += n;
}

void kest_dyn_buffer_ensure(kest_dyn_buffer_t *b, size_t len) { grow(b, len); }

unsigned char *kest_dyn_buffer_write_pointer(kest_dyn_buffer_t *b) { return b->pos; }

void kest_dyn_buffer_advance(kest_dyn_buffer_t *b, size_t len) {
  kestAssert(len <= b->size - used(b));
  b->pos += len;
}

unsigned char *kest_dyn_buffer_data(kest_dyn_buffer_t *b) { return b->data; }
size_t kest_dyn_buffer_used(kest_dyn_buffer_t *b) { return used(b); }
size_t kest_dyn_buffer_size(kest_dyn_buffer_t *b) { return b->size; }
void kest_dyn_buffer_reset(kest_dyn_buffer_t *b) { b->pos = b->data; }

void kest_dyn_buffer_destroy(kest_dyn_buffer_t *b) {
  if (b->data && b->data != b->static_buffer) free(b->data);
  kest_dyn_buffer_init(b);
}

}  // extern "C"
