#include "topo/topo_hash.h"

// The low-level SHA-256 calls are the floor; OpenSSL 3's EVP layer adds a
// provider dispatch per call that costs as much as hashing a short key, and
// every metric write hashes its key.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <vector>

#include "kest/kest_log.h"

namespace {

// Looked up once by name: a crypto library without SHA-256 is fatal at the
// first digest, never a silent wrong hash.
const EVP_MD *sha256() {
  static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Digest states are recycled per thread instead of allocated per digest.
struct ctx_pool {
  std::vector<SHA256_CTX *> free;
  ~ctx_pool() {
    for (auto *c : free) std::free(c);
  }
  SHA256_CTX *take() {
    if (free.empty()) return static_cast<SHA256_CTX *>(std::malloc(sizeof(SHA256_CTX)));
    SHA256_CTX *c = free.back();
    free.pop_back();
    return c;
  }
  void give(SHA256_CTX *c) {
    if (free.size() < 16)
      free.push_back(c);
    else
      std::free(c);
  }
};

ctx_pool &pool() {
  thread_local ctx_pool p;
  return p;
}

SHA256_CTX *state_of(topo_hash_ctx_t *ctx) { return static_cast<SHA256_CTX *>(ctx->ictx); }

}  // namespace

extern "C" {

void topo_hash_ctx_init(topo_hash_ctx_t *ctx) {
  const EVP_MD *md = sha256();
  kestAssert(md);
  SHA256_CTX *c = pool().take();
  kestAssert(c);
  SHA256_Init(c);
  ctx->ictx = c;
}

void topo_hash_ctx_update(topo_hash_ctx_t *ctx, const void *buf, size_t buflen) {
  SHA256_Update(state_of(ctx), buf, buflen);
}

void topo_hash_ctx_final(uint8_t *sig, topo_hash_ctx_t *ctx) {
  SHA256_Final(sig, state_of(ctx));
  pool().give(state_of(ctx));
  ctx->ictx = nullptr;
}

void topo_hash(const void *buf, size_t buflen, uint8_t *sig) {
  static const EVP_MD *md = sha256();
  kestAssert(md);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, buf, buflen);
  SHA256_Final(sig, &c);
}

void topo_hash_to_hex(const uint8_t *hash, char *hexstr) {
  static const char digits[] = "0123456789abcdef";
  bool all_zero = true;
  for (int i = 0; i < 32; i++) {
    hexstr[2 * i] = digits[hash[i] >> 4];
    hexstr[2 * i + 1] = digits[hash[i] & 0xf];
    all_zero = all_zero && hash[i] == 0;
  }
  hexstr[64] = '\0';
  if (all_zero) {
    hexstr[0] = '-';
    hexstr[1] = '\0';
  }
}

}  // extern "C"
