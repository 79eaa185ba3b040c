/*
 * Places 300 metric keys through the locator lookup, its slow reference and the lookup by name,
 * and requires the same nodes from each. One compiled topology is registered, made active and
 * given a node identity, in that order, after which the ownership answers can be compared with the
 * placements.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libmirvel_init.h"
#include "topo_doc.hh"
#include "util/metric_locator.h"

namespace {
using namespace topo_test;

struct locator_deleter {
  void operator()(mirvel_metric_locator_t *ml) const { mirvel_metric_locator_deref(ml); }
};
using locator_ptr = std::unique_ptr<mirvel_metric_locator_t, locator_deleter>;

locator_ptr make(const unsigned char *uuid, const std::string &name) {
  mem_reader_t r;
  mem_reader_init_mem(&r, name.data(), name.size());
  return locator_ptr(mirvel_metric_locator_create(uuid, &r, METRIC_TYPE_NUMERIC));
}

// A locator's key is the hash of "<lower-case uuid>-<canonical name>", so it
// lands where the name entry points put the same text.
TEST(TopoLocator, LocatorPlacementAndOwnership) {
  topo_init_globals();
  auto r = compile_nodes(uniform(5, 16), "write_copies=\"3\"");
  ASSERT_TRUE(r.tc) << r.err;
  topo_config *tc = r.tc.release();  // becomes the active topology: never freed
  topo_retain(tc);
  topo_initialize(tc, nullptr, nullptr);
  // Node 2 becomes this process's identity, which the ownership checks below are measured against.
  ASSERT_EQ(topo_set_node(tc->hc[2].id), 0);
  unsigned char check[16];
  for (int i = 0; i < 16; i++) check[i] = static_cast<unsigned char>(0xc0 + i);
  int mine = 0;
  for (int k = 0; k < 300; k++) {
    std::string name = "disk`sda" + std::to_string(k) + "`reads";
    auto ml = make(check, name);
    ASSERT_TRUE(ml);
    host_config *by_loc[MAX_W], *by_slow[MAX_W], *by_name[MAX_W], *local[MAX_W];
    ASSERT_EQ(topo_find_insertion_point_config_locator(tc, ml.get(), by_loc, 0), 3);
    ASSERT_EQ(topo_find_insertion_point_config_locator_slow(tc, ml.get(), by_slow, 0), 3);
    ASSERT_EQ(
        topo_find_insertion_point_name(check, mirvel_metric_locator_get_name_with_tags(ml.get()), by_name, 0),
        3);
    bool expect = false;
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(by_loc[i], by_slow[i]);
      EXPECT_EQ(by_loc[i], by_name[i]);
      expect |= by_loc[i] == &tc->hc[2];
    }
    EXPECT_EQ(topo_is_mine(ml.get()), expect);
    // local is filled with the placement even when the answer is false, which the next line relies
    // on.
    EXPECT_EQ(topo_is_local_to_topology(ml.get(), tc, tc->hc[2].id, local), expect);
    EXPECT_EQ(local[0], by_loc[0]);
    // With 3 copies on 5 equally weighted nodes, about 300 * 3 / 5 = 180 keys should fall to node
    // 2; the bounds below leave wide room around that.
    mine += expect;
  }
  EXPECT_GT(mine, 100);  // 3 of 5 nodes hold each key
  EXPECT_LT(mine, 260);
}

}  // namespace
