// The radix tree in memory: against std::map, node kinds at their growth
// and shrink points, path compression beyond the stored bytes, and the
// three iterations.
#include "util/trel_art.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

const unsigned char *u(const bytes &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
int len(const bytes &s) { return static_cast<int>(s.size()); }
void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Owns one tree for the length of a test. insert returns the value held before, or null, and del
// the value removed, or null.
struct tree {
  trel_art_tree t;
  tree() { trel_art_tree_init(&t); }
  ~tree() { trel_art_tree_destroy(&t); }
  void *insert(const bytes &k, uintptr_t v) { return trel_art_insert(&t, u(k), len(k), val(v)); }
  void *search(const bytes &k) const { return trel_art_search(&t, u(k), len(k)); }
  void *del(const bytes &k) { return trel_art_delete(&t, u(k), len(k)); }
  // Gives null for an empty tree and for a root that is a lone leaf, since a tagged leaf reference
  // must not be read as a node. Other references are resolved through t.ser, which trees in memory
  // carry too.
  const trel_art_node *root_node() const {
    return IS_LEAF(t.root) || !t.root ? nullptr
                                      : static_cast<const trel_art_node *>(PIN_2_NODE(t.ser, t.root));
  }
};

using kv = std::vector<std::pair<bytes, uintptr_t>>;

int collect(void *d, const unsigned char *k, uint32_t n, void *v) {
  static_cast<kv *>(d)->emplace_back(bytes(reinterpret_cast<const char *>(k), n),
                                     reinterpret_cast<uintptr_t>(v));
  return 0;
}

kv all_of(const trel_art_tree *t) {
  kv out;
  EXPECT_EQ(trel_art_iter(t, collect, &out), 0);
  return out;
}

kv prefix_of(const trel_art_tree *t, const bytes &p) {
  kv out;
  EXPECT_EQ(trel_art_iter_prefix(t, u(p), len(p), collect, &out), 0);
  return out;
}

// One step of the level listing. A partial entry names a branch on which at least two stored keys
// continue and has value 0; otherwise key is a stored key with its value.
struct bfs_entry {
  bytes key;
  bool partial;
  uintptr_t value;
  bool operator==(const bfs_entry &) const = default;
};

int collect_bfs(void *d, const unsigned char *k, uint32_t n, bool partial, void *v) {
  static_cast<std::vector<bfs_entry> *>(d)->push_back(
      {bytes(reinterpret_cast<const char *>(k), n), partial, reinterpret_cast<uintptr_t>(v)});
  return 0;
}

std::vector<bfs_entry> bfs_of(const trel_art_tree *t, const bytes &p) {
  std::vector<bfs_entry> out;
  EXPECT_EQ(trel_art_iter_bfsp_prefix(t, u(p), len(p), collect_bfs, &out), 0);
  return out;
}

// std::map<std::string> compares as signed char on x86; the tree orders unsigned.
struct unsigned_less {
  bool operator()(const bytes &a, const bytes &b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  }
};
using model = std::map<bytes, uintptr_t, unsigned_less>;

kv as_kv(const model &m) { return kv(m.begin(), m.end()); }

bool starts_with(const bytes &s, const bytes &p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Would k break the prefix-free rule against the keys of m?
bool conflicts(const model &m, const bytes &k) {
  // Keys that extend k sort directly after it, so looking at the first key not below k is enough.
  // If k itself is stored, no extension of it can be, because the model obeys the rule.
  auto it = m.lower_bound(k);
  if (it != m.end() && it->first != k && starts_with(it->first, k)) return true;
  for (size_t n = 0; n < k.size(); n++)
    if (m.count(k.substr(0, n))) return true;
  return false;
}

bytes random_key(std::mt19937_64 &rng) {
  static const std::vector<bytes> stems = {
      "",
      "host00017.cpu03.some_metric_",  // long shared path, beyond 10 stored bytes
      bytes("\x80\xff\x00\x7f"
            "abcdefghijklmnopqrstu",
            25),
      "ab",
  };
  bytes k = stems[rng() % stems.size()];
  size_t n = 1 + rng() % 5;
  for (size_t i = 0; i < n; i++) {
    // Three draws in four take 0x00, 0x7f, 0x80 or 0xff, the bytes at the signed and unsigned
    // limits. So few choices also make repeats and prefix conflicts frequent.
    unsigned r = rng() % 4;
    unsigned char b = r == 0 ? static_cast<unsigned char>(rng()) : "\x00\x7f\x80\xff"[rng() % 4];
    k += static_cast<char>(b);
  }
  return k;
}

// A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test as well.
void expect_same(const tree &t, const model &m) {
  ASSERT_EQ(trel_art_size(const_cast<trel_art_tree *>(&t.t)), m.size());
  ASSERT_EQ(all_of(&t.t), as_kv(m));
  const trel_art_leaf *mn = trel_art_minimum(&t.t), *mx = trel_art_maximum(&t.t);
  if (m.empty()) {
    EXPECT_EQ(mn, nullptr);
    EXPECT_EQ(mx, nullptr);
    return;
  }
  ASSERT_TRUE(mn && mx);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(mn->key), mn->key_len), m.begin()->first);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(mx->key), mx->key_len), m.rbegin()->first);
}

