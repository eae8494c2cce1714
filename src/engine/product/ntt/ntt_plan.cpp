// The plan of a transform product and the cut of a longer one.  See
// ntt_plan.h.

#include "ntt_plan.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine_common.h"

namespace ntt {
namespace {

// The primes, the coefficients' width and the operands' coefficient counts
// of a product of na and nb words.
struct Terms {
  int np, bits;
  std::size_t ta, tb;
};

Terms terms_of(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options) {
  const std::size_t shorter = std::min(na, nb);
  if (radix == Radix::decimal) {
    // shorter (10^19 - 1)^2 < P/2.
    // The fewest primes that hold it, or options.primes if more.
    const double need = std::log2(static_cast<double>(shorter)) + kDecimalTermBits;
    int np = std::max(options.primes, 1);
    while (np < kMaxPrimes && need >= log2_half_modulus(np)) ++np;
    assert(need < log2_half_modulus(np));
    return {np, 64, na, nb};
  }
  // The widest b with min(ta, tb) (2^b)^2 < P/2, ta = 64 na / b.
  const double bound = log2_half_modulus(kBinaryPrimes);
  auto fits = [&](int bits) {
    const double terms = std::ceil(64.0 * static_cast<double>(shorter) / bits);
    return std::log2(terms) + 2.0 * bits < bound;
  };
  int bits = 64;
  while (bits > kMinCoefficientBits && !fits(bits)) --bits;
  if (options.coefficient_bits > 0 && options.coefficient_bits < bits) bits = options.coefficient_bits;
  assert(bits >= kMinCoefficientBits && fits(bits));
  const auto ub = static_cast<std::size_t>(bits);
  return {kBinaryPrimes, bits, ceil_div(na * 64, ub), ceil_div(nb * 64, ub)};
}

// The largest s with an s x s product in one transform.
std::size_t balanced_piece(Radix radix, const ProductOptions& options) {
  // lo fits, hi does not: an operand of 2^bits words has at least as many
  // coefficients, and two of them make a longer product than 2^bits.
  std::size_t lo = 1, hi = std::size_t{1} << transform_bits(options);
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (one_transform(radix, mid, mid, options) ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace

int transform_bits(const ProductOptions& options) {
  assert(options.transform_bits >= 0 && options.transform_bits <= kRootBits);
  return options.transform_bits > 0 ? options.transform_bits : kRootBits;
}

bool one_transform(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options) {
  const Terms t = terms_of(radix, na, nb, options);
  return t.ta + t.tb - 1 <= std::size_t{1} << transform_bits(options);
}

TransformPlan make_plan(Radix radix, std::size_t rn, const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                        std::size_t nb, const ProductOptions& options, unsigned threads) {
  assert(na >= 1 && nb >= 1 && rn >= na + nb);
  const Terms t = terms_of(radix, na, nb, options);
  TransformPlan plan{};
  plan.radix = radix;
  plan.np = t.np;
  plan.bits = t.bits;
  plan.a = {a, na, t.bits, t.ta};
  plan.b = {b, nb, t.bits, t.tb};
  plan.square = a == b && na == nb;
  plan.out = rn;
  plan.reach = std::min(rn, na + nb + kMaxPrimes);
  plan.length = t.ta + t.tb - 1;
  plan.k = 4;
  while ((std::size_t{1} << plan.k) < plan.length) ++plan.k;
  // Roots of unity of order 2^k exist for k <= kRootBits only.
  assert(plan.k <= transform_bits(options));
  plan.whole = plan.k <= kWholeBits;
  if (plan.whole) {
    plan.n = round_up(plan.length, 16);
    return plan;
  }
  split_transform(plan, kMaxRowBits, threads);
  return plan;
}

void split_transform(TransformPlan& plan, int max_row_bits, unsigned threads) {
  assert(plan.k > kWholeBits && plan.k <= kRootBits && max_row_bits >= kMinRowBits);
  plan.whole = false;
  plan.k2 = std::clamp(plan.k - kMaxColumnBits, kMinRowBits, max_row_bits);
  plan.k1 = plan.k - plan.k2;
  // A column's levels take their twiddles from the table; a row's from
  // the table and its high part (ntt_kernels.h).
  assert(plan.k1 <= kTableBits + 1 && plan.k2 <= kTableBits + kHighTableBits + 1);
  plan.rows = std::size_t{1} << plan.k1;
  plan.cols = std::size_t{1} << plan.k2;
  plan.group = std::min(plan.cols, std::max(kMinColumns, (std::size_t{1} << kColumnBufferBits) >> plan.k1));
  // Enough groups of columns for every thread to take a few (a group is a
  // power of two: it divides a row).
  while (threads > 1 && plan.group > kMinColumns && plan.cols / plan.group < 4 * std::size_t{threads}) plan.group /= 2;
  plan.n = round_up(plan.length, plan.cols);
}

std::size_t twiddle_reach(const TransformPlan& plan) {
  return std::size_t{1} << ((plan.whole ? plan.k : std::max(plan.k1, plan.k2)) - 1);
}

Cut cut_product(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options) {
  assert(na >= nb && nb >= 1);
  const std::size_t piece = lopsided_piece(nb);
  if (na > 2 * piece && one_transform(radix, piece, nb, options)) return {Cut::lopsided, piece};
  if (one_transform(radix, na, nb, options)) return {Cut::one, 0};
  return {Cut::pieces, balanced_piece(radix, options)};
}

}  // namespace ntt

std::size_t lopsided_piece(std::size_t nb) { return std::max(ntt::kPieceRatio * nb, ntt::kLeastPiece); }
