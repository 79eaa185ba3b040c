// Tree images: the record format byte for byte, trees written and searched
// in place from the mapping, the refusals, and corrupt images that must be
// refused without reading outside the mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/trel_art.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::string;

const unsigned char *u(const bytes &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
int len(const bytes &s) { return static_cast<int>(s.size()); }
void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

// The initializers are positional, so their order must follow the struct's declaration. With the
// conversion hooks null, values come back as the raw words stored in the leaves, and the tests can
// compare them with val(n).
const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

class TrelArtImage : public testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. Leftovers under the same name are
  // removed first, because creating an image over an existing file fails with EEXIST.
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("art_image_" + std::to_string(getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char *name) const { return (dir / name).string(); }

  static bytes read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void write_file(const std::string &p, const bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

  // Writes the trees into a new image, finalized; returns their root references.
  std::vector<size_t> write(const std::string &p, std::vector<const trel_art_tree *> trees,
                            uint16_t version = 3) {
    file_serializer_t *w = trel_art_serializer_new(p.c_str(), version, true);
    EXPECT_NE(w, nullptr) << strerror(errno);
    std::vector<size_t> roots;
    for (auto *t : trees) {
      // Starts non-zero, so that the 0 expected for an empty tree must have been stored by the
      // call.
      size_t off = 12345;
      EXPECT_TRUE(trel_art_serializer_write_tree(w, t, nullptr, nullptr, &off));
      roots.push_back(off);
    }
    // Finalizing has to come before destroy: the reader refuses an image without it, as
    // RefusesBadHeadersAndExistingFiles shows.
    EXPECT_TRUE(trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE));
    trel_art_serializer_destroy(w);
    return roots;
  }

  fs::path dir;
};

struct mem_tree {
  trel_art_tree t;
  mem_tree() { trel_art_tree_init(&t); }
  ~mem_tree() { trel_art_tree_destroy(&t); }
  // The result is dropped, so a refused key goes unnoticed here. Values start at 1 because search
  // returns null for an absent key, and a stored 0 would look the same.
  void add(const bytes &k, uintptr_t v) { trel_art_insert(&t, u(k), len(k), val(v)); }
};

int collect(void *d, const unsigned char *k, uint32_t n, void *v) {
  static_cast<std::vector<std::pair<bytes, uintptr_t>> *>(d)->emplace_back(
      bytes(reinterpret_cast<const char *>(k), n), reinterpret_cast<uintptr_t>(v));
  return 0;
}

// Copies the host's own byte order, so the expected images come out little-endian only on a
// little-endian machine.
bytes le64(uint64_t v) { return bytes(reinterpret_cast<const char *>(&v), 8); }
bytes le32(uint32_t v) { return bytes(reinterpret_cast<const char *>(&v), 4); }

// Version 0x0102 has two different bytes so that their order shows in the file. The header takes 8
// bytes and a leaf 8 + 4 + 3 + 1 = 16, which puts the leaves at 8 and 24 and the node at 40.
TEST_F(TrelArtImage, RecordsAreLaidOutByteForByte) {
  mem_tree t;
  t.add("ab1", 0x1111);
  t.add("ab2", 0x2222);
  std::vector<size_t> roots = write(path("img"), {&t.t}, 0x0102);
  bytes want = bytes("ART\0", 4) + "\x02\x01" + bytes("\x01\x00", 2);
  // Leaf "ab1" at 8: value, key_len, key, 1 zero byte of padding.
  want += le64(0x1111) + le32(3) + "ab1" + bytes(1, '\0');
  want += le64(0x2222) + le32(3) + "ab2" + bytes(1, '\0');
  // The 4-node at 40: partial_len 2, NODE4, 2 children, "ab" then zeros;
  // keys, 4 zero bytes, children as leaf offset + 1.
  want += le32(2) + "\x01\x02" + "ab" + bytes(8, '\0');
  // The low bit tags a leaf reference, so 8 is stored as 9 and 24 as 25, while the node's own
  // reference 40 stays even. The two unused slots must be zero.
  want += bytes("12\0\0", 4) + bytes(4, '\0') + le64(8 + 1) + le64(24 + 1) + le64(0) + le64(0);
  EXPECT_EQ(read_file(path("img")), want);
  EXPECT_EQ(roots, std::vector<size_t>{40});
}

// Records are rounded up to 8 bytes: the 4-byte key gives 8 + 4 + 4 = 16 with no padding, the
// 5-byte key gives 17 and so 24, with 7 zero bytes.
TEST_F(TrelArtImage, LeafPaddingAndSingleLeafAndEmptyTree) {
  mem_tree four, five, none;
  four.add("abcd", 7);
  five.add("abcde", 9);
  std::vector<size_t> roots = write(path("img"), {&none.t, &four.t, &five.t});
  EXPECT_EQ(roots, (std::vector<size_t>{0, 8 + 1, 24 + 1})) << "empty tree: no record; a leaf root is odd";
  bytes img = read_file(path("img"));
  ASSERT_EQ(img.size(), 8u + 16 + 24);
  EXPECT_EQ(img.substr(8, 16), le64(7) + le32(4) + "abcd");
  EXPECT_EQ(img.substr(24, 24), le64(9) + le32(5) + "abcde" + bytes(7, '\0'));

  file_serializer_t *r = trel_art_serializer_new(path("img").c_str(), 3, false);
  ASSERT_NE(r, nullptr);
  trel_art_tree e, one;
  // Reference 0 stands for the empty tree; it can't be mistaken for a record because the header
  // lies there.
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &e, 0, &k_read_only, nullptr));
  EXPECT_EQ(trel_art_search(&e, u("abcd"), 4), nullptr);
  EXPECT_EQ(trel_art_minimum(&e), nullptr);
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &one, 25, &k_read_only, nullptr));
  EXPECT_EQ(trel_art_search(&one, u("abcde"), 5), val(9));
  EXPECT_EQ(trel_art_size(&one), 0u) << "the image does not record the size";
  // Offset 48 is the first byte past the mapping.
  EXPECT_FALSE(trel_art_serializer_tree_at_offset(r, &one, img.size(), &k_read_only, nullptr));
  // Without a table of its own the tree is read-only and safe to destroy.
  trel_art_tree bare;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &bare, 9, nullptr, nullptr));
  EXPECT_TRUE(bare.ops && bare.ops->read_only);
  EXPECT_EQ(trel_art_search(&bare, u("abcd"), 4), val(7));
  EXPECT_EQ(trel_art_tree_destroy(&bare), 0);
  trel_art_serializer_destroy(r);
}

