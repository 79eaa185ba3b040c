/*
 * Checks where keys land on the hash ring by comparing three answers: the fast lookup, the slow
 * reference and a brute-force walk written here. Fixed seeds drive the random keys, so a failure
 * can be repeated. Smaller tests pin single rules: the copy count, the wrap at the ring's end,
 * alternating sides, the key text of a uuid and name, and the lists of nodes by side or over two
 * topologies. The compiled topologies are passed in directly; none is registered or made active.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "topo_doc.hh"

namespace {
using namespace topo_test;

// The placement rule written out plainly over the sorted locations: start at
// the first point >= K, walk with wrap-around, skip taken nodes and (sided)
// points on the other half; flip K's top bit after each copy.
std::vector<host_config *> brute_place(const topo_config *tc, const uint8_t *key, int count) {
  // A count of 0, or one at or above w_count, means w_count copies: with w_count 3, counts 0 and 5
  // both give 3.
  int n = (count > 0 && count < tc->w_count) ? count : tc->w_count;
  const size_t N = topo_ring_size(tc);
  uint8_t k[32];
  memcpy(k, key, 32);
  std::vector<host_config *> out;
  for (int i = 0; i < n; i++) {
    size_t start = 0;
    while (start < N && memcmp(FLR(tc, start), k, 32) < 0) start++;
    // A key above the last point belongs to the first one, as the ring closes.
    if (start == N) start = 0;
    for (size_t step = 0; step < N; step++) {
      size_t at = (start + step) % N;
      host_config *h = tc->fast_slot_ring[at]->node;
      // The XOR leaves bit 0x80 set when point and key lie on different halves: a point at 0x10..
      // is skipped for a key at 0x90.., as 0x10 ^ 0x90 is 0x80.
      if (tc->use_side && ((FLR(tc, at)[0] ^ k[0]) & 0x80)) continue;
      // A node can own many points, so its later ones must be passed over or it would hold two
      // copies. If no point qualifies, nothing is added and the result is shorter than n.
      if (std::find(out.begin(), out.end(), h) != out.end()) continue;
      out.push_back(h);
      break;
    }
    // Done without sides too. A key starting 0x23 searches from 0x23, then 0xa3, then 0x23 again,
    // where the first copy's node is now skipped.
    k[0] ^= 0x80;
  }
  return out;
}

struct topo_case {
  const char *name;
  std::vector<node> nodes;
  std::string root;
};

std::vector<topo_case> cases() {
  std::vector<node> weighted = uniform(5, 1);
  int w[] = {1, 7, 64, 300, 2};
  for (int i = 0; i < 5; i++) weighted[i].weight = w[i];
  return {
      {"one node", {{uuid_n(0), 1}}, ""},
      {"weighted", weighted, "write_copies=\"3\""},
      {"sided", uniform(6, 32, true), "write_copies=\"4\""},
      {"sided uneven",
       {{uuid_n(0), 3, "a"}, {uuid_n(1), 90, "a"}, {uuid_n(2), 1, "b"}, {uuid_n(3), 5, "b"}},
       "write_copies=\"4\""},
      {"128 nodes 10 copies", uniform(128, 16), "write_copies=\"10\""},
  };
}

TEST(TopoPlacement, FastReferenceAndPlainRuleAgree) {
  std::mt19937_64 rng(12345);
  for (auto &c : cases()) {
    SCOPED_TRACE(c.name);
    auto r = compile_nodes(c.nodes, c.root);
    ASSERT_TRUE(r.tc) << r.err;
    topo_config *tc = r.tc.get();
    // The plain rule searches the ring from its beginning for each copy, so the 128-node case gets
    // fewer keys.
    const int keys = tc->host_count > 64 ? 1500 : 4000;
    for (int k = 0; k < keys; k++) {
      uint8_t key[32];
      for (int j = 0; j < 32; j += 8) {
        uint64_t v = rng();
        memcpy(key + j, &v, 8);
      }
      // Also keys on a point and between two close points.
      if (k % 5 == 0) memcpy(key, FLR(tc, rng() % topo_ring_size(tc)), 32);
      // When k is a multiple of 35 both steps apply, and the key is a point's location with its
      // lowest bit flipped, right beside the point.
      if (k % 7 == 0) key[31] ^= 1;
      for (int count : {0, 1, 2, 5, 20}) {
        host_config *fast[MAX_W], *slow[MAX_W];
        int nf = topo_find_insertion_point_key(tc, key, fast, count);
        int ns = topo_find_insertion_point_key_slow(tc, key, slow, count);
        auto want = brute_place(tc, key, count);
        ASSERT_EQ(nf, static_cast<int>(want.size()));
        ASSERT_EQ(ns, nf);
        for (int i = 0; i < nf; i++) {
          ASSERT_EQ(fast[i], want[i]) << "copy " << i << " count " << count;
          ASSERT_EQ(slow[i], want[i]);
        }
        std::set<host_config *> distinct(fast, fast + nf);
        ASSERT_EQ(distinct.size(), static_cast<size_t>(nf));
      }
    }
  }
}

// The fast lookup keeps short location prefixes and precomputed successors:
// random shapes of topology, and keys that share a point's leading bytes but
// differ later, sit exactly at the half-ring boundary, or at either end.
TEST(TopoPlacement, FastAgreesWithReferenceOnRandomTopologiesAndEdgeKeys) {
  std::mt19937_64 rng(777);
  for (int t = 0; t < 24; t++) {
    const int n = 1 + int(rng() % 40);
    const bool sided = n >= 2 && rng() % 2;
    std::vector<node> nodes;
    for (int i = 0; i < n; i++)
      nodes.push_back({uuid_n(t * 1000 + i), 1 + int(rng() % 200), sided ? (i % 2 ? "b" : "a") : ""});
    int w = 1 + int(rng() % std::min(n, MAX_W));
    if (sided) w = std::max(w, 2);  // a sided ring needs a copy per side
    auto r = compile_nodes(nodes, "write_copies=\"" + std::to_string(w) + "\"");
    ASSERT_TRUE(r.tc) << r.err;
    topo_config *tc = r.tc.get();
    const size_t N = topo_ring_size(tc);
    for (int k = 0; k < 600; k++) {
      uint8_t key[32];
      memcpy(key, FLR(tc, rng() % N), 32);
      switch (k % 6) {
        case 0:
          // The index runs from 5 to 31 and the XOR value from 1 to 255, so some later byte does
          // change.
          key[5 + rng() % 27] ^= uint8_t(1 + rng() % 255);
          break;  // same 5-byte prefix
        case 1:
          // Just below the point; a last byte of 0 wraps to 0xff with no borrow and lands above it
          // instead.
          key[31] -= 1;
          break;
        case 2:
          memset(key, 0xff, 32);
          break;
        case 3:
          memset(key, 0, 32);
          break;
        case 4:
          // The lowest key of the upper half; the next case is the highest of the lower half.
          key[0] = 0x80;
          memset(key + 1, 0, 31);
          break;
        case 5:
          key[0] = 0x7f;
          memset(key + 1, 0xff, 31);
          break;
      }
      for (int count : {0, 1, 2, 3, 10}) {
        host_config *fast[MAX_W], *slow[MAX_W];
        int nf = topo_find_insertion_point_key(tc, key, fast, count);
        int ns = topo_find_insertion_point_key_slow(tc, key, slow, count);
        auto want = brute_place(tc, key, count);
        ASSERT_EQ(nf, static_cast<int>(want.size())) << "topology " << t;
        ASSERT_EQ(ns, nf);
        for (int i = 0; i < nf; i++) {
          ASSERT_EQ(fast[i], want[i]) << "topology " << t << " copy " << i << " count " << count;
          ASSERT_EQ(slow[i], want[i]);
        }
      }
    }
  }
}

TEST(TopoPlacement, CountSelectsHowManyCopies) {
  auto r = compile_nodes(uniform(4, 8), "write_copies=\"3\"");
  ASSERT_TRUE(r.tc);
  struct {
    int count, want;
  } rows[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
  host_config *full[MAX_W];
  ASSERT_EQ(topo_find_insertion_point_config(r.tc.get(), "k", 1, full, 0), 3);
  for (auto &row : rows) {
    host_config *loc[MAX_W];
    // A marker pointer goes into each slot, so a write past the returned count shows up below.
    for (auto &p : loc) p = reinterpret_cast<host_config *>(1);
    EXPECT_EQ(topo_find_insertion_point_config(r.tc.get(), "k", 1, loc, row.count), row.want);
    // A smaller count gives the leading part of the full placement, not another choice of nodes.
    for (int i = 0; i < row.want; i++) EXPECT_EQ(loc[i], full[i]);
    for (int i = row.want; i < 3 && i < MAX_W; i++) EXPECT_EQ(loc[i], reinterpret_cast<host_config *>(1));
  }
  host_config *slow[MAX_W];
  EXPECT_EQ(topo_find_insertion_point_config_slow(r.tc.get(), "k", 1, slow, 0), 3);
  EXPECT_TRUE(std::equal(slow, slow + 3, full));
}

TEST(TopoPlacement, StartPointOnAndPastTheRing) {
  auto r = compile_nodes(uniform(3, 4));
  ASSERT_TRUE(r.tc);
  topo_config *tc = r.tc.get();
  const size_t N = topo_ring_size(tc);
  for (size_t i = 0; i < N; i++) {
    host_config *loc[MAX_W];
    // A key equal to a point belongs to that point, not to the next.
    topo_find_insertion_point_key(tc, FLR(tc, i), loc, 1);
    EXPECT_EQ(loc[0], tc->fast_slot_ring[i]->node);
  }
  uint8_t past[32];
  memcpy(past, FLR(tc, N - 1), 32);
  // Adds one to the 32-byte number, carrying leftward only while a byte wraps to 0: ..12 ff
  // becomes ..13 00.
  for (int j = 31; j >= 0 && ++past[j] == 0; j--) {
  }
  host_config *loc[MAX_W];
  topo_find_insertion_point_key(tc, past, loc, 1);
  EXPECT_EQ(loc[0], tc->fast_slot_ring[0]->node);
  uint8_t ones[32];
  memset(ones, 0xff, 32);
  topo_find_insertion_point_key(tc, ones, loc, 1);
  EXPECT_EQ(loc[0], tc->fast_slot_ring[0]->node);
}

TEST(TopoPlacement, SidedCopiesAlternateSides) {
  auto r = compile_nodes(uniform(4, 16, true), "write_copies=\"4\"");
  ASSERT_TRUE(r.tc) << r.err;
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; k++) {
    uint8_t key[32];
    for (auto &b : key) b = static_cast<uint8_t>(rng());
    host_config *loc[MAX_W];
    ASSERT_EQ(topo_find_insertion_point_key(r.tc.get(), key, loc, 0), 4);
    const bool low = key[0] < 0x80;
    for (int i = 0; i < 4; i++) {
      // The key's half picks the first side: 0x30.. gives a, b, a, b and 0xc4.. gives b, a, b, a.
      bool a = (i % 2 == 0) == low;
      ASSERT_EQ(loc[i]->ringside, a ? TOPO_RINGSIDE_A : TOPO_RINGSIDE_B) << "copy " << i;
    }
  }
}

TEST(TopoPlacement, OneNodeTakesEverything) {
  auto r = compile_nodes({{uuid_n(3), 1}});
  ASSERT_TRUE(r.tc);
  for (int k = 0; k < 100; k++) {
    host_config *loc[MAX_W];
    std::string key = "key" + std::to_string(k);
    ASSERT_EQ(topo_find_insertion_point_config(r.tc.get(), key.data(), key.size(), loc, 0), 1);
    EXPECT_EQ(loc[0], &r.tc->hc[0]);
  }
}

TEST(TopoPlacement, FindTwoHashesLowerCaseUuidAndName) {
  auto three = compile_nodes(uniform(3, 8), "write_copies=\"3\"");
  auto one = compile_nodes(uniform(3, 8), "write_copies=\"1\"");
  ASSERT_TRUE(three.tc && one.tc);
  unsigned char id[16];
  // Bytes a0 to af put letters in the hex text, so an upper-case form would hash differently.
  for (int i = 0; i < 16; i++) id[i] = static_cast<unsigned char>(0xa0 + i);
  char name[] = "cpu`idle";
  std::string text = "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf-cpu`idle";
  host_config *want[MAX_W];
  topo_find_insertion_point_config(three.tc.get(), text.data(), text.size(), want, 2);
  host_config *h1 = nullptr, *h2 = nullptr;
  topo_find_two(three.tc.get(), id, name, &h1, &h2);
  EXPECT_EQ(h1, want[0]);
  EXPECT_EQ(h2, want[1]);
  topo_find_two(one.tc.get(), id, name, &h1, &h2);
  EXPECT_NE(h1, nullptr);
  // h2 still pointed to a node from the call before, so it has to be cleared, not just left alone.
  EXPECT_EQ(h2, nullptr);
  std::string longname(5000, 'x');
  topo_find_two(three.tc.get(), id, longname.data(), &h1, &h2);
  // The key text is cut at 4133 characters: 36 for the uuid, 1 for the dash and the first 4096 of
  // the name.
  std::string cut = ("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf-" + longname).substr(0, 4133);
  topo_find_insertion_point_config(three.tc.get(), cut.data(), cut.size(), want, 2);
  EXPECT_EQ(h1, want[0]);
  EXPECT_EQ(h2, want[1]);
}

TEST(TopoNodes, SidesAndNodeLists) {
  auto r = compile_nodes(uniform(4, 2, true), "write_copies=\"2\"");
  ASSERT_TRUE(r.tc);
  topo_config *tc = r.tc.get();
  unsigned char stranger[16] = {9};
  EXPECT_EQ(topo_side(tc, tc->hc[0].id), TOPO_RINGSIDE_A);
  EXPECT_EQ(topo_side(tc, tc->hc[1].id), TOPO_RINGSIDE_B);
  EXPECT_EQ(topo_side(tc, stranger), TOPO_RINGSIDE_BOTH);
  HOST_CONFIG_SET(loc);
  // Nodes 0 and 2 are on side a, 1 and 3 on b. An id that is not in the topology has no side, so
  // asking for its own side gives nobody and asking for the opposite gives all four.
  struct {
    const unsigned char *id;
    bool mine;
    std::vector<int> want;
  } rows[] = {
      {tc->hc[0].id, true, {0, 2}}, {tc->hc[0].id, false, {1, 3}},   {tc->hc[3].id, true, {1, 3}},
      {stranger, true, {}},         {stranger, false, {0, 1, 2, 3}},
  };
  for (auto &row : rows) {
    int n = topo_get_all_nodes_on_side(tc, loc, row.id, row.mine);
    ASSERT_EQ(n, static_cast<int>(row.want.size()));
    for (int i = 0; i < n; i++) EXPECT_EQ(loc[i], &tc->hc[row.want[i]]);
    EXPECT_EQ(topo_get_all_nodes_on_side(tc, nullptr, row.id, row.mine), n);
  }
  auto flat = compile_nodes(uniform(3, 2));
  ASSERT_TRUE(flat.tc);
  // An unsided topology counts as one side: all three are mine, none opposite.
  EXPECT_EQ(topo_get_all_nodes_on_side(flat.tc.get(), loc, flat.tc->hc[0].id, true), 3);
  EXPECT_EQ(topo_get_all_nodes_on_side(flat.tc.get(), loc, flat.tc->hc[0].id, false), 0);
  EXPECT_EQ(topo_get_all_nodes(tc, nullptr), 4);
  EXPECT_EQ(topo_get_all_nodes(tc, loc), 4);
  EXPECT_EQ(loc[3], &tc->hc[3]);
}

TEST(TopoNodes, UnionOfTwoTopologiesListsSharedNodesOnce) {
  std::vector<node> a = {{uuid_n(0), 1}, {uuid_n(1), 1}, {uuid_n(2), 1}};
  std::vector<node> b = {{uuid_n(5), 1}, {uuid_n(2), 1}, {uuid_n(0), 1}, {uuid_n(6), 1}};
  auto ta = compile_nodes(a), tb = compile_nodes(b);
  ASSERT_TRUE(ta.tc && tb.tc);
  host_config *loc[2 * MAX_CLUSTER_SIZE];
  ASSERT_EQ(topo_get_all_nodes_in_tcs(ta.tc.get(), tb.tc.get(), loc), 5);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(loc[i]->id_str);
  // The first topology comes in its own order, then what only the second has, so 2 and 0 are not
  // repeated.
  EXPECT_EQ(ids, (std::vector<std::string>{uuid_n(0), uuid_n(1), uuid_n(2), uuid_n(5), uuid_n(6)}));
  EXPECT_EQ(loc[3], &tb.tc->hc[0]);
  EXPECT_EQ(topo_get_all_nodes_in_tcs(nullptr, tb.tc.get(), loc), 4);
  EXPECT_EQ(topo_get_all_nodes_in_tcs(ta.tc.get(), nullptr, loc), 3);
}

}  // namespace
