// The transform product at the few inputs where one of its steps meets its
// tightest value, which random words and length sweeps (ntt_product_test.cpp)
// almost never produce: a coefficient far into the CRT's room, a carry that
// runs from the first word to the last, a negative carry out of one of the
// accumulated CRT's ranges, a lopsided product's last piece of one word, and
// the forward transform's first output fed its largest residues at every
// level.  Each product is checked word for word against GMP.

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decimal_words.h"
#include "ntt_kernels.h"
#include "ntt_product.h"
#include "workers.h"

namespace {

using Words = std::vector<std::uint64_t>;

constexpr std::uint64_t kSeed = 20270105;

// The product's primes, in the order its CRT takes them: a product of
// three uses the first three, of four all of them.  The fixtures below
// need the last one's multiples and the smallest one's half.
constexpr std::uint64_t kPrimes[4] = {0x3fff340000001, 0x3fff300000001, 0x3ffeec0000001, 0x3ffed00000001};

std::uint64_t largest(Radix radix) { return radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0}; }

std::string name(Radix radix) { return radix == Radix::binary ? "binary" : "decimal"; }

// Random digits, a third of them the largest and a sixth zero.
Words random_words(std::size_t n, Radix radix, std::mt19937_64& random) {
  Words w(n);
  for (auto& v : w) {
    const unsigned kind = random() % 6;
    v = kind < 2 ? largest(radix) : kind == 2 ? 0 : random();
    if (radix == Radix::decimal) v %= decimal::kBase;
  }
  return w;
}

// ---------------------------------------------------------------------------
// GMP's values.  A decimal number goes to GMP and back as its digit
// characters, 19 to a word, zero-filled.

void decimal_to_mpz(const Words& w, mpz_t z) {
  std::string text;
  text.reserve(19 * w.size() + 1);
  char word[24];
  for (std::size_t i = w.size(); i-- > 0;) {
    std::snprintf(word, sizeof word, "%019" PRIu64, w[i]);
    text += word;
  }
  mpz_set_str(z, text.c_str(), 10);
}

