/*
 * Tests the process-wide side of topologies: the registry that finds one by signature, the active
 * and next topology, this node's identity and each node's state. Control runs from topo_retain,
 * which registers, through topo_initialize or topo_activate_next, which can set the next topology,
 * to topo_transition, which makes it active. That state outlives a test, so the fixture clears the
 * active and next topologies and the helper reuses what is already registered. Checks that end the
 * process run in a child, and a last test switches topologies while threads place keys.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "libmirvel_init.h"
#include "log_capture.hh"
#include "topo_doc.hh"

namespace {
using namespace topo_test;

// Registered topologies are never freed, so tests retain released pointers.
topo_config *retained(const std::vector<node> &nodes, const std::string &root = "") {
  auto r = compile_nodes(nodes, root);
  EXPECT_TRUE(r.tc) << r.err;
  topo_config *tc = r.tc.release();
  // Retaining a signature twice is fatal, and an earlier test may have registered the same
  // document. The registered object can thus differ from the one just compiled, so callers must
  // use the returned pointer.
  if (!topo_retrieve(tc->signature)) topo_retain(tc);
  return topo_retrieve(tc->signature);
}

// Each test starts from no active topology.
class TopoRegistry : public testing::Test {
 protected:
  void SetUp() override {
    topo_init_globals();
    // Clears the active and next topology but not the registry, whose entries carry over between
    // tests.
    topo_initialize(nullptr, nullptr, nullptr);
  }
};

TEST_F(TopoRegistry, RetrieveBySignatureAndHexText) {
  topo_config *tc = retained(uniform(3, 2), "write_copies=\"2\"");
  EXPECT_EQ(topo_retrieve(tc->signature), tc);
  EXPECT_EQ(topo_retrieve_hex(tc->hex_signature), tc);
  std::string upper = tc->hex_signature;
  for (auto &c : upper) c = static_cast<char>(toupper(c));
  const char *bad[] = {nullptr, "", "abc", upper.c_str()};
  for (const char *b : bad) EXPECT_EQ(topo_retrieve_hex(b), nullptr);
  // A valid signature with one character more must not match by its first 64.
  std::string longer = std::string(tc->hex_signature) + "0";
  EXPECT_EQ(topo_retrieve_hex(longer.c_str()), nullptr);
  std::string other(64, '0');
  EXPECT_EQ(topo_retrieve_hex(other.c_str()), nullptr);
  // Starts non-zero so the clearing done for a null topology can be seen.
  uint8_t buf[32] = {1};
  EXPECT_STREQ(topo_signature(nullptr, buf), "-");
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  EXPECT_STREQ(topo_signature(tc, buf), tc->hex_signature);
  EXPECT_EQ(memcmp(buf, tc->signature, 32), 0);
}

TEST_F(TopoRegistry, DuplicateRetainIsFatal) {
  auto r = compile_nodes(uniform(2, 1));
  topo_config *tc = r.tc.release();
  topo_retain(tc);
  // The message is matched as a regular expression, hence the escaped brackets.
  std::string msg = std::string("\\[FATAL\\] hash collision ") + tc->hex_signature + " in topology config";
  EXPECT_DEATH(topo_retain(tc), msg);
}

TEST_F(TopoRegistry, AccessorsAcceptNull) {
  EXPECT_EQ(topo_size(nullptr), 0);
  EXPECT_EQ(topo_w(nullptr), 0);
  EXPECT_EQ(topo_n(nullptr), 0);
  EXPECT_FALSE(topo_sided(nullptr));
  EXPECT_EQ(topo_contains(nullptr, reinterpret_cast<const unsigned char *>("0123456789abcdef")), nullptr);
  // The index is the numeric state, so this also fixes the order of the enum from 0 to 4.
  const char *names[] = {"unknown", "new", "transitioning", "transitioned", "error"};
  for (int s = 0; s < 5; s++) EXPECT_STREQ(topo_host_state_name(static_cast<topo_host_state_t>(s)), names[s]);
  EXPECT_EQ(topo_active(), nullptr);
  EXPECT_EQ(topo_target(), nullptr);
  topo_free(nullptr);
}

TEST_F(TopoRegistry, ReadsAllowedOnceNoNodeIsUnknownOrTransitioning) {
  auto r = compile_nodes(uniform(3, 2));
  topo_config *tc = r.tc.get();
  EXPECT_EQ(tc->hosts_unknown, 3);
  EXPECT_EQ(tc->reads_allowed, 0);
  host_activate(tc, &tc->hc[0], TOPO_ACTIVE_TRANSITIONED);
  host_activate(tc, &tc->hc[1], TOPO_ACTIVE_TRANSITIONING);
  // Setting the same state again must not count twice, so the totals stay 1, 1 and 1.
  host_activate(tc, &tc->hc[1], TOPO_ACTIVE_TRANSITIONING);  // no change
  EXPECT_EQ(tc->hosts_unknown, 1);
  EXPECT_EQ(tc->hosts_transitioning, 1);
  EXPECT_EQ(tc->hosts_transitioned, 1);
  host_activate(tc, &tc->hc[2], TOPO_ACTIVE_NEW);
  // Node 1 is still transitioning here; a new node doesn't hold reads back, as the next step
  // shows.
  EXPECT_EQ(tc->reads_allowed, 0);
  host_activate(tc, &tc->hc[1], TOPO_ACTIVE_TRANSITIONED);
  EXPECT_EQ(tc->reads_allowed, 1);
  EXPECT_EQ(tc->hosts_new, 1);
  EXPECT_EQ(tc->hosts_transitioned, 2);
  host_activate(tc, &tc->hc[2], TOPO_ACTIVE_TRANSITIONING);
  // Once granted, reads stay allowed although node 2 is now transitioning.
  EXPECT_EQ(tc->reads_allowed, 1);
  // Each change takes the node out of one counter and into another, so the sum stays at the host
  // count.
  EXPECT_EQ(tc->hosts_unknown + tc->hosts_new + tc->hosts_transitioning + tc->hosts_transitioned, 3);
  host_activate(nullptr, &tc->hc[0], TOPO_ACTIVE_NEW);
  host_activate(tc, nullptr, TOPO_ACTIVE_NEW);
  EXPECT_EQ(topo_wait_on_readwrite_barrier(tc), 0);
}

TEST_F(TopoRegistry, ActivationMovesThisNodesEntry) {
  topo_config *a = retained(uniform(3, 4), "write_copies=\"2\"");
  topo_config *b = retained(uniform(4, 4), "write_copies=\"2\"");
  unsigned char me[16];
  memcpy(me, a->hc[1].id, 16);
  // With no active topology, this node's entry in the next one starts as new; further down, with
  // one active, it starts as transitioning.
  topo_initialize(nullptr, a, me);
  EXPECT_EQ(topo_active(), nullptr);
  EXPECT_EQ(topo_next_active(), a);
  EXPECT_EQ(topo_target(), a);
  EXPECT_EQ(a->hc[1].active, TOPO_ACTIVE_NEW);
  ASSERT_EQ(topo_set_node(me), 0);
  EXPECT_EQ(topo_transition(), 0);
  EXPECT_EQ(topo_active(), a);
  EXPECT_EQ(topo_next_active(), nullptr);
  EXPECT_EQ(a->hc[1].active, TOPO_ACTIVE_TRANSITIONED);
  EXPECT_EQ(topo_transition(), -1);
  EXPECT_EQ(topo_activate_next(b), 0);
  EXPECT_EQ(b->hc[1].active, TOPO_ACTIVE_TRANSITIONING);
  // Only one topology can wait at a time; b stays next.
  EXPECT_EQ(topo_activate_next(a), -1);
  EXPECT_EQ(topo_next_active(), b);
  EXPECT_EQ(topo_target(), b);
  EXPECT_EQ(topo_transition(), 0);
  EXPECT_EQ(topo_active(), b);
  EXPECT_EQ(b->hc[1].active, TOPO_ACTIVE_TRANSITIONED);
  EXPECT_EQ(topo_retrieve(a->signature), a);

  topo_initialize(a, b, me);
  EXPECT_EQ(b->hc[1].active, TOPO_ACTIVE_TRANSITIONING);
}

TEST_F(TopoRegistry, SetNodeFindsSidedAndUnsidedEntries) {
  topo_config *sided = retained(uniform(4, 3, true), "write_copies=\"2\"");
  topo_initialize(sided, nullptr, nullptr);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(topo_set_node(sided->hc[i].id), 0) << i;
    unsigned char me[16];
    topo_me(me);
    EXPECT_EQ(memcmp(me, sided->hc[i].id, 16), 0);
    // A null topology stands for the active one.
    EXPECT_EQ(topo_side(nullptr, sided->hc[i].id), sided->hc[i].ringside);
    host_config *self[MAX_CLUSTER_SIZE];
    ASSERT_EQ(topo_get_just_self(sided, self), 1);
    EXPECT_EQ(self[0], &sided->hc[i]);
    EXPECT_EQ(topo_get_all_nodes_except_self(sided, self), 3);
    for (int j = 0; j < 3; j++) EXPECT_NE(self[j], &sided->hc[i]);
  }
  // Without an array the answer is the full count of 4, self included, one more than the 3 written
  // above.
  EXPECT_EQ(topo_get_all_nodes_except_self(sided, nullptr), 4);
  unsigned char stranger[16];
  memset(stranger, 0x5a, 16);
  EXPECT_EQ(topo_set_node(stranger), -1);
}

TEST_F(TopoRegistry, UnknownNodeIsReportedWhenNoEntryWasFound) {
  // A fresh process: no earlier topo_set_node found an entry.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 7 reports both checks in one number: the call fails, yet the identity is set to the
  // unknown id.
  EXPECT_EXIT(
      {
        topo_config *tc = retained(uniform(2, 1));
        topo_initialize(tc, nullptr, nullptr);
        unsigned char id[16];
        memset(id, 0x42, 16);
        int rc = topo_set_node(id);
        unsigned char me[16];
        topo_me(me);
        exit(rc == -1 && memcmp(me, id, 16) == 0 ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(TopoRegistry, EphemeralIdentityInActivatedTopologyEndsTheProcess) {
  topo_config *tc = retained(uniform(3, 1), "write_copies=\"2\"");
  unsigned char eph[16];
  memcpy(eph, tc->hc[2].id, 16);
  // Each identity change happens in a child process, so the parent and the later tests don't
  // become ephemeral.
  EXPECT_EXIT(
      {
        topo_set_i_am_ephemeral(eph);
        topo_activate_next(tc);
      },
      testing::ExitedWithCode(255), "Dangerous ephemeral node id conflict.\n");
  EXPECT_EXIT(
      {
        topo_set_i_am_ephemeral(eph);
        topo_initialize(nullptr, tc, eph);
      },
      testing::ExitedWithCode(255), "Dangerous ephemeral node id conflict.\n");
  EXPECT_EXIT(
      {
        topo_set_i_am_ephemeral(eph);
        unsigned char me[16];
        topo_me(me);
        exit(topo_i_am_ephemeral() && memcmp(me, eph, 16) == 0 ? 3 : 1);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(TopoRegistry, UpdateIpChangesAddressButNotIdentity) {
  auto r = compile_nodes({{uuid_n(0), 2, "", "localhost", 10, 20}, {uuid_n(1), 2}});
  topo_config *tc = r.tc.get();
  std::string sig = tc->hex_signature;
  std::string id = uuid_n(0);
  std::string none = uuid_n(9);
  char bad_ip[] = "not-an-ip", ip[] = "10.9.8.7", port[] = "4711", apiport[] = "99x";
  // A bad address fails the call before the port is changed; the next line still finds 10.
  EXPECT_EQ(topo_update_ip(tc, id.data(), bad_ip, port, nullptr), -1);
  EXPECT_EQ(tc->hc[0].net_port, htons(10));
  EXPECT_EQ(topo_update_ip(tc, none.data(), ip, nullptr, nullptr), -1);
  char junk[] = "junk";
  EXPECT_EQ(topo_update_ip(tc, junk, ip, nullptr, nullptr), -1);
  EXPECT_EQ(topo_update_ip(nullptr, id.data(), ip, nullptr, nullptr), -1);
  EXPECT_EQ(topo_update_ip(tc, id.data(), ip, port, apiport), 0);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &tc->hc[0].net_address, text, sizeof text);
  EXPECT_STREQ(text, "10.9.8.7");
  EXPECT_EQ(tc->hc[0].net_port, htons(4711));
  // "99x" is read up to the first non-digit.
  EXPECT_EQ(tc->hc[0].net_apiport, htons(99));
  EXPECT_STREQ(tc->hc[0].hostname, "localhost");
  // The prefix keeps the apiport it was compiled with, 20, and names the node by id, not address.
  EXPECT_EQ(std::string(tc->hc[0].url_prefix), "http://" + id + ":20");
  EXPECT_EQ(sig, tc->hex_signature);
}

TEST_F(TopoRegistry, IterationAndRandomOrder) {
  auto r = compile_nodes(uniform(5, 3));
  topo_config *tc = r.tc.get();
  // topo_apply adds up what the callback returns: 5 nodes of weight 3 make 15.
  EXPECT_EQ(topo_apply(tc, nullptr, [](topo_config *, host_config *h, void *) { return int(h->weight); }),
            15);
  struct acc {
    std::vector<double> pct;
    std::vector<std::string> hexes;
  } a;
  // The callback runs per ring point and returns 1, so 15 counts the points: each node here has as
  // many as its weight, 3.
  EXPECT_EQ(ring_apply(tc, &a,
                       [](topo_config *, host_config *, unsigned short, uint8_t *loc, double pct, void *t) {
                         auto *x = static_cast<acc *>(t);
                         x->pct.push_back(pct);
                         char hex[65];
                         topo_hash_to_hex(loc, hex);
                         x->hexes.push_back(hex);
                         return 1;
                       }),
            15);
  EXPECT_TRUE(std::is_sorted(a.pct.begin(), a.pct.end()));
  // Points arrive in location order. The hex text sorts like the bytes, as digits come before
  // letters.
  EXPECT_TRUE(std::is_sorted(a.hexes.begin(), a.hexes.end()));
  EXPECT_GE(a.pct.front(), 0.0);
  EXPECT_LT(a.pct.back(), 100.0);
  HOST_CONFIG_SET(h);
  EXPECT_EQ(topo_randomize_hosts(tc, h, 3), 3);
  EXPECT_EQ(std::set<host_config *>(h, h + 3).size(), 3u);
  EXPECT_EQ(topo_randomize_hosts(tc, h, 50), 5);
  EXPECT_EQ(std::set<host_config *>(h, h + 5).size(), 5u);
  EXPECT_EQ(topo_randomize_hosts(nullptr, h, 3), 0);
  sorter_tmp_struct x{0, 5}, y{1, 9};
  EXPECT_LT(sorter_tmp_sort(&x, &y), 0);
  EXPECT_GT(sorter_tmp_sort(&y, &x), 0);
  EXPECT_EQ(sorter_tmp_sort(&x, &x), 0);
}

TEST_F(TopoRegistry, ActiveTopologyLookupsWithoutTopologyAnswerNothing) {
  host_config *loc[MAX_W];
  // With nothing active, lookups find 0 copies and ownership is denied.
  EXPECT_EQ(topo_find_insertion_point("abc", 3, loc, 0), 0);
  EXPECT_EQ(topo_find_insertion_point_uuidstr_name(uuid_n(0).c_str(), "m", loc, 0), 0);
  EXPECT_FALSE(topo_is_mine(nullptr));
  EXPECT_FALSE(topo_is_mine_uuid_name(uuid_n(0).c_str(), "m"));
  EXPECT_EQ(topo_side(nullptr, loc[0] ? nullptr : nullptr), TOPO_RINGSIDE_BOTH);
}

TEST_F(TopoRegistry, NameKeysInTheActiveTopology) {
  topo_config *tc = retained(uniform(3, 8), "write_copies=\"2\"");
  topo_initialize(tc, nullptr, nullptr);
  ASSERT_EQ(topo_set_node(tc->hc[0].id), 0);
  const std::string uuid = uuid_n(77);
  host_config *want[MAX_W], *got[MAX_W];
  std::string text = uuid + "-cpu";
  topo_find_insertion_point_config(tc, text.data(), text.size(), want, 0);
  ASSERT_EQ(topo_find_insertion_point_uuidstr_name(uuid.c_str(), "cpu", got, 0), 2);
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  unsigned char raw[16];
  memcpy(raw, tc->hc[0].id, 16);
  std::string lower = std::string(tc->hc[0].id_str) + "-cpu";
  topo_find_insertion_point_config(tc, lower.data(), lower.size(), want, 0);
  // The raw 16 bytes are turned into the same text as id_str, so both ways give one key.
  ASSERT_EQ(topo_find_insertion_point_name(raw, "cpu", got, 0), 2);
  EXPECT_EQ(got[0], want[0]);

  // Ownership agrees with the placement of the same text.
  int mine = 0;
  for (int k = 0; k < 200; k++) {
    std::string name = "m" + std::to_string(k);
    std::string t = uuid + "-" + name;
    topo_find_insertion_point_config(tc, t.data(), t.size(), want, 0);
    // Owning either of the 2 copies is enough.
    bool expect = want[0] == &tc->hc[0] || want[1] == &tc->hc[0];
    EXPECT_EQ(topo_is_mine_uuid_name(uuid.c_str(), name.c_str()), expect);
    mine += expect;
  }
  EXPECT_GT(mine, 0);

  // 36 + 4096 + 2 does not fit the 4134-byte key buffer; one less does.
  std::string longest(4095, 'n'), too_long(4096, 'n');
  {
    error_log_capture cap;
    EXPECT_FALSE(topo_is_mine_uuid_name(uuid.c_str(), too_long.c_str()));
    EXPECT_EQ(cap.text(), "topo_is_mine_uuid_name: skipping " + uuid + "-" + too_long + ", too long\n");
  }
  // 36 + 1 + 4095 characters and the terminator come to 4133, within the buffer.
  std::string t = uuid + "-" + longest;
  topo_find_insertion_point_config(tc, t.data(), t.size(), want, 0);
  EXPECT_EQ(topo_is_mine_uuid_name(uuid.c_str(), longest.c_str()),
            want[0] == &tc->hc[0] || want[1] == &tc->hc[0]);
  EXPECT_EQ(topo_find_insertion_point_uuidstr_name(uuid.c_str(), longest.c_str(), got, 0), 2);
  // The formatted key (4133 characters) still fits the buffer here; one more does not.
  EXPECT_EQ(topo_find_insertion_point_uuidstr_name(uuid.c_str(), too_long.c_str(), got, 0), 2);
  // 36 + 1 + 4097 is 4134 characters, and the terminator no longer fits, so the lookup gives up
  // with 0.
  std::string overflow(4097, 'n');
  EXPECT_EQ(topo_find_insertion_point_uuidstr_name(uuid.c_str(), overflow.c_str(), got, 0), 0);
}

// Readers place keys while the one activating thread switches topologies:
// every answer comes whole from one of the two.
TEST_F(TopoRegistry, PlacementDuringSwitchesSeesWholeTopologies) {
  topo_config *a = retained(uniform(6, 16), "write_copies=\"3\"");
  topo_config *b = retained(uniform(9, 16), "write_copies=\"3\"");
  topo_initialize(a, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, done{0};
  std::vector<std::thread> readers;
  // t is captured by value since the loop goes on changing it. The rest is by reference, so the
  // threads have to be joined before these locals go away.
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&, t] {
      for (long k = 0; !stop.load(); k++) {
        std::string key = std::to_string(t) + ":" + std::to_string(k);
        host_config *loc[MAX_W];
        int n = topo_find_insertion_point(key.data(), key.size(), loc, 0);
        // Readers only count; the expectation is made on the main thread once they have ended.
        if (n != 3) bad++;
        for (int i = 0; i < n; i++)
          if (loc[i]->topo != loc[0]->topo || (loc[0]->topo != a && loc[0]->topo != b)) bad++;
        done++;
      }
    });
  // a is active at the start, so even steps bring in b and odd ones a. Each next topology must be
  // made active before another can be set.
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(topo_activate_next(i % 2 ? a : b), 0);
    ASSERT_EQ(topo_transition(), 0);
  }
  while (done.load() < 10000) std::this_thread::yield();
  // The wait above makes sure the readers placed at least 10000 keys, even if the switches end
  // quickly.
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
