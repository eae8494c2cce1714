// The engine's products, r (+)= a * b, in binary (GMP's limbs) or in base
// 10^19 (decimal_words.h), each by whichever method is fastest for its
// size: below kTransformLimbs GMP's own multiplication (schoolbook, Toom)
// or the base-10^19 schoolbook, above it the number-theoretic transform
// (ntt_product.h), on the conversion's threads when it is given them.  The
// product is the same whichever way it is made.
//
// The crossovers are re-measured by `python3 bench/run.py --sweep`
// (bench/products.cpp) and settable through ConversionControl.

#ifndef ZOLT_PRODUCTS_H
#define ZOLT_PRODUCTS_H

#include <cstddef>
#include <cstdint>

class Workers;

// Binary products whose smaller operand has this many limbs or more go
// through the transform rather than GMP's multiplication ...
constexpr std::size_t kTransformLimbs = 1024;
// ... and decimal ones through the transform rather than the schoolbook.
constexpr std::size_t kDecimalTransformWords = 128;

enum class Radix { binary, decimal };

struct ProductControl {
  // The crossover for this radix; 0 means the built-in one.
  std::size_t transform_from = 0;
  // Use the portable transform kernels (for tests).
  bool portable = false;
};

// r[0, rn) = a * b, or r + a * b with accumulate, modulo the base^rn (the
// caller makes sure the result fits); na, nb >= 1, rn >= na + nb, r apart
// from a and b.  workers: the conversion's threads for this product, or
// null when the caller is one of them.
void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductControl& control = {});

#endif  // ZOLT_PRODUCTS_H