// z's last n words in base 10^19.
Words decimal_from_mpz(const mpz_t z, std::size_t n) {
  mpz_t low, modulus;
  mpz_inits(low, modulus, nullptr);
  mpz_ui_pow_ui(modulus, 10, 19 * n);
  mpz_mod(low, z, modulus);
  std::string text(mpz_sizeinbase(low, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, low);
  text.resize(text.find('\0'));
  mpz_clears(low, modulus, nullptr);
  text.insert(0, 19 * n - text.size(), '0');
  Words w(n);
  for (std::size_t i = 0; i < n; ++i) w[n - 1 - i] = std::stoull(text.substr(19 * i, 19));
  return w;
}

// before + a * b modulo base^rn, rn = before.size().
Words gmp_product(Radix radix, const Words& before, const Words& a, const Words& b) {
  const std::size_t rn = before.size();
  if (radix == Radix::binary) {
    const Words& x = a.size() >= b.size() ? a : b;
    const Words& y = a.size() >= b.size() ? b : a;
    Words full(std::max(rn, x.size() + y.size()), 0);
    if (&a == &b) {
      mpn_sqr(full.data(), a.data(), static_cast<mp_size_t>(a.size()));
    } else {
      mpn_mul(full.data(), x.data(), static_cast<mp_size_t>(x.size()), y.data(), static_cast<mp_size_t>(y.size()));
    }
    full.resize(rn);
    mpn_add_n(full.data(), full.data(), before.data(), static_cast<mp_size_t>(rn));
    return full;
  }
  mpz_t x, y, r;
  mpz_inits(x, y, r, nullptr);
  decimal_to_mpz(a, x);
  decimal_to_mpz(b, y);
  decimal_to_mpz(before, r);
  mpz_addmul(r, x, y);
  Words out = decimal_from_mpz(r, rn);
  mpz_clears(x, y, r, nullptr);
  return out;
}

// r, with rn = r.size(), (+)= a * b by the transform, on `threads` threads.
void transform_product(Words& r, const Words& a, const Words& b, Radix radix, bool accumulate, unsigned threads,
                       const ProductOptions& options = {}) {
  Workers workers(threads);
  ntt::multiply(radix, r.data(), r.size(), a.data(), a.size(), b.data(), b.size(), accumulate,
                threads > 1 ? &workers : nullptr, options);
}

::testing::AssertionResult same_words(const Words& got, const Words& want) {
  const auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  if (static_cast<std::size_t>(at) == got.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "word " << at << " of " << got.size() << " is " << got[at] << ", not "
                                       << want[at];
}

// ---------------------------------------------------------------------------
// The CRT's room.  The accumulated CRT finds k = floor(sum s_i / p_i) from
// 12-bit fractions of the shares, with a quarter added, and a coefficient x
// = sum s_i M_i - k P comes out right only when x/P plus that quarter stays
// below 1: the plan keeps every coefficient below P/2, and this is the
// margin.  A square of n words of 2^64 - 1 has a middle coefficient of n
// (2^64 - 1)^2, past 3P/4 (for three primes) from n = 3145213 on; at n =
// 3145378 it passes by more than the fractions' error, so a plan that took
// 64-bit fields here (allowing up to P instead of P/2) would be wrong in the
// middle words.  The smallest such square; more than 2^21 coefficients, so
// one thread takes the accumulated CRT too.
TEST(NttEdges, CoefficientPastThreeQuartersOfTheRoom) {
  constexpr std::size_t kWords = 3145378;
  const Words a(kWords, largest(Radix::binary));
  const Words want = gmp_product(Radix::binary, Words(2 * kWords, 0), a, a);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Words r(2 * kWords);
    transform_product(r, a, a, Radix::binary, false, threads);
    EXPECT_TRUE(same_words(r, want));
  }
}

// ---------------------------------------------------------------------------
// A carry from the first word to the last: r = B^(rn-1) - 1 (every word the
// largest digit but the top one, zero) plus a * b with a_0 b_0 = 1 mod B,
// so that adding coefficient 0 carries through every word into the top
// one, past the product's own words (rn = na + nb + above).  Whole
// transforms (up to 2^13 coefficients) and a split one on one thread take
// the CRT by Garner's digits, in one pass; the split one on two threads the
// accumulated CRT, in ranges of coefficients.  There the carry reaches the
// top word through the last range's own words past the coefficients, or
// (operands whose words from `live` on are zero) as what the first range
// hands on to the words above it.
struct CarryCase {
  std::size_t na, nb;
  unsigned threads;
  std::size_t above;
  std::size_t live = 0;  // 0: every word
};
constexpr CarryCase kCarryToTheTopCases[] = {{100, 100, 1, 1},   {5000, 3000, 1, 1}, {5000, 3000, 2, 1},
                                             {6000, 3000, 1, 1}, {6000, 3000, 2, 1}, {3000, 6000, 2, 1},
                                             {6000, 3000, 1, 9}, {6000, 3000, 2, 9}, {6000, 3000, 2, 1, 1000}};

TEST(NttEdges, CarryRunsFromTheFirstWordToTheLast) {
  std::mt19937_64 random(kSeed);
  for (const Radix radix : {Radix::binary, Radix::decimal}) {
    for (const CarryCase& c : kCarryToTheTopCases) {
      SCOPED_TRACE(name(radix) + " " + std::to_string(c.na) + " x " + std::to_string(c.nb) + " in " +
                   std::to_string(c.na + c.nb + c.above) + " words, threads " + std::to_string(c.threads) +
                   (c.live ? ", zero from word " + std::to_string(c.live) : ""));
      Words a = random_words(c.na, radix, random), b = random_words(c.nb, radix, random);
      if (c.live) {
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(c.live), a.end(), 0);
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(c.live), b.end(), 0);
      }
      a[0] = b[0] = largest(radix);  // (B - 1)^2 = 1 mod B
      Words r(c.na + c.nb + c.above, largest(radix));
      r.back() = 0;
      const Words want = gmp_product(radix, r, a, b);
      ASSERT_EQ(want.back(), 1u);
      transform_product(r, a, b, radix, true, c.threads);
      EXPECT_TRUE(same_words(r, want));
    }
  }
}

// ---------------------------------------------------------------------------
// A negative carry out of a range of the accumulated decimal CRT.  Every
// prime's pass adds s_i M_i at each coefficient, and the last one also
// takes away k P; a coefficient x that is a multiple of the last prime has
// s = 0 there, so its digit gets only -k P_0 and, when x + k P_0 >= 10^19,
// the carry into the next digit is negative.
//
// The fixture: b = 1 + B^8191, so that below word 8191 the coefficients are
// a's words; a holds, every 256 words, five zeros (nothing else reaches the
// digit), x = the largest multiple of the last prime below 10^19, then a
// digit d.  At a range's end (word 4096 on two threads) the range hands on
// a carry of -1 and the next range has left that word 0: with d = 10^19 - 1
// the borrow runs on through it.  Within a range the next digit's rest is
// exactly the carry: with d = 0 it must not borrow.
struct BorrowCase {
  int primes;
};
constexpr BorrowCase kBorrowCases[] = {{3}, {4}};