// Applies the same operations to the tree and the model and compares the result of each step. Of
// ten steps, on average four replace, two insert without replacing, three delete and one searches.
TEST(TrelArt, RandomOperationsAgreeWithMap) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    tree t;
    model m;
    std::vector<bytes> seen;
    for (int op = 0; op < 30000; op++) {
      // About half the keys come from earlier inserts, so that replace, delete and search often
      // hit. Deleted keys stay in seen and so get inserted again.
      bytes k = !seen.empty() && rng() % 2 ? seen[rng() % seen.size()] : random_key(rng);
      unsigned what = rng() % 10;
      // Never 0, because null is how the tree reports an absent key.
      uintptr_t v = static_cast<uintptr_t>(op + 1);
      if (what < 6) {
        bool replace = what < 4;
        // A null result means either a new key or a refused one; errno, cleared here, tells them
        // apart.
        errno = 0;
        void *r = replace ? t.insert(k, v) : trel_art_insert_no_replace(&t.t, u(k), len(k), val(v));
        auto it = m.find(k);
        if (it != m.end()) {
          // Both forms of insert return the value held before, but just the replacing one changes
          // it.
          ASSERT_EQ(r, val(it->second));
          if (replace) it->second = v;
        } else if (conflicts(m, k)) {
          ASSERT_EQ(r, nullptr);
          ASSERT_EQ(errno, EINVAL) << "prefix-free rule not enforced";
        } else {
          ASSERT_EQ(r, nullptr);
          m.emplace(k, v);
          seen.push_back(k);
        }
      } else if (what < 9) {
        auto it = m.find(k);
        ASSERT_EQ(t.del(k), it == m.end() ? nullptr : val(it->second));
        if (it != m.end()) m.erase(it);
      } else {
        auto it = m.find(k);
        ASSERT_EQ(t.search(k), it == m.end() ? nullptr : val(it->second));
        // A proper prefix of a stored key is never found.
        if (it != m.end() && !k.empty()) {
          ASSERT_EQ(t.search(k.substr(0, k.size() - 1)), nullptr);
        }
      }
      if (op % 2000 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_same(t, m)) << "seed " << seed << " op " << op;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(t, m));
    for (auto &[k, v] : m) ASSERT_EQ(t.search(k), val(v));
    // Prefix iteration against the model, for prefixes cut from stored keys
    // at every length and for ones that diverge inside a long path.
    std::vector<bytes> prefixes = {"", bytes(1, '\xff'), "host00017.cpu03.some_metriX", "host00017.cpu03.X"};
    for (int i = 0; i < 200 && !seen.empty(); i++) {
      const bytes &s = seen[rng() % seen.size()];
      // The + 1 lets the cut reach the whole key as well as the empty prefix.
      prefixes.push_back(s.substr(0, rng() % (s.size() + 1)));
    }
    for (auto &p : prefixes) {
      kv want;
      // Keys that share a prefix lie together in the sorted model, starting at lower_bound(p).
      for (auto it = m.lower_bound(p); it != m.end() && starts_with(it->first, p); ++it) want.push_back(*it);
      ASSERT_EQ(prefix_of(&t.t, p), want) << "prefix length " << p.size();
    }
    // Delete everything: the tree becomes empty again.
    for (auto &[k, v] : m) ASSERT_EQ(t.del(k), val(v));
    EXPECT_EQ(t.t.root, 0u);
    EXPECT_EQ(trel_art_size(&t.t), 0u);
  }
}

