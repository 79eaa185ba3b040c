/* SHA-256 helpers: metric keys and ring positions are SHA-256 digests. */
#ifndef MIRVEL_TOPO_TOPO_HASH_H
#define MIRVEL_TOPO_TOPO_HASH_H

#include <stddef.h>
#include <stdint.h>

#include "libmirvel_defines.h"

MIRVEL_BEGIN_DECLS

/* An incremental digest; ictx is the crypto library's digest state, owned
 * from topo_hash_ctx_init to topo_hash_ctx_final (which releases it). No
 * lock: one thread at a time, though final may run on another thread. */
typedef struct {
  void *ictx;
} topo_hash_ctx_t;

/* Starts a SHA-256 digest. Aborts (fatal assertion "md") if the crypto
 * library has no digest named "SHA256". */
void topo_hash_ctx_init(topo_hash_ctx_t *ctx);
void topo_hash_ctx_update(topo_hash_ctx_t *ctx, const void *buf, size_t buflen);
/* Writes the 32-byte digest to sig and releases the context. */
void topo_hash_ctx_final(uint8_t *sig, topo_hash_ctx_t *ctx);

/* SHA-256 of buf into sig[32]. Thread-safe. */
void topo_hash(const void *buf, size_t buflen, uint8_t *sig);
/* 64 lower-case hex digits and a NUL into hexstr[65]; "-" for an all-zero
 * digest. Thread-safe. */
void topo_hash_to_hex(const uint8_t *hash, char *hexstr);

MIRVEL_END_DECLS

#endif
