// number_to_decimal on any byte string: the digits of its value as GMP
// computes it from the definition, the plain model's digits, and
// decimal_to_number bringing back the very bytes.
//
// The same conversion through the divide-and-conquer tree, shaped by the
// flags, gives the same digits.
//
// Input: one flags byte (bit 0: the rest is run-length coded; bits 2 to 6:
// the tree's threads, leaves and products), then the number.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "byte_number.h"
#include "fuzz_support.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string source(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string bytes = fuzz::expand(source, data[0] & 1);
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

  if (n.size() <= fuzz::kTreeLimit) {
    std::atomic<std::uint32_t> progress{0};
    DecimalText tree = "stale";
    number_to_decimal(n, tree, fuzz::tree_control(data[0], &progress));
    if (tree != text) fuzz::fail("number_to_decimal through the tree differs", n);
  }

  ByteNumber back = {0x42};
  decimal_to_number(text, back);
  if (back != n) fuzz::fail("decimal_to_number(number_to_decimal(n)) is not n", n, &back);
  return 0;
}
