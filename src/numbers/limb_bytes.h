// The mapping between bytes and limbs that the numbers' two files share
// (byte_number.cpp, which holds the number, and byte_stream.cpp, for a
// number too large to hold).  Internal to src/numbers.
//
// With P the plain big-endian value of n bytes, the bijective value is V =
// P + R(n), R(n) = 0x0101...01 (n bytes).  Going back, the length of V is
// the n with R(n) <= V < R(n + 1), and P = V - R(n).

#ifndef ZOLT_LIMB_BYTES_H
#define ZOLT_LIMB_BYTES_H

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_number.h"
#include "radix.h"

namespace limb_bytes {

// The engine's control of a conversion the caller controls so.
TreeControl tree_control(const ConversionControl& control);

constexpr mp_limb_t kOnes = 0x0101010101010101;

// R(k) for k <= 8 bytes: the low k bytes of kOnes.
constexpr mp_limb_t ones(std::size_t k) { return k == 0 ? 0 : k >= 8 ? kOnes : kOnes >> (64 - 8 * k); }

// The value of the k <= 8 bytes at p, most significant first.
inline mp_limb_t load_be(const std::uint8_t* p, std::size_t k) {
  mp_limb_t w = 0;
  for (std::size_t i = 0; i < k; ++i) w = (w << 8) | p[i];
  return w;
}

// The bytes whose value is the number v (> 0) kept in a store, handed to
// write a piece at a time, first to last; false once write returns false.
bool write_stored(const StoredLimbs& v, const ByteWriter& write);

}  // namespace limb_bytes

#endif  // ZOLT_LIMB_BYTES_H
