// Arbitrary bytes opened as a tree image, then searched and walked in place.
// Input: 4 bytes root offset (little-endian; top bit set: the rest is the
// whole file, header included), 1 byte prefix length, the prefix, then the
// records that follow a valid header.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/trel_art.h"

namespace {

const trel_art_tree_interposition_t k_read_only = {
    nullptr, nullptr, nullptr, trel_art_default_alloc, trel_art_default_free, nullptr, nullptr, true};

int count_leaf(void *d, const unsigned char *k, uint32_t n, void *) {
  // Touch every key byte: it must lie inside the mapping.
  unsigned s = 0;
  for (uint32_t i = 0; i < n; i++) s += k[i];
  *static_cast<unsigned *>(d) += s | 1;
  return 0;
}

int count_partial(void *d, const unsigned char *k, uint32_t n, bool, void *v) {
  return count_leaf(d, k, n, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  uint32_t root;
  memcpy(&root, data, 4);
  size_t plen = data[4];
  if (size < 5 + plen) return 0;
  std::string prefix(reinterpret_cast<const char *>(data + 5), plen);
  const uint8_t *body = data + 5 + plen;
  size_t body_len = size - 5 - plen;

  std::string file;
  if (root & 0x80000000u) {
    root &= 0x7fffffffu;
  } else {
    trel_art_ser_hdr h = TREL_ART_SER_HDR;
    h.version = 1;
    h.flags = TREL_ART_SER_COMPLETE;
    file.assign(reinterpret_cast<const char *>(&h), sizeof h);
  }
  file.append(reinterpret_cast<const char *>(body), body_len);

  int fd = memfd_create("art_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    close(fd);
    return 0;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  file_serializer_t *ser = trel_art_serializer_new(path, 1, false);
  close(fd);
  if (!ser) return 0;
  trel_art_tree t;
  if (trel_art_serializer_tree_at_offset(ser, &t, root, &k_read_only, nullptr)) {
    unsigned sink = 0;
    auto key = reinterpret_cast<const unsigned char *>(prefix.data());
    int klen = static_cast<int>(prefix.size());
    trel_art_search(&t, key, klen);
    if (const trel_art_leaf *l = trel_art_minimum(&t)) {
      count_leaf(&sink, l->key, l->key_len, nullptr);
      trel_art_search(&t, l->key, static_cast<int>(l->key_len));
    }
    if (const trel_art_leaf *l = trel_art_maximum(&t)) count_leaf(&sink, l->key, l->key_len, nullptr);
    trel_art_iter(&t, count_leaf, &sink);
    trel_art_iter_prefix(&t, key, klen, count_leaf, &sink);
    trel_art_iter_bfsp_prefix(&t, key, klen, count_partial, &sink);
    uint64_t counts[5];
    trel_art_node_counts(&t, counts);
    trel_art_check_result_t chk;
    trel_art_check(&t, &chk);
  }
  trel_art_serializer_destroy(ser);
  return 0;
}
