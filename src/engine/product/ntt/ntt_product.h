// Exact products of natural numbers by number-theoretic transforms.
//
// A number is an array of 64-bit words, least significant first, in one of
// two bases (products.h's Radix): binary (each word a digit in base 2^64) or
// decimal (each word a digit in base 10^19, below decimal::kBase).  The
// functions take the arguments of products.h's, in the same order.  The product is the
// convolution of the operands' coefficients modulo three or four primes
// below 2^50, brought back by the Chinese remainder theorem and carried in
// the result's base (ntt_plan.h has the bounds, ntt_kernels.h the
// transform).  It is exact for every input the contract allows, on either
// instruction set and any number of threads.
//
// Lengths.  One transform holds a product of at most 2^30 coefficients (the
// primes' roots of unity have order 2^30): two binary operands of up to
// 503233923 words each (coefficients of 60 bits), or decimal ones of up to
// 2^29 words each; a lopsided pair may be longer on one side.  A longer
// product is cut: the operands in pieces of about half that, each pair of
// pieces multiplied in one transform and added at its place, so that only
// memory limits a product's length.
//
// Cost: about 9 transforms of length na + nb per product (3 primes, each two
// forward and one inverse), O(n log n); a square takes 6, and a product by a
// Factor (below) 6.  A lopsided product is made in pieces of three times the
// shorter operand, which is transformed once.  Memory, from memory.h: for a
// large product two arrays of doubles as long as its coefficients and 2 bytes
// a coefficient (about twice the product's size); on one thread, up to 2^21
// coefficients, one array a prime instead (the CRT in one pass).  A cut
// product holds what one of its pieces' products holds.

#ifndef ZOLT_NTT_PRODUCT_H
#define ZOLT_NTT_PRODUCT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decimal_words.h"
#include "products.h"

class Workers;

namespace ntt {

// r[0, rn) = a * b, or with accumulate r[0, rn) = r + a * b, for na, nb
// >= 1 and rn >= na + nb, taken modulo base^rn: the caller makes sure the
// result fits.  In decimal every word of a, b and r is below 10^19 (and
// stays so).  r must not overlap a or b; a and b may be the same array (a
// square).  The loops run on workers when not null (a caller inside one of
// its loops passes null), on the calling thread otherwise.
void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductOptions& options = {});

// A factor b transformed once, for each prime, for many products a * b
// with a of at most na_most words: each of them then transforms only a (two
// transforms a prime instead of three), and b's square only multiplies.
// Holds about 3 n doubles (n the products' length; 4 n with four primes).
// When na_most + nb is longer than one transform holds, it holds a copy of
// b instead, and its products are cut as multiply() cuts them.
class Factor {
 public:
  // b[0, nb) (read here only), nb >= 1, for products with a of up to
  // na_most >= 1 words; workers as in multiply().
  Factor(Radix radix, const std::uint64_t* b, std::size_t nb, std::size_t na_most, Workers* workers,
         const ProductOptions& options = {});
  ~Factor();
  Factor(const Factor&) = delete;
  Factor& operator=(const Factor&) = delete;

  // nb.
  std::size_t size() const;
  // r[0, rn) = a * b, or r + a * b, as multiply() says; 1 <= na <=
  // na_most.  From several threads at once, each with null workers.
  void multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, bool accumulate,
                Workers* workers) const;
  // r[0, 2 nb) = b * b, for na_most >= nb.
  void square(std::uint64_t* r, Workers* workers) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ntt

#endif  // ZOLT_NTT_PRODUCT_H
