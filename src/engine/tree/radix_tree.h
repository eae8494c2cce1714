// The conversion trees' parts, for radix.cpp and the trees that stream
// their top levels through a store (radix_stream.h).  Internal to the
// engine.
//
// A tree of `leaves` leaves has its parts in slots: at level j a part
// stands for 2^j leaves and has a slot of `slot` << j words, and the whole
// number is one array of leaves * slot words.  Any 2^j consecutive leaves
// starting at a multiple of 2^j are a subtree: the number they stand for,
// converted, fills exactly the slot of level j they make, so a subtree can
// be converted on its own, by the same code, into a slot of its own.
//
// Binary to decimal: leaves of k 63-bit chunks (each below 2^63 < 10^19,
// so one base-10^19 word) converted by GMP, joined lo + hi 2^(63 k 2^j) in
// base 10^19.  Decimal to binary: leaves of k base-10^19 words, made limbs
// by Horner's rule and halves (radix_leaves.cpp), joined lo + hi
// 10^(19 k 2^j) in binary.

#ifndef ZOLT_RADIX_TREE_H
#define ZOLT_RADIX_TREE_H

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "conversion_tuning.h"
#include "engine_common.h"
#include "memory.h"
#include "mpz.h"
#include "products.h"
#include "radix.h"

class StoredArray;
class Workers;

namespace tree {

using Words = Block<std::uint64_t>;

// The 63-bit chunks of binary to decimal.
constexpr std::size_t kChunkBits = 63;

struct Shape {
  std::size_t leaf_units;  // chunks or words a leaf
  std::size_t leaves;
  std::size_t slot;  // words of a leaf's slot
  int levels;        // 2^levels >= leaves
};

std::size_t trimmed(const std::uint64_t* w, std::size_t n);  // n less w's top zero words
int levels_for(std::size_t leaves);                          // the least L with 2^L >= leaves
Words power_of_five(std::size_t e);                          // 5^e, its limbs without top zeros

// Work units for the progress share (Workers::done): the whole tree's.
std::uint64_t work(const Shape& shape);

// The products' options for a tree of this radix.
ProductOptions product_options(const TreeControl& control, Radix radix);

// The threads a tree of `limbs` limbs or words takes under control: 0 for
// a number that GMP converts in one call (below built_in, the threshold of
// its direction, unless control's tuning sets one).
unsigned tree_threads(const TreeControl& control, std::size_t limbs, std::size_t built_in);

// Binary to decimal for a number of `bits` bits (> 0): the shape (the
// built-in leaves fitted to the number), and the first level's power
// 2^(63 k) in base 10^19, k a leaf's chunks.
Shape to_decimal_shape(std::size_t bits, const TreeControl& control, Words& power);
// d[0, leaves * slot) = the leaves' base-10^19 words: leaf i the bits
// [first_bit + i b, first_bit + (i + 1) b) of x[0, n) (zeros past n), b a
// leaf's bits, each in its slot, zero-filled.  On workers.
void decimal_leaves(const mp_limb_t* x, std::size_t n, std::size_t first_bit, const Shape& shape, std::uint64_t* d,
                    Workers& workers);

// Decimal to binary for `words` base-10^19 words (> 0): the shape and the
// first level's power 10^(19 k) in binary, k a leaf's words.  The levels
// take 10^(19 k 2^j) as 5^e 2^e from the first level where e = twos << j
// is a whole number of words on, twos = to_binary_twos(shape).
Shape to_binary_shape(std::size_t words, const TreeControl& control, Words& power);
std::size_t to_binary_twos(const Shape& shape);
// x[0, leaves * slot) = the leaves' limbs: leaf i the value of the words
// w[i k, min(n, (i + 1) k)), k a leaf's words, in its slot, zero-filled.
// On workers.
void binary_leaves(const std::uint64_t* w, std::size_t n, const Shape& shape, std::uint64_t* x, Workers& workers,
                   const TreeControl& control);

// The levels of the tree over its leaves' slots d[0, leaves * slot): the
// slots then hold the whole number's words (base 10^19 for Radix::decimal,
// limbs for binary), from power, the first level's, with twos as above (0
// for decimal).  A tree of ConversionTuning::pieced_top_words words or
// more (kPiecedTopWords built in) has its top node made in pieces.
void run_levels(Radix radix, const Shape& shape, std::uint64_t* d, Words power, std::size_t twos, Workers& workers,
                const TreeControl& control);

// The result of a tree to decimal: its words [0, n), n >= 1, the top one
// not zero, in memory or in a store.
struct ResultWords {
  const std::uint64_t* memory = nullptr;  // or, when null:
  const StoredArray* stored = nullptr;
  std::size_t n = 0;
};
// Its digits, most significant first, the top word without leading zeros:
// the whole text in out, or pieces of piece_words words handed to write in
// turn (false, and nothing more written, once write returns false).  Each
// piece on all the threads.
void write_whole(const ResultWords& words, std::string& out, Workers& workers);
bool write_pieces(const ResultWords& words, std::size_t piece_words, const DigitSink& write, Workers& workers);

}  // namespace tree

#endif  // ZOLT_RADIX_TREE_H