// Kind a node has with n children, given whether it got there by growing.
uint8_t kind_for(unsigned n, bool growing) {
  // The shrinking limits lie below the growing ones, so adding and removing one child at a limit
  // does not convert the node back and forth. With 14 children it is a NODE16 on the way up but
  // still a NODE48 on the way down from 256.
  if (growing) return n <= 4 ? NODE4 : n <= 16 ? NODE16 : n <= 48 ? NODE48 : NODE256;
  return n <= 3 ? NODE4 : n <= 12 ? NODE16 : n <= 37 ? NODE48 : NODE256;
}

TEST(TrelArt, NodeKindsChangeAtTheirThresholds) {
  std::vector<int> order(256);
  for (int i = 0; i < 256; i++) order[i] = i;
  // The shuffle makes new children land in the middle of the sorted keys, not just at the end.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  tree t;
  model m;
  // Keys differ only in byte 3 and have equal length, so they share one node with the path "pre"
  // and none is a prefix of another.
  auto key = [](int b) { return bytes("pre") + static_cast<char>(b) + "tail"; };
  for (unsigned n = 1; n <= 256; n++) {
    bytes k = key(order[n - 1]);
    ASSERT_EQ(t.insert(k, n), nullptr);
    m[k] = n;
    if (n == 1) {
      EXPECT_TRUE(IS_LEAF(t.t.root));
      continue;
    }
    const trel_art_node *r = t.root_node();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->type, kind_for(n, true)) << n << " children";
    EXPECT_EQ(r->num_children, static_cast<uint8_t>(n)) << "a full 256-node wraps to 0";
    EXPECT_EQ(r->partial_len, 3u);
    ASSERT_EQ(all_of(&t.t), as_kv(m)) << "order broken at " << n << " children";
  }
  // Removes keys in reverse order of insertion, so order[0] to order[n - 1] remain and the node
  // has n children. At n = 1 the break ends the loop.
  for (unsigned n = 255; n >= 1; n--) {
    bytes k = key(order[n]);
    ASSERT_NE(t.del(k), nullptr);
    m.erase(k);
    if (n == 1) {
      EXPECT_TRUE(IS_LEAF(t.t.root)) << "a 4-node with one leaf child dissolves";
      break;
    }
    const trel_art_node *r = t.root_node();
    ASSERT_EQ(r->type, kind_for(n, false)) << n << " children";
    EXPECT_EQ(r->num_children, n);
    EXPECT_EQ(r->partial_len, 3u);
    ASSERT_EQ(all_of(&t.t), as_kv(m)) << "order broken at " << n << " children";
    for (auto &[kk, vv] : m) ASSERT_EQ(t.search(kk), val(vv));
  }
}

