// The Chinese remainder theorem of a transform product: the product's
// coefficients from their residues modulo the plan's primes, added into the
// result in its base.  Internal to the product (ntt_*.cpp).
//
// Each coefficient is below P/2 (P the primes' product; ntt_plan.h bounds
// it), and its residues come from the inverse transforms, which give L =
// 2^k times it: the factor 2^-k is taken out here.  Two forms: Garner's,
// with every prime's residues at hand (np arrays), in one pass; and the
// accumulated one, a prime at a time as each is transformed, which holds 2
// bytes a coefficient.  Both add the product modulo the result's length:
// a product shorter than the result changes its words only as far as its
// carry runs.

#ifndef ZOLT_NTT_CRT_H
#define ZOLT_NTT_CRT_H

#include <cstddef>
#include <cstdint>

#include "memory.h"
#include "ntt_kernels.h"
#include "ntt_plan.h"

class Workers;

namespace ntt {

// r[0, plan.out) += the product's coefficients, at their places, modulo the
// result's length, from L times their residues modulo prime i, x[i stride,
// i stride + plan.length), for every i < plan.np.  One thread.
void combine_all(const Plan& plan, const Kernels& kernels, const double* x, std::size_t stride, std::uint64_t* r);

// The accumulated form: after add(i, x_i) for i = 0, 1, ..., np - 1 in
// that order, r[0, plan.out) has grown by the product.  Loops on workers
// when not null.
class AccumulatedCrt {
 public:
  AccumulatedCrt(const Plan& plan, const Kernels& kernels, std::uint64_t* r, Workers* workers);
  // Prime i's share, from x[0, plan.length), L times the coefficients'
  // residues modulo prime i; the last prime's also takes away k P.
  void add(int i, const double* x);

 private:
  // What a range of coefficients adds at and above its own words.
  struct Spill;
  unsigned threads() const;
  double residue_factor(int i) const;
  void add_binary(int i, const double* x, std::size_t span, std::size_t ranges);
  void add_terms(std::size_t a, std::size_t cnt, const std::uint64_t* v, const std::uint64_t* m, std::size_t m_words,
                 std::uint64_t* packed, std::uint64_t* product, Spill& spill, bool subtract);
  template <int kMDigits, int kPDigits>
  void add_decimal(int i, const double* x, std::size_t span, std::size_t ranges);

  const Plan& plan_;
  const Kernels& kernels_;
  std::uint64_t* const out_;
  Workers* const workers_;
  // Per coefficient, sum s_i 2^kFracBits / p_i over the primes so far.
  Block<std::uint16_t> frac_;
};

}  // namespace ntt

#endif  // ZOLT_NTT_CRT_H
