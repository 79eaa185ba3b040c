/* Start-up of libmirvel and of each of its modules.
 *
 * Call libmirvel_init once before starting threads that use the library.
 * Every initialiser is idempotent: of concurrent callers exactly one does the
 * work and the others return at once without waiting for it. */
#ifndef LIBMIRVEL_INIT_H
#define LIBMIRVEL_INIT_H

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* Quiet NaNs computed when the library is loaded (0/0 on this processor);
 * read-only afterwards. */
extern double libmirvel_private_nan_double;
extern float libmirvel_private_nan_float;

/* Runs every module initialiser below once, in this order. */
void libmirvel_init(void);

void topo_init_globals(void);
void tallyerd_rollup_init(void);
void trel_move_init(void);
void trel_proxy_buffer_lib_init(void);
void mirvel_go_asynch_lib_init(void);
void libmirvel_join_init(void);
void mirvel_metric_locator_lib_init(void);
void mirvel_metric_name_lib_init(void);
void oil_lib_init(void);

MIRVEL_END_DECLS

#endif
