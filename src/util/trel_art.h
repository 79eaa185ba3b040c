/* Adaptive radix tree: an ordered index from byte-string keys to opaque
 * pointer-sized values, its iterations, and its file image.
 *
 * Keys are compared in unsigned byte order. Keys stored in one tree must be
 * prefix-free (no stored key is a proper prefix of another); an insert that
 * would break the rule stores nothing, sets errno to EINVAL and returns NULL.
 *
 * Every child reference is a trel_art_pin, an address relative to the base of
 * the tree's serializer: 0 for trees built in memory (pins are addresses),
 * the address of the mapping for trees over an image (pins are file offsets).
 * The low bit of a pin tags a leaf. The node and leaf structs below are both
 * the in-memory layout and the record layout of the image (little-endian,
 * 64-bit references), so an image is searched in place.
 *
 * Threads: no locks. One writer at a time; search, minimum, maximum and the
 * iterations only read and may run together while nobody changes the tree.
 *
 * Images opened for reading are not trusted: every reference is checked
 * against the mapping before it is followed. A search that meets a broken
 * reference reports the key absent; an iteration stops and returns
 * TREL_ART_ERR_CORRUPT (errno EINVAL). */
#ifndef MIRVEL_UTIL_TREL_ART_H
#define MIRVEL_UTIL_TREL_ART_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

#define TREL_ART_MAX_PREFIX_LEN 10

/* Node kinds (trel_art_node.type). */
#define NODE4 1
#define NODE16 2
#define NODE48 3
#define NODE256 4

/* Result of an iteration that met a broken reference in an image. */
#define TREL_ART_ERR_CORRUPT (-22)

/* A reference: 0 for none, else address - ser->base; bit 0 set for a leaf. */
typedef uint64_t trel_art_pin;

#define IS_LEAF(x) (((uintptr_t)(x)) & 1u)
#define SET_LEAF(x) ((void *)(((uintptr_t)(x)) | 1u))
#define LEAF_RAW(x) ((trel_art_leaf *)(void *)(((uintptr_t)(x)) & ~(uintptr_t)1u))
/* Pin <-> address under serializer s; null stays null both ways. */
#define NODE_2_PIN(s, a) ((a) ? (trel_art_pin)((uintptr_t)(a) - (s)->base) : (trel_art_pin)0)
#define PIN_2_NODE(s, p) ((p) ? (void *)((uintptr_t)(p) + (s)->base) : (void *)0)
#define PIN_2_PTR(s, p) PIN_2_NODE(s, p)

/* Header of every inner node, 16 bytes. */
typedef struct trel_art_node {
  uint32_t partial_len;                           /* full length of the compressed path (may exceed 10) */
  uint8_t type;                                   /* NODE4..NODE256 */
  uint8_t num_children;                           /* wraps to 0 for a full 256-node */
  unsigned char partial[TREL_ART_MAX_PREFIX_LEN]; /* first min(partial_len, 10) path bytes */
} trel_art_node;

typedef struct trel_art_node4 { /* 56 bytes */
  trel_art_node n;
  unsigned char keys[4]; /* ascending, first num_children used */
  unsigned char pad_[4];
  trel_art_pin children[4];
} trel_art_node4;

typedef struct trel_art_node16 { /* 160 bytes */
  trel_art_node n;
  unsigned char keys[16];
  trel_art_pin children[16];
} trel_art_node16;

typedef struct trel_art_node48 { /* 656 bytes */
  trel_art_node n;
  unsigned char keys[256]; /* slot + 1 for byte b, 0 for none */
  trel_art_pin children[48];
} trel_art_node48;

typedef struct trel_art_node256 { /* 2064 bytes */
  trel_art_node n;
  trel_art_pin children[256];
} trel_art_node256;

/* A leaf: 12 bytes then the key. In an image `value` is the offset of the
 * serialized value (or the raw stored 8 bytes without a serialize callback). */
typedef struct trel_art_leaf {
  void *value;
  uint32_t key_len;
  unsigned char key[];
} trel_art_leaf;

