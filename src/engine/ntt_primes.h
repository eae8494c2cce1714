// The transform's primes, modular arithmetic on them, and their twiddle
// tables.  Internal to the product (ntt_*.cpp) and its tests.
//
// Four primes p = c 2^30 + 1 just below 2^50, p < 2^50 (1 - 2^-15) as the
// kernels need (ntt_kernels.inc), each with a root of unity of order 2^30.
// No root of higher order exists (2^30 is the largest power of two dividing
// p - 1), so 2^kRootBits terms is the longest transform these primes allow.
// The checks below run at compile time: each prime's form and bound, its
// root's order (z^(2^29) = -1), and its primality.

#ifndef ZOLT_NTT_PRIMES_H
#define ZOLT_NTT_PRIMES_H

#include <cstddef>
#include <cstdint>

#include "ntt_kernels.h"
#include "uint128.h"

namespace ntt {

constexpr int kMaxPrimes = 4;
constexpr int kRootBits = 30;
inline constexpr std::uint64_t kPrimes[kMaxPrimes] = {0x3fff340000001, 0x3fff300000001, 0x3ffeec0000001,
                                                      0x3ffed00000001};
inline constexpr std::uint64_t kRoots[kMaxPrimes] = {913406944171650, 732240669130505, 1077967920818606,
                                                     973816599430137};

// a b mod p, for a, b < p < 2^63.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t p) {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % p);
}

// a^e mod p, for a < p.
constexpr std::uint64_t pow_mod(std::uint64_t a, std::uint64_t e, std::uint64_t p) {
  std::uint64_t r = 1;
  for (; e; e >>= 1, a = mul_mod(a, a, p))
    if (e & 1) r = mul_mod(r, a, p);
  return r;
}

// a^-1 mod p, for p prime and 0 < a < p.
constexpr std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t p) { return pow_mod(a, p - 2, p); }

// x's low 29 bits reversed: T[t] = z^reverse29(t) (ntt_kernels.h).
constexpr std::uint32_t reverse29(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < kRootBits - 1; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

// v in [0, p) as the residue of least magnitude, |result| <= p/2.
inline double symmetric(std::uint64_t v, std::uint64_t p) {
  return v > p / 2 ? -static_cast<double>(p - v) : static_cast<double>(v);
}

// One prime's constants, made once per process at its first use, and its
// twiddle tables, made as far as the transforms asked of it reach (from any
// thread): a transform of 2^k takes T[t] for t < 2^(k-1) only, and a run's
// transforms mostly take a few thousand of the tables' 2^15 entries, so the
// tables are filled a prefix at a time, in storage that is never moved and
// whose pages past the prefix are never touched (all of them are 768 KiB a
// prime).
struct PrimeTables {
  std::uint64_t p = 0, root = 0, root_inverse = 0;
  // 2^-k mod p, for the inverse transform's factor L = 2^k, k <= kRootBits.
  std::uint64_t inverse_power_of_two(int k) const;
  std::uint64_t inverse_powers[kRootBits + 1] = {};
  // T[t] and T[t]^-1 for t < 2^kTableBits, and T[h << kTableBits] and
  // their inverses for h < 2^kHighTableBits, as far as prime_tables was
  // asked to reach.
  PrimeData data{};
};
// Prime i's constants, and its tables filled for every T[t], t < reach (<=
// 2^29): from the table itself, or past it from the table and its high
// part (twiddle_reach says what a plan's transforms take).
const PrimeTables& prime_tables(int i, std::size_t reach = 0);

// Every level's twiddles from the tables (a whole block, or columns: levels
// below kTableBits + 1 only).
Twiddles table_twiddles(const PrimeData& pd, bool inverse);

// log2(P/2) for the product P of the first np primes, rounded down by
// kLog2Margin: the coefficient bounds (ntt_plan.cpp) compare logarithms in
// doubles, and their roundings (below 10^-13 at these magnitudes) must not
// let a coefficient pass P/2.
constexpr double kLog2Margin = 1e-9;
double log2_half_modulus(int np);

}  // namespace ntt

#endif  // ZOLT_NTT_PRIMES_H
