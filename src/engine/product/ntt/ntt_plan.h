// The plan of one transform product: the operands' coefficients, the number
// of primes, the transform's length and its split into rows and columns;
// and, for a product longer than one transform holds, how it is cut into
// pieces.  Internal to the product (ntt_*.cpp), its tests and benchmark.
//
// Coefficients.  A binary operand is cut into coefficients of b bits, 50 <=
// b <= 64; a decimal one's coefficients are its words.  A coefficient of the
// product is a sum of at most min(ta, tb) products of two coefficients (ta,
// tb the operands' counts), so it is below min(ta, tb) (2^b - 1)^2, or
// min(na, nb) (10^19 - 1)^2; the CRT needs the primes' product P to exceed
// twice that (ntt_crt.h).  Binary products take three primes and the widest
// b that bound allows: 64 up to 2096808 words, 63 at 4M, 62 at 16M, 60 at
// the longest transform; decimal ones take three primes up to 7101849
// words and four above, which hold any length.
//
// The transform's length L = 2^k is the power of two at or above the
// product's length, at most 2^kRootBits (the primes' roots).  Only the
// first n outputs are computed, n the length rounded up to the kernels'
// granularity (16) or to a row, so that a length just past a power of two
// costs what it uses.  Up to 2^kWholeBits the transform is done whole;
// above, its L doubles are R = 2^k1 rows of C = 2^k2, done by columns and
// rows (ntt_passes.h).

#ifndef ZOLT_NTT_PLAN_H
#define ZOLT_NTT_PLAN_H

#include <cstddef>
#include <cstdint>

#include "ntt_kernels.h"
#include "ntt_primes.h"
#include "ntt_product.h"

namespace ntt {

// Transforms of up to 2^kWholeBits doubles are done whole.
constexpr int kWholeBits = 13;
// Split transforms have rows of at least 2^kMinRowBits doubles and at most
// 2^kMaxColumnBits rows; past 2^(kMaxRowBits + kMaxColumnBits) doubles the
// rows would stay at 2^kMaxRowBits and the columns grow instead.  The rows
// grow to the longest transform: rows past the table (2^17 to 2^19
// doubles, from k = 28), their twiddles from the table's two parts, took
// no longer than rows of 2^16 with more columns, and less on one thread
// (`zolt_bench_products pass`, docs/benchmarks.md).  The columns go
// through a buffer of about 2^kColumnBufferBits doubles (256 KiB, half an
// L2), at least kMinColumns wide (a cache line).  bench/products.cpp
// measured these on a 2017 EPYC.
constexpr int kMinRowBits = 12;
constexpr int kMaxRowBits = kRootBits;
constexpr int kMaxColumnBits = 11;
constexpr int kColumnBufferBits = 15;
constexpr std::size_t kMinColumns = 8;
// A product whose longer operand is more than twice kPieceRatio times the
// shorter one (and kLeastPiece words) is made in pieces of the longer.
constexpr std::size_t kPieceRatio = 3, kLeastPiece = std::size_t{1} << 13;
// Products on one thread of up to this many coefficients keep every
// prime's transform (16 MiB each) and take the CRT in one pass by Garner's
// digits; larger or threaded ones accumulate it one prime at a time.
constexpr std::size_t kGarnerMost = std::size_t{1} << 21;
// The primes of every binary product (with the widest coefficients they
// hold, as above).
constexpr int kBinaryPrimes = 3;
// The narrowest binary coefficient: the accumulated CRT places each
// prime's residue, below p < 2^50, in its coefficient's field
// (ntt_crt.cpp), so a field holds 50 bits at least.
constexpr int kMinCoefficientBits = 50;
// log2 of the largest decimal term, (10^19 - 1)^2 < 10^38 = 2^126.2325,
// rounded up.
constexpr double kDecimalTermBits = 126.24;

struct TransformPlan {
  Radix radix;
  int np;    // primes
  int bits;  // of a coefficient (64 for decimal)
  Coefficients a, b;
  bool square;
  std::size_t length;  // of the product, in coefficients: a.terms + b.terms - 1
  std::size_t out;     // words of the result, rn
  // Digits that the decimal CRT's pieces reach: a coefficient's pieces s M
  // and k P land up to kMaxPrimes digits above it, and cancel there (with
  // the carries) when the product is shorter than rn.
  std::size_t reach;
  int k;  // L = 2^k
  bool whole;
  int k1 = 0, k2 = 0;                         // split: R = 2^k1, C = 2^k2
  std::size_t rows = 0, cols = 0, group = 0;  // R, C, and B, the columns a buffer takes
  std::size_t n = 0;                          // outputs computed
};

// The longest transform, 2^transform_bits(options) terms: 2^kRootBits, or
// fewer when the options say so (for tests).
int transform_bits(const ProductOptions& options);

// Whether a product of na and nb words (>= 1) fits one transform.
bool one_transform(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options);

// The plan of r[0, rn) (+)= a[0, na) b[0, nb), for one_transform(na, nb);
// a == b with na == nb is a square.  threads: those the product runs on.
// The words are not read here (a and b may be null).
TransformPlan make_plan(Radix radix, std::size_t rn, const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
                        std::size_t nb, const ProductOptions& options, unsigned threads);

// Sets a split plan's rows and columns (k > kWholeBits): k2 =
// clamp(k - kMaxColumnBits, kMinRowBits, max_row_bits), k1 = k - k2, and n.
// make_plan uses kMaxRowBits; the benchmark tries others.
void split_transform(TransformPlan& plan, int max_row_bits, unsigned threads);

// The twiddles the plan's transforms take, T[t] for t below this (the
// reach to ask prime_tables for): level l of a block has 2^l blocks, so a
// whole transform of 2^k takes 2^(k-1) at its last level, and a split
// one's columns 2^(k1-1), its rows (which make their own from the table and
// its high part) 2^(k2-1).
std::size_t twiddle_reach(const TransformPlan& plan);

// How multiply() makes a product of na >= nb >= 1 words.
struct Cut {
  enum Kind {
    one,       // one transform
    lopsided,  // a in pieces of `piece` words, each by b, whose transform is made once
    pieces,    // both in pieces of `piece` words, about half the longest transform each,
               // the products of every pair added at their places
  };
  Kind kind;
  std::size_t piece;
};
Cut cut_product(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options);

}  // namespace ntt

#endif  // ZOLT_NTT_PLAN_H
