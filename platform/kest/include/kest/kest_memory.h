/* Safe memory: deferred release of memory that other threads may still read.
 *
 * A reader brackets its use of shared memory with kest_memory_begin and
 * kest_memory_end (a section; sections nest per thread, only the outermost
 * pair counts). Memory handed to kest_memory_safe_free stays readable until
 * every section that was open anywhere at the time of the call has ended;
 * then it is released. Sections started after the call do not delay it, so
 * unlink the memory from shared structures before handing it over.
 *
 * Release happens during kest_memory_maintenance and, in small steps, inside
 * begin, end and safe_free, so deferred memory does not pile up. Threads that
 * exit (even with a section still open) never block release. Every function
 * is thread-safe and lock-free on the reader side. */
#ifndef KEST_MEMORY_H
#define KEST_MEMORY_H

#include "kest/kest_defines.h"

KEST_BEGIN_DECLS

/* Optional: everything initialises itself on first use. */
void kest_memory_init(void);

void kest_memory_begin(void);
/* Ends the innermost section of this thread; an end without a begin is ignored. */
void kest_memory_end(void);
/* Whether this thread is inside a section. */
kest_boolean kest_memory_in_cs(void);

/* Deferred free(p). NULL is ignored. */
void kest_memory_safe_free(void *p);
/* Deferred f(p). f runs on whichever thread reclaims it, outside any lock
 * of this module, and may itself call kest_memory_safe_free. */
void kest_memory_safe_free_with(void *p, void (*f)(void *));
/* A malloc'd copy of s (NULL for NULL or without memory), to be released
 * with kest_memory_safe_free or free. */
char *kest_memory_safe_strdup(const char *s);

/* Releases all deferred memory of every thread whose sections are over. */
void kest_memory_maintenance(void);

KEST_END_DECLS

#endif
