// The radix engine: natural numbers between binary (GMP integers) and
// decimal digit characters, for the conversions of byte_number.h.
//
// A long number is split by powers of ten, V = high * 10^m + low with
// 0 <= low < 10^m, and the parts convert independently, on several threads
// when the control allows; parts below a leaf size are converted whole by
// GMP's own subquadratic code.  Every part below the most significant one is
// written at its full width, zero-filled.  The powers are cached in a table
// built by squaring and shared by both directions; binary to decimal divides
// by them through cached reciprocals, with products only.  Large products go
// through FLINT's FFT multiplication, on FLINT's thread pool where the
// budget has idle threads.  The work is O(M(n) log n) for n-limb numbers, M
// being the cost of a multiplication (see radix.cpp).
//
// Threads: the tree's threads and FLINT's workers together never exceed
// ConversionControl::threads, and with one thread nothing but the calling
// thread works: no thread is started.  FLINT's pool (one thread for each CPU
// this process may run on but one, idle between products) is made once per
// process, by the first conversion with more than one thread whose products
// can use it, before any of its own threads start.
//
// Thresholds, in limbs of 64 bits (19.27 decimal digits each), all settable
// through ConversionControl and re-measured by `python3 bench/run.py --sweep`
// (bench/radix_sweep.cpp); docs/benchmarks.md has the figures.

#ifndef ZOLT_RADIX_H
#define ZOLT_RADIX_H

#include <gmp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "conversion_control.h"

// Numbers below this many limbs (a 64 KiB file, some 8 ms of single-threaded
// conversion) take one single-threaded call into GMP.
constexpr std::size_t kParallelLimbs = 8192;
// Parts of about this many limbs are leaves, converted whole by GMP.
constexpr std::size_t kLeafLimbs = 2048;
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

// A GMP integer that clears itself.
class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  Mpz(Mpz&& other) noexcept : Mpz() { mpz_swap(z_, other.z_); }
  Mpz& operator=(Mpz&& other) noexcept {
    mpz_swap(z_, other.z_);
    return *this;
  }
  ~Mpz() { mpz_clear(z_); }
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }
  std::size_t size() const { return mpz_size(z_); }

 private:
  mpz_t z_;
};

// z = the value of digits, which holds only '0'..'9' (leading zeros allowed;
// the empty text is 0).
void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control);

// out = the decimal digits of v >= 0, without leading zeros (0 gives the empty
// text).  v is consumed: it is 0 afterwards.
void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control);

#endif  // ZOLT_RADIX_H
