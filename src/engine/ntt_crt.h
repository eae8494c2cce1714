// The Chinese remainder theorem of a transform product: the product's
// coefficients from their residues modulo the plan's primes, added into the
// result in its base.  Internal to the product (ntt_*.cpp).
//
// Each coefficient x is below P/2 (P the primes' product; ntt_plan.h bounds
// it), and the residues come from the inverse transforms, which give L = 2^k
// times the coefficients: the factor 2^-k is folded in here.  Two forms:
//
// - Garner's, every prime's residues at hand: x's mixed-radix digits, then
//   x itself in words, added at its place; one pass, no memory of its own.
// - Accumulated, one prime at a time, so that only the prime being
//   transformed needs buffers.  With M_i = P / p_i and s_i the residue of x
//   times (M_i^-1 mod p_i), x = sum s_i M_i - k P for the k = floor(sum s_i
//   / p_i) < np.  Each prime's terms s_i M_i go straight into the result,
//   as the number S_i (the s_i at the coefficients' places) times M_i,
//   modulo the result's length (the true product fits); sum s_i / p_i is
//   kept to kFracBits bits a coefficient, enough to find k because x < P/2.
//   Holds 2 bytes a coefficient.
//
// In decimal the result is carried in base 10^19 as it is written; a
// product shorter than the result changes only its plan.reach digits, and
// the carry out of them runs on only as far as it goes.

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
