// The radix engine: natural numbers between binary (GMP integers) and
// decimal digit characters, for the conversions of byte_number.h.
//
// A long number is split by powers of ten, V = high * 10^m + low with
// 0 <= low < 10^m, and the parts convert independently, on several threads
// when the control allows; parts below a leaf size are converted whole by
// GMP's own subquadratic code.  Every part below the most significant one is
// written at its full width, zero-filled.  The powers are cached in a table
// built by squaring and shared by both directions; binary to decimal divides
// by them through cached reciprocals, with products only (power_tables.h).
// Large products go through FLINT's FFT multiplication, on FLINT's thread
// pool where the budget has idle threads (products.h).  The work is
// O(M(n) log n) for n-limb numbers, M being the cost of a multiplication
// (see radix.cpp).
//
// Threads: the tree's threads and FLINT's workers together never exceed
// ConversionControl::threads (workers.h), and with one thread nothing but
// the calling thread works: no thread is started.  FLINT's pool (one thread
// for each CPU this process may run on but one, idle between products) is
// made once per process, by the first conversion with more than one thread
// whose products can use it, before any of its own threads start.
//
// Thresholds, in limbs of 64 bits (19.27 decimal digits each), all settable
// through ConversionControl and re-measured by `python3 bench/run.py --sweep`
// (bench/radix_sweep.cpp); docs/benchmarks.md has the figures.  The tree's
// are here, the products' (kFftLimbs, kThreadedFftLimbs) in products.h.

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

// z = the value of digits, which holds only '0'..'9' (leading zeros allowed;
// the empty text is 0).
void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control);

// out = the decimal digits of v >= 0, without leading zeros (0 gives the empty
// text).  v is consumed: it is 0 afterwards.
void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control);

#endif  // ZOLT_RADIX_H
