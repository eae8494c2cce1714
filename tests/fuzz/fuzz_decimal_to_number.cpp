// decimal_to_number on any text: the plain model's number for every text
// (digits or not), GMP's value for texts of digits, and number_to_decimal
// giving back a digit text without its leading zeros.
//
// The same conversion through the divide-and-conquer tree, shaped by the
// flags, gives the same number, in memory or through a small store.
//
// Input: one flags byte, with bit 7 a byte of the store's memory
// (StreamThroughStore), then the text.  Bit 0: the text is run-length
// coded (long runs of 0 or 9); bit 1: every byte b becomes the digit '0' +
// b % 10; bits 2 to 6: the tree's threads, leaves and products; bit 7: the
// tree through a store (and every byte a digit, as with bit 1).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byte_number.h"
#include "fuzz_support.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool stored = data[0] & 0x80;
  const std::size_t head = stored ? 2 : 1;
  if (size < head) return 0;
  const std::string source(reinterpret_cast<const char*>(data + head), size - head);
  std::string text = fuzz::expand(source, data[0] & 1, stored ? 2 * fuzz::kStreamedLimit : fuzz::kExpandedLimit);
  // Through a store the text is digits: the tree converts digit runs, and
  // a long text of other characters, each applied to the whole value in
  // turn, would take a quadratic time.
  if (data[0] & 2 || stored) {
    for (char& c : text) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  }

  ByteNumber n = {0x42};  // the output is replaced, not appended to
  decimal_to_number(text, n);
  if (text.size() <= (stored ? 2 * fuzz::kStreamedLimit : fuzz::kTreeLimit)) {
    std::atomic<std::uint32_t> progress{0};
    const Tuned control = fuzz::tree_control(data[0], &progress);
    std::optional<fuzz::StreamThroughStore> through;
    if (stored) through.emplace(data[1]);
    ByteNumber tree = {0x42};
    decimal_to_number(text, tree, control);
    if (tree != n) fuzz::fail("decimal_to_number through the tree differs", text);
  }
  if (text.size() <= fuzz::kConversionModelLimit) {
    ByteNumber plain;
    model::decimal_to_number(text, plain);
    if (n != plain) fuzz::fail("decimal_to_number differs from the model", text);
  }

  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  const std::string canonical = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  fuzz::Mpz expect, v;
  if (!canonical.empty() && mpz_set_str(expect.get(), canonical.c_str(), 10) != 0) {
    fuzz::fail("GMP rejected a digit text", text);
  }
  fuzz::value_of(n, v.get());
  if (mpz_cmp(v.get(), expect.get()) != 0) fuzz::fail("decimal_to_number differs from GMP", text);

  DecimalText back = "stale";
  number_to_decimal(n, back);
  if (back != canonical) fuzz::fail("number_to_decimal(decimal_to_number(t)) is not t", text);
  return 0;
}
