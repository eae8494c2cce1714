// The radix engine: natural numbers between binary (GMP integers) and
// decimal digit characters, for the conversions of byte_number.h.
//
// Both directions build the number up from small leaves, converted by GMP,
// through levels of nodes with one product each (radix_tree.h): binary to
// decimal joins parts in base 10^19 (decimal_words.h), lo + hi 2^(63 m);
// decimal to binary joins them in binary, lo + hi 10^(19 m).  The products
// are GMP's or the base-10^19 schoolbook when small and the engine's own
// number-theoretic transform when large (products.h).  The work is O(M(n)
// log n) for an n-limb number, M(n) being the transform's O(n log n).
//
// Threads: at most TreeControl::threads work for a conversion
// (workers.h), and with one thread nothing but the calling thread works: no
// thread is started.
//
// Thresholds, in limbs of 64 bits (19.27 decimal digits each) or words of
// 19 digits.  The trees' are here, the products' in products.h.  Each is
// settable through ConversionTuning but kHalfNodesWords, which follows
// from the memory a level holds.  `python3 bench/run.py --sweep`
// (bench/radix_sweep.cpp) re-measures kParallelLimbs and kParallelWords
// in process (the size table on whole runs) and the leaves (and the
// products' crossovers); the others are not swept.  docs/benchmarks.md has
// the figures.

#ifndef ZOLT_RADIX_H
#define ZOLT_RADIX_H

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "conversion_tuning.h"

// Numbers below this many limbs take one single-threaded call into GMP,
// and from decimal those below kParallelWords base-10^19 words (GMP's
// conversion from digits only multiplies, and holds out longer).  Measured
// on whole runs, one process a conversion (bench/run.py's size table): a
// process's first transform products pay for their tables and pages, and
// the tree wins from about 24 KiB to decimal and 64 KiB from decimal (in a
// process that has converted before, from 16 and 24 KiB).
constexpr std::size_t kParallelLimbs = 3072;
constexpr std::size_t kParallelWords = 8192;
// A tree takes one thread per this many limbs of the number, up to its
// budget: each of its loops wakes every thread, and below some 64 KiB a
// thread's share of a level costs less than waking it (docs/benchmarks.md
// has the figures).
constexpr std::size_t kLimbsPerThread = 8192;
// A leaf: this many 63-bit chunks (binary to decimal) or base-10^19 words
// (decimal to binary), converted by GMP.  GMP's conversion to decimal
// divides, and loses to the base-10^19 joins past some 32 limbs; its
// conversion from decimal only multiplies, and its quadratic basecase is
// the faster below about 1000 limbs (bench/run.py --sweep, leaf_limbs).
// Built-in leaves are this size within a factor of sqrt 2, whichever makes
// a whole power of two of them (a tree with a few leaves past one has a
// level more, for little).
constexpr std::size_t kLeafChunks = 32;
constexpr std::size_t kLeafWords = 1024;
// The memory a tree holds is the most at its top level (the number, the
// power, a copy of what it multiplies, and about 2.25 bytes of the
// transform's for each byte of the product), or at a level of many
// products side by side.  A number of kHalfNodesWords words or limbs (8
// MiB) or more runs no more products at once than half a level's nodes
// (which costs no time on many CPUs); one of kPiecedTopWords (128 MiB) or
// more has its top node made in pieces, products of two thirds or three
// quarters of its length, not one of all of it: that level takes longer,
// for a quarter of the memory, and the larger the number the smaller a
// part of the whole the top level is (docs/benchmarks.md).
constexpr std::size_t kHalfNodesWords = std::size_t{1} << 20;
constexpr std::size_t kPiecedTopWords = std::size_t{1} << 24;

// z = the value of digits, which holds only '0'..'9' (leading zeros allowed;
// the empty text is 0).
void digits_to_binary(std::string_view digits, mpz_ptr z, const TreeControl& control);

// z = the value of the base-10^19 words w[0, n) (least significant first,
// each below 10^19, top zero words allowed), a block of max(n, 1) * 8
// bytes from memory.h's allocate(), which is released here as soon as the
// words are no longer needed (before the long work).
void words_to_binary(std::uint64_t* w, std::size_t n, mpz_ptr z, const TreeControl& control);

// The limbs of a number to binary that is not held: [0, size()), least
// significant first, the top one not zero, kept in the conversion's store
// (a tree that streams), read back in stretches in any order.
class StoredLimbs {
 public:
  virtual ~StoredLimbs() = default;
  virtual std::size_t size() const = 0;
  // The most limbs it may come to have: more than size().
  virtual std::size_t room() const = 0;
  // to[0, count) = limbs [first, first + count), zeros past size().
  virtual void read(std::size_t first, std::size_t count, std::uint64_t* to) const = 0;
  // The number += v[0, n), for a sum that has at most room() limbs.
  virtual void add(const std::uint64_t* v, std::size_t n) = 0;
};
// words_to_binary, but where its tree streams the result stays in the
// store: stored is then the number's limbs and z is left alone; otherwise
// stored is null and z the number, as words_to_binary makes it.
void words_to_stored_binary(std::uint64_t* w, std::size_t n, mpz_ptr z, std::unique_ptr<StoredLimbs>& stored,
                            const TreeControl& control);

// out = the decimal digits of v >= 0, without leading zeros (0 gives the empty
// text).  v is consumed: it is 0 afterwards.
void binary_to_digits(mpz_ptr v, std::string& out, const TreeControl& control);

// The same digits handed to write a piece at a time, first to last, never
// held whole: each piece at most ConversionTuning::digit_piece characters
// (kDigitPiece built in), made on all the conversion's threads.  v is
// consumed.  When write returns false nothing more is written, and the
// result is false.
using DigitSink = std::function<bool(const char* digits, std::size_t n)>;
constexpr std::size_t kDigitPiece = std::size_t{5} << 20;
bool binary_to_digit_pieces(mpz_ptr v, const DigitSink& write, const TreeControl& control);

// The limbs [first, first + count) of a number, least significant first,
// at `to` (zeros past its top limb): asked for in increasing order, each
// stretch beginning at most one limb before the last one's end.  False
// when they cannot be had (the reader has said why).
using LimbReader = std::function<bool(std::size_t first, std::size_t count, std::uint64_t* to)>;
// The digit pieces of a number of `bits` bits (> 0, its exact length) read
// through read: a stretch at a time where its tree streams (radix_stream.h),
// never whole; otherwise read whole first.  False once read or write has
// returned false, nothing more written then.
bool limbs_to_digit_pieces(std::size_t bits, const LimbReader& read, const DigitSink& write,
                           const TreeControl& control);

#endif  // ZOLT_RADIX_H
