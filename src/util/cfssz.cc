// Record codec: definitions, encoder and decoder states, the record loop and
// the field codings.
#include "util/cfssz.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kest/kest_log.h"
#include "util/cfssz_bits.hh"

namespace {

using mirvel::cfssz::bit_reader;
using mirvel::cfssz::bit_writer;

constexpr size_t kHeaderBytes = 6;
constexpr size_t kHeaderBits = kHeaderBytes * 8;

// A C caller may store any 32-bit number in the enumeration members, so they
// are read as plain numbers.
uint32_t type_of(const cfssz_field &f) {
  uint32_t v;
  std::memcpy(&v, &f.field_type, sizeof v);
  return v;
}

uint32_t encoding_of(const cfssz_field &f) {
  uint32_t v;
  std::memcpy(&v, &f.field_enc, sizeof v);
  return v;
}

static_assert(sizeof(cfssz_field_type) == 4 && sizeof(cfssz_field_encoding) == 4);

size_t type_size(uint32_t t) {
  switch (t) {
    case CFSSZ_INT32:
    case CFSSZ_FLOAT:
      return 4;
    case CFSSZ_INT64:
    case CFSSZ_DOUBLE:
      return 8;
  }
  return 0;
}

bool is_wide(const cfssz_field &f) { return type_of(f) == CFSSZ_INT64 || type_of(f) == CFSSZ_DOUBLE; }

bool is_integer(const cfssz_field &f) { return type_of(f) == CFSSZ_INT32 || type_of(f) == CFSSZ_INT64; }

// Values are handled as W-bit patterns: an integer's number, a float's bits.
template <typename U>
U load(const void *p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename U>
void store(void *p, U v) {
  std::memcpy(p, &v, sizeof v);
}

// Field copies are 4 or 8 bytes: fixed-size copies compile to plain moves.
void copy_field(uint8_t *dst, const uint8_t *src, size_t len) {
  if (len == 8) {
    std::memcpy(dst, src, 8);
  } else {
    std::memcpy(dst, src, 4);
  }
}

template <typename U>
constexpr unsigned width() {
  return sizeof(U) * 8;
}

template <typename U>
U zigzag(U d) {
  return static_cast<U>((d << 1) ^ (U{0} - (d >> (width<U>() - 1))));
}

template <typename U>
U unzigzag(U z) {
  return static_cast<U>((z >> 1) ^ (U{0} - (z & 1)));
}

// Length field bits of the two variable-bit codings at width W.
template <typename U>
constexpr unsigned length_bits() {
  return sizeof(U) == 4 ? 4 : 5;
}

// ---- raw ----

template <typename U>
U byteswap(U v) {
  if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

// Raw fields are their bytes in stream order, each written low bit first.
// An integer goes most significant byte first, which as a number written low
// bits first is the byte-swapped value; a float goes in little-endian byte
// order, which is its bit pattern itself.
template <typename U>
void put_raw(bit_writer &w, U v, bool integer) {
  w.put(integer ? byteswap<U>(v) : v, width<U>());
}

template <typename U>
bool get_raw(bit_reader &r, U &v, bool integer) {
  uint64_t y;
  if (!r.get(width<U>(), y)) return false;
  v = static_cast<U>(y);
  if (integer) v = byteswap<U>(v);
  return true;
}

// ---- XOR ----

template <typename U>
void put_xor(bit_writer &w, U prev, U value) {
  U x = prev ^ value;
  if (x == 0) {
    w.put(0, 1);
    return;
  }
  unsigned L = static_cast<unsigned>(std::countl_zero(x)) / 2;
  w.put(1 | (uint64_t{L} << 1), 1 + length_bits<U>());
  unsigned t4 = 0;
  if constexpr (sizeof(U) == 8) {
    unsigned tz = static_cast<unsigned>(std::countr_zero(x));
    if (tz >= 4) {
      t4 = (tz < 32 ? tz : 32) & ~3u;
      w.put(1 | (uint64_t{(t4 - 4) / 4} << 1), 4);
      x >>= t4;
    } else {
      w.put(0, 1);
    }
  }
  w.put(x, width<U>() - 2 * L - t4);
}

// Reads a payload of k bits that follows h header bits already seen in the
// window w (avail real bits): straight from the window when it holds them.
inline bool get_payload(bit_reader &r, uint64_t w, unsigned avail, unsigned h, unsigned k, uint64_t &y) {
  if (h + k <= avail) {
    y = mirvel::cfssz::low_bits(w >> h, k);
    r.skip(h + k);
    return true;
  }
  r.skip(h);
  return r.get(k, y);
}

template <typename U>
bool get_xor(bit_reader &r, U prev, U &value) {
  unsigned avail;
  uint64_t w = r.peek(avail);
  if (avail < 1) return false;
  if ((w & 1) == 0) {
    r.skip(1);
    value = prev;
    return true;
  }
  constexpr unsigned lb = length_bits<U>();
  unsigned h = 1 + lb;
  unsigned L = static_cast<unsigned>(w >> 1) & ((1u << lb) - 1);
  unsigned t4 = 0;
  if constexpr (sizeof(U) == 8) {
    if (avail < h + 1) return false;
    if ((w >> h) & 1) {
      t4 = 4 * (static_cast<unsigned>(w >> (h + 1)) & 7) + 4;
      h += 4;
    } else {
      h += 1;
    }
  }
  if (avail < h) return false;
  // Only a corrupt 64-bit code can leave fewer than zero payload bits.
  if (2 * L + t4 > width<U>()) return false;
  uint64_t y;
  if (!get_payload(r, w, avail, h, width<U>() - 2 * L - t4, y)) return false;
  value = static_cast<U>(prev ^ (y << t4));
  return true;
}

// ---- delta-of-delta ----

template <typename U>
U dod_code(uint32_t n, U value, U p1, U p2) {
  U d1 = zigzag<U>(static_cast<U>(value - p1));
  if (n < 2) return d1;
  return zigzag<U>(static_cast<U>(d1 - zigzag<U>(static_cast<U>(p1 - p2))));
}

template <typename U>
void put_dod(bit_writer &w, uint32_t n, U value, U p1, U p2) {
  U v = dod_code<U>(n, value, p1, p2);
  if (v == 0) {
    w.put(0, 1);
    return;
  }
  unsigned L = static_cast<unsigned>(std::countl_zero(v)) / 2;
  w.put(1 | (uint64_t{L} << 1), 1 + length_bits<U>());
  w.put(v, width<U>() - 2 * L);
}

template <typename U>
bool get_dod(bit_reader &r, uint32_t n, U p1, U p2, U &value) {
  unsigned avail;
  uint64_t w = r.peek(avail);
  if (avail < 1) return false;
  U v = 0;
  if ((w & 1) == 0) {
    r.skip(1);
  } else {
    constexpr unsigned lb = length_bits<U>();
    unsigned h = 1 + lb;
    if (avail < h) return false;
    unsigned L = static_cast<unsigned>(w >> 1) & ((1u << lb) - 1);
    uint64_t y;
    if (!get_payload(r, w, avail, h, width<U>() - 2 * L, y)) return false;
    v = static_cast<U>(y);
  }
  if (n < 2) {
    value = static_cast<U>(p1 + unzigzag<U>(v));
  } else {
    U d1 = static_cast<U>(unzigzag<U>(v) + zigzag<U>(static_cast<U>(p1 - p2)));
    value = static_cast<U>(p1 + unzigzag<U>(d1));
  }
  return true;
}

// ---- one field ----

template <typename U>
void encode_field(bit_writer &w, const cfssz_field &f, uint32_t n, const uint8_t *src, const uint8_t *p1,
                  const uint8_t *p2) {
  U v = load<U>(src);
  switch (encoding_of(f)) {
    case CFSSZ_NONE:
      put_raw<U>(w, v, is_integer(f));
      break;
    case CFSSZ_XOR_VARBIT:
      put_xor<U>(w, load<U>(p1), v);
      break;
    case CFSSZ_DELTADELTA_VARBIT:
      put_dod<U>(w, n, v, load<U>(p1), load<U>(p2));
      break;
  }
}

// Decodes into dst; false when the code runs past the buffer or is corrupt.
template <typename U>
bool decode_field(bit_reader &r, const cfssz_field &f, uint32_t n, uint8_t *dst, const uint8_t *src_rec,
                  const uint8_t *p1, const uint8_t *p2) {
  U v{};
  bool ok;
  switch (encoding_of(f)) {
    case CFSSZ_NONE:
      ok = get_raw<U>(r, v, is_integer(f));
      break;
    case CFSSZ_XOR_VARBIT:
      ok = get_xor<U>(r, load<U>(p1), v);
      break;
    case CFSSZ_DELTADELTA_VARBIT:
      ok = get_dod<U>(r, n, load<U>(p1), load<U>(p2), v);
      break;
    default:
      // An unknown coding takes no bits: the field keeps what the caller's
      // record holds.
      copy_field(dst, src_rec, f.len);
      return true;
  }
  if (ok) store<U>(dst, v);
  return ok;
}

cfssz_state *alloc_state(const cfssz_definition *def, bool encoding) {
  if (!def || def->len > (SIZE_MAX - sizeof(cfssz_state)) / 3) return nullptr;
  auto *s = static_cast<cfssz_state *>(std::calloc(1, sizeof(cfssz_state) + 3 * def->len));
  if (!s) return nullptr;
  s->definition = def;
  s->encoding = encoding;
  s->bit_offset = kHeaderBits;
  return s;
}

uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load_be32(const uint8_t *p) { return fromBE32(load<uint32_t>(p)); }

}  // namespace

extern "C" {

struct cfssz_definition *cfssz_compile_definition(uint16_t sig, const struct cfssz_field **fields) {
  size_t n = 0;
  while (fields && fields[n]) n++;
  if (n > (SIZE_MAX - sizeof(cfssz_definition)) / sizeof(cfssz_field)) return nullptr;
  auto *def =
      static_cast<cfssz_definition *>(std::calloc(1, sizeof(cfssz_definition) + n * sizeof(cfssz_field)));
  if (!def) return nullptr;
  def->signature = sig;
  def->nfields = n;
  size_t off = 0;
  for (size_t i = 0; i < n; i++) {
    cfssz_field &f = def->fields[i];
    f = *fields[i];
    f.len = type_size(type_of(f));
    if (f.len == 0) kestAssert(0);
    f.internal_offset = off;
    off += f.len;
  }
  def->len = off;
  return def;
}

struct cfssz_state *cfssz_enc_state_alloc(const struct cfssz_definition *def) {
  return alloc_state(def, true);
}

size_t cfssz_enc_state_add(struct cfssz_state *state, void *buffer, size_t bufflen, const void *vstruct) {
  kestAssert(state->encoding);
  const cfssz_definition *def = state->definition;
  size_t used = (state->bit_offset + 7) / 8;
  size_t needed = used + def->len + def->nfields;
  // A buffer shorter than what is already written cannot take the record
  // either: report the size needed rather than claim success.
  if (!buffer || bufflen < needed) return needed;
  if (state->nelem == UINT32_MAX) return SIZE_MAX;  // the header count would wrap
  uint32_t n = state->nelem;
  // Locals, copied out of the state: stores through byte pointers would
  // otherwise make the compiler reload them after every write.
  const size_t nf = def->nfields;
  if (nf > 0) {
    auto *buf = static_cast<uint8_t *>(buffer);
    auto *rec = static_cast<const uint8_t *>(vstruct);
    uint8_t *prev = SLOT(state, (n + 1) & 1), *older = SLOT(state, n & 1);
    bit_writer w(buf, state->bit_offset);
    for (size_t i = 0; i < nf; i++) {
      const cfssz_field f = def->fields[i];
      const uint8_t *src = rec + f.field_offset;
      if (is_wide(f)) {
        encode_field<uint64_t>(w, f, n, src, prev + f.internal_offset, older + f.internal_offset);
      } else {
        encode_field<uint32_t>(w, f, n, src, prev + f.internal_offset, older + f.internal_offset);
      }
    }
    state->bit_offset = w.finish(buf);
    for (size_t i = 0; i < nf; i++) {
      const cfssz_field f = def->fields[i];
      copy_field(older + f.internal_offset, rec + f.field_offset, f.len);
    }
  }
  state->nelem = n + 1;
  return 0;
}

size_t cfssz_enc_state_finalize(struct cfssz_state *state, void *buffer, size_t bufflen) {
  kestAssert(state->encoding);
  size_t n = (state->bit_offset + 7) / 8;
  if (!buffer || n > bufflen) return 0;
  auto *buf = static_cast<uint8_t *>(buffer);
  uint16_t sig = static_cast<uint16_t>(state->definition->signature);
  buf[0] = static_cast<uint8_t>(sig >> 8);
  buf[1] = static_cast<uint8_t>(sig);
  store<uint32_t>(buf + 2, BE32(state->nelem));
  return n;
}

struct cfssz_state *cfssz_dec_state_alloc(const struct cfssz_definition *def, const void *buff,
                                          size_t bufflen) {
  if (!def || !buff || bufflen < kHeaderBytes) return nullptr;
  auto *p = static_cast<const uint8_t *>(buff);
  if (load_be16(p) != static_cast<uint16_t>(def->signature)) return nullptr;
  cfssz_state *s = alloc_state(def, false);
  if (!s) return nullptr;
  s->nelem = load_be32(p + 2);
  return s;
}

ssize_t cfssz_dec_state_next(struct cfssz_state *state, const void *buff, size_t bufflen, void *vstruct) {
  kestAssert(!state->encoding);
  if (state->current_index >= state->nelem) return 0;
  const cfssz_definition *def = state->definition;
  uint32_t n = state->current_index;
  if (def->nfields == 0) {
    state->current_index = n + 1;
    return 0;
  }
  // The record is decoded into the third slot and published only once all
  // of it has been read, so a failed call changes nothing.
  const size_t nf = def->nfields;
  auto *rec = static_cast<uint8_t *>(vstruct);
  uint8_t *prev = SLOT(state, (n + 1) & 1), *older = SLOT(state, n & 1), *scratch = SLOT(state, 2);
  bit_reader r(static_cast<const uint8_t *>(buff), bufflen, state->bit_offset);
  for (size_t i = 0; i < nf; i++) {
    const cfssz_field f = def->fields[i];
    const size_t io = f.internal_offset;
    const uint8_t *src = rec + f.field_offset;
    bool ok = is_wide(f) ? decode_field<uint64_t>(r, f, n, scratch + io, src, prev + io, older + io)
                         : decode_field<uint32_t>(r, f, n, scratch + io, src, prev + io, older + io);
    if (!ok) return -1;
  }
  for (size_t i = 0; i < nf; i++) {
    const cfssz_field f = def->fields[i];
    copy_field(rec + f.field_offset, scratch + f.internal_offset, f.len);
    copy_field(older + f.internal_offset, scratch + f.internal_offset, f.len);
  }
  ssize_t bits = static_cast<ssize_t>(r.pos() - state->bit_offset);
  state->bit_offset = r.pos();
  state->current_index = n + 1;
  return bits;
}

}  // extern "C"
