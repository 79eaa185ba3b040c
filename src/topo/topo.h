/* Cluster topology: compilation of an XML topology into a consistent-hash
 * ring, placement of 32-byte keys on nodes, the registry of known topologies
 * with their activation, and topology files.
 *
 * Byte orders: ring locations and signature records are big-endian; `weight`
 * is host order, `net_port`/`net_apiport`/`net_address` network order.
 *
 * Threads: a compiled topology's ring, flat ring, index, node identities and
 * signature never change and may be read from any thread without a lock.
 * Activation (topo_initialize, topo_activate_next, topo_transition,
 * topo_set_node, host_activate, topo_update_ip, topo_retain) is done by one
 * thread at a time; placement may run on any thread meanwhile. Registered
 * topologies are never freed, so pointers into them stay valid. */
#ifndef MIRVEL_TOPO_TOPO_H
#define MIRVEL_TOPO_TOPO_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kest/kest_log.h"
#include "libmirvel_defines.h"
#include "topo/topo_hash.h"

MIRVEL_BEGIN_DECLS

struct _xmlDoc;
struct curl_slist;
struct mirvel_metric_locator;
typedef struct mirvel_metric_locator mirvel_metric_locator_t;

#define MAX_W 10
#define MAX_CLUSTER_SIZE 128
#define HOST_CONFIG_SET(var) host_config *var[MAX_CLUSTER_SIZE]
#define FAST_SIZE_BITS 14
#define FAST_SIZE (1 << FAST_SIZE_BITS)
#define FAST_TYPE uint16_t
#define FLR(tc, idx) ((tc)->fast_loc_ring + (size_t)(idx)*32u)

typedef enum { TOPO_RINGSIDE_BOTH = 0, TOPO_RINGSIDE_A = 1, TOPO_RINGSIDE_B = 2 } topo_host_ringside_t;

typedef enum {
  TOPO_ACTIVE_UNKNOWN = 0,
  TOPO_ACTIVE_NEW = 1,
  TOPO_ACTIVE_TRANSITIONING = 2,
  TOPO_ACTIVE_TRANSITIONED = 3
} topo_host_state_t;

typedef struct topo_config topo_config;
typedef struct host_config host_config;

/* One node. Strings are owned by the topology. */
struct host_config {
  unsigned char id[16]; /* raw UUID */
  char id_str[37];      /* lower-case UUID text */
  uint16_t weight;      /* ring points, host order */
  struct in_addr net_address;
  uint16_t net_port;    /* network order */
  uint16_t net_apiport; /* network order */
  topo_host_state_t active;
  topo_host_ringside_t ringside;
  topo_config *topo;
  char *hostname;   /* the address attribute as written */
  char *url_prefix; /* "http[s]://<id_str>:<apiport>" */
};

/* One ring point, owned by the ring. */
typedef struct {
  uint8_t location[32];
  host_config *node;
  uint16_t idx; /* point number within its node */
} host_config_slot;

typedef struct {
  int32_t lower;
  int32_t upper;
} fast_search_hints_t;

/* The ordered set of ring points (by location, memcmp order) and the map from
 * 16-byte UUID to node; opaque, reached through the functions below. */
typedef struct topo_ring topo_ring;
typedef struct topo_hostset topo_hostset;

struct topo_config {
  uint8_t signature[32];
  char hex_signature[65];
  uint16_t w_count;    /* copies, 1..MAX_W */
  uint16_t host_count; /* nodes, 1..MAX_CLUSTER_SIZE */
  host_config *hc;     /* host_count nodes in document order */
  topo_ring *ring;
  topo_hostset *hostset;
  int hosts_unknown, hosts_new, hosts_transitioning, hosts_transitioned;
  int reads_allowed;
  bool use_side;
  bool use_tls;
  char *ca_chain;
  struct curl_slist *connect_to;
  uint8_t *fast_loc_ring;                 /* N x 32 bytes in ring order */
  host_config_slot **fast_slot_ring;      /* N slots in ring order */
  fast_search_hints_t *fast_search_hints; /* FAST_SIZE entries */
  uint32_t ring_size;                     /* N, the sum of all weights */
};

/* Signature records, hashed as they stand (big-endian numbers). */
typedef struct {
  char id_str[37];
  uint8_t pad;
  uint8_t net_weight[2];
} host_config_sigpart;

typedef struct {
  char id_str[37];
  uint8_t pad;
  uint8_t net_weight[2];
  uint8_t ringside[2];
} host_config_sigpart_withside;

/* Compilation. `hexhash` (case-insensitive) or NULL; `err` NULL or set to
 * NULL on entry and to a heap message (caller frees) on failure. Returns a
 * topology owned by the caller (release with topo_free) or NULL. */
topo_config *topo_compile(struct _xmlDoc *doc, const char *hexhash, char **err);

/* Ring order: memcmp over the 32-byte locations. `a` and `b` are slots
 * (topo_locator) or a key and a slot (topo_locator_k). */
int topo_locator(const void *a, const void *b);
int topo_locator_k(const void *key, const void *b);

/* Ring access. Points are in ring order; index < ring_size. */
size_t topo_ring_size(const topo_config *tc);
const host_config_slot *topo_ring_slot(const topo_config *tc, size_t i);
/* The slot whose location equals loc[32], or NULL. */
const host_config_slot *topo_ring_find(const topo_config *tc, const uint8_t *loc);

/* Placement. Each writes up to MAX_W node pointers into loc in placement
 * order (unfilled entries NULL) and returns how many. count 0 means w_count,
 * otherwise min(count, w_count). */
