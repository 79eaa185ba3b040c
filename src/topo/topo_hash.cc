#include "topo/topo_hash.h"

#include <openssl/evp.h>

#include <vector>

#include "kest/kest_log.h"

namespace {

// Fetched once: in OpenSSL 3 a lookup by name on every digest costs more
// than hashing a short key.
const EVP_MD *sha256() {
  static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Contexts are recycled per thread; creating one costs several allocations.
struct ctx_pool {
  std::vector<EVP_MD_CTX *> free;
  ~ctx_pool() {
    for (auto *c : free) EVP_MD_CTX_free(c);
  }
  EVP_MD_CTX *take() {
    if (free.empty()) return EVP_MD_CTX_new();
    EVP_MD_CTX *c = free.back();
    free.pop_back();
    return c;
  }
  void give(EVP_MD_CTX *c) {
    if (free.size() < 8)
      free.push_back(c);
    else
      EVP_MD_CTX_free(c);
  }
};

ctx_pool &pool() {
  thread_local ctx_pool p;
  return p;
}

}  // namespace

extern "C" {

void topo_hash_ctx_init(topo_hash_ctx_t *ctx) {
  const EVP_MD *md = sha256();
  kestAssert(md);
  ctx->ictx = pool().take();
  kestAssert(ctx->ictx);
  EVP_DigestInit_ex2(ctx->ictx, md, nullptr);
}

void topo_hash_ctx_update(topo_hash_ctx_t *ctx, const void *buf, size_t buflen) {
  EVP_DigestUpdate(ctx->ictx, buf, buflen);
}

void topo_hash_ctx_final(uint8_t *sig, topo_hash_ctx_t *ctx) {
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx->ictx, sig, &len);
  pool().give(ctx->ictx);
  ctx->ictx = nullptr;
}

void topo_hash(const void *buf, size_t buflen, uint8_t *sig) {
  topo_hash_ctx_t ctx;
  topo_hash_ctx_init(&ctx);
  topo_hash_ctx_update(&ctx, buf, buflen);
  topo_hash_ctx_final(sig, &ctx);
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
