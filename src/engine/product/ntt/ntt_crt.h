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
#include <memory>

#include "memory.h"
#include "ntt_kernels.h"
#include "ntt_plan.h"

class Workers;

namespace ntt {

// out[o, len) += (or -=) src[0, n), carrying in base 2^64: returns the
// carry (or borrow, 0 or 1) that passes len, where src past it is dropped.
// o < len.
std::uint64_t add_words(std::uint64_t* out, std::size_t len, std::size_t o, const std::uint64_t* src, std::size_t n,
                        bool subtract);
// out[o, len) += carry in base 10^19, rippling: returns what passes len.
// |carry| < 2^62.
std::int64_t carry_decimal(std::uint64_t* out, std::size_t len, std::size_t o, std::int64_t carry);

// r[0, plan.out) += the product's coefficients, at their places, modulo the
// result's length, from L times their residues modulo prime i, x[i stride,
// i stride + plan.length), for every i < plan.np.  One thread.
void combine_all(const TransformPlan& plan, const Kernels& kernels, const double* x, std::size_t stride,
                 std::uint64_t* r);

// Where the accumulated form's result r[0, plan.out) is.  Each prime's
// coefficients are cut into ranges, one thread each; a range's own words
// (binary) or digits (decimal) are r[first, first + count), opened for it
// and closed when it is done, each range's apart from every other's; what a
// range adds above its words is added once every range of the prime is
// closed, in order.  r in memory is the plain target; a result kept outside
// memory is brought in a range at a time.
class CrtTarget {
 public:
  virtual ~CrtTarget() = default;
  // r[first, first + count), in memory until closed, for thread `thread`
  // (< the workers' size).
  virtual std::uint64_t* open(std::size_t first, std::size_t count, unsigned thread) = 0;
  virtual void close(std::uint64_t* words, std::size_t first, std::size_t count, unsigned thread) = 0;
  // r[at, plan.out) += v[0, n), or -= with subtract, carrying in base
  // 2^64; what passes plan.out is dropped.
  virtual void add(std::size_t at, const std::uint64_t* v, std::size_t n, bool subtract) = 0;
  // r[at, plan.out) += carry in base 10^19, rippling; dropped at plan.out.
  virtual void carry(std::size_t at, std::int64_t carry) = 0;
};

// Where the accumulated form reads a prime's residues, x[0, plan.length)
// (L times the coefficients' residues), and keeps the coefficients'
// fractions (2 bytes each, zero before the first prime): in memory, or
// brought in a range at a time.  A window holds x[first, first + count)
// and their fractions (x[first + j] is window.x[j]), and 4 values more of
// each that may be read or written past the window (the kernels work in
// fours); on closing, the fractions [from, from + count) of the window are
// written back when `changed`.  Two windows open at once never change the
// same fractions.
class CrtSource {
 public:
  virtual ~CrtSource() = default;
  struct Window {
    const double* x;
    std::uint16_t* frac;
    std::size_t first;
  };
  virtual Window open(std::size_t first, std::size_t count, unsigned thread) = 0;
  virtual void close(const Window& window, std::size_t from, std::size_t count, bool changed, unsigned thread) = 0;
};

// The accumulated form: after add(i, x_i) for i = 0, 1, ..., np - 1 in
// that order, r[0, plan.out) has grown by the product.  Loops on workers
// when not null.
class AccumulatedCrt {
 public:
  AccumulatedCrt(const TransformPlan& plan, const Kernels& kernels, std::uint64_t* r, Workers* workers);
  // The result in target; no range longer than most_span coefficients (0:
  // as long as the threads' share).  With own_fractions false, the
  // fractions are the source's (add(i, source) only).
  AccumulatedCrt(const TransformPlan& plan, const Kernels& kernels, CrtTarget& target, Workers* workers,
                 std::size_t most_span, bool own_fractions = true);
  ~AccumulatedCrt();
  // Prime i's share, from x[0, plan.length), L times the coefficients'
  // residues modulo prime i; the last prime's also takes away k P.
  void add(int i, const double* x);
  // The same from a source's windows.
  void add(int i, CrtSource& source);

 private:
  // What a range of coefficients adds at and above its own words.
  struct Overhang;
  struct InMemory;
  struct FromMemory;
  double residue_factor(int i) const;
  void add_binary(int i, CrtSource& x, std::size_t span, std::size_t ranges);
  void add_terms(std::size_t a, std::size_t cnt, const std::uint64_t* v, const std::uint64_t* m, std::size_t m_words,
                 std::uint64_t* packed, std::uint64_t* product, std::uint64_t* out, std::size_t origin,
                 Overhang& overhang, bool subtract);
  template <int np>
  void add_decimal(int i, CrtSource& x, std::size_t span, std::size_t ranges);

  const TransformPlan& plan_;
  const Kernels& kernels_;
  std::unique_ptr<CrtTarget> own_;
  CrtTarget& target_;
  Workers* const workers_;
  const std::size_t most_span_;
  // Per coefficient, sum s_i 2^kFracBits / p_i over the primes so far.
  Block<std::uint16_t> frac_;
};

}  // namespace ntt

#endif  // ZOLT_NTT_CRT_H
