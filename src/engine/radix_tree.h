// The conversion trees' shapes and their work in memory, from radix.cpp,
// for the trees that stream their top levels through a store
// (radix_stream.h).  Internal to the engine.
//
// A tree of `leaves` leaves has its parts in slots: at level j a part
// stands for 2^j leaves and has a slot of `slot` << j words, and the whole
// number is one array of leaves * slot words.  Any 2^j consecutive leaves
// starting at a multiple of 2^j are a subtree: the number they stand for,
// converted, fills exactly the slot of level j they make, so a subtree can
// be converted on its own, by the same code, into a slot of its own.

#ifndef ZOLT_RADIX_TREE_H
#define ZOLT_RADIX_TREE_H

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conversion_control.h"
#include "memory.h"
#include "mpz.h"
#include "products.h"

class Workers;

namespace tree {

using Words = Block<std::uint64_t>;

// The 63-bit chunks of binary to decimal: each below 2^63 < 10^19.
constexpr std::size_t kChunkBits = 63;

struct Shape {
  std::size_t leaf_units;  // chunks or words a leaf
  std::size_t leaves;
  std::size_t slot;  // words of a leaf's slot
  int levels;        // 2^levels >= leaves
};

int levels_for(std::size_t leaves);

// Work units for the progress share (Workers::done): the whole tree's.
std::uint64_t work(const Shape& shape);

// The products' control for a tree of this radix.
ProductControl product_control(const ConversionControl& control, Radix radix);

// Binary to decimal for a number of `bits` bits (> 0): the shape, and the
// first level's power 2^(63 k) in base 10^19 (k a leaf's chunks).
Shape to_decimal_shape(std::size_t bits, const ConversionControl& control, Words& power);
// d[0, leaves * slot) = the base-10^19 words of the bits [first_bit,
// first_bit + leaves * leaf bits) of x[0, n) (zeros past n), by the tree
// of that shape on workers, starting from its first power.  If `release`
// is not null, it is cleared once the leaves are made (x is its limbs).
void to_decimal_words(const mp_limb_t* x, std::size_t n, std::size_t first_bit, const Shape& shape, Words power,
                      std::uint64_t* d, Workers& workers, const ConversionControl& control, Mpz* release = nullptr);

// Decimal to binary for `len` digits (> 0): the shape, and the first
// level's power 10^(19 k) in binary (k a leaf's words).  The levels take
// 10^(19 k 2^j) as 5^e 2^e, from the first level where e = twos << j is a
// whole number of words, with twos = 19 k (Levels in radix.cpp).
Shape to_binary_shape(std::size_t len, const ConversionControl& control, Words& power);
std::size_t to_binary_twos(const Shape& shape);
// x[0, leaves * slot) = the limbs of the digits (their count within the
// shape's leaves), by the tree on workers from its first power.
void to_binary_limbs(std::string_view digits, const Shape& shape, Words power, std::uint64_t* x, Workers& workers,
                     const ConversionControl& control);

}  // namespace tree

#endif  // ZOLT_RADIX_TREE_H