// A large tree with every node kind, written twice into one image with a
// caller record between, searched and iterated in place.
TEST_F(TrelArtImage, TreesAreSearchedInPlace) {
  std::mt19937_64 rng(5);
  mem_tree t;
  std::map<bytes, uintptr_t> keys;
  for (int i = 0; i < 20000; i++) {
    char name[64];
    snprintf(name, sizeof name, "host%05d.cpu%02d.some_metric_name", int(rng() % 3000), int(rng() % 64));
    bytes k = bytes(name) + '\0';
    // Setting the low bit leaves 128 possible values, more than a 48-node can hold. The 30 values
    // of the next byte lie between the limits of 16 and 48.
    k[4] = static_cast<char>(rng() % 256 | 1);   // a 256-node at the top
    k[5] = static_cast<char>('A' + rng() % 30);  // 48-nodes below it
    // Drawn names can repeat; the first one wins in both containers so that their values agree.
    if (keys.emplace(k, i + 1).second) t.add(k, i + 1);
  }
  uint64_t counts[5];
  ASSERT_EQ(trel_art_node_counts(&t.t, counts), 0);
  for (int kind = NODE4; kind <= NODE256; kind++) EXPECT_GT(counts[kind], 0u) << "kind " << kind;

  file_serializer_t *w = trel_art_serializer_new(path("img").c_str(), 1, true);
  ASSERT_NE(w, nullptr);
  size_t a = 0, b = 0;
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &t.t, nullptr, nullptr, &a));
  // The result is the record's offset in the file. The 5 bytes are padded with zeros to 8, which
  // keeps the tree records behind it aligned.
  uintptr_t rec = trel_art_serializer_write_custom(w, "hello", 5);
  EXPECT_EQ(rec % 8, 0u);
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &t.t, nullptr, nullptr, &b));
  // Records are appended in call order and a root follows its children, so the custom record lies
  // between the two roots.
  EXPECT_LT(a, rec);
  EXPECT_LT(rec, b);
  ASSERT_TRUE(trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE));
  trel_art_serializer_destroy(w);

  file_serializer_t *r = trel_art_serializer_new(path("img").c_str(), 1, false);
  ASSERT_NE(r, nullptr) << strerror(errno);
  EXPECT_TRUE(r->mapped);
  EXPECT_EQ(r->offset, fs::file_size(path("img")));
  EXPECT_EQ(memcmp(trel_art_serializer_offset_to_address(r, rec), "hello\0\0\0", 8), 0);
  for (size_t root : {a, b}) {
    trel_art_tree it;
    ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &it, root, &k_read_only, nullptr));
    for (auto &[k, v] : keys) {
      ASSERT_EQ(trel_art_search(&it, u(k), len(k)), val(v));
      bytes miss = k;
      // The last byte is the zero terminator, so this turns the final 'e' (0x65) into '%' (0x25),
      // and the lookup differs from a stored key in just that byte.
      miss[miss.size() - 2] ^= 0x40;
      if (!keys.count(miss)) {
        ASSERT_EQ(trel_art_search(&it, u(miss), len(miss)), nullptr);
      }
    }
    std::vector<std::pair<bytes, uintptr_t>> got;
    ASSERT_EQ(trel_art_iter(&it, collect, &got), 0);
    EXPECT_EQ(got, (std::vector<std::pair<bytes, uintptr_t>>(keys.begin(), keys.end())));
    uint64_t image_counts[5];
    ASSERT_EQ(trel_art_node_counts(&it, image_counts), 0);
    EXPECT_EQ(memcmp(image_counts, counts, sizeof counts), 0);
    const trel_art_leaf *mx = trel_art_maximum(&it);
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(bytes(reinterpret_cast<const char *>(mx->key), mx->key_len), keys.rbegin()->first);
  }

  // A tree that lives in an image can itself be written into another image.
  trel_art_tree src;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &src, b, &k_read_only, nullptr));
  // src reads its records through r's mapping, so r has to stay open until the copy is written.
  std::vector<size_t> again = write(path("copy"), {&src});
  trel_art_serializer_destroy(r);
  // write() defaults to version 3, unlike the first image's 1, and the reader must ask for the
  // number the file carries.
  file_serializer_t *r2 = trel_art_serializer_new(path("copy").c_str(), 3, false);
  ASSERT_NE(r2, nullptr);
  trel_art_tree c;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r2, &c, again[0], &k_read_only, nullptr));
  for (auto &[k, v] : keys) ASSERT_EQ(trel_art_search(&c, u(k), len(k)), val(v));
  trel_art_serializer_destroy(r2);
}

