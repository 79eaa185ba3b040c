/*
 * Cuts byte ranges into smaller ones by changing a pointer and a length. Parsing starts from a
 * reader over a whole buffer, narrows it by offset, prefix or separator, and can turn a position
 * back into a writable address through the rw_buffer_t it came from. A strdup_reader_t keeps its
 * heap copy in such a buffer and frees it through the same pointer.
 */
#include "util/mem_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
constexpr mem_reader_t k_empty{nullptr, 0};

mem_reader_t view(const char *p, size_t n) { return mem_reader_t{p, n}; }
}  // namespace

extern "C" {

void mem_reader_init_empty(mem_reader_t *m) { *m = k_empty; }

void mem_reader_init_mem(mem_reader_t *m, const void *buffer, size_t buffer_size) {
  *m = view(static_cast<const char *>(buffer), buffer_size);
}

size_t mem_reader_try_advance(const mem_reader_t *input, size_t size, mem_reader_t *output) {
  // Copied first because output may be the same object as input, and writing it would change the
  // values still being read.
  mem_reader_t in = *input;
  if (size > in.input_buffer_size) {
    *output = k_empty;
    // The result tells the caller about the shortfall: asking 10 bytes of a 4-byte input returns
    // 4.
    return in.input_buffer_size;
  }
  *output = view(in.input_buffer + size, in.input_buffer_size - size);
  return size;
}

kest_boolean mem_reader_try_truncate(const mem_reader_t *input, size_t size, mem_reader_t *output) {
  mem_reader_t in = *input;
  if (size > in.input_buffer_size) {
    *output = k_empty;
    return false;
  }
  *output = view(in.input_buffer, size);
  return true;
}

void mem_reader_truncate_to(const mem_reader_t *input, const mem_reader_t *advanced, size_t advance_undo,
                            mem_reader_t *output) {
  mem_reader_t in = *input;
  // Compared as integers, since advanced may point outside input. Testing stop < start first keeps
  // the unsigned subtractions from wrapping. With input at 100, advanced at 110 and an undo of 1,
  // the output is 9 bytes long.
  auto start = reinterpret_cast<uintptr_t>(in.input_buffer);
  auto stop = reinterpret_cast<uintptr_t>(advanced->input_buffer);
  if (in.input_buffer == nullptr || advanced->input_buffer == nullptr || stop < start ||
      stop - start > in.input_buffer_size || stop - start < advance_undo) {
    *output = k_empty;
    return;
  }
  *output = view(in.input_buffer, stop - start - advance_undo);
}

const char *mem_reader_get_buffer(const mem_reader_t *input) { return input->input_buffer; }
size_t mem_reader_get_buffer_size(const mem_reader_t *input) { return input->input_buffer_size; }

size_t mem_reader_find_pos_after_sep(const mem_reader_t *input, char sep, mem_reader_t *output) {
  mem_reader_t in = *input;
  if (in.input_buffer_size == 0) {
    *output = k_empty;
    return 0;
  }
  auto *hit = static_cast<const char *>(memchr(in.input_buffer, sep, in.input_buffer_size));
  if (!hit) {
    *output = k_empty;
    // One past the size cannot be mistaken for a hit: "ab," returns 3, its size, while "abc"
    // returns 4.
    return in.input_buffer_size + 1;
  }
  size_t after = size_t(hit - in.input_buffer) + 1;
  *output = view(hit + 1, in.input_buffer_size - after);
  return after;
}

size_t mem_reader_find_pos_after_sep_from_end(const mem_reader_t *input, char sep, mem_reader_t *output) {
  mem_reader_t in = *input;
  // An empty view may have a null pointer, so memrchr is skipped for it. For '.' in "a.b.c" the
  // result is 4 and the output "c".
  const void *hit_v = in.input_buffer_size ? memrchr(in.input_buffer, sep, in.input_buffer_size) : nullptr;
  if (!hit_v) {
    *output = k_empty;
    return 0;
  }
  auto *hit = static_cast<const char *>(hit_v);
  size_t after = size_t(hit - in.input_buffer) + 1;
  *output = view(hit + 1, in.input_buffer_size - after);
  return after;
}

kest_boolean mem_reader_advance_if_match(const mem_reader_t *input, const char *cmp, size_t cmp_len,
                                         mem_reader_t *output) {
  mem_reader_t in = *input;
  // An empty cmp matches any input without calling memcmp, which must not be given null pointers.
  if (in.input_buffer_size >= cmp_len && (cmp_len == 0 || memcmp(in.input_buffer, cmp, cmp_len) == 0)) {
    *output = view(in.input_buffer + cmp_len, in.input_buffer_size - cmp_len);
    return true;
  }
  *output = in;
  return false;
}

void rw_buffer_init(rw_buffer_t *s) { s->mem = k_empty; }

void rw_buffer_fill(rw_buffer_t *s, char *input, size_t input_len) { s->mem = view(input, input_len); }

void rw_buffer_get_reader(const rw_buffer_t *s, mem_reader_t *output) { *output = s->mem; }

kest_boolean rw_buffer_write_preceding_byte(rw_buffer_t *s, const mem_reader_t *successor, char write_char) {
  auto base = reinterpret_cast<uintptr_t>(s->mem.input_buffer);
  auto succ = reinterpret_cast<uintptr_t>(successor->input_buffer);
  // The start must lie strictly above base, so that the byte before it is inside s. In a 5-byte
  // buffer, a successor at offset 5 writes offset 4.
  if (successor->input_buffer == nullptr || s->mem.input_buffer == nullptr || succ <= base ||
      succ - base > s->mem.input_buffer_size)
    return false;
  const_cast<char *>(successor->input_buffer)[-1] = write_char;
  return true;
}

char *rw_buffer_get_buffer(rw_buffer_t *s, const mem_reader_t *pos) {
  auto base = reinterpret_cast<uintptr_t>(s->mem.input_buffer);
  auto p = reinterpret_cast<uintptr_t>(pos->input_buffer);
  if (pos->input_buffer == nullptr || s->mem.input_buffer == nullptr || p < base) return nullptr;
  // Subtracting avoids an overflowing sum, and the first test keeps the subtraction from wrapping.
  // In 10 bytes, a pos at 4 may be 6 long but not 7.
  if (p - base > s->mem.input_buffer_size || pos->input_buffer_size > s->mem.input_buffer_size - (p - base))
    return nullptr;
  return const_cast<char *>(pos->input_buffer);
}

void strdup_reader_init(strdup_reader_t *s) { rw_buffer_init(&s->to_free); }

void strdup_reader_cleanup(strdup_reader_t *s) {
  // free accepts the null pointer of an empty reader; the reset after it makes a second cleanup
  // harmless.
  free(const_cast<char *>(s->to_free.mem.input_buffer));
  rw_buffer_init(&s->to_free);
}

kest_boolean strdup_reader_try_fill(strdup_reader_t *s, const char *input) {
  // The old copy goes first, so s must have been initialised and input must not point into that
  // copy.
  strdup_reader_cleanup(s);
  if (!input) return false;
  char *copy = strdup(input);
  if (!copy) return false;
  rw_buffer_fill(&s->to_free, copy, strlen(copy));
  return true;
}

// Do not refill the returned buffer: its start is the pointer that cleanup frees.
rw_buffer_t *strdup_reader_get_buffer(strdup_reader_t *s) { return &s->to_free; }

}  // extern "C"