TEST(TrelArt, LongPathsSplitAndJoin) {
  const bytes shared = "0123456789abcdefghijklmno";  // 25 bytes
  tree t;
  t.insert(shared + "X", 1);
  t.insert(shared + "Y", 2);
  const trel_art_node *r = t.root_node();
  ASSERT_EQ(r->partial_len, 25u);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(r->partial), 10), shared.substr(0, 10));

  // Differs at byte 17, beyond the stored bytes: the split must get the path
  // from a leaf.
  bytes other = shared.substr(0, 17) + "#tail";
  ASSERT_EQ(t.insert(other, 3), nullptr);
  r = t.root_node();
  ASSERT_EQ(r->partial_len, 17u);
  ASSERT_EQ(r->num_children, 2);
  auto *r4 = reinterpret_cast<const trel_art_node4 *>(r);
  // shared[17] is 'h', so '#' sorts before it and the old node becomes child 1. That node's path
  // loses the 17 common bytes and the branching byte: 25 - 17 - 1 = 7, "ijklmno".
  EXPECT_EQ(r4->keys[0], '#');
  EXPECT_EQ(r4->keys[1], shared[17]);
  auto *inner = static_cast<const trel_art_node *>(PIN_2_NODE(t.t.ser, r4->children[1]));
  ASSERT_FALSE(IS_LEAF(r4->children[1]));
  EXPECT_EQ(inner->partial_len, 7u);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(inner->partial), 7), shared.substr(18, 7));
  for (auto &[k, v] :
       std::vector<std::pair<bytes, uintptr_t>>{{shared + "X", 1}, {shared + "Y", 2}, {other, 3}})
    EXPECT_EQ(t.search(k), val(v));
  // The search compares only 10 path bytes; the leaf rejects the rest.
  bytes wrong = shared;
  // Byte 15 lies outside the stored 10, so the descent passes it and the mismatch shows only in
  // the comparison with the leaf's full key.
  wrong[15] = '!';
  EXPECT_EQ(t.search(wrong + "X"), nullptr);

  // Removing the branch joins the paths again: 17 + 1 + 7.
  ASSERT_EQ(t.del(other), val(3));
  r = t.root_node();
  EXPECT_EQ(r->partial_len, 25u);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(r->partial), 10), shared.substr(0, 10));
  EXPECT_EQ(t.search(shared + "Y"), val(2));

  // A short path joined with its child: 2 + 1 + 3 bytes, all stored.
  tree s;
  // The root holds "ab" and branches on '1' and '2'; the node under '1' holds "xyz". Deleting
  // "ab2" leaves that node as the single child, so the two paths join.
  for (auto k : {"ab1xyzP", "ab1xyzQ", "ab2"}) s.insert(k, 1);
  s.del("ab2");
  r = s.root_node();
  EXPECT_EQ(r->partial_len, 6u);
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(r->partial), 6), "ab1xyz");
}