TEST(NttEdges, DecimalBorrowAfterAMultipleOfTheLastPrime) {
  constexpr std::size_t kWords = 8192, kEvery = 256;
  std::mt19937_64 random(kSeed + 1);
  for (const BorrowCase& c : kBorrowCases) {
    SCOPED_TRACE(std::to_string(c.primes) + " primes");
    const std::uint64_t last = kPrimes[c.primes - 1];
    const std::uint64_t multiple = (decimal::kBase - 1) / last * last;
    Words a = random_words(kWords, Radix::decimal, random), b(kWords, 0);
    b[0] = b[kWords - 1] = 1;
    for (std::size_t q = kEvery; q < kWords; q += kEvery) {
      std::fill(a.begin() + static_cast<std::ptrdiff_t>(q - 6), a.begin() + static_cast<std::ptrdiff_t>(q - 1), 0);
      a[q - 1] = multiple;
      a[q] = q / kEvery % 2 == 0 ? decimal::kBase - 1 : 0;
    }
    const Words want = gmp_product(Radix::decimal, Words(2 * kWords, 0), a, b);
    ProductOptions options;
    options.primes = c.primes;
    Words r(2 * kWords);
    transform_product(r, a, b, Radix::decimal, false, 2, options);
    EXPECT_TRUE(same_words(r, want));
  }
}

// ---------------------------------------------------------------------------
// Lopsided products, made in pieces of max(3 nb, 8192) words of the longer
// operand, whose last piece is a single word; plain and accumulated.
struct PieceCase {
  std::size_t na, nb;
};
constexpr PieceCase kLastPieceOfOneWordCases[] = {
    {3 * 8192 + 1, 5}, {5, 3 * 8192 + 1}, {2 * 8192 + 1, 1}, {3 * 9000 + 1, 3000}};

TEST(NttEdges, LopsidedProductWhoseLastPieceIsOneWord) {
  std::mt19937_64 random(kSeed + 2);
  for (const Radix radix : {Radix::binary, Radix::decimal}) {
    for (const PieceCase& c : kLastPieceOfOneWordCases) {
      for (const unsigned threads : {1u, 2u}) {
        for (const bool accumulate : {false, true}) {
          SCOPED_TRACE(name(radix) + " " + std::to_string(c.na) + " x " + std::to_string(c.nb) + ", threads " +
                       std::to_string(threads) + (accumulate ? ", accumulated" : ""));
          Words a = random_words(c.na, radix, random), b = random_words(c.nb, radix, random);
          a.back() = b.back() = largest(radix);
          Words r(c.na + c.nb + 1, 0);
          if (accumulate) {
            r = random_words(r.size(), radix, random);
            r[r.size() - 1] = r[r.size() - 2] = 0;
          }
          const Words want = gmp_product(radix, r, a, b);
          transform_product(r, a, b, radix, accumulate, threads);
          EXPECT_TRUE(same_words(r, want));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The forward transform's first output.  Along block 0 every twiddle is 1,
// and the first output of each two-level butterfly is its first input plus
// the residues of two others: it stays within its bound only because that
// first input is reduced at every step.  A square of 2^19 words (a
// transform of 2^20: columns, then rows) whose non-zero words are exactly
// the inputs that reach that output one step at a time, words 0 and 2^j for
// j < 19, each the largest odd residue below half the smallest prime: an
// unreduced first input would sum twenty of them, about 10p, past 2^53.
struct PathCase {
  bool portable;
};
constexpr PathCase kKernelSets[] = {{true}, {false}};

TEST(NttEdges, ForwardFirstOutputFedItsLargestResidues) {
  constexpr std::size_t kWords = std::size_t{1} << 19;
  const std::uint64_t half = kPrimes[2] / 2;  // the smallest of the three
  const std::uint64_t residue = half % 2 ? half : half - 1;
  Words a(kWords, 0);
  a[0] = residue;
  for (std::size_t j = 1; j < kWords; j *= 2) a[j] = residue;
  const Words want = gmp_product(Radix::binary, Words(2 * kWords, 0), a, a);
  for (const PathCase& c : kKernelSets) {
    SCOPED_TRACE(c.portable ? "portable kernels" : "AVX2 kernels");
    if (!c.portable && !ntt::have_avx2()) {
      std::printf("no AVX2 and FMA here: the portable kernels only\n");
      continue;
    }
    ProductOptions options;
    options.portable = c.portable;
    Words r(2 * kWords);
    transform_product(r, a, a, Radix::binary, false, 1, options);
    EXPECT_TRUE(same_words(r, want));
  }
}

}  // namespace
