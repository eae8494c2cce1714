// The conversion trees when their slots do not fit memory: the slots kept
// in the conversion's store, and in memory only what its memory holds
// (conversion_memory.h, where the program's plan sets both).  Internal to
// the engine (radix.cpp) and its tests.
//
// Depth first below the level that fits: the tree's subtrees of 2^J leaves
// (radix_tree.h), the most whose conversion in memory fits, are converted
// one after another, each on all the threads, and written to the store;
// only the levels above J touch it.  There every product reads its
// operands from the store and adds into its slot there: in memory if it
// fits, or its long operand in pieces against the short one's transform
// (a lopsided product), or by the streamed transform product
// (products.h), or cut into halves that do.  The powers up to level J
// are squared in memory, those above in the store.  Last the result comes
// out of the store: the words (binary to decimal), which the digit writing
// reads in pieces (radix_tree.h), or the integer's limbs (decimal to
// binary), which are not in the store.
//
// Every result is the same as the tree's in memory: a subtree's slot holds
// the words of the number it stands for, whichever way they are made.

#ifndef ZOLT_RADIX_STREAM_H
#define ZOLT_RADIX_STREAM_H

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "conversion_memory.h"
#include "conversion_tuning.h"
#include "mpz.h"
#include "products.h"
#include "radix_tree.h"
#include "stored.h"

class Workers;

// Bytes of memory the tree in memory holds at its peak for slots of
// `words` words on `threads` threads (measured, radix_stream.cpp).
std::uint64_t tree_bytes(std::size_t words, unsigned threads);

// Whether a tree of that shape on `threads` threads streams: stream has a
// store and a memory, and the tree in memory would hold more.
bool tree_streams(const tree::Shape& shape, unsigned threads, const ConversionMemory& stream);

// The levels below which a streamed tree of that shape converts its
// subtrees in memory, one after another: J, the subtrees having 2^J leaves,
// each holding per_word bytes a word of its slots beside its tree (the
// stretch of the number its leaves are made from).
int subtree_levels(const tree::Shape& shape, unsigned threads, std::uint64_t memory, std::uint64_t per_word = 0);

// r (+)= a * b (multiply() of products.h: r.size >= a.size + b.size,
// taken modulo base^r.size) with a, b and r in a store, in about stream's
// memory: in memory if it fits, else lopsided, streamed or cut (above).  a
// and b may be the same part (a square); r is apart from both.  In decimal
// every word of r is below 10^19 before and after.
void stored_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers& workers,
                     const TreeControl& control, const ConversionMemory& stream);

// A tree to decimal's result in the store: its words [0, n), the top one
// not zero.
struct StreamedWords {
  StoredArray words;
  std::size_t n = 0;
};

// The tree to decimal (radix_tree.h) of a number of n limbs (> 0) for a
// tree that streams, from its shape and first power: each subtree's limbs
// read through read (radix.h) as the subtree comes, lowest first, and
// read_all() called once the last is read.  False (nothing in the result)
// when read returns false.
bool stream_to_decimal(std::size_t n, const LimbReader& read, const std::function<void()>& read_all,
                       const tree::Shape& shape, tree::Words power, Workers& workers, const TreeControl& control,
                       const ConversionMemory& stream, StreamedWords& result);
// The tree to binary's result in the store: its limbs [0, n), the top one
// not zero, with a limb of room above its slots.
struct StreamedLimbs {
  StoredArray limbs;
  std::size_t n = 0;
};

// The value of the base-10^19 words w (its whole size, released once the
// leaves are made) by the tree to binary for a tree that streams, from its
// shape and first power.
StreamedLimbs stream_to_binary(tree::Words w, const tree::Shape& shape, tree::Words power, Workers& workers,
                               const TreeControl& control, const ConversionMemory& stream);
// z = those limbs, read on workers.
void stored_to_mpz(const StreamedLimbs& limbs, mpz_ptr z, Workers& workers);

// For tests only: how many stored products this process has made so far,
// by the way each was made (the top comment); a cut product counts once as
// cut and its halves each their own way.  One relaxed atomic add a
// product, nothing beside the product's own cost.
struct StoredProducts {
  std::uint64_t in_memory = 0, lopsided = 0, streamed = 0, cut = 0;
};
StoredProducts stored_products_made();

#endif  // ZOLT_RADIX_STREAM_H
