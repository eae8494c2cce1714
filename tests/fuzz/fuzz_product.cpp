// The transform product on any two operands: against GMP's mpn_mul in
// binary and the base-10^19 schoolbook in decimal, plain and accumulated.
//
// Input: one byte of choices (bit 0 decimal, bit 1 the portable kernels,
// bit 2 accumulate onto digits of the input, bits 3-5 a narrower binary
// coefficient: 64, 50, 51, 57, 61, 62, 63, 64 bits; bit 6 four primes in
// decimal), two bytes giving where the first operand's words end, then
// words: a byte below 0xF0 starts a word, its 8 bytes following (reduced
// below 10^19 in decimal); 0xF0 .. 0xFF is a run of (b & 7) * 64 + 64 words
// of the largest digit (b & 8 set) or of zeros.

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decimal_words.h"
#include "ntt_product.h"

namespace {

using Words = std::vector<std::uint64_t>;

[[noreturn]] void fail(const char* what, std::size_t na, std::size_t nb) {
  std::fprintf(stderr, "fuzz_product: %s (%zu x %zu words)\n", what, na, nb);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned choice = data[0];
  const bool decimal = choice & 1, portable = choice & 2, accumulate = choice & 4;
  static const int kBits[8] = {0, 50, 51, 57, 61, 62, 63, 0};
  const std::size_t split = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
  const std::uint64_t top = decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Words words;
  for (std::size_t i = 3; i < size && words.size() < 200000;) {
    const unsigned t = data[i];
    if (t >= 0xF0) {
      words.insert(words.end(), (t & 7) * 64 + 64, (t & 8) ? top : 0);
      ++i;
      continue;
    }
    std::uint64_t w = 0;
    const std::size_t take = size - i - 1 < 8 ? size - i - 1 : 8;
    std::memcpy(&w, data + i + 1, take);
    words.push_back(decimal ? w % decimal::kBase : w);
    i += 1 + take;
  }
  if (words.size() < 2) return 0;
  const std::size_t cut = 1 + split % (words.size() - 1);
  const Words a(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(cut)),
      b(words.begin() + static_cast<std::ptrdiff_t>(cut), words.end());
  const std::size_t na = a.size(), nb = b.size(), rn = na + nb + (accumulate ? 1 : 0);
  if (decimal && na * nb > 50000000) return 0;  // the schoolbook judges: keep it quick

  ntt::ProductOptions options;
  options.portable = portable;
  options.coefficient_bits = kBits[(choice >> 3) & 7];
  if (choice & 64) options.primes = 4;
  Words r(rn, 0), want(rn, 0);
  if (accumulate)
    for (std::size_t i = 0; i + 1 < rn; ++i) r[i] = want[i] = words[i % words.size()] % (decimal ? decimal::kBase : top);
  ntt::multiply(r.data(), rn, a.data(), na, b.data(), nb, decimal ? ntt::Base::decimal : ntt::Base::binary,
                accumulate, nullptr, options);
  if (decimal) {
    decimal::multiply_basecase(want.data(), rn, a.data(), na, b.data(), nb, true);
  } else {
    Words p(na + nb);
    if (na >= nb) {
      mpn_mul(p.data(), a.data(), static_cast<mp_size_t>(na), b.data(), static_cast<mp_size_t>(nb));
    } else {
      mpn_mul(p.data(), b.data(), static_cast<mp_size_t>(nb), a.data(), static_cast<mp_size_t>(na));
    }
    Words q(rn, 0);
    std::copy(p.begin(), p.end(), q.begin());
    mpn_add_n(want.data(), want.data(), q.data(), static_cast<mp_size_t>(rn));
  }
  if (r != want) fail(decimal ? "the decimal product differs from the schoolbook" : "the product differs from GMP's", na, nb);
  return 0;
}