// Values serialized as records of their own and handed back as addresses
// inside the mapping.
TEST_F(TrelArtImage, SerializedValuesComeBackThroughTheMapping) {
  mem_tree t;
  std::vector<bytes> texts = {"first value", "2nd", "the third value is longer"};
  // The tree holds the addresses of the vector's elements, so texts must not grow from here on.
  for (size_t i = 0; i < texts.size(); i++)
    t.add("k" + std::to_string(i), reinterpret_cast<uintptr_t>(&texts[i]));
  trel_art_tree_interposition_t wops = trel_art_tree_default_interposition;
  // Writes the text as a record of its own, terminating zero included, and passes on the writer's
  // result, which is what links the leaf to that record.
  wops.serialize = [](void *, const trel_art_tree *, void *v, trel_art_serializer_writer_f wr,
                      file_serializer_t *s) -> ssize_t {
    auto *str = static_cast<bytes *>(v);
    return static_cast<ssize_t>(wr(s, str->c_str(), str->size() + 1));
  };
  file_serializer_t *w = trel_art_serializer_new(path("img").c_str(), 2, true);
  size_t root = 0;
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &t.t, &wops, nullptr, &root));
  ASSERT_TRUE(trel_art_serializer_finalize(w, TREL_ART_SER_COMPLETE));
  trel_art_serializer_destroy(w);

  trel_art_tree_interposition_t rops = k_read_only;
  // The hook receives an address already inside the mapping and returns it as it is, so the values
  // become invalid once r is destroyed.
  rops.deserialize = [](void *, const trel_art_tree *, const void *s) { return const_cast<void *>(s); };
  // Search converts with deserialize and iteration with deserialize_tmp, so both are needed.
  rops.deserialize_tmp = rops.deserialize;
  file_serializer_t *r = trel_art_serializer_new(path("img").c_str(), 2, false);
  ASSERT_NE(r, nullptr);
  trel_art_tree it;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &it, root, &rops, nullptr));
  for (size_t i = 0; i < texts.size(); i++) {
    bytes k = "k" + std::to_string(i);
    auto *p = static_cast<const char *>(trel_art_search(&it, u(k), len(k)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes(p), texts[i]);
    EXPECT_GE(reinterpret_cast<uintptr_t>(p), r->base);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p), r->base + r->offset);
  }
  std::vector<std::pair<bytes, uintptr_t>> got;
  trel_art_iter(&it, collect, &got);
  ASSERT_EQ(got.size(), 3u);
  // The keys sort as k0, k1, k2, so entry 2 is the third text. It is read before r is destroyed
  // because got holds pointers into the mapping.
  EXPECT_EQ(bytes(reinterpret_cast<const char *>(got[2].second)), texts[2]);
  trel_art_serializer_destroy(r);
}

