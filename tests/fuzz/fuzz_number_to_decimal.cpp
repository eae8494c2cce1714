// number_to_decimal on any byte string: the digits of its value as GMP
// computes it from the definition, the plain model's digits, and
// decimal_to_number bringing back the very bytes.
//
// The same conversion through the divide-and-conquer tree, shaped by the
// flags, gives the same digits: whole, or handed to a writer in pieces
// (none longer than the size asked, in whole words, their concatenation
// the digits, none after a write that refuses); in memory, or through a
// small store.
//
// Input: one flags byte (bit 0: the rest is run-length coded; bit 1: the
// tree's digits in pieces; bits 2 to 6: the tree's threads, leaves and
// products; bit 7: the tree through a store), with bit 1 a byte of the
// pieces (bits 0 to 2: their size; bits 3 to 7: the piece whose write
// refuses, 0 for none), with bit 7 a byte of the store's memory
// (StreamThroughStore), then the number.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byte_number.h"
#include "fuzz_support.h"
#include "model.h"
#include "radix.h"

namespace {

// The digits a piece: less than a word's (a word's, then), a few words',
// and the built-in size (0).
constexpr std::size_t kPieceDigits[8] = {1, 19, 38, 57, 133, 1216, 19000, 0};

// The tree's digits of n written in pieces as `pieces` says, under control.
DecimalText in_pieces(const ByteNumber& n, std::uint8_t pieces, Tuned control) {
  control.tuning.digit_piece = kPieceDigits[pieces & 7];
  const std::size_t most =
      control.tuning.digit_piece ? std::max<std::size_t>(1, control.tuning.digit_piece / 19) * 19 : kDigitPiece;
  const std::size_t refusing = pieces >> 3;
  DecimalText text;
  std::size_t written = 0;
  ByteNumber consumed = n;
  const bool done = number_to_decimal(
      std::move(consumed),
      [&](const char* digits, std::size_t count) {
        if (count == 0 || count > most) fuzz::fail("a piece of the digits is longer than asked, or empty", n);
        if (++written == refusing) return false;
        text.append(digits, count);
        return true;
      },
      control);
  if (!consumed.empty()) fuzz::fail("number_to_decimal in pieces left its number", n);
  if (done != (refusing == 0 || written < refusing))
    fuzz::fail("number_to_decimal in pieces does not tell whether every piece was written", n);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const bool pieced = flags & 2, stored = flags & 0x80;
  const std::size_t head = 1 + (pieced ? 1 : 0) + (stored ? 1 : 0);
  if (size < head) return 0;
  const std::uint8_t pieces = pieced ? data[1] : 0, memory = stored ? data[head - 1] : 0;
  const std::string source(reinterpret_cast<const char*>(data + head), size - head);
  const std::string bytes = fuzz::expand(source, flags & 1, stored ? fuzz::kStreamedLimit : fuzz::kExpandedLimit);
  const ByteNumber n(bytes.begin(), bytes.end());

  DecimalText text = "stale";  // the output is replaced, not appended to
  number_to_decimal(n, text);
  fuzz::Mpz v;
  fuzz::value_of(n, v.get());
  if (text != fuzz::decimal_of(v.get())) fuzz::fail("number_to_decimal differs from GMP", n);
  if (n.size() <= fuzz::kConversionModelLimit) {
    DecimalText plain;
    model::number_to_decimal(n, plain);
    if (text != plain) fuzz::fail("number_to_decimal differs from the model", n);
  }

  if (n.size() <= (stored ? fuzz::kStreamedLimit : fuzz::kTreeLimit)) {
    std::atomic<std::uint32_t> progress{0};
    const Tuned control = fuzz::tree_control(flags, &progress);
    std::optional<fuzz::StreamThroughStore> through;
    if (stored) through.emplace(memory);
    if (pieced) {
      const DecimalText tree = in_pieces(n, pieces, control);
      const std::size_t refusing = pieces >> 3;
      // With a refusal, the pieces before it: a part of the digits.
      if (refusing ? text.compare(0, tree.size(), tree) != 0 : tree != text)
        fuzz::fail("number_to_decimal in pieces through the tree differs", n);
    } else {
      DecimalText tree = "stale";
      number_to_decimal(n, tree, control);
      if (tree != text) fuzz::fail("number_to_decimal through the tree differs", n);
    }
  }

  ByteNumber back = {0x42};
  decimal_to_number(text, back);
  if (back != n) fuzz::fail("decimal_to_number(number_to_decimal(n)) is not n", n, &back);
  return 0;
}