int topo_find_insertion_point_config(const topo_config *tc, const void *buf, size_t buflen, host_config **loc,
                                     int count);
int topo_find_insertion_point_config_locator(const topo_config *tc,
                                             const mirvel_metric_locator_t *metric_locator, host_config **loc,
                                             int count);
int topo_find_insertion_point_config_slow(topo_config *tc, const void *buf, size_t buflen, host_config **loc,
                                          int count);
int topo_find_insertion_point_config_locator_slow(topo_config *tc,
                                                  const mirvel_metric_locator_t *metric_locator,
                                                  host_config **loc, int count);
/* The same for a precomputed 32-byte key. */
int topo_find_insertion_point_key(const topo_config *tc, const uint8_t *key, host_config **loc, int count);
int topo_find_insertion_point_key_slow(const topo_config *tc, const uint8_t *key, host_config **loc,
                                       int count);
/* In the active topology; 0 when none is active. */
int topo_find_insertion_point(const void *buf, size_t buflen, host_config **loc, int count);
/* Places "<id_str>-<metric_name>" in the active topology; 0 when none is
 * active or the text does not fit MAX_METRIC_NAME_WITH_UUID_LEN (4134). */
int topo_find_insertion_point_uuidstr_name(const char *id_str, const char *metric_name, host_config **loc,
                                           int count);
int topo_find_insertion_point_name(unsigned char *id, const char *metric_name, host_config **loc, int count);
void topo_find_two(topo_config *tc, unsigned char *id, char *metric_name, host_config **h1, host_config **h2);

/* Ownership in the active topology (false when none is active). */
kest_boolean topo_is_mine(const mirvel_metric_locator_t *metric_locator);
bool topo_is_mine_uuid_name(const char *uuid_str, const char *metric_str);
kest_boolean topo_is_local_to_topology(const mirvel_metric_locator_t *metric_locator, const topo_config *tc,
                                       unsigned char *me, host_config **hc);

topo_host_ringside_t topo_side(topo_config *tc, unsigned char *id);

/* Node lists; arrays hold MAX_CLUSTER_SIZE entries (2x for _in_tcs). */
int topo_get_all_nodes(topo_config *tc, host_config **loc);
int topo_get_all_nodes_on_side(topo_config *tc, host_config **loc, const unsigned char *my_id,
                               kest_boolean mine);
int topo_get_all_nodes_except_self(topo_config *tc, host_config **loc);
int topo_get_just_self(topo_config *tc, host_config **loc);
int topo_get_all_nodes_in_tcs(topo_config *tc0, topo_config *tc1, host_config **loc);

/* Registry. topo_retain aborts on a signature already registered. */
void topo_retain(topo_config *tc);
topo_config *topo_retrieve(const uint8_t *hash);
/* 64 lower-case hex digits only; NULL otherwise. */
topo_config *topo_retrieve_hex(const char *hexhash);
/* Releases an unregistered topology and all it owns; NULL is ignored. */
void topo_free(topo_config *tc);

/* Accessors; all accept NULL. */
const char *topo_signature(topo_config *tc, void *buff);
host_config *topo_contains(topo_config *conf, const unsigned char *hostid);
int topo_size(topo_config *tc);
int topo_n(topo_config *tc);
int topo_w(topo_config *tc);
kest_boolean topo_sided(topo_config *tc);
topo_config *topo_active(void);
topo_config *topo_next_active(void);
topo_config *topo_target(void);
void topo_set_debug(kest_log_stream_public_t ndebug);
const char *topo_host_state_name(topo_host_state_t s);

/* Iteration: sums of the callbacks' results. */
int topo_apply(topo_config *tc, void *thunk, int (*f)(topo_config *, host_config *, void *));
int ring_apply(topo_config *tc, void *thunk,
               int (*f)(topo_config *, host_config *, unsigned short idx, uint8_t *location, double percent,
                        void *thunk));
typedef struct {
  int idx;
  int rand;
} sorter_tmp_struct;
int sorter_tmp_sort(const void *a, const void *b);
int topo_randomize_hosts(topo_config *tc, host_config **h, int cnt);

/* This node. */
void topo_set_i_am_ephemeral(unsigned char *v);
kest_boolean topo_i_am_ephemeral(void);
void topo_me(unsigned char *me);
int topo_set_node(unsigned char *id);

/* Changes a node's address or ports (any of them may be NULL); the
 * signature, hostname, url_prefix and connection map stay. 0 or -1. */
int topo_update_ip(topo_config *conf, char *node_id, char *ip_address, char *port, char *apiport);

/* Activation. */
void host_activate(topo_config *conf, host_config *hc, topo_host_state_t state);
int topo_initialize(topo_config *conf, topo_config *next, unsigned char *me);
int topo_activate_next(topo_config *conf);
int topo_transition(void);
int topo_wait_on_readwrite_barrier(topo_config *conf);

/* Persistence. topo_find_topo_file: heap path (caller frees) of the existing
 * file of that signature, or NULL. topo_save rewrites that file atomically
 * (0) or returns -1. topo_copy_topology: shallow copy sharing everything the
 * original owns (do not topo_free it). */
char *topo_find_topo_file(const char *hex_signature);
int topo_save(topo_config *tc);
topo_config *topo_copy_topology(const topo_config *from);
/* c points to an open file descriptor (int). 1 on success, 0 otherwise. */
int topo_write_entry(topo_config *tc, host_config *hc, void *c);

MIRVEL_END_DECLS

#endif
