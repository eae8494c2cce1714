// The constants of the Chinese remainder theorem for np primes, shared by
// its two forms (ntt_crt.h): Garner's (ntt_garner.cpp) and the accumulated
// one (ntt_crt.cpp).  Internal to the product.

#ifndef ZOLT_NTT_CRT_CONSTANTS_H
#define ZOLT_NTT_CRT_CONSTANTS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ntt_primes.h"

namespace ntt {

// The base-10^19 digits that a number below 2^bits takes (one at least):
// 10^19 > 2^63, so ceil(bits / 63) hold it.  For np primes below
// 2^kPrimeBits, P has at most digits_below(kPrimeBits np) and each M_i =
// P / p_i digits_below(kPrimeBits (np - 1)); the tables below keep
// kMaxPrimes + 1.
constexpr int digits_below(int bits) { return bits <= 63 ? 1 : (bits + 62) / 63; }
static_assert(digits_below(kPrimeBits * kMaxPrimes) <= kMaxPrimes + 1, "P's digits fit the tables");

// f(np) with np a constant, for 1 <= np <= kMaxPrimes: the code for each
// count of primes has its loops unrolled.
template <class F>
void with_primes(int np, F&& f) {
  assert(np >= 1 && np <= kMaxPrimes);
  [&]<int... I>(std::integer_sequence<int, I...>) {
    ((np == I + 1 ? f(std::integral_constant<int, I + 1>{}) : void()), ...);
  }(std::make_integer_sequence<int, kMaxPrimes>{});
}

// The constants for np primes, in binary words and in base-10^19 digits:
// P, the primes' product, and M_i = P / p_i.
struct Crt {
  std::size_t p_words = 0, m_words = 0;  // words of P and of the M_i
  std::uint64_t p_digits[kMaxPrimes + 1] = {}, m_digits[kMaxPrimes][kMaxPrimes + 1] = {};
  std::uint64_t p_binary[kMaxPrimes + 1] = {}, m_binary[kMaxPrimes][kMaxPrimes + 1] = {};
  std::uint64_t m_inverse[kMaxPrimes] = {};  // (M_i mod p_i)^-1 mod p_i
  // Garner's: inverse[i][j] = p_i^-1 mod p_j, and radix[i] = R_i = p_0 ...
  // p_(i-1) in words (radix[0] = 1).
  double inverse[kMaxPrimes][kMaxPrimes] = {};
  std::uint64_t radix[kMaxPrimes][kMaxPrimes] = {};
  std::uint64_t radix_digits[kMaxPrimes][kMaxPrimes + 1] = {};  // radix[i] in base 10^19
};

// Made at the first call for each np (from any thread).
const Crt& crt(int np);

}  // namespace ntt

#endif  // ZOLT_NTT_CRT_CONSTANTS_H
