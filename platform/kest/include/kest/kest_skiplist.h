/* An ordered set of pointers kept as a skiplist.
 *
 * The order comes from two comparators: node_cmp(data_a, data_b) orders two
 * stored elements and key_cmp(key, data) compares a search key with a stored
 * element (both return <0, 0, >0). Elements equal under node_cmp are refused.
 * The list stores the data pointers; it never frees data except through the
 * datafree functions given to remove and destroy.
 *
 * Node pointers stay valid until their element is removed. Not thread-safe:
 * the caller serialises writers; concurrent readers with no writer are safe.
 * Levels come from a per-list generator with a fixed seed, so a sequence of
 * operations always builds the same shape. */
#ifndef KEST_SKIPLIST_H
#define KEST_SKIPLIST_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

typedef struct kest_skiplist kest_skiplist;
typedef struct kest_skiplist_node kest_skiplist_node;
typedef int (*kest_skiplist_comparator_t)(const void *a, const void *b);

/* A new empty list (NULL if out of memory). Set the comparators before use. */
kest_skiplist *kest_skiplist_alloc(void);
/* node_cmp(data, data) and key_cmp(key, data); set before the first insert. */
void kest_skiplist_set_compare(kest_skiplist *sl, kest_skiplist_comparator_t node_cmp,
                               kest_skiplist_comparator_t key_cmp);
/* Inserts data; returns its node, NULL if an equal element exists. */
kest_skiplist_node *kest_skiplist_insert(kest_skiplist *sl, void *data);
/* The element equal to key (NULL if none); *iter (if iter) gets its node or
 * NULL. */
void *kest_skiplist_find(kest_skiplist *sl, const void *key, kest_skiplist_node **iter);
/* Like find, and also *prev = the last node less than key, *next = the first
 * node greater than key (NULL when there is none). Any out pointer may be
 * NULL. */
void *kest_skiplist_find_neighbors(kest_skiplist *sl, const void *key, kest_skiplist_node **iter,
                                   kest_skiplist_node **prev, kest_skiplist_node **next);
/* The first node, NULL when empty. */
kest_skiplist_node *kest_skiplist_getlist(kest_skiplist *sl);
/* The last node, NULL when empty. */
kest_skiplist_node *kest_skiplist_getlast(kest_skiplist *sl);
/* Moves *iter to the following node and returns it (NULL at the end, and
 * *iter becomes NULL). */
kest_skiplist_node *kest_skiplist_next(kest_skiplist *sl, kest_skiplist_node **iter);
/* Moves *iter to the preceding node and returns it (NULL at the start). */
kest_skiplist_node *kest_skiplist_prev(kest_skiplist *sl, kest_skiplist_node **iter);
/* The element of a node (NULL for a NULL node). */
void *kest_skiplist_data(kest_skiplist_node *n);
/* Number of elements. */
int kest_skiplist_size(kest_skiplist *sl);
/* Removes the element equal to key, calling datafree on it (if not NULL).
 * Returns 1 if one was removed, 0 otherwise. */
int kest_skiplist_remove(kest_skiplist *sl, const void *key, void (*datafree)(void *));
/* Removes every element, calling datafree on each; the list stays usable. */
void kest_skiplist_destroy(kest_skiplist *sl, void (*datafree)(void *));
/* Frees the list itself (call destroy first to release the elements). */
void kest_skiplist_free(kest_skiplist *sl);

KEST_END_DECLS

#endif
