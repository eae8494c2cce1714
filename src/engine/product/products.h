// The engine's products, r (+)= a * b, in binary (GMP's limbs) or in base
// 10^19 (decimal_words.h), each by whichever method is fastest for its
// size: below kTransformLimbs GMP's own multiplication (schoolbook, Toom)
// or the base-10^19 schoolbook, above it the number-theoretic transform
// (ntt_product.h), on the conversion's threads when it is given them.  The
// product is the same whichever way it is made.
//
// This header is all that the product's callers may know of it: the
// products, the memory they hold, the rule by which a lopsided product is
// cut, and the streamed product, whose operands and result stay in a store.
// The rest (ntt_*) is the product's own.
//
// The crossovers are re-measured by `python3 bench/run.py --sweep`
// (bench/products.cpp) and settable through ConversionTuning.

#ifndef ZOLT_PRODUCTS_H
#define ZOLT_PRODUCTS_H

#include <cstddef>
#include <cstdint>
#include <memory>

class StoredArray;
class Workers;
namespace ntt {
class Factor;
}

// Binary products whose smaller operand has this many limbs or more go
// through the transform rather than GMP's multiplication ...
constexpr std::size_t kTransformLimbs = 512;
// ... and decimal ones through the transform rather than the schoolbook.
constexpr std::size_t kDecimalTransformWords = 96;
// By a factor transformed once (Multiplier, prepared), a product costs two
// thirds of the transforms, and the crossovers are lower.
constexpr std::size_t kPreparedTransformLimbs = 256;
constexpr std::size_t kPreparedDecimalTransformWords = 64;

// The two bases of the engine's numbers: binary, each 64-bit word a digit
// in base 2^64 (GMP's limbs), or decimal, each word a digit in base 10^19
// (decimal_words.h).
enum class Radix { binary, decimal };

// How a product is made; the product is the same under any options.
struct ProductOptions {
  // The crossover to the transform for this radix, prepared factor or not;
  // 0 means the built-in ones.
  std::size_t transform_from = 0;
  // Use the portable transform kernels even where AVX2 and FMA are there.
  bool portable = false;
  // For tests: narrower binary coefficients than the widest the bound
  // allows (0: the widest; at least 50, so that a coefficient's field holds
  // a residue), and four primes for a decimal product that three would do
  // (0 or 3: as few as will do).  Never past the bound.
  int coefficient_bits = 0;
  int primes = 0;
  // For tests: a shorter longest transform, 2^transform_bits coefficients
  // (0: the primes' 2^30; at most 30), so that products are cut at small
  // sizes.
  int transform_bits = 0;
};

// r[0, rn) = a * b, or r + a * b with accumulate, modulo the base^rn (the
// caller makes sure the result fits); na, nb >= 1, rn >= na + nb, r apart
// from a and b.  workers: the conversion's threads for this product, or
// null when the caller is one of them.
void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductOptions& options = {});

// A factor b for many products a * b with a of at most na_most words (a
// level's power): when they are large enough for the transform, b is
// transformed once for all of them (ntt_product.h's Factor), and its
// square too comes from that transform.
class Multiplier {
 public:
  // b[0, nb) must outlive the Multiplier.  prepare: transform b now (worth
  // it for several products).
  Multiplier(Radix radix, const std::uint64_t* b, std::size_t nb, std::size_t na_most, bool prepare, Workers* workers,
             const ProductOptions& options = {});
  ~Multiplier();

  // r[0, rn) (+)= a * b, as multiply() says, na <= na_most; from several
  // threads at once, each with null workers.
  void multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, bool accumulate,
                Workers* workers) const;
  // r[0, 2 nb) = b * b (na_most >= nb).
  void square(std::uint64_t* r, Workers* workers) const;

 private:
  const Radix radix_;
  const std::uint64_t* const b_;
  const std::size_t nb_;
  const ProductOptions options_;
  std::unique_ptr<ntt::Factor> factor_;
};

// ---------------------------------------------------------------------------
// What the products hold, for a caller that plans its memory around them.

// At most the bytes that a product of na and nb words holds beside its
// operands and result, by any method, on `threads` threads: its
// transforms' arrays (every prime's on one thread up to the product's
// single-pass CRT, else two and the CRT's fractions) and each thread's
// buffers.
std::uint64_t product_bytes(std::size_t na, std::size_t nb, unsigned threads);

// At most the bytes that a Multiplier prepared for products with a of up
// to na_most words holds: b's transform for every prime.
std::uint64_t factor_bytes(std::size_t na_most, std::size_t nb);

// A product whose longer operand is more than twice lopsided_piece(nb)
// words, nb the shorter's, is made in pieces of that many words of the
// longer, each by the shorter's transform, made once: so multiply() makes
// it, and so a caller that moves the pieces itself should cut it.
std::size_t lopsided_piece(std::size_t nb);

// ---------------------------------------------------------------------------
// The streamed product: a transform product whose operands, result and
// transforms are all kept in a store (stored.h).  In memory it holds a
// panel of its transform's columns, the rows a few threads work on, and a
// few buffers a thread (ntt_stream.cpp): a few MiB to some tens, whatever
// the product's length.

// Values [first, first + size) of a stored array: an operand or a result.
struct StoredPart {
  const StoredArray* array;
  std::size_t first, size;
};

// Whether stream_multiply takes the product of na and nb words: one
// transform, split into rows and columns.
bool streamable(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options = {});

// The least bytes of memory that stream_multiply holds for a product of na
// and nb words on `threads` threads (given more, it moves longer pieces
// and does its rows on more threads at once).
std::uint64_t streamed_bytes(Radix radix, std::size_t na, std::size_t nb, unsigned threads,
                             const ProductOptions& options = {});

// r (+)= a * b, as multiply() says (r.size >= a.size + b.size words, taken
// modulo base^r.size), for streamable(radix, a.size, b.size): a and b may be
// the same part (a square), r is apart from both; the transforms in r's
// store.  It holds at most `memory` bytes of memory, or streamed_bytes()
// if that is more.  The loops run on workers when not null.
void stream_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers* workers,
                     std::uint64_t memory, const ProductOptions& options = {});

#endif  // ZOLT_PRODUCTS_H
