// One prime's transforms of a product, in the layout its plan gives them:
// each operand's forward transform (one for a square, none for a factor
// transformed before), their pointwise product, and the inverse.
// Internal to the product (ntt_*.cpp) and its benchmark.  Written once: the
// product in memory runs them whole (run), the streamed one step by step
// on the arrays it moves itself (ntt_stream.cpp).
//
// Memory: a whole transform (plan.whole) works in its own 2^k doubles; a
// split one in x and y, passing over them three times a prime (the
// operands' columns, the rows, the columns back), with a buffer of
// max(R B, 2 C) doubles a thread besides (ntt_plan.h's R, C and B).

#ifndef ZOLT_NTT_PASSES_H
#define ZOLT_NTT_PASSES_H

#include <cstddef>
#include <vector>

#include "memory.h"
#include "ntt_kernels.h"
#include "ntt_plan.h"
#include "ntt_primes.h"

class Workers;

namespace ntt {

// What one prime's transforms compute into x: a's transform times the
// other factor's (b's, made here, or f, made before; a alone: a squared),
// transformed back; or with a null, f squared; or, not inverted, a's
// transform alone (an f for later).
struct Job {
  const Coefficients* a;
  const Coefficients* b;
  const double* f;
  bool invert;
};

// A split plan's rows' tops for prime pt: row r's level-l twiddles are
// c T[t] with c = forward[r] at its last level (and their inverses from
// inverse[r]), as Kernels::row_twiddles makes them.  One per row computed
// (n / C).
struct RowTops {
  RowTops(const TransformPlan& plan, const PrimeTables& pt);
  std::vector<double> forward, inverse;
};
// The levels of a row's twiddles made in buf by row_twiddles for k2 levels.
Twiddles row_levels(double* buf, int k2);

class Passes {
 public:
  // Loops on workers when not null.
  Passes(const TransformPlan& plan, const Kernels& kernels, Workers* workers);

  // The doubles of one prime's transform: 2^k whole, n split.
  std::size_t size() const;

  // Prime i's job.  x and y hold size() doubles each (y is used only when
  // the job transforms b; f, when given, is a transform of this plan's
  // shape).  Inverted, x[0, plan.length) is then L = 2^k times the
  // product's coefficients modulo p_i, as residues of magnitude below 4 p_i
  // (ntt_kernels.inc), and x past that is clobbered; not inverted, x is a's
  // transform.
  void run(int i, const Job& job, double* x, double* y) const;

  // The steps of a split plan's transforms, of which run() makes them: the
  // columns' forward levels, the rows, the columns' inverse levels.  Each
  // takes prime i's twiddles (Prime) and a buffer a thread (Buffers).
  struct Prime {
    Prime(const TransformPlan& plan, int i);
    const PrimeData& data;
    const Twiddles tw, itw;
    const RowTops tops;
  };
  class Buffers {
   public:
    // A column group's R x B doubles, or a row's twiddles (C) and a row of
    // y (C), a thread.
    Buffers(const TransformPlan& plan, unsigned threads);
    double* of(unsigned thread) const { return block_.data() + thread * per_thread_; }

   private:
    std::size_t per_thread_;
    mutable Block<double> block_;  // scratch, whatever the constness
  };
  // dst = the columns' forward levels of an operand of coefficients c: read
  // from c a group of columns at a time, or with loaded from dst, which
  // holds them (its rows that hold any).
  void forward_columns(const Prime& p, const Coefficients& c, double* dst, bool loaded, const Buffers& buffers) const;
  // Row r of x, at xr (of plan.cols doubles): its forward levels when
  // forward; then, to invert, its pointwise product by other's row (null:
  // by itself), or by y's row at yr with its forward levels (made in the
  // buffer: yr is left as it was), and its inverse levels.  buffer: the
  // thread's.
  struct RowStep {
    bool forward, invert;
    double* yr;
    const double* other;
  };
  void row(const Prime& p, std::size_t r, double* xr, const RowStep& step, double* buffer) const;
  // x = the columns' inverse levels of x.
  void inverse_columns(const Prime& p, double* x, const Buffers& buffers) const;

 private:
  void whole(int i, const Job& job, double* x, double* y) const;
  void split(int i, const Job& job, double* x, double* y) const;

  const TransformPlan& plan_;
  const Kernels& kernels_;
  Workers* const workers_;
};

}  // namespace ntt

#endif  // ZOLT_NTT_PASSES_H
