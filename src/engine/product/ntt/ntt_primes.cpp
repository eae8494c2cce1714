// The transform's primes: their twiddle tables and the bound of their
// product.  See ntt_primes.h (and its checks).

#include "ntt_primes.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <memory>
#include <mutex>

namespace ntt {
namespace {

constexpr std::size_t kTableSize = std::size_t{1} << kTableBits, kHighSize = std::size_t{1} << kHighTableBits;
// A table is filled to a power of two of at least this many entries: the
// kernels load twiddles four and eight at a time.
constexpr std::size_t kLeastFill = 16;

// A symmetric residue (|v| <= p/2) back in [0, p), without branches, as
// symmetric() makes it.
std::uint64_t residue_of(double v, std::uint64_t p) {
  const auto x = static_cast<std::int64_t>(v);
  return static_cast<std::uint64_t>(x) + (p & static_cast<std::uint64_t>(x >> 63));
}

// a b mod p for one factor b < p and many a < p (p < 2^63), by Shoup's
// precomputed quotient floor(b 2^64 / p): the remainder before its one
// correction is below 2p.
class FixedFactor {
 public:
  FixedFactor(std::uint64_t b, std::uint64_t p)
      : b_(b), p_(p), quotient_(static_cast<std::uint64_t>((static_cast<u128>(b) << 64) / p)) {}
  std::uint64_t times(std::uint64_t a) const {
    const auto q = static_cast<std::uint64_t>((static_cast<u128>(a) * quotient_) >> 64);
    const std::uint64_t r = a * b_ - q * p_;  // modulo 2^64: the remainder, or it plus p
    return r - (p_ & (static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(r >= p_)));
  }

 private:
  std::uint64_t b_, p_, quotient_;
};

// T[j << shift] for j a power of two, j << shift < 2^(kRootBits - 1): the
// root to the power 2^(kRootBits - 2 - log2 j - shift), from its squares.
class PowerTwiddles {
 public:
  PowerTwiddles(std::uint64_t root, std::uint64_t p, int shift) : shift_(shift) {
    squares_[0] = root;
    for (int e = 1; e < kRootBits - 1; ++e) squares_[e] = mul_mod(squares_[e - 1], squares_[e - 1], p);
  }
  std::uint64_t at(std::size_t j) const { return squares_[kRootBits - 2 - std::countr_zero(j) - shift_]; }

 private:
  int shift_;
  std::uint64_t squares_[kRootBits - 1];
};

// table[t] = T[t << shift] (T of this root) for have <= t < want, as
// symmetric residues, table[0, have) made already (have, want powers of
// two, 1 <= have < want).  Only [have, want) is written: the entries below
// are read by transforms meanwhile.
void extend_table(double* table, std::size_t have, std::size_t want, std::uint64_t root, std::uint64_t p,
                  int shift) {
  const PowerTwiddles powers(root, p, shift);
  // T[(j + u) << shift] = T[j << shift] T[u << shift] for j a power of two
  // and u < j: the reversed bits do not overlap.
  for (std::size_t j = have; j < want; j <<= 1) {
    const FixedFactor by(powers.at(j), p);
    for (std::size_t u = 0; u < j; ++u) table[j + u] = symmetric(by.times(residue_of(table[u], p)), p);
  }
}

// A prime's tables as far as they are filled, and the storage they are
// filled in: the whole of every table, from the start, so that what is
// filled never moves under a transform that reads it.
struct Filled {
  std::mutex lock;  // held while a table grows
  // Entries filled of the table, of its high part.
  std::atomic<std::size_t> low{0}, high{0};
  std::unique_ptr<double[]> storage;  // not cleared: only what is filled is touched
};

}  // namespace

std::uint64_t PrimeTables::inverse_power_of_two(int k) const {
  assert(k >= 0 && k <= kRootBits);
  return inverse_powers[k];
}

const PrimeTables& prime_tables(int i, std::size_t reach) {
  assert(i >= 0 && i < kMaxPrimes && reach <= kTableSize * kHighSize);
  static PrimeTables tables[kMaxPrimes];
  static Filled filled[kMaxPrimes];
  static std::once_flag made[kMaxPrimes];
  PrimeTables& t = tables[i];
  Filled& f = filled[i];
  std::call_once(made[i], [&] {
    t.p = kPrimes[i];
    t.root = kRoots[i];
    t.root_inverse = inverse_mod(t.root, t.p);
    const std::uint64_t half = inverse_mod(2, t.p);
    t.inverse_powers[0] = 1;
    for (int k = 1; k <= kRootBits; ++k) t.inverse_powers[k] = mul_mod(t.inverse_powers[k - 1], half, t.p);
    f.storage.reset(new double[2 * kTableSize + 2 * kHighSize]);
    t.data.fwd = f.storage.get();
    t.data.inv = t.data.fwd + kTableSize;
    t.data.fwd_high = t.data.inv + kTableSize;
    t.data.inv_high = t.data.fwd_high + kHighSize;
    t.data.p = static_cast<double>(t.p);
    t.data.pinv = 1.0 / t.data.p;
  });
  if (reach == 0) return t;
  const std::size_t low = std::max(kLeastFill, std::bit_ceil(std::min(reach, kTableSize)));
  const std::size_t high = reach > kTableSize ? std::bit_ceil((reach + kTableSize - 1) / kTableSize) : 0;
  if (f.low.load(std::memory_order_acquire) >= low && f.high.load(std::memory_order_acquire) >= high) return t;
  // The tables are written through the storage, which data points into.
  double *const fwd = f.storage.get(), *const inv = fwd + kTableSize;
  double *const fwd_high = inv + kTableSize, *const inv_high = fwd_high + kHighSize;
  const std::lock_guard<std::mutex> held(f.lock);
  if (const std::size_t have = f.low.load(std::memory_order_relaxed); have < low) {
    if (have == 0) fwd[0] = inv[0] = 1;
    extend_table(fwd, std::max<std::size_t>(have, 1), low, t.root, t.p, 0);
    extend_table(inv, std::max<std::size_t>(have, 1), low, t.root_inverse, t.p, 0);
    f.low.store(low, std::memory_order_release);
  }
  if (const std::size_t have = f.high.load(std::memory_order_relaxed); have < high) {
    if (have == 0) fwd_high[0] = inv_high[0] = 1;
    extend_table(fwd_high, std::max<std::size_t>(have, 1), high, t.root, t.p, kTableBits);
    extend_table(inv_high, std::max<std::size_t>(have, 1), high, t.root_inverse, t.p, kTableBits);
    f.high.store(high, std::memory_order_release);
  }
  return t;
}

Twiddles table_twiddles(const PrimeData& pd, bool inverse) {
  Twiddles tw{};
  for (auto& level : tw.level) level = inverse ? pd.inv : pd.fwd;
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
