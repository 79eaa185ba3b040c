/* Basic types shared by every kest header. */
#ifndef KEST_DEFINES_H
#define KEST_DEFINES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KEST_BEGIN_DECLS extern "C" {
#define KEST_END_DECLS }
#else
#define KEST_BEGIN_DECLS
#define KEST_END_DECLS
#endif

typedef bool kest_boolean;

/* Answer of a hook function: go on, decided, or stop and refuse. */
typedef enum {
  KEST_HOOK_CONTINUE = 0,
  KEST_HOOK_DONE = 1,
  KEST_HOOK_ABORT = 2,
  /* Hooks may answer any int; this keeps every int a valid value in C++. */
  KEST_HOOK_RETURN_INT_RANGE_ = 0x7fffffff
} kest_hook_return_t;

#endif