/* Reader or writer of one image. */
typedef struct file_serializer {
  int fd;         /* -1 in self_image_ser */
  size_t offset;  /* writing: next record offset; reading: file length */
  uintptr_t base; /* reading: address of the mapping; else 0 */
  bool mapped;    /* true only for a reader */
} file_serializer_t;

typedef struct trel_art_tree trel_art_tree;

/* Appends a record (padded to 8 bytes); returns its offset, 0 on failure. */
typedef uintptr_t (*trel_art_serializer_writer_f)(file_serializer_t *ser, const void *b, size_t l);
/* Writes one value into the image; returns its offset (stored in the leaf),
 * negative on failure. */
typedef ssize_t (*trel_art_value_serialize_f)(void *closure, const trel_art_tree *t, void *value,
                                              trel_art_serializer_writer_f writer, file_serializer_t *ser);
typedef void *(*trel_art_value_deserialize_f)(void *closure, const trel_art_tree *t, const void *stored);
typedef void (*trel_art_value_release_f)(void *closure, const trel_art_tree *t, void *v);
typedef void *(*trel_art_alloc_f)(void *closure, const trel_art_tree *t, size_t n);
typedef void (*trel_art_free_f)(void *closure, const trel_art_tree *t, void *p);

/* Memory and value conversion of a tree. Every slot but alloc and free may
 * be NULL (no conversion, nothing released). */
typedef struct trel_art_tree_interposition {
  trel_art_value_serialize_f serialize;
  trel_art_value_deserialize_f deserialize; /* stored -> value of trel_art_search */
  trel_art_value_release_f release;         /* releases a value of trel_art_search */
  trel_art_alloc_f alloc;
  trel_art_free_f free;
  trel_art_value_deserialize_f deserialize_tmp; /* stored -> value handed to a callback */
  trel_art_value_release_f release_tmp;         /* after that callback returned */
  bool read_only;                               /* insert and delete are refused (fatal) */
} trel_art_tree_interposition_t;

struct trel_art_tree {
  trel_art_pin root; /* 0 for an empty tree */
  uint64_t size;     /* keys; 0 for a tree over an image */
  file_serializer_t *ser;
  const trel_art_tree_interposition_t *ops;
  void *ops_closure;
};

/* The serializer of trees built in memory: fd -1, offset 0, base 0. */
extern file_serializer_t self_image_ser;
/* alloc/free on the heap, nothing else. */
extern const trel_art_tree_interposition_t trel_art_tree_default_interposition;

void *trel_art_default_alloc(void *closure, const trel_art_tree *t, size_t n);
void trel_art_default_free(void *closure, const trel_art_tree *t, void *p);

/* Tree core. Returns 0. */
int trel_art_tree_init(trel_art_tree *t);
/* ser NULL means self_image_ser. Fatal unless the tree is empty. */
void trel_art_tree_interpose(trel_art_tree *t, file_serializer_t *ser,
                             const trel_art_tree_interposition_t *ops, void *c);
/* Frees every node and leaf through ops->free; values are not released. Returns 0. */
int trel_art_tree_destroy(trel_art_tree *t);
uint64_t trel_art_size(trel_art_tree *t);
/* NULL for a new key; else the replaced value. Fatal on a read-only tree. */
void *trel_art_insert(trel_art_tree *t, const unsigned char *key, int key_len, void *value);
/* As trel_art_insert, but a present key keeps (and returns) its value. */
void *trel_art_insert_no_replace(trel_art_tree *t, const unsigned char *key, int key_len, void *value);
/* Removes key; returns its value as stored, NULL when absent. */
void *trel_art_delete(trel_art_tree *t, const unsigned char *key, int key_len);
/* NULL when absent; else deserialize(stored followed as pin), or the stored value. */
void *trel_art_search(const trel_art_tree *t, const unsigned char *key, int key_len);
/* Smallest / largest leaf in place, NULL for an empty tree. */
const trel_art_leaf *trel_art_minimum(const trel_art_tree *t);
const trel_art_leaf *trel_art_maximum(const trel_art_tree *t);
void trel_art_release(const trel_art_tree *t, void *v);
void trel_art_release_tmp(const trel_art_tree *t, void *v);
/* Counts the records of the tree: counts[0] leaves, counts[NODE4..NODE256]
 * inner nodes of each kind. 0, or TREL_ART_ERR_CORRUPT for a broken image. */