TEST_F(TrelArtImage, RefusesBadHeadersAndExistingFiles) {
  mem_tree t;
  t.add("x", 1);
  write(path("good"), {&t.t}, 4);

  errno = 0;
  EXPECT_EQ(trel_art_serializer_new(path("good").c_str(), 4, true), nullptr) << "existing file";
  EXPECT_EQ(errno, EEXIST);

  file_serializer_t *w = trel_art_serializer_new(path("open").c_str(), 4, true);
  ASSERT_NE(w, nullptr);
  size_t off;
  ASSERT_TRUE(trel_art_serializer_write_tree(w, &t.t, nullptr, nullptr, &off));
  trel_art_serializer_destroy(w);  // never finalized

  bytes good = read_file(path("good"));
  bytes magic = good;
  magic[1] = 'X';
  write_file(path("magic"), magic);
  // One byte less than the 8-byte header.
  write_file(path("short"), good.substr(0, 7));

  struct refusal {
    const char *file;
    uint16_t version;
    int err;
  };
  // The image "good" carries version 4, so asking for 5 tests the version alone. A missing file
  // keeps the ENOENT of the failed open, while unacceptable content gives EINVAL.
  for (const refusal &c :
       {refusal{"good", 5, EINVAL}, refusal{"open", 4, EINVAL}, refusal{"magic", 4, EINVAL},
        refusal{"short", 4, EINVAL}, refusal{"missing", 4, ENOENT}}) {
    errno = 0;
    EXPECT_EQ(trel_art_serializer_new(path(c.file).c_str(), c.version, false), nullptr) << c.file;
    EXPECT_EQ(errno, c.err) << c.file;
  }
  file_serializer_t *r = trel_art_serializer_new(path("good").c_str(), 4, false);
  ASSERT_NE(r, nullptr);
  // 0 can serve as the failure result because the header occupies the start of the file, so no
  // record has that offset.
  EXPECT_EQ(trel_art_serializer_write_custom(r, "x", 1), 0u) << "a reader cannot append";
  trel_art_serializer_destroy(r);
}

