// Sides of nodes and the node lists of a topology.
#include <cstring>

#include "topo/topo_internal.hh"

namespace mirvel::topo {
// Answers which side of the ring a node is on, and fills caller arrays with pointers into a
// topology's own host array, so results live only as long as that topology. Lists keep the array's
// order, and the list functions return the number of entries. Where this node's own identity
// matters it comes from topo_me or self_node, not from the caller.
host_config *self_node();
}

extern "C" {

topo_host_ringside_t topo_side(topo_config *tc, unsigned char *id) {
  if (!id) return TOPO_RINGSIDE_BOTH;
  if (!tc) {
    unsigned char me[16];
    topo_me(me);
    host_config *self = mirvel::topo::self_node();
    // This node's own record answers even when no topology is active.
    if (self && memcmp(me, id, 16) == 0) return self->ringside;
    tc = topo_active();
  }
  if (!tc) return TOPO_RINGSIDE_BOTH;
  for (int i = 0; i < tc->host_count; i++)
    if (memcmp(tc->hc[i].id, id, 16) == 0) return tc->hc[i].ringside;
  return TOPO_RINGSIDE_BOTH;
}

int topo_get_all_nodes(topo_config *tc, host_config **loc) {
  if (!tc) return 0;
  if (loc)
    for (int i = 0; i < tc->host_count; i++) loc[i] = &tc->hc[i];
  return tc->host_count;
}

int topo_get_all_nodes_on_side(topo_config *tc, host_config **loc, const unsigned char *my_id,
                               kest_boolean mine) {
  if (!tc || !my_id) return 0;
  host_config *me = topo_contains(tc, my_id);
  int n = 0;
  for (int i = 0; i < tc->host_count; i++) {
    host_config *h = &tc->hc[i];
    // An id outside the topology has no side, so mine yields nothing and !mine every node. In an
    // unsided ring, or for a node on both sides, everything is mine. Otherwise sides must be
    // equal: with me on A, a BOTH node counts as not mine.
    bool pick;
    if (!me)
      pick = !mine;
    else if (!tc->use_side || me->ringside == TOPO_RINGSIDE_BOTH)
      pick = mine;
    else
      pick = (h->ringside == me->ringside) == mine;
    if (!pick) continue;
    if (loc) loc[n] = h;
    n++;
  }
  return n;
}

int topo_get_all_nodes_except_self(topo_config *tc, host_config **loc) {
  if (!tc) return 0;
  if (!loc) return tc->host_count;
  unsigned char me[16];
  topo_me(me);
  int n = 0;
  for (int i = 0; i < tc->host_count; i++)
    if (memcmp(tc->hc[i].id, me, 16) != 0) loc[n++] = &tc->hc[i];
  return n;
}

int topo_get_just_self(topo_config *tc, host_config **loc) {
  if (!tc || !loc) return 0;
  unsigned char me[16];
  topo_me(me);
  host_config *h = topo_contains(tc, me);
  if (!h) return 0;
  loc[0] = h;
  return 1;
}

int topo_get_all_nodes_in_tcs(topo_config *tc0, topo_config *tc1, host_config **loc) {
  int n = 0;
  if (tc0)
    for (int i = 0; i < tc0->host_count; i++) {
      if (loc) loc[n] = &tc0->hc[i];
      n++;
    }
  if (tc1)
    for (int i = 0; i < tc1->host_count; i++) {
      // Shared nodes are listed once, from tc0: {a, b} and {b, c} give 3 entries.
      if (tc0 && topo_contains(tc0, tc1->hc[i].id)) continue;
      if (loc) loc[n] = &tc1->hc[i];
      n++;
    }
  return n;
}

}  // extern "C"
