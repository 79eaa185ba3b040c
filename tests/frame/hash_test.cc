/*
 * Checks the topo_hash functions against fixed SHA-256 digests, OpenSSL's SHA256 and each other:
 * in one call, in pieces and from several threads. Digests of matching input are compared as hex
 * through hex_of, so a mismatch prints readable text.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <thread>
#include <vector>

#include "topo/topo_hash.h"

namespace {

std::string hex_of(const uint8_t *sig) {
  // Room for 64 digits and the terminator. An all-zero digest gives the shorter "-".
  char hex[65];
  topo_hash_to_hex(sig, hex);
  return hex;
}

TEST(TopoHash, KnownDigests) {
  uint8_t sig[32];
  topo_hash("", 0, sig);
  EXPECT_EQ(hex_of(sig), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  topo_hash("abc", 3, sig);
  EXPECT_EQ(hex_of(sig), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TopoHash, IncrementalMatchesOneShotAcrossBlockEdges) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 1);
  // Padding needs at least 9 bytes of a 64-byte block, so 55 bytes still fit one block and 56
  // spill into a second; 119 and 120 repeat that edge one block later.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 200, 300}) {
    uint8_t a[32], b[32], c[32];
    topo_hash(data.data(), len, a);
    topo_hash_ctx_t ctx;
    topo_hash_ctx_init(&ctx);
    // Pieces of 17 straddle block edges because 17 does not divide 64. With len 0 no update runs
    // at all.
    for (size_t off = 0; off < len; off += 17) topo_hash_ctx_update(&ctx, data.data() + off, std::min<size_t>(17, len - off));
    topo_hash_ctx_final(b, &ctx);
    EXPECT_EQ(ctx.ictx, nullptr);
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), len, c);
    EXPECT_EQ(hex_of(a), hex_of(b)) << len;
    EXPECT_EQ(hex_of(a), hex_of(c)) << len;
  }
}

TEST(TopoHash, HexOfZeroDigestIsDash) {
  uint8_t zero[32] = {};
  char hex[65];
  // The fill proves that the terminator at hex[1] was written by the call.
  memset(hex, 'x', sizeof hex);
  topo_hash_to_hex(zero, hex);
  EXPECT_EQ(hex[0], '-');
  EXPECT_EQ(hex[1], '\0');
  zero[31] = 0xab;
  EXPECT_EQ(hex_of(zero), std::string(62, '0') + "ab");
}

TEST(TopoHash, ManyThreadsAgree) {
  uint8_t want[32];
  topo_hash("metric-key", 10, want);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        uint8_t got[32];
        topo_hash("metric-key", 10, got);
        if (memcmp(got, want, 32) != 0) bad++;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