// Corrupt images: every reference is bounded by the mapping. Broken pins
// give "absent" to search and TREL_ART_ERR_CORRUPT to the walks.
TEST_F(TrelArtImage, CorruptReferencesAreRefused) {
  mem_tree t;
  // The three leaves of 16 bytes lie at 8, 24 and 40 and the 4-node at 56, so the image ends at
  // 112.
  for (auto k : {"ab1", "ab2", "ab3"}) t.add(k, 1);
  std::vector<size_t> roots = write(path("img"), {&t.t});
  const bytes good = read_file(path("img"));
  const size_t node = roots[0];
  // The first child slot follows 16 bytes of node header, 4 key bytes and 4 bytes of padding.
  const size_t child0 = node + 24;

  struct corruption {
    const char *what;
    size_t at;
    bytes put;
    bool structural = true;  // false: only walks that read the path notice
  };
  // An even reference is taken as a node and an odd one as a leaf, so the first two cases reach
  // both bounds checks. Offset 16 is the first leaf's length field: 0xfffffff0 + 12 rounded up to
  // 8 is 2^32, which would wrap to 0 in 32 bits. Sixteen children need 128 bytes of references,
  // but only 56 bytes are left in the file.
  const std::vector<corruption> cases = {
      {"child past the end", child0, le64(1 << 20)},
      {"child leaf past the end", child0, le64((1 << 20) + 1)},
      {"child misaligned", child0, le64(12)},
      {"child is itself", child0, le64(node)},
      {"leaf key_len huge", 16, le32(0xfffffff0)},
      {"bad node type", node + 4, bytes(1, '\x09')},
      {"node16 claimed in a 56-byte record at the end", node + 4, bytes("\x02\x10", 2)},
      {"huge path length", node, le32(0xffffff00), false},
  };
  for (auto &c : cases) {
    bytes img = good;
    img.replace(c.at, c.put.size(), c.put);
    std::string p = path(c.what);
    write_file(p, img);
    file_serializer_t *r = trel_art_serializer_new(p.c_str(), 3, false);
    ASSERT_NE(r, nullptr) << c.what;
    trel_art_tree it;
    // Opening succeeds even when the root record itself is damaged, as with the bad node type; the
    // walks have to find it.
    ASSERT_TRUE(trel_art_serializer_tree_at_offset(r, &it, roots[0], &k_read_only, nullptr));
    // Length 3 makes "ab" include its terminating zero. The results are ignored: the lookups just
    // have to end without reading outside the mapping.
    for (auto k : {"ab1", "ab2", "ab3", "ab", "zz"}) trel_art_search(&it, u(k), 3);
    std::vector<std::pair<bytes, uintptr_t>> got;
    int walked = trel_art_iter(&it, collect, &got);
    if (c.structural) {
      EXPECT_EQ(walked, TREL_ART_ERR_CORRUPT) << c.what;
    }
    // Matching the prefix "a" has to look at the root's path, so this walk must report the huge
    // path length too. The callback returns 0, so the error code comes from the walk itself.
    EXPECT_EQ(
        trel_art_iter_bfsp_prefix(
            &it, u("a"), 1, [](void *, const unsigned char *, uint32_t, bool, void *) { return 0; }, nullptr),
        TREL_ART_ERR_CORRUPT)
        << c.what;
    uint64_t counts[5];
    int counted = trel_art_node_counts(&it, counts);
    if (c.structural) {
      EXPECT_EQ(counted, TREL_ART_ERR_CORRUPT) << c.what;
    }
    trel_art_minimum(&it);
    trel_art_maximum(&it);
    trel_art_serializer_destroy(r);
  }
}

}  // namespace

