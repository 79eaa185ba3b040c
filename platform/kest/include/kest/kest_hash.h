/* A hash table from byte-string keys to pointers.
 *
 * Keys are byte ranges (they may contain NUL bytes); the table keeps the key
 * POINTER it was given, not a copy, so the key bytes must stay unchanged while
 * the entry exists. The caller allocates keys and values; the free functions
 * passed to replace, delete and destroy release them (either may be NULL).
 *
 * Not thread-safe: the caller serialises writers. Any number of concurrent
 * retrieve/next/size calls with no writer running are safe.
 * Iteration order is unspecified. During an iteration the entry just returned
 * may be deleted; any other write invalidates the iterator. */
#ifndef KEST_HASH_H
#define KEST_HASH_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef struct kest_hash_table {
  void *impl; /* NULL until first use; zero-initialised tables are valid */
} kest_hash_table;

typedef void (*kest_hash_free_func)(void *);

typedef struct {
  void *p[4];
  int i;
} kest_hash_iter;
#define KEST_HASH_ITER_ZERO \
  { {0, 0, 0, 0}, 0 }

/* Prepares an empty table (a zero-filled struct is equally valid). */
void kest_hash_init(kest_hash_table *h);
/* Inserts k -> data. Nonzero if stored; 0 if the key exists (nothing is
 * changed, the caller still owns k and data) or klen < 0. */
int kest_hash_store(kest_hash_table *h, const char *k, int klen, void *data);
/* Inserts or overwrites. On overwrite the old key and value are released
 * with keyfree and datafree (unless they are the very pointers passed in)
 * and the table keeps the new k. Returns nonzero on success. */
int kest_hash_replace(kest_hash_table *h, const char *k, int klen, void *data, kest_hash_free_func keyfree,
                      kest_hash_free_func datafree);
/* Nonzero if found, with the value in *data (data may be NULL). */
int kest_hash_retrieve(kest_hash_table *h, const char *k, int klen, void **data);
/* Removes k, releasing the stored key and value; nonzero if it was there. */
int kest_hash_delete(kest_hash_table *h, const char *k, int klen, kest_hash_free_func keyfree,
                     kest_hash_free_func datafree);
/* Iteration: start with KEST_HASH_ITER_ZERO; each call yields one entry and
 * returns nonzero, 0 once all were seen. Any out pointer may be NULL. */
int kest_hash_next(kest_hash_table *h, kest_hash_iter *iter, const char **k, int *klen, void **data);
/* Number of entries. */
int kest_hash_size(kest_hash_table *h);
/* Removes every entry, calling keyfree and datafree once per entry, and frees
 * the table's storage; the table is empty and usable afterwards. */
void kest_hash_destroy(kest_hash_table *h, kest_hash_free_func keyfree, kest_hash_free_func datafree);
/* Removes every entry like destroy but keeps the storage. */
void kest_hash_delete_all(kest_hash_table *h, kest_hash_free_func keyfree, kest_hash_free_func datafree);

KEST_END_DECLS

#endif
