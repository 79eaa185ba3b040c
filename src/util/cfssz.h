/* Compact series codec: fixed-layout records packed field by field into a
 * bit stream.
 *
 * A caller describes its record struct once (cfssz_compile_definition), then
 * feeds records to an encoder that appends them to the caller's buffer and
 * closes the stream with a 6-byte header, or walks a finished stream with a
 * decoder that returns the records in order.
 *
 * Stream: bytes 0-1 the low 16 bits of the signature, big-endian; bytes 2-5
 * the record count, unsigned 32-bit big-endian; from bit 48 on, the records
 * bit for bit with no filler. Stream bit k is bit (k mod 8) of byte (k div 8);
 * every multi-bit field is written least significant bit first. Raw fields
 * (CFSSZ_NONE) are their bytes in order, integers big-endian and floats in
 * their little-endian memory order. CFSSZ_XOR_VARBIT codes the bits that
 * differ from the previous record's field; CFSSZ_DELTADELTA_VARBIT the
 * zigzagged change of the change. Both take one bit for "no difference".
 *
 * Ownership: definitions and states are heap objects that the caller
 * releases with free(). A state does not own its definition, which must
 * outlive it, nor any buffer: every call passes the buffer again.
 *
 * Threads: no shared state. A state is used by one thread at a time; a
 * definition may be shared read-only by any number of states and threads. */
#ifndef MIRVEL_UTIL_CFSSZ_H
#define MIRVEL_UTIL_CFSSZ_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* Field types; the size of each is 4, 8, 4 and 8 bytes. */
typedef enum cfssz_field_type {
  CFSSZ_INT32 = 0,
  CFSSZ_INT64 = 1,
  CFSSZ_FLOAT = 2,
  CFSSZ_DOUBLE = 3
} cfssz_field_type;

typedef enum cfssz_field_encoding {
  CFSSZ_NONE = 0,             /* raw bytes */
  CFSSZ_XOR_VARBIT = 1,       /* XOR with the previous record's field */
  CFSSZ_DELTADELTA_VARBIT = 2 /* delta, then delta of delta, zigzagged */
} cfssz_field_encoding;

/* One field of the caller's record. */
struct cfssz_field {
  size_t field_offset;    /* byte offset inside the caller's struct */
  size_t internal_offset; /* offset inside the packed record (set by compilation) */
  size_t len;             /* size of field_type in bytes (set by compilation) */
  cfssz_field_type field_type;
  cfssz_field_encoding field_enc;
};

struct cfssz_definition {
  uint64_t signature; /* the caller's 16-bit signature */
  size_t nfields;
  size_t len; /* packed record length: the sum of the field sizes */
  struct cfssz_field fields[];
};

struct cfssz_state {
  const struct cfssz_definition *definition; /* not owned */
  uint8_t *buffer;                           /* unused, left NULL */
  size_t bit_offset;                         /* next stream bit, counted from the buffer's first byte */
  bool encoding;                             /* true for an encoder */
  uint32_t nelem;                            /* encoder: records added; decoder: records in the stream */
  uint32_t current_index;                    /* decoder: index of the next record */
  uint8_t working_buffer[];                  /* 3 x definition->len bytes: earlier records, packed */
};

/* fields: array of pointers ended by NULL (a NULL array means no fields).
 * The caller's internal_offset and len are ignored and recomputed. Returns
 * NULL when out of memory. A field type outside the four is a fatal
 * assertion. */
struct cfssz_definition *cfssz_compile_definition(uint16_t sig, const struct cfssz_field **fields);

/* A new encoder for def, or NULL when out of memory. */
struct cfssz_state *cfssz_enc_state_alloc(const struct cfssz_definition *def);

/* Appends the record at vstruct to the stream in buffer (bufflen bytes, the
 * bytes written so far kept in place). Returns 0 when the record was
 * appended. Otherwise nothing is written and the result is the number of
 * bytes the buffer must have: the caller grows the buffer, keeping its
 * contents, and calls again. (NULL, 0) is a valid first buffer. An encoder
 * that already holds 2^32 - 1 records cannot take more and returns
 * SIZE_MAX. A decoder state is a fatal assertion. */
size_t cfssz_enc_state_add(struct cfssz_state *state, void *buffer, size_t bufflen, const void *vstruct);

/* Writes the header and returns the stream length in bytes, or 0 when
 * bufflen is shorter than that. The encoder stays usable: more records may
 * be added and the stream finalized again. */
size_t cfssz_enc_state_finalize(struct cfssz_state *state, void *buffer, size_t bufflen);

/* A decoder over the stream in buff, or NULL when bufflen < 6, the
 * signature differs from the low 16 bits of def's, or out of memory. The
 * decoder keeps no pointer to buff. */
struct cfssz_state *cfssz_dec_state_alloc(const struct cfssz_definition *def, const void *buff,
                                          size_t bufflen);

/* Decodes the next record into vstruct. Returns the number of stream bits it
 * took (> 0; 0 for a definition without fields), 0 when no record is left,
 * or -1 when the stream is truncated or corrupt. No read goes past bufflen.
 * On -1 neither vstruct nor the state is changed, so the call may be
 * repeated once more of the stream is at hand. An encoder state is a fatal
 * assertion. */
ssize_t cfssz_dec_state_next(struct cfssz_state *state, const void *buff, size_t bufflen, void *vstruct);

MIRVEL_END_DECLS

#endif
