// What the fuzz targets share: turning the fuzzer's bytes into operands,
// number values computed by GMP straight from their definition, and the
// report of a mismatch.
//
// Layout of a fuzz input.  A number or a text is either the bytes as they
// are, or run-length coded: pairs (k, b), each standing for 1 + k*k/8 copies of
// b, so that a short input can be a long number made of runs of 00 or FF,
// where carries and borrows travel far.  A two-operand input is
//
//     flags, split (2 bytes, big-endian), body
//
// with the body cut at split mod (body length + 1) into the sources of a and
// b.  The flags say which sources are run-length coded and how b relates to
// a (see Relation).

#ifndef ZOLT_TESTS_FUZZ_SUPPORT_H
#define ZOLT_TESTS_FUZZ_SUPPORT_H

#include <gmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_number.h"
#include "oracle.h"
#include "tuned.h"

namespace fuzz {

// The conversions in the plain model are quadratic; past this many bytes or
// characters they would slow every run down, and GMP alone is the judge.
constexpr std::size_t kConversionModelLimit = 1024;
// The model's addition and subtraction make one pass, but grow a shorter
// operand one insertion at a time: quadratic too, with a far smaller constant.
constexpr std::size_t kArithmeticModelLimit = 4096;
// Run-length coded operands stop growing here, to keep runs fast ...
constexpr std::size_t kExpandedLimit = 1 << 15;
// ... but for a conversion through a store (StreamThroughStore): up to
// this many bytes a number and twice as many characters a text, so that
// the stored products pass the size made in memory whatever the memory
// (8192 words) from numbers of 64 KiB (texts of 160 KB) on, and a top node
// of a few leaves is lopsided against its power from 256 KiB (620 KB).
constexpr std::size_t kStreamedLimit = 5 << 16;

// The divide-and-conquer tree starts a thread at nearly every split when its
// leaves are tiny; past this many bytes or characters the tree is checked
// only through the default conversions (but through a store, up to the
// limits above).
constexpr std::size_t kTreeLimit = 4096;

// A control that sends a conversion through the divide-and-conquer tree even
// for a short number: 1 to 3 threads (bits 2 and 3 of flags), leaves of 1 to
// 64 limbs (bits 4 and 5), and products through the transform from 64 limbs on
// when bit 6 is set.
Tuned tree_control(std::uint8_t flags, std::atomic<std::uint32_t>* progress);

// While one lives, the conversions' trees are made through a store (one
// for the process, on a tmpfs: /dev/shm, TMPDIR or /tmp; without one, none)
// in a memory of (1 + memory) * 8 KiB, 8 KiB to 2 MiB (conversion_memory.h):
// the tree streams when it would hold more (from about 1 MiB on), its
// levels from the leaves up (below about 1 MiB) or from subtrees in memory,
// in bands or node by node, and its large products in memory, lopsided,
// streamed or cut, as the memory has it.
class StreamThroughStore {
 public:
  explicit StreamThroughStore(std::uint8_t memory);
  ~StreamThroughStore();
  StreamThroughStore(const StreamThroughStore&) = delete;
  StreamThroughStore& operator=(const StreamThroughStore&) = delete;
};

// GMP's values of numbers, from their definition.
using oracle::decimal_of;
using oracle::Mpz;
using oracle::value_of;

// The bytes of source, run-length coded or not (then at most `limit`).
std::string expand(std::string_view source, bool run_length_coded, std::size_t limit = kExpandedLimit);

// How the second operand is made.
enum class Relation {
  independent,  // from its own source
  same_object,  // the very object a (an operand may be the result)
  close,        // a copy of a whose low end is overwritten by b's source, so
                // that a and b share their top and are close in value
  equal_copy,   // a copy of a: equal value, another object
};

struct Operands {
  ByteNumber a, b;
  Relation relation = Relation::independent;
};

Operands operands(const std::uint8_t* data, std::size_t size);

// Prints what went wrong and the operands, then aborts, so that libFuzzer
// saves the input.
[[noreturn]] void fail(const char* what, const ByteNumber& a, const ByteNumber* b = nullptr);
[[noreturn]] void fail(const char* what, std::string_view text);

}  // namespace fuzz

#endif  // ZOLT_TESTS_FUZZ_SUPPORT_H
