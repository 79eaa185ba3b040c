// Bit stream and byte-order helpers of the record codec. Bits go least
// significant first: stream bit k is bit (k mod 8) of byte (k div 8).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/cfssz.h"

// Byte orders of raw fields: integers travel big-endian, floats in their
// little-endian memory order. Each macro converts both ways.
#define BE32(x) (::mirvel::cfssz::to_order<std::endian::big>(static_cast<uint32_t>(x)))
#define BE64(x) (::mirvel::cfssz::to_order<std::endian::big>(static_cast<uint64_t>(x)))
#define fromBE32(x) BE32(x)
#define fromBE64(x) BE64(x)
#define LE32(x) (::mirvel::cfssz::to_order<std::endian::little>(static_cast<uint32_t>(x)))
#define LE64(x) (::mirvel::cfssz::to_order<std::endian::little>(static_cast<uint64_t>(x)))

// Packed record idx of a state, and field fi inside it.
#define SLOT(state, idx) ((state)->working_buffer + (state)->definition->len * (idx))
#define SLOTF(state, idx, fi) (SLOT(state, idx) + (state)->definition->fields[fi].internal_offset)

namespace mirvel::cfssz {

template <std::endian order, typename U>
constexpr U to_order(U v) {
  if constexpr (order == std::endian::native) {
    return v;
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

inline uint64_t low_bits(uint64_t v, unsigned k) { return k >= 64 ? v : v & ((uint64_t{1} << k) - 1); }

// Appends to a buffer whose room the caller has checked beforehand. Touches
// no byte past the last bit written: the partial first byte keeps its
// earlier bits, and only whole bytes and the final partial byte are stored.
class bit_writer {
 public:
  bit_writer(uint8_t *buf, size_t bit_offset)
      : out_(buf + (bit_offset >> 3)), n_(static_cast<unsigned>(bit_offset & 7)) {
    acc_ = n_ ? (*out_ & ((1u << n_) - 1)) : 0;
  }

  // k <= 64 low bits of y.
  void put(uint64_t y, unsigned k) {
    if (k > 32) {
      put32(y, 32);
      y >>= 32;
      k -= 32;
    }
    put32(y, k);
  }

  // Stores the pending bits; returns the new bit offset relative to buf.
  size_t finish(const uint8_t *buf) {
    while (n_ >= 8) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      n_ -= 8;
    }
    if (n_) *out_ = static_cast<uint8_t>(acc_);
    return (static_cast<size_t>(out_ - buf) << 3) + n_;
  }

 private:
  // k <= 32; whole 32-bit groups go out in one store.
  void put32(uint64_t y, unsigned k) {
    acc_ |= low_bits(y, k) << n_;
    n_ += k;
    if (n_ >= 32) {
      uint32_t word = to_order<std::endian::little>(static_cast<uint32_t>(acc_));
      std::memcpy(out_, &word, 4);
      out_ += 4;
      acc_ >>= 32;
      n_ -= 32;
    }
  }

  uint8_t *out_;  // first byte not yet stored
  unsigned n_;    // pending bits in acc_, always < 32 between calls
  uint64_t acc_;
};

// Reads from a buffer of known size; a read past its end fails and leaves
// the position where it was.
class bit_reader {
 public:
  bit_reader(const uint8_t *buf, size_t size, size_t bit_offset)
      : buf_(buf), size_(buf ? size : 0), pos_(bit_offset) {}

  // k <= 64 bits into out; false when fewer than k bits remain.
  bool get(unsigned k, uint64_t &out) {
    size_t byte = pos_ >> 3;
    unsigned sh = static_cast<unsigned>(pos_ & 7);
    if (byte > size_ || (size_ - byte) * 8 < sh + size_t{k}) return false;
    if (k == 0) {
      out = 0;
      return true;
    }
    uint64_t v;
    if (size_ - byte >= 8) {
      uint64_t w;
      std::memcpy(&w, buf_ + byte, 8);
      v = to_order<std::endian::little>(w) >> sh;
      if (sh + k > 64) v |= uint64_t{buf_[byte + 8]} << (64 - sh);
    } else {
      // Fewer than 8 bytes left, so sh + k <= 56 and the bytes fit.
      v = 0;
      for (size_t i = 0; i * 8 < sh + k; i++) v |= uint64_t{buf_[byte + i]} << (8 * i);
      v >>= sh;
    }
    out = low_bits(v, k);
    pos_ += k;
    return true;
  }

  // The next bits without consuming them: up to 64, fewer near the end;
  // avail says how many are real (the rest read as zero).
  uint64_t peek(unsigned &avail) const {
    size_t byte = pos_ >> 3;
    unsigned sh = static_cast<unsigned>(pos_ & 7);
    if (byte >= size_) {
      avail = 0;
      return 0;
    }
    size_t rem = size_ - byte;
    uint64_t v = 0;
    if (rem >= 8) {
      std::memcpy(&v, buf_ + byte, 8);
      v = to_order<std::endian::little>(v);
      avail = 64 - sh;
    } else {
      for (size_t i = 0; i < rem; i++) v |= uint64_t{buf_[byte + i]} << (8 * i);
      avail = static_cast<unsigned>(rem * 8) - sh;
    }
    return v >> sh;
  }

  // Consumes k bits already seen through peek (k <= avail).
  void skip(unsigned k) { pos_ += k; }

  size_t pos() const { return pos_; }

 private:
  const uint8_t *buf_;
  size_t size_;
  size_t pos_;
};

}  // namespace mirvel::cfssz
