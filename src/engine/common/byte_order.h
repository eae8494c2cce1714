// Eight bytes as one 64-bit word and back, in an order stated by the caller,
// the same on every host: memory holds a word's bytes in the host's order
// (least significant first on x86-64, arm64, ppc64el and riscv64, most
// significant first on s390x), and these turn that into the order named.
// Everything that reads bytes as words or writes words as bytes goes
// through them, so that the same bytes give the same numbers everywhere.
// A word compared with one byte repeated (all 00, all FF) needs neither:
// its order cannot show.

#ifndef ZOLT_BYTE_ORDER_H
#define ZOLT_BYTE_ORDER_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace byte_order {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a word's bytes are in one order or the other, never mixed");

// w with its bytes reversed unless `order` is the host's: a word as memory
// holds it, read as bytes in that order, and the other way round.
constexpr std::uint64_t in_order(std::endian order, std::uint64_t w) {
  return order == std::endian::native ? w : __builtin_bswap64(w);
}

// The word whose bytes, most significant first, are p[0, 8).
inline std::uint64_t load_big(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return in_order(std::endian::big, w);
}

// The word whose bytes, least significant first, are p[0, 8).
inline std::uint64_t load_little(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return in_order(std::endian::little, w);
}

// p[0, 8) = the bytes of w, most significant first.
inline void store_big(void* p, std::uint64_t w) {
  w = in_order(std::endian::big, w);
  std::memcpy(p, &w, 8);
}

}  // namespace byte_order

#endif  // ZOLT_BYTE_ORDER_H