int trel_art_node_counts(const trel_art_tree *t, uint64_t counts[5]);

/* Result of trel_art_check. */
typedef struct trel_art_check_result {
  uint64_t counts[5];  /* as trel_art_node_counts, for the records checked */
  uint64_t bad_offset; /* damaged tree: image offset of the record found broken */
  const char *what;    /* damaged tree: what is wrong with it (static text); else NULL */
} trel_art_check_result_t;

/* Walks every node and leaf reachable from the root and checks each against
 * what insert and the image writer produce: references inside the image and
 * never shared or overlapping, known node kinds, child counts that match the
 * used slots, child bytes in ascending order, unused slots, path bytes and
 * padding zero, every leaf's key agreeing with the path that leads to it,
 * keys ascending and prefix-free. Stored values are not interpreted.
 * Returns 0 for a whole tree, TREL_ART_ERR_CORRUPT (errno EINVAL) with
 * bad_offset and what set at the first damage found. Reads only. */
int trel_art_check(const trel_art_tree *t, trel_art_check_result_t *res);

/* Iteration. A callback result other than 0 stops the walk and is returned;
 * keys are valid only during the callback. */
typedef int (*trel_art_callback)(void *data, const unsigned char *key, uint32_t key_len, void *value);
typedef int (*trel_art_partial_callback)(void *data, const unsigned char *key, uint32_t key_len, bool partial,
                                         void *value);
int trel_art_iter(const trel_art_tree *t, trel_art_callback cb, void *data);
int trel_art_iter_prefix(const trel_art_tree *t, const unsigned char *key, int key_len, trel_art_callback cb,
                         void *data);
/* Level by level below the prefix: each node's complete keys and partial
 * keys (path up to a branching byte, value NULL) first, then each branch. */
int trel_art_iter_bfsp_prefix(const trel_art_tree *t, const unsigned char *key, int key_len,
                              trel_art_partial_callback cb, void *data);

/* Image format. */
#define TREL_ART_SER_HDR_LEN 8
#define TREL_ART_SER_FLAGS_OFFSET 6
#define TREL_ART_SER_COMPLETE 1
#define WRITEALIGN 8
#define ART_DEFAULT_OFFSET 8

typedef struct trel_art_ser_hdr {
  char hdr_ver[4]; /* "ART\0" */
  uint16_t version;
  uint16_t flags; /* TREL_ART_SER_COMPLETE once finalized */
} trel_art_ser_hdr;

/* "ART\0", version 0, flags 0. */
extern const trel_art_ser_hdr TREL_ART_SER_HDR;

/* create: a new file (must not exist, mode 0640) with the header written.
 * !create: opens a finalized image of that version read-only and maps it.
 * NULL on failure with errno set (EINVAL for a bad magic, version or a
 * missing complete flag). The caller frees with trel_art_serializer_destroy. */
file_serializer_t *trel_art_serializer_new(const char *filename, uint16_t version, bool create);
uintptr_t trel_art_serializer_write_custom(file_serializer_t *ser, const void *b, size_t l);
/* Appends tree t in post-order; *offset gets the root reference (0 for an
 * empty tree, leaf offset + 1 for a leaf root). */
bool trel_art_serializer_write_tree(file_serializer_t *ser, const trel_art_tree *t,
                                    const trel_art_tree_interposition_t *ops, void *closure, size_t *offset);
/* Flushes, writes flags at offset 6, flushes again. */
bool trel_art_serializer_finalize(file_serializer_t *ser, uint16_t flags);
void trel_art_serializer_destroy(file_serializer_t *ser);
/* dt becomes a tree over the image with its root at offset (ops must be
 * read-only). False when offset is at or past the end of the file. */
bool trel_art_serializer_tree_at_offset(file_serializer_t *ser, trel_art_tree *dt, size_t offset,
                                        const trel_art_tree_interposition_t *ops, void *closure);
/* base + offset for a mapped serializer, else NULL; not checked against the length. */
const void *trel_art_serializer_offset_to_address(file_serializer_t *ser, uintptr_t offset);

MIRVEL_END_DECLS

#endif
