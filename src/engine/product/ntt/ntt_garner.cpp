// The Chinese remainder theorem of a transform product by Garner's
// mixed-radix digits, with every prime's residues at hand.  See ntt_crt.h.
//
// A coefficient x is t_0 + t_1 R_1 + ... + t_(np-1) R_(np-1), R_i = p_0 ...
// p_(i-1) < 2^(kPrimeBits i), from its digits t_i < p_i (the kernels'
// garner): in words, added at its bit (binary), or digit by digit in base
// 10^19 with the coefficients below it (decimal).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decimal_words.h"
#include "engine_common.h"
#include "ntt_crt.h"
#include "ntt_crt_constants.h"
#include "ntt_primes.h"
#include "profile.h"

namespace ntt {
namespace {

// The words of R_i that may be non-zero, and its base-10^19 digits.
constexpr int radix_words(int i) { return i == 0 ? 1 : (kPrimeBits * i + 63) / 64; }
constexpr int radix_digits(int i) { return digits_below(kPrimeBits * i); }

// Binary: x's np words (below 2^(kPrimeBits np)), each column of products
// summed in 128 bits with the carry from the one below (a product is below
// 2^114, np of them and the carry below 2^117), shifted to its bit and
// added into out[0, len).
template <int np>
void add_coefficient_at_bit(const Crt& c, std::uint64_t* const* t, std::size_t q, std::uint64_t* out,
                            std::size_t len, std::size_t bit) {
  static_assert(kPrimeBits * np <= 64 * np, "x fits np words");
  std::uint64_t v[np + 1];
  u128 column = t[0][q];
  for (int w = 0; w < np; ++w) {
    for (int i = 1; i < np; ++i)
      if (w < radix_words(i)) column += static_cast<u128>(t[i][q]) * c.radix[i][w];
    v[w] = static_cast<std::uint64_t>(column);
    column >>= 64;
  }
  // v 2^sh as np + 1 words; a shift by 64 - sh is split in two, for sh = 0.
  const unsigned sh = static_cast<unsigned>(bit % 64);
  v[np] = (v[np - 1] >> 1) >> (63 - sh);
  for (int w = np - 1; w > 0; --w) v[w] = (v[w] << sh) | ((v[w - 1] >> 1) >> (63 - sh));
  v[0] <<= sh;
  const std::size_t at = bit / 64;
  std::uint64_t carry = 0;
  const auto add = [&](std::size_t w) {
    const u128 sum = static_cast<u128>(out[at + w]) + v[w] + carry;
    out[at + w] = static_cast<std::uint64_t>(sum);
    carry = static_cast<std::uint64_t>(sum >> 64);
  };
  // All np + 1 words within the result (a count known here, so the adds
  // unroll), or those that are.
  std::size_t w = 0;
  if (at + np + 1 <= len) {
    for (int i = 0; i <= np; ++i) add(static_cast<std::size_t>(i));
    w = at + np + 1;
  } else {
    for (; at + w < len; ++w) add(w);
    w = len;
  }
  for (; carry && w < len; ++w) carry = ++out[w] == 0;
}

// Decimal: digit j takes t_i(j - d) R_i[d] for every i and digit d of R_i,
// the coefficients up to kDigits - 1 below it kept here, the digit itself
// and the carry from the one below; one division by 10^19 a digit.  The
// sum is below 2^116 (each product below 2^50 10^19 < 2^114), so the
// quotient, the next carry, is below 2^53, and the carry is added after the
// division, off the chain from one digit to the next.
template <int np>
struct GarnerDigits {
  static constexpr int kDigits = radix_digits(np - 1) > 1 ? radix_digits(np - 1) : 1;
  const Crt& c;
  std::uint64_t t[np][kDigits] = {};
  std::uint64_t carry = 0;

  explicit GarnerDigits(const Crt& crt) : c(crt) {}

