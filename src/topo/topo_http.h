/* Node HTTP transport: requests to cluster nodes addressed by UUID.
 *
 * A node's URL prefix is "http[s]://<uuid>:<apiport>". Before a request is
 * performed, the topology's connection map is installed on the libcurl
 * handle, so libcurl connects to the node's real address while the request
 * (Host, TLS server name) carries the UUID; the same step installs the CA
 * file that verifies the node's certificate. Performing records the request
 * on the thread's current client span, when there is one.
 *
 * CA files. One process-wide default (none at start) and an optional file per
 * topology; the topology's own file wins. topo_set_ca_chain replaces a string
 * without a lock: set CA files at start-up, or before a topology is used,
 * while no request that could read them is being prepared.
 *
 * Threads. Setup and perform touch only the handle, the topology (read) and
 * the CA settings (read). A libcurl handle is used by one thread at a time;
 * every handle the library makes sets CURLOPT_NOSIGNAL. */
#ifndef MIRVEL_TOPO_TOPO_HTTP_H
#define MIRVEL_TOPO_TOPO_HTTP_H

#include <curl/curl.h>
#include <stdbool.h>

#include "libmirvel_defines.h"
#include "topo/topo.h"

MIRVEL_BEGIN_DECLS

/* The node's URL prefix, owned by its topology. */
const char *topo_host_config_url_prefix(const host_config *hc);
/* The topology's connection map (one "uuid:port:address:port" entry per
 * node), owned by the topology; NULL for a NULL topology. */
const struct curl_slist *topo_curl_connect_to(const topo_config *tc);
/* Whether the topology's nodes speak TLS (false for NULL). */
bool topo_curl_tls_enabled(const topo_config *tc);
/* Replaces the CA file path of tc (NULL: the process-wide default) by a copy
 * of ca_chain, releasing the previous one. ca_chain must not be NULL. */
void topo_set_ca_chain(topo_config *tc, const char *ca_chain);
/* Installs on curl the CA file (tc's, else the default; none: nothing) and,
 * when tc is given, its connection map. Refusals by libcurl are logged. */
void topo_curl_setup(CURL *curl, const topo_config *tc);
/* topo_curl_setup, then curl_easy_perform inside the current client span
 * (annotated "cs"/"cr", status, peer address and port, URL, then published).
 * Returns libcurl's result. */
CURLcode topo_curl_perform(CURL *curl, const topo_config *tc);

MIRVEL_END_DECLS

#endif