TEST(TrelArt, InsertReplaceAndEmptyTree) {
  tree t;
  EXPECT_EQ(t.search("a"), nullptr);
  EXPECT_EQ(t.del("a"), nullptr);
  EXPECT_EQ(trel_art_size(&t.t), 0u);
  EXPECT_EQ(trel_art_minimum(&t.t), nullptr);
  EXPECT_EQ(trel_art_maximum(&t.t), nullptr);

  EXPECT_EQ(t.insert("key1", 1), nullptr);
  EXPECT_EQ(t.insert("key1", 2), val(1));
  // Returns the 2 already present and leaves it in place, so the 3 is not stored.
  EXPECT_EQ(trel_art_insert_no_replace(&t.t, u("key1"), 4, val(3)), val(2));
  EXPECT_EQ(t.search("key1"), val(2));
  EXPECT_EQ(trel_art_size(&t.t), 1u);

  // Prefix-free rule: neither a prefix nor an extension of a stored key.
  t.insert("key2", 5);
  errno = 0;
  // "key" ends with the root's path, while "key1x" runs past the stored leaf "key1", so the two
  // refusals arise at different places in the descent.
  EXPECT_EQ(t.insert("key", 9), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(t.insert("key1x", 9), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(trel_art_size(&t.t), 2u);
  EXPECT_EQ(t.search("key"), nullptr);

  EXPECT_EQ(t.del("key1"), val(2));
  EXPECT_EQ(t.del("key2"), val(5));
  EXPECT_EQ(t.t.root, 0u);
  EXPECT_EQ(trel_art_size(&t.t), 0u);
}

TEST(TrelArt, IterationsOnEmptyTreeAndEarlyStop) {
  tree t;
  EXPECT_TRUE(all_of(&t.t).empty());
  EXPECT_TRUE(prefix_of(&t.t, "").empty());
  EXPECT_TRUE(bfs_of(&t.t, "").empty());
  // Numbers from 100 to 139 have equal length, so no key is a prefix of another and "k1" covers
  // the whole tree.
  for (int i = 0; i < 40; i++) t.insert("k" + std::to_string(100 + i), i + 1);

  // Asks to stop on the third call. The walk must hand back the callback's 7 unchanged and make no
  // further call, so n stays 3.
  struct stop_at {
    int n = 0;
    static int cb(void *d, const unsigned char *, uint32_t, void *) {
      return ++static_cast<stop_at *>(d)->n == 3 ? 7 : 0;
    }
    static int pcb(void *d, const unsigned char *, uint32_t, bool, void *) {
      return cb(d, nullptr, 0, nullptr);
    }
  };
  for (int which = 0; which < 3; which++) {
    stop_at s;
    int r = which == 0   ? trel_art_iter(&t.t, stop_at::cb, &s)
            : which == 1 ? trel_art_iter_prefix(&t.t, u("k1"), 2, stop_at::cb, &s)
                         : trel_art_iter_bfsp_prefix(&t.t, u("k1"), 2, stop_at::pcb, &s);
    EXPECT_EQ(r, 7) << which;
    EXPECT_EQ(s.n, 3) << which;
  }
}

TEST(TrelArt, LevelListingWorkedExample) {
  tree t;
  t.insert("abc.def1", 1);
  t.insert("abc.def2", 2);
  t.insert("abc.xyz", 3);
  // The root's path is "abc." with children 'd' and 'x'. A branch is named up to its deciding
  // byte, "abc.d", without the "ef" that its node holds. The leaf "abc.xyz" is on the same level,
  // so it comes before the two keys below "abc.d".
  std::vector<bfs_entry> want = {
      {"abc.d", true, 0}, {"abc.xyz", false, 3}, {"abc.def1", false, 1}, {"abc.def2", false, 2}};
  EXPECT_EQ(bfs_of(&t.t, "abc."), want);
  // The prefix may end inside a compressed path: the listing starts at the node.
  EXPECT_EQ(bfs_of(&t.t, "ab"), want);
  EXPECT_EQ(bfs_of(&t.t, ""), want);
  EXPECT_EQ(bfs_of(&t.t, "abc.x"), (std::vector<bfs_entry>{{"abc.xyz", false, 3}}));
  EXPECT_EQ(bfs_of(&t.t, "abc.xyz"), (std::vector<bfs_entry>{{"abc.xyz", false, 3}}));
  // These miss in different ways: inside the root's path, at an absent child, inside the path
  // "ef", beyond a leaf, and at the very first byte.
  for (auto p : {"abd", "abc.q", "abc.dex", "abc.xyz1", "b"}) EXPECT_TRUE(bfs_of(&t.t, p).empty()) << p;

  tree one;
  one.insert("solo", 4);
  EXPECT_EQ(bfs_of(&one.t, "so"), (std::vector<bfs_entry>{{"solo", false, 4}}));
}

TEST(TrelArt, LevelListingReportsEveryKeyOnceAndBranchesBeforeDescending) {
  std::mt19937_64 rng(11);
  tree t;
  model m;
  for (int i = 0; i < 3000; i++) {
    bytes k = random_key(rng);
    // Repeated and conflicting keys are filtered out beforehand, so the tree and the model hold
    // the same set.
    if (!m.count(k) && !conflicts(m, k)) {
      t.insert(k, i + 1);
      m[k] = i + 1;
    }
  }
  for (bytes p : {bytes(), bytes("host00017.cpu03.some_"), bytes("ab"), bytes(1, '\x80')}) {
    std::vector<bfs_entry> got = bfs_of(&t.t, p);
    model want;
    for (auto it = m.lower_bound(p); it != m.end() && starts_with(it->first, p); ++it) want.insert(*it);
    model complete;
    std::map<bytes, size_t> partials;  // key -> position in the listing
    for (size_t i = 0; i < got.size(); i++)
      if (got[i].partial) {
        EXPECT_TRUE(partials.emplace(got[i].key, i).second) << "partial key twice";
      }
    for (size_t i = 0; i < got.size(); i++) {
      const bfs_entry &e = got[i];
      // Whatever lies inside a branch comes after the branch was named.
      for (auto &[q, at] : partials)
        if (q != e.key && starts_with(e.key, q)) {
          EXPECT_LT(at, i);
        }
      if (e.partial) {
        EXPECT_EQ(e.value, 0u);
        // A branch continues to at least two keys.
        auto it = want.lower_bound(e.key);
        // want is sorted, so two neighbours that start with e.key are enough to show that the
        // branch splits.
        ASSERT_TRUE(it != want.end() && starts_with(it->first, e.key));
        ++it;
        EXPECT_TRUE(it != want.end() && starts_with(it->first, e.key));
      } else {
        EXPECT_TRUE(complete.emplace(e.key, e.value).second) << "complete key twice";
      }
    }
    // Equality shows that no key is missing; the emplace above catches one reported twice.
    EXPECT_EQ(complete, want) << "prefix length " << p.size();
  }
}

TEST(TrelArt, HighBytesSortAfter7FInEveryNodeKind) {
  // With 2, 10, 30 and 100 children the root grows to NODE4, NODE16, NODE48 and NODE256 in turn.
  for (unsigned fan : {2u, 10u, 30u, 100u}) {
    tree t;
    model m;
    for (unsigned i = 0; i < fan; i++) {
      // Steps outward from 0x7f: i = 0, 1, 2, 3 gives 0x7f, 0x80, 0x7e, 0x81. Both sides of the
      // signed limit fill up and the keys arrive unsorted.
      unsigned char b = static_cast<unsigned char>(0x7f + (i % 2 ? 1 : -1) * static_cast<int>(i / 2 + i % 2));
      bytes k = bytes("x") + static_cast<char>(b);
      if (m.count(k)) continue;
      t.insert(k, i + 1);
      m[k] = i + 1;
    }
    EXPECT_EQ(all_of(&t.t), as_kv(m)) << fan;
    EXPECT_EQ(static_cast<unsigned char>(trel_art_maximum(&t.t)->key[1]),
              static_cast<unsigned char>(m.rbegin()->first[1]));
  }
}

// Values handed to iteration callbacks go through deserialize_tmp and come
// back through release_tmp, once each; search uses deserialize.
TEST(TrelArt, InterpositionConvertsOnTheWayOut) {
  struct counts {
    int made = 0, released = 0, allocs = 0, frees = 0;
  } c;
  trel_art_tree_interposition_t ops = trel_art_tree_default_interposition;
  ops.alloc = [](void *cl, const trel_art_tree *, size_t n) {
    static_cast<counts *>(cl)->allocs++;
    return malloc(n);
  };
  ops.free = [](void *cl, const trel_art_tree *, void *p) {
    static_cast<counts *>(cl)->frees++;
    free(p);
  };
  // Times 10 here and plus 1000 below, so that a result shows which hook made it: a stored 4 comes
  // back from search as 40 and from iteration as 1004.
  ops.deserialize = [](void *, const trel_art_tree *, const void *s) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(s) * 10);
  };
  ops.deserialize_tmp = [](void *cl, const trel_art_tree *, const void *s) {
    static_cast<counts *>(cl)->made++;
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(s) + 1000);
  };
  ops.release_tmp = [](void *cl, const trel_art_tree *, void *) { static_cast<counts *>(cl)->released++; };
  {
    trel_art_tree t;
    trel_art_tree_init(&t);
    // Has to come before the first insert, since a table can be set only on an empty tree, and the
    // counts balance only if the hooks see each allocation. With a null serializer the tree stays
    // on self_image_ser.
    trel_art_tree_interpose(&t, nullptr, &ops, &c);
    EXPECT_EQ(t.ser, &self_image_ser);
    for (int i = 0; i < 20; i++) {
      // The final dot keeps "n1." from being a prefix of "n10.", which insert would refuse.
      bytes k = "n" + std::to_string(i) + ".";
      trel_art_insert(&t, u(k), len(k), val(i + 1));
    }
    EXPECT_EQ(trel_art_search(&t, u("n3."), 3), val(40));
    EXPECT_EQ(trel_art_delete(&t, u("n3."), 3), val(4)) << "delete returns the value as stored";
    kv got = all_of(&t);
    ASSERT_EQ(got.size(), 19u);
    for (auto &[k, v] : got) EXPECT_GT(v, 1000u);
    // Nineteen keys remain after the delete, and the earlier search does not count because it uses
    // deserialize.
    EXPECT_EQ(c.made, 19);
    EXPECT_EQ(c.released, 19);
    trel_art_tree_destroy(&t);
  }
  EXPECT_GT(c.allocs, 20);
  EXPECT_EQ(c.allocs, c.frees);
}

}  // namespace