  // Digit `out` takes the coefficient whose digits are at t_q[i][q] (none:
  // a zero coefficient).
  void add(std::uint64_t& out, std::uint64_t* const* t_q, std::size_t q, bool coefficient, const decimal::Divisor& d) {
    for (int i = 0; i < np; ++i) {
      for (int k = kDigits - 1; k > 0; --k) t[i][k] = t[i][k - 1];
      t[i][0] = coefficient ? t_q[i][q] : 0;
    }
    u128 sum = static_cast<u128>(out) + t[0][0];
    for (int i = 1; i < np; ++i)
      for (int k = 0; k < radix_digits(i); ++k) sum += static_cast<u128>(t[i][k]) * c.radix_digits[i][k];
    std::uint64_t quotient, rest;
    d.divide(static_cast<std::uint64_t>(sum >> 64), static_cast<std::uint64_t>(sum), quotient, rest);
    const std::uint64_t total = rest + carry, up = total >= decimal::kBase;
    out = total - up * decimal::kBase;
    carry = quotient + up;
  }

  // Whether the next digit, past the last coefficient, still takes
  // anything: the carry, or a coefficient below it times a higher digit.
  bool pending() const {
    std::uint64_t any = carry;
    for (int i = 1; i < np; ++i)
      for (int k = 0; k + 1 < radix_digits(i); ++k) any |= t[i][k];
    return any != 0;
  }
};

// Every coefficient's digits, a piece at a time, into r as Garner's digits
// give them.
template <int np>
void combine(const TransformPlan& plan, const Kernels& kernels, const double* x, std::size_t stride,
             std::uint64_t* r) {
  const Crt& c = crt(np);
  constexpr std::size_t kPiece = 256;
  PrimeData data[kMaxPrimes];
  const double* xs[kMaxPrimes];
  double scale[kMaxPrimes];
  std::uint64_t t_words[kMaxPrimes][kPiece];
  std::uint64_t* t[kMaxPrimes];
  for (int i = 0; i < np; ++i) {
    const PrimeTables& pt = prime_tables(i);
    data[i] = pt.data;
    xs[i] = x + stride * static_cast<std::size_t>(i);
    scale[i] = static_cast<double>(pt.inverse_power_of_two(plan.k));
    t[i] = t_words[i];
  }
  const decimal::Divisor divisor;
  GarnerDigits<np> digits(c);
  const bool decimal = plan.radix == Radix::decimal;
  for (std::size_t j0 = 0; j0 < plan.length; j0 += kPiece) {
    const std::size_t cnt = std::min(kPiece, plan.length - j0);
    const double* at[kMaxPrimes];
    for (int i = 0; i < np; ++i) at[i] = xs[i] + j0;
    kernels.garner(data, np, at, scale, c.inverse, round_up(cnt, 4), t);
    for (std::size_t q = 0; q < cnt; ++q) {
      if (decimal) {
        if (j0 + q < plan.out) digits.add(r[j0 + q], t, q, true, divisor);
      } else {
        add_coefficient_at_bit<np>(c, t, q, r, plan.out, (j0 + q) * static_cast<std::size_t>(plan.bits));
      }
    }
  }
  // Past the last coefficient only the decimal digits' carry goes on, and
  // it ends within a few digits: r past that is left as it is, or a
  // lopsided product's pieces would each walk to the end of r.  What is
  // left of it at rn is dropped, as the contract says (it is zero when the
  // result fits).
  if (decimal)
    for (std::size_t j = plan.length; j < plan.out && digits.pending(); ++j) digits.add(r[j], t, 0, false, divisor);
}

}  // namespace

void combine_all(const TransformPlan& plan, const Kernels& kernels, const double* x, std::size_t stride,
                 std::uint64_t* r) {
  ZOLT_PROFILE(kCrtRow, 1);
  with_primes(plan.np, [&](auto np) { combine<np()>(plan, kernels, x, stride, r); });
}

}  // namespace ntt
