/*
 * Maps byte-string keys to data pointers on top of std::unordered_map, behind a C interface. The
 * table stores the caller's key pointer and length rather than a copy, so key bytes must stay
 * alive and unchanged while their entry exists. The map itself is created by the first store or
 * replace, and until then lookups and walks find nothing. Where free functions are passed in, they
 * release the keys and data that leave the table.
 */
#include "kest/kest_hash.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

using map_t = std::unordered_map<std::string_view, void *>;
using iter_t = map_t::iterator;

// kest_hash_next keeps a map iterator as raw bytes in the caller's struct, so it has to fit there
// and survive memcpy.
static_assert(sizeof(iter_t) <= sizeof(static_cast<kest_hash_iter *>(nullptr)->p));
static_assert(std::is_trivially_copyable_v<iter_t>);

enum : int { kIterFresh = 0, kIterRunning = 1, kIterDone = 2 };

map_t *get(const kest_hash_table *h) { return static_cast<map_t *>(h->impl); }

map_t &get_or_make(kest_hash_table *h) {
  if (!h->impl) h->impl = new map_t;
  return *get(h);
}

// A null key is accepted with length 0, where it means the empty key.
bool bad_key(const char *k, int klen) { return klen < 0 || (klen > 0 && !k); }

std::string_view key_of(const char *k, int klen) { return {k ? k : "", size_t(klen)}; }

void release(const std::string_view &key, void *data, kest_hash_free_func keyfree,
             kest_hash_free_func datafree) {
  if (keyfree) keyfree(const_cast<char *>(key.data()));
  if (datafree) datafree(data);
}

}  // namespace

extern "C" {

void kest_hash_init(kest_hash_table *h) { h->impl = nullptr; }

// An existing key is left as it is and 0 returned, so the rejected key and data remain the
// caller's.
int kest_hash_store(kest_hash_table *h, const char *k, int klen, void *data) {
  if (!h || bad_key(k, klen)) return 0;
  return get_or_make(h).try_emplace(key_of(k, klen), data).second ? 1 : 0;
}

int kest_hash_replace(kest_hash_table *h, const char *k, int klen, void *data, kest_hash_free_func keyfree,
                      kest_hash_free_func datafree) {
  if (!h || bad_key(k, klen)) return 0;
  map_t &m = get_or_make(h);
  auto [it, inserted] = m.try_emplace(key_of(k, klen), data);
  if (inserted) return 1;
  const char *old_key = it->first.data();
  void *old_data = it->second;
  if (old_key != k) {
    // The table must now refer to the caller's key, since the old one is freed.
    auto node = m.extract(it);
    node.key() = key_of(k, klen);
    node.mapped() = data;
    m.insert(std::move(node));
    if (keyfree) keyfree(const_cast<char *>(old_key));
  } else {
    it->second = data;
  }
  // Storing the same pointer again must not free it, since the table still holds it.
  if (old_data != data && datafree) datafree(old_data);
  return 1;
}

int kest_hash_retrieve(kest_hash_table *h, const char *k, int klen, void **data) {
  if (!h || !h->impl || bad_key(k, klen)) return 0;
  const map_t &m = *get(h);
  auto it = m.find(key_of(k, klen));
  if (it == m.end()) return 0;
  if (data) *data = it->second;
  return 1;
}

int kest_hash_delete(kest_hash_table *h, const char *k, int klen, kest_hash_free_func keyfree,
                     kest_hash_free_func datafree) {
  if (!h || !h->impl || bad_key(k, klen)) return 0;
  map_t &m = *get(h);
  auto it = m.find(key_of(k, klen));
  if (it == m.end()) return 0;
  // Copied out first because erase destroys the entry; the free functions run last, when the map
  // no longer refers to the key bytes.
  std::string_view key = it->first;
  void *val = it->second;
  m.erase(it);
  release(key, val, keyfree, datafree);
  return 1;
}

// Other changes during a walk are not covered: deleting the next entry, or an insert that
// rehashes, invalidates the saved iterator.
int kest_hash_next(kest_hash_table *h, kest_hash_iter *iter, const char **k, int *klen, void **data) {
  if (!h || !iter || !h->impl || iter->i == kIterDone) return 0;
  map_t &m = *get(h);
  // The iterator kept is the one of the NEXT entry, so the entry just
  // returned may be deleted without ending the walk.
  iter_t it;
  if (iter->i == kIterFresh) {
    it = m.begin();
  } else {
    memcpy(static_cast<void *>(&it), iter->p, sizeof it);
  }
  if (it == m.end()) {
    iter->i = kIterDone;
    return 0;
  }
  if (k) *k = it->first.data();
  if (klen) *klen = int(it->first.size());
  if (data) *data = it->second;
  ++it;
  memcpy(iter->p, static_cast<const void *>(&it), sizeof it);
  iter->i = kIterRunning;
  return 1;
}

int kest_hash_size(kest_hash_table *h) { return h && h->impl ? int(get(h)->size()) : 0; }

// The map object stays for reuse; kest_hash_destroy also deletes it.
void kest_hash_delete_all(kest_hash_table *h, kest_hash_free_func keyfree, kest_hash_free_func datafree) {
  if (!h || !h->impl) return;
  map_t &m = *get(h);
  if (keyfree || datafree)
    for (auto &[key, val] : m) release(key, val, keyfree, datafree);
  m.clear();
}

void kest_hash_destroy(kest_hash_table *h, kest_hash_free_func keyfree, kest_hash_free_func datafree) {
  if (!h || !h->impl) return;
  kest_hash_delete_all(h, keyfree, datafree);
  delete get(h);
  h->impl = nullptr;
}

}  // extern "C"
