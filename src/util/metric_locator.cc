// Locator creation, identity, text forms and reference counting.
#include "util/metric_locator.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kest/kest_b64.h"
#include "kest/kest_memory.h"
#include "kest/kest_rwlock32.h"
#include "kest/kest_uuid.h"
#include "libmirvel_init.h"
#include "topo/topo_hash.h"
#include "util/metric_locator_internal.hh"
#include "util/metric_name.h"

using mirvel::locator::dbg;
using mirvel::locator::err;

namespace {

// The release hook that create installs. It leaves d itself alone, because d lies in the locator's
// own block and goes with it.
void release_tags(mirvel_metric_locator_immutable_data_t *d) { yarl_metric_tagset_cleanup(&d->stream_tags); }

// ref_cnt is a plain integer in a C struct, so ref and deref reach it atomically through this
// wrapper.
std::atomic_ref<uint32_t> refcount(mirvel_metric_locator_t *ml) {
  return std::atomic_ref<uint32_t>(ml->ref_cnt);
}

// Offset of the first "|ST[", or len: only the '|' bytes are candidates.
size_t untagged_len(const char *name, size_t len) {
  const char *end = name + len;
  for (const char *p = name; end - p >= 4; p++) {
    // The scan stops three bytes short of the end, so a hit leaves four bytes for the memcmp. In
    // the 11-byte "cpu|ST[a:b]" the first 8 bytes are scanned, and the '|' at offset 3 gives the
    // result 3.
    p = static_cast<const char *>(memchr(p, '|', static_cast<size_t>(end - p) - 3));
    if (p == nullptr) break;
    if (memcmp(p, "|ST[", 4) == 0) return static_cast<size_t>(p - name);
  }
  return len;
}

// The two lower-case hex digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> make_hex_pairs() {
  std::array<std::array<char, 2>, 256> t{};
  const char hex[] = "0123456789abcdef";
  // High digit first: 0xa7 becomes 'a' and '7'.
  for (int b = 0; b < 256; b++) t[(size_t)b] = {hex[b >> 4], hex[b & 15]};
  return t;
}
constexpr std::array<std::array<char, 2>, 256> kHexPairs = make_hex_pairs();
// Where each byte's digit pair starts in the text. The steps leave out offsets 8, 13, 18 and 23
// for the dashes: byte 3 goes to 6, byte 4 to 9.
constexpr int kPairAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The 36-character lower-case UUID text (no NUL), one table read per byte:
// this runs for every locator created.
void uuid_text(const unsigned char *uuid, char *out) {
#pragma GCC unroll 16
  for (int b = 0; b < 16; b++) memcpy(out + kPairAt[b], kHexPairs[uuid[b]].data(), 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

// The locator, its immutable data, the name and NUL, the hash and the UUID,
// in one block. The two records are zeroed; the bytes behind them are all
// written by the creator. (malloc, unlike calloc, is served from the
// thread's cache.)
mirvel_metric_locator_t *alloc_block(size_t key_len) {
  constexpr size_t records = sizeof(mirvel_metric_locator_t) + sizeof(mirvel_metric_locator_immutable_data_t);
  // For a 10-byte name, 59 bytes follow the records: the name and NUL take 11, the hash starts at
  // offset 11 and the UUID at 43.
  size_t total = records + key_len + 1 + 32 + 16;
  auto *mem = static_cast<char *>(malloc(total));
  if (!mem) return nullptr;
  memset(mem, 0, records);
  auto *ml = reinterpret_cast<mirvel_metric_locator_t *>(mem);
  // The second record starts where the first ends, so the size of the first must keep the second
  // aligned. The name, hash and UUID are plain bytes and may start anywhere.
  auto *d = reinterpret_cast<mirvel_metric_locator_immutable_data_t *>(mem + sizeof(mirvel_metric_locator_t));
  char *p = mem + sizeof(mirvel_metric_locator_t) + sizeof(mirvel_metric_locator_immutable_data_t);
  d->key_mem = p;
  d->hash = reinterpret_cast<unsigned char *>(p + key_len + 1);
  d->check_uuid = d->hash + 32;
  ml->immutable = d;
  return ml;
}

}  // namespace

// A name in a log message is cut to its first bytes: a hostile name may be
// as long as its line, and the message only needs to say which name it was.
static int logged_len(size_t len) { return (int)(len < 256 ? len : 256); }

extern "C" {

void mirvel_metric_locator_lib_init(void) {
  mirvel::module_init(mirvel::g_metric_locator_log, "debug/metric_locator", "error/metric_locator");
}

// Canonicalises the name on the stack, copies it with the UUID into one block, parses its tags
// there and then hashes the key text. The caller gets one reference, or nullptr on a null uuid, a
// refused name or lack of memory. A null or empty name is accepted and gives key_len 0. The
// account stays 0.
mirvel_metric_locator_t *mirvel_metric_locator_create(const unsigned char *uuid,
                                                      const mem_reader_t *metric_name_buf,
                                                      mirvel_metric_locator_metric_type_e type) {
  if (!uuid) return nullptr;
  const char *name = metric_name_buf ? metric_name_buf->input_buffer : nullptr;
  size_t name_len = metric_name_buf ? metric_name_buf->input_buffer_size : 0;
  if (!name) name_len = 0;
  // The key text is built in place: the canonical name lands right behind
  // the UUID text and its '-', and the hash reads it from there.
  char key_text[MAX_METRIC_NAME_WITH_UUID_LEN];
  // Offset 37, which leaves offset 36 free for the '-' written just before hashing.
  char *canon = key_text + UUID_STR_LEN + 1;
  size_t canon_len = 0;
  if (name_len > 0) {
    ssize_t n = yarl_metric_canonicalize_ex(name, name_len, canon, MAX_NAME_AND_TAG_LEN, true, true, false);
    if (n < 0) {
      kestL(err(), "Unable to canonicalize metric name (error code %zd): %.*s\n", n, logged_len(name_len), name);
      return nullptr;
    }
    // The result must be shorter than the limit, so that the NUL stored below still fits in the
    // space given for the name.
    if (n >= MAX_NAME_AND_TAG_LEN) {
      kestL(err(), "Metric name is too long: %.*s\n", logged_len(name_len), name);
      return nullptr;
    }
    canon_len = (size_t)n;
    canon[canon_len] = '\0';
    kestL(dbg(), "Canonical ML name: %s\n", canon);
    // A NUL inside the canonical name would make key_mem lie about key_len.
    if (memchr(canon, '\0', canon_len)) {
      kestL(err(), "Unable to parse metric name: %.*s\n", logged_len(canon_len), canon);
      return nullptr;
    }
  }
  mirvel_metric_locator_t *ml = alloc_block(canon_len);
  if (!ml) return nullptr;
  mirvel_metric_locator_immutable_data_t *d = ml->immutable;
  ml->ref_cnt = 1;
  d->release = release_tags;
  d->key_len = (uint32_t)canon_len;
  memcpy(d->key_mem, canon, canon_len);
  d->key_mem[canon_len] = '\0';
  memcpy(d->check_uuid, uuid, 16);
  mem_reader_t key, stripped;
  // The parse reads the copy in the block, which lives as long as the locator, and not key_text,
  // which ends with this call.
  mem_reader_init_mem(&key, d->key_mem, canon_len);
  if (!metric_name_v1_parse(&key, &stripped, &d->stream_tags)) {
    kestL(err(), "Unable to parse metric name: %.*s\n", logged_len(canon_len), d->key_mem);
    free(ml);
    return nullptr;
  }
  kestL(dbg(), "parsed tags: %d, %p\n", d->stream_tags.tag_count, static_cast<void *>(d->stream_tags.tags));
  // Counted in the canonical name, so it is an offset into key_mem: 3 for "cpu|ST[a:b]", where
  // key_len is 11.
  d->untagged_metric_name_len = (uint32_t)untagged_len(d->key_mem, canon_len);
  // SHA-256 of the key text: the UUID text, '-', the canonical name.
  uuid_text(uuid, key_text);
  key_text[UUID_STR_LEN] = '-';
  // A 10-byte name hashes 36 + 1 + 10 = 47 bytes, without the NUL. Account and type stay out of
  // the hash.
  topo_hash(key_text, UUID_STR_LEN + 1 + canon_len, d->hash);
  ml->type = (uint16_t)type;
  return ml;
}

mirvel_metric_locator_t *mirvel_metric_locator_create_full(int account_id,
                                                           mirvel_metric_locator_metric_type_e type,
                                                           const unsigned char *uuid,
                                                           const mem_reader_t *metric_name_buf) {
  mirvel_metric_locator_t *ml = mirvel_metric_locator_create(uuid, metric_name_buf, type);
  if (ml) ml->account_id = account_id;
  return ml;
}

// The new locator points at data without copying it, so data must live until the last deref, which
// calls its release hook if it has one.
mirvel_metric_locator_t *mirvel_metric_locator_create_from_parts(
    const mirvel_metric_locator_immutable_data_t *data, int32_t account_id,
    mirvel_metric_locator_metric_type_e type) {
  if (!data) return nullptr;
  auto *rval = static_cast<mirvel_metric_locator_t *>(calloc(1, sizeof(mirvel_metric_locator_t)));
  if (!rval) return nullptr;
  rval->immutable = const_cast<mirvel_metric_locator_immutable_data_t *>(data);
  // The name getters hand out key_mem as a C string, so its first NUL must sit exactly at key_len.
  kestAssert(strlen(rval->immutable->key_mem) == rval->immutable->key_len);
  rval->account_id = account_id;
  rval->type = (uint16_t)type;
  rval->ref_cnt = 1;
  return rval;
}

// Takes the two halves of the path that mirvel_metric_locator_b64_path writes. The path carries no
// type or account, so the type becomes numeric and the account stays 0. A name that decodes to no
// bytes gives nullptr.
mirvel_metric_locator_t *mirvel_metric_locator_from_b64_path(const char *uuid_str, const char *b64path) {
  if (!uuid_str || !b64path || strnlen(uuid_str, UUID_STR_LEN) < UUID_STR_LEN) return nullptr;
  size_t len = strlen(b64path);
  std::unique_ptr<char, decltype(&free)> copy(static_cast<char *>(malloc(len + 1)), free);
  if (!copy) return nullptr;
  // Running to i == len copies the NUL as well. "ab_c" becomes "ab/c", which undoes the encoder's
  // replacement.
  for (size_t i = 0; i <= len; i++) copy.get()[i] = b64path[i] == '_' ? '/' : b64path[i];
  size_t cap = kest_b64_max_decode_len(len);
  unsigned char small[100];
  std::unique_ptr<unsigned char, decltype(&free)> heap(nullptr, free);
  unsigned char *buf = small;
  // Up to 99 bytes are decoded on the stack, more on the heap. Either buffer may end with this
  // function, because create copies the name.
  if (cap > 99) {
    heap.reset(static_cast<unsigned char *>(malloc(cap)));
    if (!heap) return nullptr;
    buf = heap.get();
  }
  size_t n = kest_b64_decode(copy.get(), len, buf, cap);
  if (n == 0) return nullptr;
  uuid_t uuid;
  if (kest_uuid_parse(uuid_str, uuid) != 0) return nullptr;
  mem_reader_t name;
  mem_reader_init_mem(&name, buf, n);
  return mirvel_metric_locator_create(uuid, &name, METRIC_TYPE_NUMERIC);
}

// Reads the members that mirvel_metric_locator_to_json writes. A missing account_id becomes -1,
// but one that is present must be an integer; the other three are required. These checks come
// before the locator is allocated, so a refusal has no locator to release.
mirvel_metric_locator_t *mirvel_metric_locator_from_json(kest_json_object *obj) {
  if (!kest_json_object_is_type(obj, KEST_JSON_TYPE_OBJECT)) return nullptr;
  int account_id = -1;
  if (kest_json_object *a = kest_json_object_object_get(obj, "account_id")) {
    if (!kest_json_object_is_type(a, KEST_JSON_TYPE_INT)) return nullptr;
    account_id = kest_json_object_get_int(a);
  }
  kest_json_object *u = kest_json_object_object_get(obj, "check_uuid");
  if (!kest_json_object_is_type(u, KEST_JSON_TYPE_STRING)) return nullptr;
  uuid_t uuid;
  if (kest_uuid_parse(kest_json_object_get_string(u), uuid) != 0) return nullptr;
  kest_json_object *t = kest_json_object_object_get(obj, "metric_type");
  if (!kest_json_object_is_type(t, KEST_JSON_TYPE_INT)) return nullptr;
  kest_json_object *n = kest_json_object_object_get(obj, "metric_name");
  if (!kest_json_object_is_type(n, KEST_JSON_TYPE_STRING)) return nullptr;
  const char *name = kest_json_object_get_string(n);
  mem_reader_t name_buf;
  mem_reader_init_mem(&name_buf, name, strlen(name));
  // Cut to the 16 bits of the locator's type field: 0x10002 becomes 2.
  auto type = static_cast<mirvel_metric_locator_metric_type_e>(kest_json_object_get_int(t) & 0xFFFF);
  return mirvel_metric_locator_create_full(account_id, type, uuid, &name_buf);
}

// Builds a separate locator with its own block, tag set and count of 1, by running the stored name
// through create again. The surrogate id, the canonical mark and the activity data are not carried
// over.
static mirvel_metric_locator_t *clone_identity(const mirvel_metric_locator_t *other) {
  if (!other) return nullptr;
  mem_reader_t name = mirvel_metric_locator_get_name_buf_with_tags(other);
  mirvel_metric_locator_t *ml = mirvel_metric_locator_create_full(
      other->account_id, static_cast<mirvel_metric_locator_metric_type_e>(other->type),
      other->immutable->check_uuid, &name);
  if (ml) ml->egress_function = other->egress_function;
  return ml;
}

mirvel_metric_locator_t *mirvel_metric_locator_clone(const mirvel_metric_locator_t *other) {
  mirvel_metric_locator_t *ml = clone_identity(other);
  if (!ml) return nullptr;
  auto *src = const_cast<mirvel_metric_locator_t *>(other);
  // The shared lock spans both the test and the copy, so that activity_oil is not read while a
  // writer under the exclusive lock replaces it.
  mirvel_metric_locator_oil_shared_lock(src);
  if (src->activity_oil) ml->activity_oil = oil_clone(src->activity_oil);
  mirvel_metric_locator_oil_shared_unlock(src);
  return ml;
}

mirvel_metric_locator_t *mirvel_metric_locator_clone_without_activity_data(
    const mirvel_metric_locator_t *other) {
  return clone_identity(other);
}

mirvel_metric_locator_t *mirvel_metric_locator_ref(mirvel_metric_locator_t *src) {
  // Relaxed order is enough: the caller already has a reference, so the count cannot reach 0
  // meanwhile, and the increment publishes no other data.
  if (src) refcount(src).fetch_add(1, std::memory_order_relaxed);
  return src;
}

void mirvel_metric_locator_deref(mirvel_metric_locator_t *ml) {
  if (!ml) {
    kestL(err(), "Attempt to deref null metric locator!\n");
    return;
  }
  // fetch_sub returns the old count, so 1 marks the last reference, while 2 leaves here. The
  // acquire and release order makes writes done by other threads before their deref visible to the
  // thread that frees.
  if (refcount(ml).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Comes first, while the locator and its immutable data are still whole.
  mirvel::locator::release_bookkeeping(ml);
  mirvel_metric_locator_immutable_data_t *d = ml->immutable;
  if (d && d->release == release_tags) {
    // Releasing the tag set defers nothing, so it needs no section.
    release_tags(d);
  } else if (d && d->release) {
    kest_memory_begin();
    d->release(d);
    kest_memory_end();
  }
  // For a locator from create this also frees the immutable record, name, hash and UUID. For one
  // from create_from_parts it frees the locator alone, and the data is left to its release hook.
  free(ml);
}

// The 32 bytes lie in the immutable data, so keep a reference while using them.
const unsigned char *mirvel_metric_locator_get_hash(const mirvel_metric_locator_t *ml) {
  return ml->immutable->hash;
}

// Rebuilds the text that create hashed and adds a NUL.
char *mirvel_metric_locator_get_key(const mirvel_metric_locator_t *ml, char *buf, size_t buf_len) {
  const mirvel_metric_locator_immutable_data_t *d = ml->immutable;
  // 38 is the UUID text, the '-' and the NUL, so a 10-byte name needs 48. The cast keeps the sum
  // from wrapping in 32 bits.
  if (!buf || buf_len < (size_t)d->key_len + 38) return nullptr;
  kest_uuid_unparse_lower(d->check_uuid, buf);
  buf[UUID_STR_LEN] = '-';
  memcpy(buf + UUID_STR_LEN + 1, d->key_mem, d->key_len);
  buf[UUID_STR_LEN + 1 + d->key_len] = '\0';
  return buf;
}

void mirvel_metric_locator_get_check_uuid(const mirvel_metric_locator_t *ml, unsigned char *out) {
  memcpy(out, ml->immutable->check_uuid, 16);
}

// The size in out is the room available on entry and the text length, without NUL, on return, so
// set it again before reusing out. A null or too small buffer ends the process.
void mirvel_metric_locator_get_check_uuid_str_buf(const mirvel_metric_locator_t *ml, mem_reader_t *out) {
  if (!out || !out->input_buffer || out->input_buffer_size < UUID_PRINTABLE_STRING_LENGTH) {
    kest_log_go_synch();
    kest_log(err(), nullptr, __FILE__, __LINE__,
             "[FATAL] mirvel_metric_locator_get_check_uuid_str_buf caller does not allocate enough space.\n");
    abort();
  }
  kest_uuid_unparse_lower(ml->immutable->check_uuid, const_cast<char *>(out->input_buffer));
  out->input_buffer_size = UUID_STR_LEN;
}

const char *mirvel_metric_locator_get_name_with_tags(const mirvel_metric_locator_t *ml) {
  return ml ? ml->immutable->key_mem : nullptr;
}
// The text still includes the tags, as both forms share one buffer. The untagged name is its first
// mirvel_metric_locator_get_name_len_without_tags bytes.
const char *mirvel_metric_locator_get_name_without_tags(const mirvel_metric_locator_t *ml) {
  return mirvel_metric_locator_get_name_with_tags(ml);
}
// Needs a non-null ml, unlike the name getters above.
uint32_t mirvel_metric_locator_get_name_len_with_tags(const mirvel_metric_locator_t *ml) {
  return ml->immutable->key_len;
}
uint32_t mirvel_metric_locator_get_name_len_without_tags(const mirvel_metric_locator_t *ml) {
  return ml->immutable->untagged_metric_name_len;
}

// The reader views key_mem in place and must not outlive it. A zero length gives a null pointer,
// which create accepts as an empty name.
static mem_reader_t name_reader(const mirvel_metric_locator_t *ml, uint32_t len) {
  mem_reader_t r;
  if (len == 0)
    mem_reader_init_empty(&r);
  else
    mem_reader_init_mem(&r, ml->immutable->key_mem, len);
  return r;
}
mem_reader_t mirvel_metric_locator_get_name_buf_with_tags(const mirvel_metric_locator_t *ml) {
  return name_reader(ml, ml->immutable->key_len);
}
mem_reader_t mirvel_metric_locator_get_name_buf_without_tags(const mirvel_metric_locator_t *ml) {
  return name_reader(ml, ml->immutable->untagged_metric_name_len);
}
// The immutable data keeps ownership of the set; callers must not clean it up.
const yarl_metric_tagset_t *mirvel_metric_locator_get_stream_tags(const mirvel_metric_locator_t *ml) {
  return &ml->immutable->stream_tags;
}

int32_t mirvel_metric_locator_get_account_id(const mirvel_metric_locator_t *ml) { return ml->account_id; }
// A plain write, as in the type and egress setters, so threads that share a locator must order
// such calls themselves. These fields are outside the hash, so changing them leaves the identity
// as it is.
void mirvel_metric_locator_set_accountid(mirvel_metric_locator_t *ml, int32_t account_id) {
  ml->account_id = account_id;
}
uint16_t mirvel_metric_locator_get_type(const mirvel_metric_locator_t *ml) { return ml->type; }
void mirvel_metric_locator_set_type(mirvel_metric_locator_t *ml, uint16_t type) { ml->type = type; }
metrics_db_egress_function_e mirvel_metric_locator_get_egress_function(const mirvel_metric_locator_t *ml) {
  return static_cast<metrics_db_egress_function_e>(ml->egress_function);
}
void mirvel_metric_locator_set_egress_function(mirvel_metric_locator_t *ml, metrics_db_egress_function_e f) {
  ml->egress_function = (uint8_t)f;
}
uint64_t mirvel_metric_locator_get_surrogate_id(const mirvel_metric_locator_t *ml) {
  return ml ? ml->immutable->surrogate_id : 0;
}
// Stored in the immutable record, so locators built over the same data by create_from_parts share
// one value.
void mirvel_metric_locator_set_surrogate_id(mirvel_metric_locator_t *ml, uint64_t id) {
  ml->immutable->surrogate_id = id;
}
void mirvel_metric_locator_mark_canonical(mirvel_metric_locator_t *ml) { ml->canonical_copy = true; }
bool mirvel_metric_locator_is_canonical(const mirvel_metric_locator_t *ml) { return ml->canonical_copy; }

// Unknown and any are tested first, as whole values. Then 1 to 6 are read as bits and joined in a
// fixed order, as in "numeric,histogram", and other values are printed in hex. The result is buf
// itself, even when null.
char *mirvel_metric_locator_get_type_str(const mirvel_metric_locator_t *ml, char *buf, int buf_len) {
  if (!buf || buf_len < 1) return buf;
  buf[0] = '\0';
  // Every step is limited to buf_len - 1 bytes with its NUL.
  size_t lim = (size_t)buf_len - 1;
  // A one-byte buffer ends here with the empty string. With 8 bytes lim is 7, so "numeric" is cut
  // to "numeri" and a NUL.
  if (lim == 0) return buf;
  unsigned type = ml->type;
  if (type == METRIC_TYPE_UNKNOWN) {
    snprintf(buf, lim, "unknown");
  } else if (type == METRIC_TYPE_ANY) {
    snprintf(buf, lim, "any");
  } else if (type >= 1 && type <= 6) {
    char tmp[64];
    tmp[0] = '\0';
    if (type & METRIC_TYPE_NUMERIC) snprintf(buf, lim, "numeric");
    if (type & METRIC_TYPE_HISTOGRAM) {
      if (buf[0]) {
        // snprintf must not read the buffer it writes, so the text so far moves to tmp. The
        // longest is "numeric,histogram", 17 characters.
        snprintf(tmp, sizeof tmp, "%s", buf);
        snprintf(buf, lim, "%s,histogram", tmp);
      } else {
        snprintf(buf, lim, "histogram");
      }
    }
    if (type & METRIC_TYPE_TEXT) {
      if (buf[0]) {
        snprintf(tmp, sizeof tmp, "%s", buf);
        snprintf(buf, lim, "%s,text", tmp);
      } else {
        snprintf(buf, lim, "text");
      }
    }
  } else {
    snprintf(buf, lim, "invalid: 0x%04x", type);
  }
  return buf;
}

// Compares the UUID and name bytes themselves and ignores account and type. Two null locators are
// unequal here, but match in mirvel_metric_locator_matches.
bool mirvel_metric_locator_equal(const mirvel_metric_locator_t *src, const mirvel_metric_locator_t *dst) {
  if (!src || !dst) return false;
  const auto *a = src->immutable;
  const auto *b = dst->immutable;
  // Comparing the lengths first keeps the name comparison from reading past the shorter name.
  return memcmp(a->check_uuid, b->check_uuid, 16) == 0 && a->key_len == b->key_len &&
         memcmp(a->key_mem, b->key_mem, a->key_len) == 0;
}

bool mirvel_metric_locator_matches(const mirvel_metric_locator_t *left,
                                   const mirvel_metric_locator_t *right) {
  if (!left && !right) return true;
  if (!left || !right) return false;
  // The hash covers the UUID and the canonical name, so one fixed 32-byte comparison stands for
  // both.
  return memcmp(left->immutable->hash, right->immutable->hash, 32) == 0;
}

// Orders by the raw UUID bytes and ignores the name, so 0 does not mean the same metric.
int mirvel_metric_locator_uuid_cmp(const mirvel_metric_locator_t *lhs, const mirvel_metric_locator_t *rhs) {
  return memcmp(lhs->immutable->check_uuid, rhs->immutable->check_uuid, 16);
}

// Writes the UUID, a '/' and the base64 name, or the UUID alone for an empty name. Success returns
// 37 for both: the offset of the encoded name, or the UUID's size with its NUL. It is not the
// total length. On 0 nothing has been written.
size_t mirvel_metric_locator_b64_path(const mirvel_metric_locator_t *ml, char *out, size_t out_len) {
  if (!out || out_len < 37) return 0;
  const auto *d = ml->immutable;
  if (d->key_len == 0) {
    kest_uuid_unparse_lower(d->check_uuid, out);
    out[36] = '\0';
    return 37;
  }
  size_t e = kest_b64_encode_len(d->key_len);
  // "cpu" encodes to 4 characters, so it needs 37 + 4 + 1 = 42 bytes.
  if (out_len < 37 + e + 1) return 0;
  kest_uuid_unparse_lower(d->check_uuid, out);
  out[36] = '/';
  kest_b64_encode(reinterpret_cast<const unsigned char *>(d->key_mem), d->key_len, out + 37, e);
  // Starting at 37 keeps the separator at 36. A '/' inside the encoded name would otherwise look
  // like a further path level.
  for (size_t i = 37; i < 37 + e; i++)
    if (out[i] == '/') out[i] = '_';
  out[37 + e] = '\0';
  return 37;
}

// Egress function, surrogate id and activity data are not written, so a round trip through
// mirvel_metric_locator_from_json loses them.
kest_json_object *mirvel_metric_locator_to_json(const mirvel_metric_locator_t *ml) {
  if (!ml) return nullptr;
  kest_json_object *o = kest_json_object_new_object();
  if (!o) return nullptr;
  char uuid_str[UUID_PRINTABLE_STRING_LENGTH];
  kest_uuid_unparse_lower(ml->immutable->check_uuid, uuid_str);
  kest_json_object_object_add(o, "account_id", kest_json_object_new_int(ml->account_id));
  kest_json_object_object_add(o, "check_uuid", kest_json_object_new_string_len(uuid_str, UUID_STR_LEN));
  // The name goes out with its tags, which create parses again when the object is read back.
  kest_json_object_object_add(
      o, "metric_name", kest_json_object_new_string_len(ml->immutable->key_mem, (int)ml->immutable->key_len));
  kest_json_object_object_add(o, "metric_type", kest_json_object_new_int(ml->type));
  return o;
}

}  // extern "C"
