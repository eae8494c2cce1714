// The engine's products: r = a * b for GMP integers, by GMP's own
// multiplication or, for large operands, by FLINT's FFT multiplication on
// FLINT's thread pool, with as many of the conversion's idle threads as the
// budget (workers.h) has at the time.  The product is the same whichever
// way it is made.
//
// Above kFftLimbs FLINT's FFT multiplication beats GMP's; above
// kThreadedFftLimbs it spreads over FLINT's thread pool, and each product
// takes every idle slot of the budget for it (the calling thread's cap on
// FLINT workers is thread-local, set for the product and restored after).
// Without FLINT (the library cannot be loaded, flint_library.h) every
// product is GMP's.

#ifndef ZOLT_PRODUCTS_H
#define ZOLT_PRODUCTS_H

#include <gmp.h>

#include <cstddef>

#include "workers.h"

// Products whose smaller operand has this many limbs or more go through
// FLINT's FFT rather than GMP's multiplication ...
constexpr std::size_t kFftLimbs = 8192;
// ... and from this many on they take the budget's idle threads with them.
// The sweep's product rows (bench/products.cpp) put the crossovers here: on
// one thread FLINT's FFT is within a few percent of GMP's from 8192 limbs
// to 4M (below 8192 GMP's is faster), so the FFT is worth having only for
// its threads; on 15 it was 1.4 x faster at 65536 limbs, 1.6 x at 131072,
// 2.1 x at 1M and 3.2 x at 4M.  Below 131072 limbs the tree's own tasks
// keep the threads busy.
constexpr std::size_t kThreadedFftLimbs = 131072;

// Makes FLINT's thread pool, once per process: one thread for each CPU this
// process may run on but one, idle between products.  On the calling
// thread, before any thread of the conversion that is to use it starts (not
// at startup: making it costs a millisecond that a small run would pay for
// nothing).  Without FLINT, nothing.
void make_flint_pool();

// The products of one conversion, within its budget.
class Products {
 public:
  // fft_limbs: ConversionControl::fft_limbs (0 for kFftLimbs).
  Products(Workers& workers, std::size_t fft_limbs);

  // The conversion's budget, which the products draw on.
  Workers& workers() { return workers_; }

  // r = a * b; r may be a or b.  Counted in the budget's work done.
  void multiply(mpz_ptr r, mpz_srcptr a, mpz_srcptr b);

 private:
  Workers& workers_;
  const std::size_t fft_limbs_;
};

#endif  // ZOLT_PRODUCTS_H