namespace {

TEST(TrelArtDeathTest, ProgrammingErrorsAreFatal) {
  trel_art_tree_interposition_t ro = trel_art_tree_default_interposition;
  ro.read_only = true;
  trel_art_tree t;
  trel_art_tree_init(&t);
  trel_art_tree_interpose(&t, nullptr, &ro, nullptr);
  // The statement runs in a child process, so t is unchanged for the next check. The pattern is a
  // regular expression, hence the escaped bars.
  EXPECT_DEATH(trel_art_insert(&t, u("k"), 1, val(1)), "!t->ops \\|\\| !t->ops->read_only");
  EXPECT_DEATH(trel_art_delete(&t, u("k"), 1), "read_only");

  tree full;
  full.insert("k", 1);
  // One stored key is enough to make the call abort. Records allocated through one table would
  // otherwise be freed through another.
  EXPECT_DEATH(trel_art_tree_interpose(&full.t, nullptr, &ro, nullptr), "t->size == 0");
}

// The memory of a tree goes back to the system when it is destroyed or
// emptied: two hundred trees alive take address space, and it is returned.
uint64_t vm_size_kb() {
  // VmSize is the address space of the whole process in kB, not the resident part. The result is 0
  // if the file can't be opened.
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  uint64_t kb = 0;
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmSize: %" SCNu64, &kb) == 1) break;
  if (f) fclose(f);
  return kb;
}

TEST(TrelArt, TreeMemoryIsReturnedWhenDestroyedOrEmptied) {
  const uint64_t before = vm_size_kb();
  std::vector<tree> trees(200);
  for (size_t i = 0; i < trees.size(); i++)
    for (int k = 0; k < 20; k++) {
      // The zero byte keeps the key ending in "/1" from being a prefix of the one ending in "/10".
      bytes key = "tree" + std::to_string(i) + "/" + std::to_string(k) + '\0';
      trel_art_insert(&trees[i].t, u(key), len(key), val(k + 1));
    }
  const uint64_t full = vm_size_kb();
  // 102400 kB over 200 trees is 512 kB a tree, far more than 20 short keys need, so passing shows
  // that trees reserve address space of their own.
  EXPECT_GT(full, before + 100 * 1024) << "trees take no address space of their own";
  // Even-numbered trees are emptied by deletes before they are destroyed and odd-numbered ones are
  // destroyed full, so both ways of giving memory back are used.
  for (size_t i = 0; i < trees.size(); i += 2)
    for (int k = 0; k < 20; k++) {
      bytes key = "tree" + std::to_string(i) + "/" + std::to_string(k) + '\0';
      EXPECT_EQ(trel_art_delete(&trees[i].t, u(key), len(key)), val(k + 1));
    }
  trees.clear();
  // The 16 MB of slack allows for address space that the rest of the process keeps, such as the
  // general heap.
  EXPECT_LT(vm_size_kb(), before + 16 * 1024);
}

}  // namespace
