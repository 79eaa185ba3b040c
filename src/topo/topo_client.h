/* Cluster client: a handle that follows a cluster's active topology from
 * outside, and the bulk put that sends a prepared batch to one node.
 *
 * The handle knows boot nodes (base URLs). On first use it asks them, in
 * order, for the active topology's signature (GET "<boot>/state") and then
 * for its document (GET "<boot>/topology/xml/<signature>"), compiles it with
 * the signature check, and from then on answers without network traffic
 * which nodes own a metric, as node URLs "http[s]://<uuid>:<apiport>". Such
 * URLs reach nodes through the topology's connection map (topo/topo_http.h).
 * A signature is put into a URL only when it is exactly 64 lower-case hex
 * digits; anything else counts as no topology.
 *
 * Ownership. mirvel_client_alloc returns one reference; mirvel_client_ref
 * adds one, mirvel_client_deref (= mirvel_client_free) drops one and frees
 * the handle with the last. Node URLs written into `hosts` arrays are heap
 * strings the caller frees. Topologies fetched by a handle are never freed,
 * so pointers from mirvel_client_get_active_topo stay valid for the life of
 * the process; mirvel_client_get_topo returns a topology the caller owns
 * (topo_free).
 *
 * Threads. A handle may be shared by any number of threads. Lookups read the
 * topology pointer atomically and take no lock (a fetched topology is never
 * freed), so they run in parallel; fetching and forcing a re-fetch take the
 * write lock, and a lookup that finds no topology waits for a running fetch.
 * The timeout setters are plain stores, made before sharing. Every libcurl
 * handle made here sets CURLOPT_NOSIGNAL. */
#ifndef MIRVEL_TOPO_TOPO_CLIENT_H
#define MIRVEL_TOPO_TOPO_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#include "kest/kest_hash.h"
#include "libmirvel_defines.h"
#include "topo/topo.h"

MIRVEL_BEGIN_DECLS

#define ERROR_TYPE_NO_ACTIVE_TOPO (-2)

#define CLIENT_PUT_SUCCESSFUL 0
#define CLIENT_PUT_FATAL_ERROR (-1)
#define CLIENT_PUT_NON_FATAL_ERROR (-2)

typedef struct mirvel_client {
  char **boot;            /* NULL-terminated boot base URLs, owned */
  char *active_topo_hash; /* signature text of the fetched topology, or NULL */
  topo_config *active_topo;
  pthread_rwlock_t lock; /* serialises fetching (writers only) */
  uint32_t ref_cnt;      /* atomic */
  int timeout;           /* ms, total time of a bulk put (30000) */
  int connecttimeout;    /* ms, connect time of state queries and puts (100) */
} mirvel_client_t;

/* Copies nhosts boot URLs; an entry with neither "http://" nor "https://"
 * in front is stored as "http://<entry>". NULL on failure (including
 * nhosts < 0, hosts NULL with nhosts > 0, or a NULL entry). */
mirvel_client_t *mirvel_client_alloc(int nhosts, char **hosts);
/* Store the new value (milliseconds) and return the previous one. */
int mirvel_client_set_timeout(mirvel_client_t *c, int timeout);
int mirvel_client_set_connecttimeout(mirvel_client_t *c, int connecttimeout);
void mirvel_client_ref(mirvel_client_t *c);
void mirvel_client_deref(mirvel_client_t *c);
void mirvel_client_free(mirvel_client_t *c);

/* Forgets the topology; the next use fetches again from the boot list. 0. */
int mirvel_client_force_retopo(mirvel_client_t *c);
/* The topology, fetched when not yet known; NULL when no boot node gave one. */
topo_config *mirvel_client_get_active_topo(mirvel_client_t *c);
/* Node count, or -1 without a topology. */
int mirvel_client_node_count(mirvel_client_t *c);
/* One node URL per node in topology order into hosts (room for every node);
 * the count, or -1 without a topology. */
int mirvel_client_get_all_nodes(mirvel_client_t *c, char **hosts);
/* The owners' node URLs in placement order, min(cnt, MAX_W) of them (cnt 0:
 * all copies); their number, or -1 without a topology (or cnt < 0). */
int mirvel_client_find(mirvel_client_t *c, char **hosts, int cnt, const mirvel_metric_locator_t *metric_locator);
/* As mirvel_client_find, then other nodes (topology order from a random
 * start) up to cnt entries or the node count; ERROR_TYPE_NO_ACTIVE_TOPO
 * without a topology. */
int mirvel_client_find_with_random_fill(mirvel_client_t *c, char **hosts, int cnt,
                                        const mirvel_metric_locator_t *metric_locator);
/* Fetches and compiles the topology `hash` from the node at base URL host;
 * NULL when either is NULL, hash is not 64 lower-case hex digits, or on any
 * failure (logged). The result is not registered; the caller frees it. */
topo_config *mirvel_client_get_topo(const char *host, const char *hash);
/* The state query: a heap copy of the node's active signature, or NULL. */
char *mirvel_client_get_active_hash(mirvel_client_t *c, const char *host);
/* Re-fetch from the boot list; the caller holds the write lock. */
void mirvel_client_retopo(mirvel_client_t *c);

/* Sends the whole file behind fd (seekable, read from offset 0) to
 * "<host><api>" with method custom_request (NULL: "PUT"), the header
 * "X-Mirvel-Timeout: <timeout>ms" and one line per entry of hdrs (string
 * keys and values; the call empties the table, freeing keys and values).
 * Returns CLIENT_PUT_SUCCESSFUL, CLIENT_PUT_FATAL_ERROR (nothing taken; also
 * every transfer failure) or CLIENT_PUT_NON_FATAL_ERROR (the answer's
 * "errors" member is a nonzero integer). *ret_code (if given): libcurl's
 * result of a failed transfer, 0 when only the status could not be read or
 * the outcome is non-fatal, -1 for setup failures and fatal answers. */
int mirvel_client_api_put(mirvel_client_t *c, const char *host, const char *api, int fd,
                          const char *custom_request, kest_hash_table *hdrs, int *ret_code);

MIRVEL_END_DECLS

#endif
