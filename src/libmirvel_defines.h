/* Declaration brackets for libmirvel's public C headers: C linkage, and the
 * default symbol visibility that marks a name as part of the API. */
#ifndef LIBMIRVEL_DEFINES_H
#define LIBMIRVEL_DEFINES_H

#include "kest/kest_defines.h"

#ifdef __cplusplus
#define MIRVEL_BEGIN_DECLS extern "C" { _Pragma("GCC visibility push(default)")
#define MIRVEL_END_DECLS _Pragma("GCC visibility pop") }
#else
#define MIRVEL_BEGIN_DECLS _Pragma("GCC visibility push(default)")
#define MIRVEL_END_DECLS _Pragma("GCC visibility pop")
#endif

#endif
