// The transform product on any two operands: against GMP's mpn_mul in
// binary and the base-10^19 schoolbook in decimal, plain and accumulated,
// on the calling thread or a small thread team, by multiply() or by a
// Factor of the second operand, within the longest transform or cut past a
// shorter one.
//
// Input: one byte of choices (bit 0 decimal, bit 1 the portable kernels,
// bit 2 accumulate, bits 3-5 a narrower binary coefficient: 64, 50, 51, 57,
// 61, 62, 63, 64 bits; bit 6 four primes in decimal; bit 7 the longest
// transform shrunk below the product, by one or two powers of two as the
// split's top bit says, so that it is cut), two bytes giving where the first
// operand's words end, a byte of more choices (bits 0-1 the threads: the
// calling thread alone, or a team of 2, 3 or 4; bit 2 an accumulated target
// of the largest digit in every word but the top one, which is zero, so
// that a carry from the bottom runs to the end; bits 3-6 all set: each
// operand repeated until the product has more than 2^21 coefficients, the
// size from which one thread too takes the CRT a prime at a time; bit 7
// through a Factor), then words: a byte below 0xF0 starts a word, its 8
// bytes following, least significant first (reduced below 10^19 in
// decimal); 0xF0 .. 0xFF is a run of (b & 7) * 64 + 64 words of the
// largest digit (b & 8 set) or of zeros.
//
// Decimal products too large for the schoolbook are checked modulo two
// Mersenne primes, every word a digit.

#include <gmp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "decimal_words.h"
#include "ntt_plan.h"
#include "ntt_product.h"
#include "workers.h"

