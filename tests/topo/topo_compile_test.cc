/*
 * Checks topology compilation from XML text to the finished ring: signature, copy count, error
 * text, node addressing and the order of points. The tests read the compiled config from tc or the
 * failure text from err. Expected hashes come from fixture files or fixed digests, and the search
 * index is worked out again by plain scans, so the library is not judged by its own results. The
 * error and debug streams are shared by the process, so tests that redirect them undo that before
 * they end.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "log_capture.hh"
#include "topo_doc.hh"

namespace {
using namespace topo_test;

// U1 has digits alone, so tests that change letter case need U2, which has letters in every group.
const std::string U1 = "11111111-2222-3333-4444-555555555555";
const std::string U2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string U3 = "01234567-89ab-cdef-0123-456789abcdef";

// Reading with >> stops at whitespace, so a trailing newline is dropped. A file that cannot be
// opened gives an empty string, which is why the signature test checks the length before it goes
// on.
std::string fixture_hash(const std::string &name) {
  std::ifstream f(std::string(MIRVEL_SOURCE_DIR) + "/tests/fixtures/topo/" + name + ".sha256");
  std::string h;
  f >> h;
  return h;
}

// Expected values come from record bytes built with printf and hashed with
// openssl (tests/fixtures/topo/make.sh), not from the library.
TEST(TopoSignature, MatchesIndependentlyHashedRecords) {
  // The first two rows share a fixture: two nodes without write_copies default to 2 copies, so
  // writing the 2 out must not change the signature.
  struct {
    const char *fixture;
    std::vector<node> nodes;
    std::string root;
  } cases[] = {
      {"two_nodes_w2", {{U1, 128}, {U2, 1}}, ""},
      {"two_nodes_w2", {{U1, 128}, {U2, 1}}, "write_copies=\"2\""},
      {"three_nodes_w3", {{U1, 3}, {U2, 2}, {U3, 1}}, "write_copies=\"3\""},
      {"sided_two_w2", {{U1, 2, "a"}, {U2, 5, "b"}}, "write_copies=\"2\""},
      {"one_node_w1", {{U3, 1}}, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.fixture + std::string(" ") + c.root);
    auto r = compile_nodes(c.nodes, c.root);
    ASSERT_TRUE(r.tc) << r.err;
    std::string want = fixture_hash(c.fixture);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(r.tc->hex_signature, want);
    char hex[65];
    topo_hash_to_hex(r.tc->signature, hex);
    EXPECT_EQ(std::string(hex), want);
  }
}

TEST(TopoSignature, CoversIdentityOrderWeightSideAndCountOnly) {
  auto base = compile_nodes({{U1, 4}, {U2, 4}, {U3, 4}}, "write_copies=\"2\"");
  ASSERT_TRUE(base.tc);
  std::string sig = base.tc->hex_signature;
  // Addresses, ports and use_tls differ from the base here, yet the signature must stay, so a node
  // can move without changing it.
  auto moved = compile_nodes({{U1, 4, "", "10.1.2.3", 99, 98}, {U2, 4}, {U3, 4, "", "127.0.0.2", 1, 2}},
                             "write_copies=\"2\" use_tls=\"true\"");
  ASSERT_TRUE(moved.tc) << moved.err;
  EXPECT_EQ(sig, moved.tc->hex_signature);
  // One change per row against the base: the first two nodes swapped, U1's weight 5 instead of 4,
  // then 3 copies and 1 copy instead of 2.
  struct {
    std::vector<node> nodes;
    std::string root;
  } different[] = {
      {{{U2, 4}, {U1, 4}, {U3, 4}}, "write_copies=\"2\""},
      {{{U1, 5}, {U2, 4}, {U3, 4}}, "write_copies=\"2\""},
      {{{U1, 4}, {U2, 4}, {U3, 4}}, "write_copies=\"3\""},
      {{{U1, 4}, {U2, 4}, {U3, 4}}, "write_copies=\"1\""},
  };
  for (auto &d : different) {
    auto r = compile_nodes(d.nodes, d.root);
    ASSERT_TRUE(r.tc) << r.err;
    EXPECT_NE(sig, r.tc->hex_signature);
  }
  auto s1 = compile_nodes({{U1, 4, "a"}, {U2, 4, "b"}}, "write_copies=\"2\"");
  auto s2 = compile_nodes({{U1, 4, "b"}, {U2, 4, "a"}}, "write_copies=\"2\"");
  ASSERT_TRUE(s1.tc && s2.tc);
  EXPECT_NE(std::string(s1.tc->hex_signature), s2.tc->hex_signature);
}

TEST(TopoSignature, ExpectedHashIsCheckedWithoutRegardToCase) {
  auto r = compile_nodes({{U1, 128}, {U2, 1}});
  ASSERT_TRUE(r.tc);
  std::string sig = r.tc->hex_signature, upper = sig;
  for (auto &ch : upper) ch = static_cast<char>(toupper(ch));
  std::string xml = doc_text({{U1, 128}, {U2, 1}}, "");
  EXPECT_TRUE(compile_text(xml, upper.c_str()).tc);
  std::string wrong = sig;
  // Puts another valid digit first, 0 becoming 1 and anything else becoming 0, so the text is
  // still a well-formed hash but cannot match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto bad = compile_text(xml, wrong.c_str());
  EXPECT_FALSE(bad.tc);
  EXPECT_EQ(bad.err, "invalid topology signature, should be " + sig + "\n");
}

TEST(TopoCompile, CopyCountDefaults) {
  // Leading digits count, so 3x gives 3, while zz has none and is treated like 0, as if unset.
  // Unset means 2 copies, or 1 for a lone node. When both names are given write_copies wins, so 1
  // beats the n of 3.
  struct {
    std::string root;
    int nodes;
    int want;
  } cases[] = {
      {"", 1, 1},
      {"", 2, 2},
      {"write_copies=\"0\"", 2, 2},
      {"write_copies=\"zz\"", 2, 2},
      {"write_copies=\"0\"", 1, 1},
      {"write_copies=\"3x\"", 4, 3},
      {"n=\"3\"", 3, 3},
      {"write_copies=\"1\" n=\"3\"", 3, 1},
      {"write_copies=\"10\"", 10, 10},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.root + " nodes=" + std::to_string(c.nodes));
    auto r = compile_nodes(uniform(c.nodes, 2), c.root);
    ASSERT_TRUE(r.tc) << r.err;
    EXPECT_EQ(r.tc->w_count, c.want);
  }
}

TEST(TopoCompile, EveryFailureHasItsMessage) {
  // The text a caller gets for failures that have no message of their own.
  const std::string generic = "XML parse error";
  const std::string ok_node =
      "<node id=\"" + U1 + "\" address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"3\"/>";
  auto one = [&](const std::string &attrs) { return "<nodes><node " + attrs + "/></nodes>"; };
  const std::string base = "address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"3\"";
  const std::string idattr = "id=\"" + U1 + "\" ";
  std::string upper = U2;
  for (auto &ch : upper) ch = static_cast<char>(toupper(ch));
  // 129 distinct ids with otherwise good attributes, so the number of nodes is the one reason left
  // for the failure.
  std::string many = "<nodes write_copies=\"2\">";
  for (int i = 0; i < 129; i++) many += "<node id=\"" + uuid_n(i) + "\" " + base + "/>";
  many += "</nodes>";
  // Rows that test one attribute keep the others valid, since a single message comes back and
  // another fault could hide the one meant. The comparison is exact, down to the newline that some
  // messages end with and others do not.
  struct {
    std::string name, xml, err;
  } cases[] = {
      {"no root", "<other/>", generic},
      {"no nodes", "<nodes/>", generic},
      {"bad tls", "<nodes use_tls=\"yes\">" + ok_node + "</nodes>", generic},
      {"copies above max", "<nodes write_copies=\"11\">" + ok_node + "</nodes>",
       "invalid topology: write_copies 11 exceeds the max number of nodes 10"},
      {"copies above nodes", "<nodes write_copies=\"2\">" + ok_node + "</nodes>",
       "invalid topology: write_copies 2 > node count 1"},
      {"missing id", one(base), "bad id: (null)\n"},
      {"not a uuid", one("id=\"nope\" " + base), "bad id: nope\n"},
      {"upper-case id", one("id=\"" + upper + "\" " + base),
       "bad id: " + upper + " (should be all lower-case letters in uuid)\n"},
      {"missing weight", one(idattr + "address=\"127.0.0.1\" port=\"1\" apiport=\"2\""),
       "port, apiport, address and weight must be specified.\n"},
      {"missing address", one(idattr + "port=\"1\" apiport=\"2\" weight=\"3\""),
       "port, apiport, address and weight must be specified.\n"},
      {"weight 0", one(idattr + "address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"0\""),
       "node '" + U1 + "': weight must > 0 and <= 65535\n"},
      {"weight 65536", one(idattr + "address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"65536\""),
       "node '" + U1 + "': weight must > 0 and <= 65535\n"},
      {"weight -1", one(idattr + "address=\"127.0.0.1\" port=\"1\" apiport=\"2\" weight=\"-1\""),
       "node '" + U1 + "': weight must > 0 and <= 65535\n"},
      {"port 70000", one(idattr + "address=\"127.0.0.1\" port=\"70000\" apiport=\"2\" weight=\"3\""),
       "node '" + U1 + "': port must > 0 and <= 65535\n"},
      {"apiport x", one(idattr + "address=\"127.0.0.1\" port=\"1\" apiport=\"x\" weight=\"3\""),
       "node '" + U1 + "': apiport must > 0 and <= 65535\n"},
      {"address", one(idattr + "address=\"no.such.host.invalid\" port=\"1\" apiport=\"2\" weight=\"3\""),
       "node '" + U1 + "': can't interpret address no.such.host.invalid\n"},
      {"side", one(idattr + base + " side=\"c\""), "node '" + U1 + "': side must be a,b, or both\n"},
      {"sided one copy", doc_text({{U1, 1, "a"}, {U2, 1, "b"}}, "write_copies=\"1\""),
       "write_copies < # sides"},
      {"mixed", doc_text({{U1, 1, "a"}, {U2, 1}}, ""), "mixed sided/unsided config"},
      {"small side", doc_text({{U1, 1, "a"}, {U2, 1, "a"}, {U3, 1, "b"}}, "write_copies=\"3\""),
       "|side| < write_copies"},
      {"too many nodes", many, generic},
      {"same uuid", doc_text({{U1, 1}, {U1, 2}}, ""), generic},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile_text(c.xml);
    EXPECT_FALSE(r.tc);
    EXPECT_EQ(r.err, c.err);
  }
  // Starts as an invalid pointer, so a compile that left err unset could not pass. The message is
  // allocated and the caller frees it; a null err is accepted too, as the last call shows.
  char *err = reinterpret_cast<char *>(1);
  EXPECT_EQ(topo_compile(nullptr, nullptr, &err), nullptr);
  EXPECT_STREQ(err, "XML parse error");
  free(err);
  EXPECT_EQ(topo_compile(nullptr, nullptr, nullptr), nullptr);
}

TEST(TopoCompile, WarningsAndErrorsReachTheErrorStream) {
  {
    // Each block has its own capture, which ends with the block, so text from one compile cannot
    // show up in the next.
    error_log_capture cap;
    auto r = compile_nodes({{U1, 1}, {U1, 1}});
    EXPECT_FALSE(r.tc);
    EXPECT_EQ(cap.text(), "Same uuid '" + U1 + "' for different nodes.\n");
  }
  {
    error_log_capture cap;
    auto r = compile_nodes(uniform(3, 1), "n=\"3\"");
    ASSERT_TRUE(r.tc);
    // A warning, not a failure: the compile succeeds. The quoted name is the expected hash passed
    // in, none here and abc in the next block.
    EXPECT_EQ(cap.text(), "topo \"(null)\" using deprecated \"n\" instead of \"write_copies\"\n");
  }
  {
    error_log_capture cap;
    auto r = compile_text(doc_text(uniform(1, 1), "use_tls=\"maybe\""), "abc");
    EXPECT_FALSE(r.tc);
    EXPECT_EQ(cap.text(), "topo \"abc\" has bad value for \"use_tls\"\n");
  }
  {
    error_log_capture cap;
    compile_nodes(uniform(1, 1), "write_copies=\"12\"");
    EXPECT_EQ(cap.text(), "invalid topology: write_copies 12 exceeds the max number of nodes 10\n");
  }
}

TEST(TopoCompile, NodesCarryAddressingForTheTransport) {
  auto r = compile_nodes({{U1, 3, "", "localhost", 8112, 8443}, {U2, 2, "", "10.0.0.7", 1, 2}},
                         "use_tls=\"true\"");
  ASSERT_TRUE(r.tc) << r.err;
  topo_config *tc = r.tc.get();
  EXPECT_TRUE(tc->use_tls);
  EXPECT_EQ(tc->host_count, 2);
  EXPECT_EQ(tc->hosts_unknown, 2);
  EXPECT_EQ(tc->reads_allowed, 0);
  EXPECT_EQ(tc->ca_chain, nullptr);
  host_config &h = tc->hc[0];
  EXPECT_STREQ(h.id_str, U1.c_str());
  EXPECT_STREQ(h.hostname, "localhost");
  // hostname keeps the text as written, while the resolved address and the ports are stored in
  // network byte order, hence htonl and htons.
  EXPECT_EQ(h.net_address.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(h.net_port, htons(8112));
  EXPECT_EQ(h.net_apiport, htons(8443));
  EXPECT_EQ(h.weight, 3);
  EXPECT_EQ(h.topo, tc);
  EXPECT_EQ(h.active, TOPO_ACTIVE_UNKNOWN);
  // The URL names the node by its id, which is not its network address, so connect_to supplies the
  // real target in libcurl's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form. For U1 that leads to
  // localhost on the apiport 8443; port 8112 takes no part.
  EXPECT_EQ(std::string(h.url_prefix), "https://" + U1 + ":8443");
  EXPECT_EQ(std::string(tc->hc[1].url_prefix), "https://" + U2 + ":2");
  ASSERT_NE(tc->connect_to, nullptr);
  EXPECT_EQ(std::string(tc->connect_to->data), U1 + ":8443:localhost:8443");
  ASSERT_NE(tc->connect_to->next, nullptr);
  EXPECT_EQ(std::string(tc->connect_to->next->data), U2 + ":2:10.0.0.7:2");
  EXPECT_EQ(tc->connect_to->next->next, nullptr);
  auto plain = compile_nodes({{U1, 1, "", "127.0.0.1", 1, 80}});
  ASSERT_TRUE(plain.tc);
  EXPECT_EQ(std::string(plain.tc->hc[0].url_prefix), "http://" + U1 + ":80");
  EXPECT_EQ(topo_contains(tc, tc->hc[1].id), &tc->hc[1]);
}

TEST(TopoRing, PointsAreHashedFromIdAndIndex) {
  std::string want = fixture_hash("point_u2_7");
  // Point 7 of U2 must hash alike in a ring of its own and next to another node, with the side
  // changing just the top bit. Weight 8 gives the indexes 0 to 7, so this is the last one.
  for (const char *side : {"", "b"}) {
    auto r = side[0] ? compile_nodes({{U1, 2, "a"}, {U2, 8, "b"}}) : compile_nodes({{U2, 8}});
    ASSERT_TRUE(r.tc) << r.err;
    const host_config_slot *found = nullptr;
    for (size_t i = 0; i < topo_ring_size(r.tc.get()); i++) {
      const host_config_slot *s = topo_ring_slot(r.tc.get(), i);
      if (s->node->id_str == U2 && s->idx == 7) found = s;
    }
    ASSERT_NE(found, nullptr);
    char hex[65];
    uint8_t loc[32];
    memcpy(loc, found->location, 32);
    topo_hash_to_hex(loc, hex);
    std::string expect = want;
    if (side[0]) {  // side b sets the top bit; the fixture's first byte is 0x05
      // 0x05 | 0x80 is 0x85, so only the first hex digit of the text changes.
      expect[0] = '8';
    }
    EXPECT_EQ(std::string(hex), expect);
  }
}

// Compares the ring and its search index with answers found by plain scans. The config must have
// compiled. A failed ASSERT leaves this helper alone, and the calling test goes on.
void check_flat_ring_and_index(const topo_config *tc) {
  const size_t n = topo_ring_size(tc);
  uint32_t total = 0;
  for (int i = 0; i < tc->host_count; i++) total += tc->hc[i].weight;
  ASSERT_EQ(n, total);
  std::map<const host_config *, std::set<int>> idx_by_node;
  for (size_t i = 0; i < n; i++) {
    // A location is held both in the flat array and in its slot, and the two must agree at every
    // ring position.
    const host_config_slot *s = tc->fast_slot_ring[i];
    EXPECT_EQ(memcmp(FLR(tc, i), s->location, 32), 0);
    if (i > 0) {
      EXPECT_LE(memcmp(FLR(tc, i - 1), FLR(tc, i), 32), 0);
    }
    // A set for each node: if an index were repeated or lost, its size would fall short of the
    // weight checked below.
    idx_by_node[s->node].insert(s->idx);
    if (tc->use_side) {
      // Side b owns the half of the ring with the top bit set and side a the other half.
      EXPECT_EQ((s->location[0] & 0x80) != 0, s->node->ringside == TOPO_RINGSIDE_B);
    }
  }
  for (int i = 0; i < tc->host_count; i++) EXPECT_EQ(idx_by_node[&tc->hc[i]].size(), tc->hc[i].weight);
  // The bucket is the top 14 bits of a location, 0 to 16383: one that starts 0x05 0xfb gives
  // 0x05fb >> 2 = 382.
  auto bucket = [&](size_t i) { return (FLR(tc, i)[0] << 8 | FLR(tc, i)[1]) >> 2; };
  for (int b = 0; b < FAST_SIZE; b++) {
    // lower is the first point in bucket b or later, and upper the first point after bucket b.
    // Each falls back to the last index, n - 1, when there is no such point, so on a ring of one
    // point every hint is 0. For a bucket without points, lower equals upper.
    int32_t lower = static_cast<int32_t>(n) - 1, upper = static_cast<int32_t>(n) - 1;
    for (size_t i = 0; i < n; i++)
      if (bucket(i) >= b) {
        lower = static_cast<int32_t>(i);
        break;
      }
    for (size_t i = 0; i < n; i++)
      if (bucket(i) > b) {
        upper = static_cast<int32_t>(i);
        break;
      }
    ASSERT_EQ(tc->fast_search_hints[b].lower, lower) << "bucket " << b;
    ASSERT_EQ(tc->fast_search_hints[b].upper, upper) << "bucket " << b;
  }
}

TEST(TopoRing, FlatRingAndIndexMatchTheOrderedRing) {
  struct {
    const char *name;
    std::vector<node> nodes;
    std::string root;
  } cases[] = {
      {"one point", {{U1, 1}}, ""},
      {"weighted", {{U1, 300}, {U2, 7}, {U3, 1}}, "write_copies=\"3\""},
      {"sided", uniform(6, 40, true), "write_copies=\"4\""},
      {"dense", uniform(64, 512), "write_copies=\"3\""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile_nodes(c.nodes, c.root);
    ASSERT_TRUE(r.tc) << r.err;
    check_flat_ring_and_index(r.tc.get());
    // A second compile of the same input must give the same bytes, so the order must not depend on
    // where things lie in memory or on an earlier compile.
    auto again = compile_nodes(c.nodes, c.root);
    ASSERT_TRUE(again.tc);
    EXPECT_EQ(memcmp(r.tc->fast_loc_ring, again.tc->fast_loc_ring, topo_ring_size(r.tc.get()) * 32), 0);
  }
}

// The ring as a whole (every location with its node and point number, in
// ring order) against digests taken from the earlier implementation, which
// inserted each point into an ordered set. "tie" holds two nodes whose first
// points agree in their first five bytes (d4388d4991...) and differ after,
// the second node's being the lower.
TEST(TopoRing, SameRingAsTheOrderedSetBuiltIt) {
  auto id = [](int i) { return uuid_n(i); };
  std::vector<node> weighted, sided;
  // Weights run from 1000 to 1555 here and from 700 to 799 below, so point indexes pass 255 and
  // fill both index bytes of the digest input. The sided nodes alternate, five a side, which is
  // enough for 4 copies.
  for (int i = 0; i < 16; i++) weighted.push_back({id(i), 1000 + i * 37});
  for (int i = 0; i < 10; i++) sided.push_back({id(i), 700 + i * 11, i % 2 ? "a" : "b"});
  struct {
    const char *name;
    std::vector<node> nodes;
    std::string root;
    const char *ring_digest;
  } cases[] = {
      {"weighted", weighted, "write_copies=\"3\"",
       "87e164e4fd7ecbf6a174b86633d92699033e3d8f74734cd1510cbe94b04a4103"},
      {"sided", sided, "write_copies=\"4\"", "cc8d9f556d15e309b0c3dbe1d8f7ac70f37aa90d795909eacfa2373a25381837"},
      {"tie",
       {{"20000000-0000-4000-8000-000000013a64", 1}, {"20000000-0000-4000-8000-00000002b42f", 1}, {id(3), 50}},
       "write_copies=\"2\"",
       "f1b80f46c606d1601667a3e034b86e3c857429f5424954aea6784ad3d8b51bea"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile_nodes(c.nodes, c.root);
    ASSERT_TRUE(r.tc) << r.err;
    topo_config *tc = r.tc.get();
    // Each point adds 35 bytes: its location, its node's position in hc, and its index with the
    // high byte first, so index 1000 becomes 0x03 0xe8. One byte holds the position, as no case
    // has more than 16 nodes. This layout must stay as it is, or the fixed digests no longer
    // match.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < topo_ring_size(tc); i++) {
      const host_config_slot *s = topo_ring_slot(tc, i);
      bytes.insert(bytes.end(), FLR(tc, i), FLR(tc, i) + 32);
      bytes.push_back(static_cast<uint8_t>(s->node - tc->hc));
      bytes.push_back(static_cast<uint8_t>(s->idx >> 8));
      bytes.push_back(static_cast<uint8_t>(s->idx));
      EXPECT_EQ(topo_ring_find(tc, s->location), s);
    }
    uint8_t digest[32];
    char hex[65];
    topo_hash(bytes.data(), bytes.size(), digest);
    topo_hash_to_hex(digest, hex);
    EXPECT_STREQ(hex, c.ring_digest);
    check_flat_ring_and_index(tc);
    // ring_apply walks the same order.
    struct walk {
      const topo_config *tc;
      // The ring index the next call should deliver; in_order stays false after the first
      // mismatch.
      size_t at = 0;
      bool in_order = true;
    } w{tc};
    // The callback returns 1 for each point and ring_apply returns the sum, so the result must
    // equal the ring size.
    EXPECT_EQ(ring_apply(tc, &w,
                         [](topo_config *, host_config *, unsigned short, uint8_t *loc, double, void *t) {
                           auto *st = static_cast<walk *>(t);
                           st->in_order = st->in_order && memcmp(loc, FLR(st->tc, st->at), 32) == 0;
                           st->at++;
                           return 1;
                         }),
              static_cast<int>(topo_ring_size(tc)));
    EXPECT_TRUE(w.in_order);
    // A location that is not on the ring gives null, not its nearest neighbour.
    uint8_t absent[32] = {};
    EXPECT_EQ(topo_ring_find(tc, absent), nullptr);
  }
}

TEST(TopoRing, DebugStreamListsEveryPoint) {
  std::string path = std::string(testing::TempDir()) + "/topo_debug_" + std::to_string(getpid()) + ".log";
  unlink(path.c_str());
  kest_log_stream_t dbg = kest_log_stream_configure("debug/topo_test", path.c_str(), true);
  ASSERT_NE(dbg, nullptr);
  topo_set_debug(dbg);
  auto r = compile_nodes({{U2, 8}});
  // Detached before the stream is disabled, so the library no longer uses it when later tests
  // compile.
  topo_set_debug(nullptr);
  kest_log_stream_disable(dbg);
  ASSERT_TRUE(r.tc);
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  // Eight points and the closing line with the signature.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines.back(), std::string("compile topo: ") + r.tc->hex_signature);
  // point 7 of U2 starts with 0x05fb37f8...: 0x05fb37f87901469b / 2^64 = 2.33645%
  bool seen = false;
  for (auto &l : lines)
    if (l.find(": " + U2 + "-7") != std::string::npos) {
      seen = true;
      EXPECT_EQ(l, "ring(2.33645%) " + fixture_hash("point_u2_7") + ": " + U2 + "-7");
    }
  // Without this the test would also pass if no line named the point, as the comparison sits
  // inside the if.
  EXPECT_TRUE(seen);
  unlink(path.c_str());
}

}  // namespace