namespace {

// A tree through growth and shrinking (every node kind, paths longer than
// the 10 stored bytes, bytes above 0x7f) is whole, in memory and as an
// image; each kind of damage below is found at the record that holds it.
TEST_F(TrelArtImage, CheckFindsDamageWhereItLies) {
  mem_tree m;
  std::mt19937 rng(5);
  std::vector<bytes> keys;
  for (int i = 0; i < 3000; i++) {
    bytes k = "shared.prefix.longer.than.ten/";
    // A third of the keys draw their 1 to 4 bytes from 20 values, the rest from 300 folded into
    // 0..255, which mixes narrow and wide nodes. Zero bytes can occur inside a key, so an insert
    // may be refused as a prefix; the checks below therefore compare with the tree's own counts,
    // not with keys.size().
    for (int d = 0, n = 1 + rng() % 4; d < n; d++) k += static_cast<char>(rng() % (i % 3 ? 300 : 20) % 256);
    k += '\0';
    if (trel_art_search(&m.t, u(k), len(k)) == nullptr) m.add(k, keys.size() + 1), keys.push_back(k);
  }
  // Deleting every second key makes nodes shrink and paths join before the check runs.
  for (size_t i = 0; i < keys.size(); i += 2) trel_art_delete(&m.t, u(keys[i]), len(keys[i]));
  trel_art_check_result_t r;
  ASSERT_EQ(trel_art_check(&m.t, &r), 0) << r.what;
  uint64_t counts[5];
  ASSERT_EQ(trel_art_node_counts(&m.t, counts), 0);
  for (int k = 0; k < 5; k++) EXPECT_EQ(r.counts[k], counts[k]) << k;
  for (int k = NODE4; k <= NODE256; k++) EXPECT_GT(counts[k], 0u) << "no node of kind " << k;

  // A small image with known records: leaves "ab\0" and "ac\0" under a 4-node
  // with the path "a"; records in post-order: leaf, leaf, node.
  mem_tree small;
  small.add(bytes("ab\0", 3), 1);
  small.add(bytes("ac\0", 3), 2);
  std::string p = path("img");
  // The large tree goes first so that the small one ends the file and its leaves can be found by
  // counting back from its root.
  size_t root = write(p, {&m.t, &small.t})[1];
  const bytes good = read_file(p);
  const size_t leaf1 = root - 32, leaf2 = root - 16;  // 8 value + 4 length + 3 key + 1 padding
  ASSERT_EQ(good.size(), root + sizeof(trel_art_node4));

  struct damage {
    const char *name;
    size_t at;
    uint64_t to;  // written little-endian over `width` bytes
    unsigned width;
    // Offset of the record the checker blames, which can differ from the damaged one: a wrong path
    // byte in the node shows up at the first leaf below it.
    size_t reported;
    const char *what;
  };
  // In the node, the type is at 4, the child count at 5, path bytes from 6, key bytes from 16,
  // padding from 20 and child slots from 24. Reported offsets have the leaf tag removed, so
  // good.size() + 9 comes back as good.size() + 8. Untagged, leaf2 is read as a node whose type
  // byte is byte 4 of the value 2, which is 0. A key length of 200 needs 212 bytes where 88
  // remain.
  const damage cases[] = {
      {"node type", root + 4, 9, 1, root, "unknown node type"},
      {"child count", root + 5, 3, 1, root, "missing child"},
      {"child byte", root + 17, 'x', 1, leaf2, "leaf key does not match the path"},
      {"child order", root + 17, 'a', 1, root, "child keys out of order"},
      {"stored path byte", root + 6, 'q', 1, leaf1, "leaf key does not match the path"},
      {"unused path byte", root + 7, 1, 1, root, "unused path bytes are not zero"},
      {"node padding", root + 20, 1, 1, root, "node padding is not zero"},
      {"unused child slot", root + 40, leaf1 + 1, 8, root, "reference in an unused child slot"},
      {"child reference shared", root + 32, leaf1 + 1, 8, leaf1, "overlaps"},
      {"child reference outside", root + 32, good.size() + 9, 8, good.size() + 8, "leaf outside the image"},
      {"child reference untagged", root + 32, leaf2, 8, leaf2, "unknown node type"},
      {"leaf key length", leaf1 + 8, 200, 1, leaf1, "leaf outside the image"},
      {"leaf padding", leaf1 + 15, 7, 1, leaf1, "leaf padding is not zero"},
  };
  for (const damage &d : cases) {
    bytes bad = good;
    for (unsigned i = 0; i < d.width; i++) bad[d.at + i] = static_cast<char>(d.to >> (8 * i));
    std::string bp = path("bad");
    write_file(bp, bad);
    file_serializer_t *s = trel_art_serializer_new(bp.c_str(), 3, false);
    ASSERT_NE(s, nullptr);
    trel_art_tree t;
    ASSERT_TRUE(trel_art_serializer_tree_at_offset(s, &t, root, &k_read_only, nullptr));
    EXPECT_EQ(trel_art_check(&t, &r), TREL_ART_ERR_CORRUPT) << d.name;
    EXPECT_EQ(r.bad_offset, d.reported) << d.name;
    EXPECT_NE(std::string(r.what ? r.what : "").find(d.what), std::string::npos) << d.name << ": " << r.what;
    // The mapping has to go before the next round truncates the same file; touching mapped pages
    // beyond a file's new end raises SIGBUS.
    trel_art_serializer_destroy(s);
  }

  file_serializer_t *s = trel_art_serializer_new(p.c_str(), 3, false);
  trel_art_tree whole, big;
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(s, &whole, root, &k_read_only, nullptr));
  EXPECT_EQ(trel_art_check(&whole, &r), 0) << r.what << " at " << r.bad_offset;
  // Just the small tree's two leaves are counted, although the large tree shares the image.
  EXPECT_EQ(r.counts[0], 2u);
  size_t big_root = write(path("big"), {&m.t})[0];
  trel_art_serializer_destroy(s);
  s = trel_art_serializer_new(path("big").c_str(), 3, false);
  ASSERT_TRUE(trel_art_serializer_tree_at_offset(s, &big, big_root, &k_read_only, nullptr));
  EXPECT_EQ(trel_art_check(&big, &r), 0) << r.what << " at " << r.bad_offset;
  for (int k = 0; k < 5; k++) EXPECT_EQ(r.counts[k], counts[k]) << k;
  trel_art_serializer_destroy(s);
}

}  // namespace
