// Decodes arbitrary bytes as record streams of a few layouts. Besides never
// crashing or reading past the input, whatever decodes must survive a round
// trip: encoding the decoded records and decoding again gives them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "util/cfssz.h"

namespace {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using def_ptr = std::unique_ptr<cfssz_definition, free_deleter>;
using state_ptr = std::unique_ptr<cfssz_state, free_deleter>;

struct layout {
  def_ptr def;
  size_t stride;
};

layout make(uint16_t sig, std::initializer_list<cfssz_field> fields, size_t stride) {
  std::vector<const cfssz_field *> ptrs;
  for (const auto &f : fields) ptrs.push_back(&f);
  ptrs.push_back(nullptr);
  return {def_ptr(cfssz_compile_definition(sig, ptrs.data())), stride};
}

cfssz_field f(size_t off, cfssz_field_type t, cfssz_field_encoding e) {
  cfssz_field x{};
  x.field_offset = off;
  x.field_type = t;
  x.field_enc = e;
  return x;
}

const std::vector<layout> &layouts() {
  static const std::vector<layout> all = [] {
    std::vector<layout> v;
    v.push_back(
        make(7, {f(0, CFSSZ_INT32, CFSSZ_DELTADELTA_VARBIT), f(4, CFSSZ_FLOAT, CFSSZ_XOR_VARBIT)}, 8));
    v.push_back(
        make(0x7476, {f(0, CFSSZ_INT64, CFSSZ_DELTADELTA_VARBIT), f(8, CFSSZ_DOUBLE, CFSSZ_XOR_VARBIT)}, 16));
    v.push_back(make(3,
                     {f(0, CFSSZ_INT32, CFSSZ_NONE), f(4, CFSSZ_INT64, CFSSZ_XOR_VARBIT),
                      f(12, CFSSZ_FLOAT, CFSSZ_DELTADELTA_VARBIT), f(16, CFSSZ_DOUBLE, CFSSZ_NONE),
                      f(24, CFSSZ_INT64, CFSSZ_DELTADELTA_VARBIT), f(32, CFSSZ_INT32, CFSSZ_XOR_VARBIT),
                      f(37, CFSSZ_DOUBLE, CFSSZ_XOR_VARBIT)},
                     45));
    v.push_back(make(1, {f(0, CFSSZ_DOUBLE, CFSSZ_XOR_VARBIT)}, 8));
    return v;
  }();
  return all;
}

// Decodes up to the first failure; returns the records read and whether the
// stream held all it promised.
std::vector<uint8_t> decode(const layout &lay, const uint8_t *data, size_t size, uint32_t &count,
                            bool &complete) {
  std::vector<uint8_t> out;
  count = 0;
  complete = false;
  state_ptr dec(cfssz_dec_state_alloc(lay.def.get(), data, size));
  if (!dec) return out;
  std::vector<uint8_t> rec(lay.stride);
  for (;;) {
    ssize_t r = cfssz_dec_state_next(dec.get(), data, size, rec.data());
    if (r < 0) return out;
    if (r == 0) {
      if (dec->current_index != dec->nelem) __builtin_trap();  // end reported early
      complete = true;
      return out;
    }
    out.insert(out.end(), rec.begin(), rec.end());
    count++;
  }
}

std::vector<uint8_t> encode(const layout &lay, const std::vector<uint8_t> &recs, uint32_t count) {
  state_ptr enc(cfssz_enc_state_alloc(lay.def.get()));
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < count; i++) {
    size_t need;
    while ((need = cfssz_enc_state_add(enc.get(), buf.data(), buf.size(), &recs[i * lay.stride])) != 0) {
      if (need <= buf.size()) __builtin_trap();
      buf.resize(need);
    }
  }
  if (buf.size() < 6) buf.resize(6);
  buf.resize(cfssz_enc_state_finalize(enc.get(), buf.data(), buf.size()));
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (const layout &lay : layouts()) {
    // An exact-size copy, so that a read past the end is caught, carrying
    // this layout's signature so that the body is what gets exercised.
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(in.get(), data, size);
    if (size >= 2) {
      in[0] = static_cast<uint8_t>(lay.def->signature >> 8);
      in[1] = static_cast<uint8_t>(lay.def->signature);
    }
    uint32_t count;
    bool complete;
    std::vector<uint8_t> recs = decode(lay, in.get(), size, count, complete);
    if (count == 0) continue;

    std::vector<uint8_t> again = encode(lay, recs, count);
    uint32_t count2;
    bool complete2;
    std::vector<uint8_t> recs2 = decode(lay, again.data(), again.size(), count2, complete2);
    if (!complete2 || count2 != count) __builtin_trap();
    for (uint32_t i = 0; i < count; i++)
      for (size_t fi = 0; fi < lay.def->nfields; fi++) {
        const cfssz_field &fd = lay.def->fields[fi];
        size_t at = i * lay.stride + fd.field_offset;
        if (std::memcmp(&recs[at], &recs2[at], fd.len) != 0) __builtin_trap();
      }
  }
  return 0;
}