namespace {

using Words = std::vector<std::uint64_t>;
__extension__ typedef unsigned __int128 u128;

// The schoolbook judges decimal products up to this many word products.
constexpr std::size_t kSchoolbookMost = 50000000;
// Operands stop growing here; a long product passes 2^21 coefficients.
constexpr std::size_t kInputWords = 200000;
constexpr std::size_t kLongCoefficients = (std::size_t{1} << 21) + 1;

[[noreturn]] void fail(const char* what, std::size_t na, std::size_t nb) {
  std::fprintf(stderr, "fuzz_product: %s (%zu x %zu words)\n", what, na, nb);
  std::abort();
}

// The team of that many threads, made once.
Workers* team(unsigned threads) {
  static Workers two(2), three(3), four(4);
  return threads == 2 ? &two : threads == 3 ? &three : threads == 4 ? &four : nullptr;
}

// The value of w in base 10^19 modulo q = 2^e - 1 (a Mersenne prime).
template <int e>
std::uint64_t residue(const Words& w) {
  constexpr std::uint64_t q = (std::uint64_t{1} << e) - 1;
  const auto fold = [](u128 x) {
    std::uint64_t r = static_cast<std::uint64_t>(x & q) + static_cast<std::uint64_t>(x >> e);
    r = (r & q) + (r >> e);
    return r >= q ? r - q : r;
  };
  const std::uint64_t base = decimal::kBase % q;
  std::uint64_t v = 0;
  for (std::size_t i = w.size(); i-- > 0;) v = fold(static_cast<u128>(v) * base + w[i] % q);
  return v;
}

// after == before + a * b modulo a Mersenne prime q = 2^e - 1, e <= 61 (the
// sum fits the result's words: no reduction modulo 10^(19 rn) comes between).
template <int e>
bool matches_modulo(const Words& after, const Words& before, const Words& a, const Words& b) {
  constexpr std::uint64_t q = (std::uint64_t{1} << e) - 1;
  const u128 want = (residue<e>(before) + static_cast<u128>(residue<e>(a)) * residue<e>(b)) % q;
  return residue<e>(after) == static_cast<std::uint64_t>(want);
}

// w repeated to n words.
Words repeated(const Words& w, std::size_t n) {
  Words out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = w[i % w.size()];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned choice = data[0], more = data[3];
  const bool decimal = choice & 1, portable = choice & 2, accumulate = choice & 4, shrunk = choice & 128;
  static const int kBits[8] = {0, 50, 51, 57, 61, 62, 63, 0};
  const unsigned threads = (more & 3) == 0 ? 1 : (more & 3) + 1;
  const bool largest_target = more & 4, long_product = (more & 0x78) == 0x78, by_factor = more & 128;
  const std::size_t split = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
  const std::uint64_t top = decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Words words;
  for (std::size_t i = 4; i < size && words.size() < kInputWords;) {
    const unsigned t = data[i];
    if (t >= 0xF0) {
      words.insert(words.end(), (t & 7) * 64 + 64, (t & 8) ? top : 0);
      ++i;
      continue;
    }
    // The next 8 bytes (fewer at the input's end, the word's top ones 0),
    // least significant first: the same words from an input on every host.
    std::uint8_t bytes[8] = {};
    const std::size_t take = size - i - 1 < 8 ? size - i - 1 : 8;
    std::memcpy(bytes, data + i + 1, take);
    const std::uint64_t w = byte_order::load_little(bytes);
    words.push_back(decimal ? w % decimal::kBase : w);
    i += 1 + take;
  }
  if (words.size() < 2) return 0;
  const std::size_t cut = 1 + split % (words.size() - 1);
  Words a(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(cut)),
      b(words.begin() + static_cast<std::ptrdiff_t>(cut), words.end());

  ProductOptions options;
  // A long product takes the AVX2 kernels where there are: the portable ones,
  // instrumented, are far slower, and the short products cover them.
  options.portable = portable && !long_product;
  options.coefficient_bits = kBits[(choice >> 3) & 7];
  if (choice & 64) options.primes = 4;
  if (long_product) {
    // Past 2^21 coefficients of `bits` bits (decimal: a word each; binary:
    // the widest, 64, for these lengths), in the ratio of a's words to b's
    // but no more than 5 to 1, so that the product is one transform rather
    // than pieces.
    const std::size_t bits =
        !decimal && options.coefficient_bits ? static_cast<std::size_t>(options.coefficient_bits) : 64;
    const std::size_t total = (kLongCoefficients * bits + 63) / 64 + 2 + split % 4096;
    const std::size_t na = std::clamp(total * a.size() / (a.size() + b.size()), total / 6, total - total / 6);
    a = repeated(a, na);
    b = repeated(b, total - na);
  }
  const std::size_t na = a.size(), nb = b.size(), rn = na + nb + (accumulate ? 1 : 0);
  const Radix radix = decimal ? Radix::decimal : Radix::binary;
  if (shrunk) {
    // The shortest transform that holds the product, halved once or twice
    // (once for a long product, whose pieces would take long), but no
    // shorter than 2^4 coefficients, the least transform.
    int bits = 4;
    for (;; ++bits) {
      options.transform_bits = bits;
      if (bits == ntt::kRootBits || ntt::one_transform(radix, na, nb, options)) break;
    }
    options.transform_bits = std::max(4, bits - (long_product || !(split & 0x8000) ? 1 : 2));
  }

  Words r(rn, 0);
  if (accumulate) {
    for (std::size_t i = 0; i + 1 < rn; ++i) r[i] = largest_target ? top : words[i % words.size()];
  }
  const Words before = r;
  if (by_factor) {
    const ntt::Factor factor(radix, b.data(), nb, na, team(threads), options);
    factor.multiply(r.data(), rn, a.data(), na, accumulate, team(threads));
  } else {
    ntt::multiply(radix, r.data(), rn, a.data(), na, b.data(), nb, accumulate, team(threads), options);
  }
  if (decimal) {
    for (const std::uint64_t d : r)
      if (d > top) fail("a word of the decimal product is not a digit", na, nb);
    if (na * nb > kSchoolbookMost) {
      if (!matches_modulo<61>(r, before, a, b) || !matches_modulo<31>(r, before, a, b))
        fail("the decimal product differs modulo a prime", na, nb);
      return 0;
    }
    Words want = before;
    decimal::multiply_basecase(want.data(), rn, a.data(), na, b.data(), nb, true);
    if (r != want) fail("the decimal product differs from the schoolbook", na, nb);
    return 0;
  }
  Words want = before, p(na + nb);
  if (na >= nb) {
    mpn_mul(p.data(), a.data(), static_cast<mp_size_t>(na), b.data(), static_cast<mp_size_t>(nb));
  } else {
    mpn_mul(p.data(), b.data(), static_cast<mp_size_t>(nb), a.data(), static_cast<mp_size_t>(na));
  }
  p.resize(rn, 0);
  mpn_add_n(want.data(), want.data(), p.data(), static_cast<mp_size_t>(rn));
  if (r != want) fail("the product differs from GMP's", na, nb);
  return 0;
}
