// The transform's primes: their twiddle tables and the bound of their
// product.  See ntt_primes.h (and its checks).

#include "ntt_primes.h"

#include <gmp.h>

#include <cassert>
#include <cmath>
#include <mutex>

namespace ntt {
namespace {

// table[t] = T[t << shift] (T of this root) for t < 2^bits, as symmetric
// residues; with deint, also that table grouped as fwd_deint is.
void fill_table(std::vector<double>& table, std::vector<double>* deint, std::uint64_t root, std::uint64_t p,
                int bits, int shift) {
  const std::size_t size = std::size_t{1} << bits;
  std::vector<std::uint64_t> t(size);
  t[0] = 1;
  // T[(j + u) << shift] = T[j << shift] T[u << shift] for j a power of two
  // and u < j: the reversed bits do not overlap.
  for (std::size_t j = 1; j < size; j <<= 1) {
    const std::uint64_t base = pow_mod(root, reverse_index(static_cast<std::uint32_t>(j << shift)), p);
    for (std::size_t u = 0; u < j; ++u) t[j + u] = mul_mod(base, t[u], p);
  }
  table.resize(size);
  for (std::size_t i = 0; i < size; ++i) table[i] = symmetric(t[i], p);
  if (!deint) return;
  deint->resize(size);
  for (std::size_t g = 0; g < size; g += 8)
    for (std::size_t i = 0; i < 4; ++i) {
      (*deint)[g + i] = table[g + 2 * i];
      (*deint)[g + 4 + i] = table[g + 2 * i + 1];
    }
}

}  // namespace

std::uint64_t PrimeTables::inverse_power_of_two(int k) const {
  assert(k >= 0 && k <= kRootBits);
  return inverse_powers[k];
}

const PrimeTables& prime_tables(int i) {
  assert(i >= 0 && i < kMaxPrimes);
  static PrimeTables tables[kMaxPrimes];
  static std::once_flag made[kMaxPrimes];
  std::call_once(made[i], [i] {
    PrimeTables& t = tables[i];
    t.p = kPrimes[i];
    t.root = kRoots[i];
    t.root_inverse = inverse_mod(t.root, t.p);
    const std::uint64_t half = inverse_mod(2, t.p);
    t.inverse_powers[0] = 1;
    for (int k = 1; k <= kRootBits; ++k) t.inverse_powers[k] = mul_mod(t.inverse_powers[k - 1], half, t.p);
    fill_table(t.fwd, &t.fwd_deint, t.root, t.p, kTableBits, 0);
    fill_table(t.inv, &t.inv_deint, t.root_inverse, t.p, kTableBits, 0);
    fill_table(t.fwd_high, nullptr, t.root, t.p, kHighTableBits, kTableBits);
    fill_table(t.inv_high, nullptr, t.root_inverse, t.p, kHighTableBits, kTableBits);
    t.data.p = static_cast<double>(t.p);
    t.data.pinv = 1.0 / t.data.p;
    t.data.fwd = t.fwd.data();
    t.data.inv = t.inv.data();
    t.data.fwd_deint = t.fwd_deint.data();
    t.data.inv_deint = t.inv_deint.data();
    t.data.fwd_high = t.fwd_high.data();
    t.data.inv_high = t.inv_high.data();
  });
  return tables[i];
}

Twiddles table_twiddles(const PrimeData& pd, bool inverse) {
  Twiddles tw{};
  for (auto& level : tw.level) level = inverse ? pd.inv : pd.fwd;
  tw.deint = inverse ? pd.inv_deint : pd.fwd_deint;
  return tw;
}

double log2_half_modulus(int np) {
  assert(np >= 1 && np <= kMaxPrimes);
  static double values[kMaxPrimes + 1];
  static std::once_flag made[kMaxPrimes + 1];
  std::call_once(made[np], [np] {
    mpz_t P;
    mpz_init_set_ui(P, 1);
    for (int i = 0; i < np; ++i) mpz_mul_ui(P, P, kPrimes[i]);
    long exp = 0;
    const double mantissa = mpz_get_d_2exp(&exp, P);  // P = mantissa 2^exp, mantissa in [0.5, 1)
    values[np] = std::log2(mantissa) + static_cast<double>(exp) - 1 - kLog2Margin;
    mpz_clear(P);
  });
  return values[np];
}

}  // namespace ntt
