// The radix engine: natural numbers between binary (GMP integers) and
// decimal digit characters, for the conversions of byte_number.h.
//
// A long number is split by powers of ten, V = high * 10^m + low with
// 0 <= low < 10^m, and the parts convert independently, on several threads
// when the control allows; parts below a leaf size are converted whole by
// GMP's own subquadratic code.  Every part below the most significant one is
// written at its full width, zero-filled.  The powers are cached in a table
// built by squaring (see radix.cpp); the work is O(M(n) log n) for n-limb
// numbers, M being the cost of a multiplication.
//
// Thresholds (measured with `python3 bench/run.py --sweep`, which re-runs
// bench/radix_sweep.cpp on a range of values; see docs/benchmarks.md):

#ifndef ZOLT_RADIX_H
#define ZOLT_RADIX_H

#include <gmp.h>

#include <cstddef>
#include <string_view>

#include "byte_number.h"

// Numbers below this many limbs (a 64 KiB file, some 8 ms of single-threaded
// conversion) take one single-threaded call into GMP: threads cost more than
// they save.
constexpr std::size_t kParallelLimbs = 8192;
// Leaves are no smaller than this, so that the per-part overhead stays small,
// and there are about kLeavesPerThread of them per thread (at least 16, so
// that the progress share moves), for balance.
constexpr std::size_t kMinLeafLimbs = 2048;
constexpr std::size_t kLeavesPerThread = 4;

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
void binary_to_digits(mpz_ptr v, DecimalText& out, const ConversionControl& control);

#endif  // ZOLT_RADIX_H
