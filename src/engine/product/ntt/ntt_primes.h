// The transform's primes, modular arithmetic on them, and their twiddle
// tables.  Internal to the product (ntt_*.cpp) and its tests.
//
// kMaxPrimes primes p = c 2^kRootBits + 1 below 2^kPrimeBits (1 - 2^-15),
// as the kernels need (ntt_kernels.inc), each with a root of unity of order
// 2^kRootBits.  No root of higher order exists (2^kRootBits is the largest
// power of two dividing p - 1), so 2^kRootBits terms is the longest
// transform these primes allow.  The checks below run at compile time: each
// prime's form and bound, its root's order (z^(2^(kRootBits - 1)) = -1),
// and its primality.
//
// The count of primes, the roots' order (the bits that reverse_index
// reverses) and the tables' split are set here alone: every array bound and
// dispatch over the primes is derived from kMaxPrimes (the kernels' Garner
// digits, ntt_kernels.inc; the CRT's constants and base-10^19 digit counts,
// ntt_crt.cpp; the choice of primes, ntt_plan.cpp).  A fifth prime is a
// prime and its root added to kPrimes and kRoots; a prime or root that
// fails the checks, or a root missing, does not compile, nor does a count
// past what the CRT's fractions hold (ntt_crt.cpp).  Its tests then reach
// it through ProductOptions::primes (tests/engine/ntt_plan_test.cpp,
// ntt_product_test.cpp), which name the counts they force.

#ifndef ZOLT_NTT_PRIMES_H
#define ZOLT_NTT_PRIMES_H

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "engine_common.h"

namespace ntt {

inline constexpr std::uint64_t kPrimes[] = {0x3fff340000001, 0x3fff300000001, 0x3ffeec0000001, 0x3ffed00000001};
// kRoots[i] is a root of unity of order 2^kRootBits modulo kPrimes[i].
inline constexpr std::uint64_t kRoots[] = {913406944171650, 732240669130505, 1077967920818606, 973816599430137};
constexpr int kMaxPrimes = static_cast<int>(std::size(kPrimes));
static_assert(std::size(kRoots) == std::size(kPrimes), "a root for every prime");
constexpr int kRootBits = 30;
constexpr int kPrimeBits = 50;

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

// Miller-Rabin with the prime bases up to 37, which is exact for every n
// below 3.18 10^23, far above 2^kPrimeBits.
constexpr bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  constexpr std::uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (const std::uint64_t b : kBases)
    if (n % b == 0) return n == b;
  std::uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) ++s;
  for (const std::uint64_t b : kBases) {
    std::uint64_t x = pow_mod(b, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

constexpr bool primes_hold() {
  constexpr std::uint64_t kBound = (std::uint64_t{1} << kPrimeBits) - (std::uint64_t{1} << (kPrimeBits - 15));
  for (int i = 0; i < kMaxPrimes; ++i) {
    const std::uint64_t p = kPrimes[i], z = kRoots[i];
    // c 2^kRootBits + 1 below 2^kPrimeBits (1 - 2^-15).
    if ((p - 1) % (std::uint64_t{1} << kRootBits) != 0 || p >= kBound) return false;
    if (!is_prime(p)) return false;
    // z^(2^(kRootBits - 1)) = -1: z's order divides 2^kRootBits and not
    // 2^(kRootBits - 1), so it is 2^kRootBits.
    if (z == 0 || z >= p || pow_mod(z, std::uint64_t{1} << (kRootBits - 1), p) != p - 1) return false;
    for (int j = 0; j < i; ++j)
      if (kPrimes[j] == p) return false;
  }
  return true;
}
static_assert(primes_hold(),
              "the primes are c 2^kRootBits + 1 < 2^kPrimeBits (1 - 2^-15), prime, distinct, with roots of order "
              "2^kRootBits");

// The roots' order: x's low kRootBits - 1 bits reversed, T[t] =
// z^reverse_index(t) (ntt_kernels.h).
constexpr std::uint32_t reverse_index(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < kRootBits - 1; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

// Tables hold T[t] for t < 2^kTableBits, enough for blocks of
// 2^(kTableBits+1), and T[h << kTableBits] for h < 2^kHighTableBits: by
// T[(h << kTableBits) + t] = T[h << kTableBits] T[t] (their bits do not
// overlap) the two give every T[t], t < 2^(kRootBits - 1), and so rows of up
// to 2^kRootBits (row_twiddles).
constexpr int kTableBits = 15;
constexpr int kHighTableBits = kRootBits - 1 - kTableBits;
// A transform's levels at most.
constexpr int kMaxLevels = 32;
static_assert(kMaxLevels > kRootBits, "a level for every bit of the longest transform");

// p = c 2^kRootBits + 1 < 2^kPrimeBits (1 - 2^-15), as the roots of unity
// need (and the portable loads: p - 1 times a small quotient is exact).
struct PrimeData {
  double p, pinv;          // pinv = 1/p rounded
  const double* fwd;       // T[t], |T[t]| <= p/2
  const double* inv;       // T[t]^-1
  const double* fwd_high;  // T[h << kTableBits], |T| <= p/2
  const double* inv_high;  // their inverses
};

// Where each level's twiddles come from: level[l][t] is the twiddle of block
// t at level l.
struct Twiddles {
  const double* level[kMaxLevels];
};

// v in [0, p) as the residue of least magnitude, |result| <= p/2, without
// branches (the signs of a table's entries follow no pattern a branch could
// learn).
inline double symmetric(std::uint64_t v, std::uint64_t p) {
  const std::uint64_t past_half = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v > p / 2);
  return static_cast<double>(static_cast<std::int64_t>(v - (p & past_half)));
}

// One prime's constants, made once per process at its first use, and its
// twiddle tables, made as far as the transforms asked of it reach (from any
// thread): a transform of 2^k takes T[t] for t < 2^(k-1) only, and a run's
// transforms mostly take a few thousand of the tables' 2^kTableBits
// entries, so the tables are filled a prefix at a time, in storage that is
// never moved and whose pages past the prefix are never touched (all of
// them are 768 KiB a prime).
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
// 2^(kRootBits - 1)): from the table itself, or past it from the table and
// its high part (twiddle_reach says what a plan's transforms take).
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
