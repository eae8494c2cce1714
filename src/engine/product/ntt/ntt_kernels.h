// The transform kernels' contract, shared by their two instruction sets.
//
// A transform works modulo one prime p < 2^50 on doubles: a residue is an
// integral double r with r = x (mod p) and |r| bounded by a small multiple
// of p (every bound below is checked in the kernels' comments), so that the
// product of two residues is made exactly, through one FMA (AVX2) or in
// 64-bit integers (the portable set), and reduced to a small residue again.
//
// The transform of a block of length s = 2^k follows the splitting tree of
// X^s - 1: the block at level l with index t is a residue modulo
// X^(s/2^l) - c, and its butterflies u = a + w h, v = a - w h (a, h its
// halves, w = T[t] with w^2 = c) give its two children, 2t and 2t+1.  The
// twiddle of block t is the same at every level: T[t] = z^reverse_index(t), z
// a primitive 2^kRootBits-th root of unity and reverse_index the reversal of
// kRootBits - 1 bits (ntt_primes.h), so one table serves all sizes, and
// T[(i << l) + t] = T[i << l] T[t] for t < 2^l.
// The outputs are the residues modulo X - r for the 2^k roots r in this
// tree's order, permuted within each group of 16 (the last four levels run
// in registers and leave their lanes transposed): a fixed order, the same
// for every operand, that the pointwise product and the inverse never need
// to know.  The inverse is not scaled: it gives s times the coefficients.
//
// Truncation: a forward transform may be told that only the first m inputs
// are non-zero and that only the first n outputs are wanted; an inverse,
// that only the first n outputs are known and the coefficients from n on are
// zero (van der Hoeven's truncated transform).  Either costs about what it
// uses, not the next power of two.  Working storage is the whole block.
//
// "Elements": a transform may act on s elements of w contiguous doubles each
// (w a multiple of 4), the same butterflies on every double of an element;
// this is how the columns of a large transform are done, w at a time.  With
// w == 1 the granularity of m and n is 16 doubles.
//
// Instruction sets.  The kernels are written once (ntt_kernels.inc) over a
// set of four or eight double lanes, Simd, each set a header of its lanes
// (ntt_simd_avx512.h, ntt_simd_avx2.h, ntt_simd_portable.h) and a
// translation unit that includes the kernels in its namespace
// (ntt_avx512.cpp, ntt_avx2.cpp, ntt_portable.cpp).  A set of eight lanes
// also steps over counts that are multiples of four and runs two blocks of
// 16 in its last levels (ntt_simd_lanes.h says how).  A new set is those two
// files, its compiler flags in src/CMakeLists.txt (zolt_kernel_flags), its
// case in have() and kernels_of() (ntt_portable.cpp), and its lanes checked
// against the others in tests/engine/ntt_kernels_test.cpp.  A set that
// lacks an operation of the lanes, or has other than four or eight, does
// not compile.

#ifndef ZOLT_NTT_KERNELS_H
#define ZOLT_NTT_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "ntt_primes.h"

namespace ntt {

// The accumulated CRT's fractions (ntt_crt.cpp): the residues kernel adds
// floor(s 2^kFracBits / p) a prime to each coefficient's 16-bit sum.
constexpr int kFracBits = 12;

// An operand's coefficients: the fields of `bits` bits of its words, least
// significant first (bits == 64: the words themselves), `terms` of them;
// past those they are zero.
struct Coefficients {
  const std::uint64_t* words;
  std::size_t size;  // words
  int bits;
  std::size_t terms;
};

struct Kernels {
  // dst[i * dst_stride + j] = coefficient (first + i * stride + j) mod p,
  // for i < rows and j < width (a multiple of 4).
  void (*load)(const PrimeData& pd, double* dst, std::size_t dst_stride, const Coefficients& c, std::size_t first,
               std::size_t stride, std::size_t rows, std::size_t width);
  // dst[i * dst_stride + j] = src[i * src_stride + j] for i < rows and j <
  // width (a multiple of 4).
  void (*copy)(double* dst, std::size_t dst_stride, const double* src, std::size_t src_stride, std::size_t rows,
               std::size_t width);
  // The same, for a destination that is not read again soon: it bypasses
  // the cache.  dst and dst_stride aligned to 4 doubles.
  void (*copy_out)(double* dst, std::size_t dst_stride, const double* src, std::size_t src_stride,
                   std::size_t rows, std::size_t width);
  // The transform of the block x of s elements (level 0, index 0 of tw),
  // inputs from m on zero (not read), outputs below n wanted.
  void (*forward)(const PrimeData& pd, double* x, std::size_t s, std::size_t w, const Twiddles& tw, std::size_t m,
                  std::size_t n);
  // s times the coefficients of the block x of s elements, from its first n
  // outputs, the coefficients from n on being zero.
  // tw and itw are the forward and the inverse twiddles.
  void (*inverse)(const PrimeData& pd, double* x, std::size_t s, std::size_t w, const Twiddles& tw,
                  const Twiddles& itw, std::size_t n);
  // x[k] = x[k] * y[k] mod p, for k < count (a multiple of 4); y may be x.
  void (*pointwise)(const PrimeData& pd, double* x, const double* y, std::size_t count);
  // A row's twiddles for its levels l < k: buf[2^l + t] = c_l T[t] (or
  // c_l T[t]^-1, inverse) with c_(k-1) = c and c_(l-1) = c_l^2; buf has
  // 2^k doubles.  |c| <= p/2, and 4 <= k <= kTableBits + kHighTableBits +
  // 1 (rows of 16 to 2^kRootBits).
  void (*row_twiddles)(const PrimeData& pd, double* buf, int k, double c, bool inverse);
  // The CRT's first step: s[k] = x[k] * factor mod p in [0, p), and
  // frac[k] += floor(s[k] * 2^kFracBits / p) (within one unit), for k <
  // count (a multiple of 4), frac left alone when null.  factor in [0, p).
  void (*residues)(const PrimeData& pd, const double* x, std::size_t count, double factor, std::uint64_t* s,
                   std::uint16_t* frac);
  // Garner's mixed-radix digits of the coefficients whose residues are
  // x[i][k] * scale[i] mod p_i, i < np, k < count (a multiple of 4): t[i][k]
  // in [0, p_i) with value t_0 + p_0 (t_1 + p_1 (t_2 + ...)).  inverse[i][j]
  // = p_i^-1 mod p_j.  Every constant in [0, p); x at most 4p_i in
  // magnitude, as the inverse leaves it.
  void (*garner)(const PrimeData* pd, int np, const double* const* x, const double* scale,
                 const double (*inverse)[kMaxPrimes], std::size_t count, std::uint64_t* const* t);
};

// The instruction sets: the portable one, AVX2 and FMA, AVX-512 (F and VL)
// and FMA.
enum class KernelSet { portable, avx2, avx512 };
// Whether this build has the set and the processor can run it.
bool have(KernelSet set);
// The set's kernels, for have(set).
const Kernels& kernels_of(KernelSet set);
// The kernels for this processor: the widest set it has, unless portable
// is set; every set gives the same residues.
const Kernels& kernels(bool portable = false);
// Whether the AVX2 kernels are there: have(KernelSet::avx2).
bool have_avx2();

}  // namespace ntt

#endif  // ZOLT_NTT_KERNELS_H
