// The transform product against GMP's mpn_mul (binary) and the base-10^19
// schoolbook (decimal; itself checked against GMP's values): random sizes,
// every transform length boundary, lopsided shapes, squares, accumulation,
// both instruction sets and several thread counts; and the coefficient
// bounds at their edges, where every word is the largest digit, against the
// closed form (B^n - 1)(B^m - 1) = B^(n+m) - B^n - B^m + 1; every way the
// CRT is taken; and products cut past the longest transform (lowered, so
// that they are cut at small sizes).

#include "ntt_product.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decimal_words.h"
#include "engine_common.h"
#include "ntt_kernels.h"
#include "ntt_plan.h"
#include "workers.h"

namespace {

using Words = std::vector<std::uint64_t>;
constexpr std::uint64_t kSeed = 20261223;

// Random words biased toward the hard cases: runs of the largest digit and
// of zeros, and the largest digit alone.
Words random_words(std::size_t n, Radix radix, std::mt19937_64& random) {
  const std::uint64_t top = radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Words w(n);
  const unsigned kind = random() % 4;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = random() % 8;
    std::uint64_t v = random();
    if (radix == Radix::decimal) v %= decimal::kBase;
    if (kind == 1 || (kind == 3 && r < 2)) v = top;
    if (kind == 2 && r < 4) v = 0;
    w[i] = v;
  }
  if (w[n - 1] == 0) w[n - 1] = 1;
  return w;
}

// Under the sanitizers everything runs ten to fifty times slower: the
// sizes shrink.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kScale = 8;
constexpr bool kSanitized = true;
#else
constexpr std::size_t kScale = 1;
constexpr bool kSanitized = false;
#endif

// The value of w in base B modulo q, by Horner's rule.
std::uint64_t residue(const Words& w, std::uint64_t base_mod_q, std::uint64_t q) {
  std::uint64_t v = 0;
  for (std::size_t i = w.size(); i-- > 0;)
    v = static_cast<std::uint64_t>((static_cast<u128>(v) * base_mod_q + w[i] % q) % q);
  return v;
}

// For decimal products too long for the schoolbook: after == before + a * b
// modulo three primes near 2^61, and every word a digit.
::testing::AssertionResult decimal_matches(const Words& after, const Words& before, const Words& a,
                                           const Words& b) {
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i] >= decimal::kBase) return ::testing::AssertionFailure() << "word " << i << " is not a digit";
  for (const std::uint64_t q : {2305843009213693951u, 2305843009213693921u, 2305843009213693907u}) {
    const std::uint64_t bq = decimal::kBase % q;
    const u128 want = (residue(before, bq, q) + static_cast<u128>(residue(a, bq, q)) * residue(b, bq, q)) % q;
    if (residue(after, bq, q) != static_cast<std::uint64_t>(want))
      return ::testing::AssertionFailure() << "differs modulo " << q;
  }
  return ::testing::AssertionSuccess();
}

// The expected r + a * b over rn words (decimal: small shapes only).
Words expected(Radix radix, const Words& r0, const Words& a, const Words& b) {
  const std::size_t rn = r0.size();
  Words p(rn, 0);
  if (radix == Radix::binary) {
    const Words& x = a.size() >= b.size() ? a : b;
    const Words& y = a.size() >= b.size() ? b : a;
    Words full(x.size() + y.size());
    mpn_mul(full.data(), x.data(), static_cast<mp_size_t>(x.size()), y.data(), static_cast<mp_size_t>(y.size()));
    std::copy(full.begin(), full.end(), p.begin());
    mpn_add_n(p.data(), p.data(), r0.data(), static_cast<mp_size_t>(rn));
  } else {
    p = r0;
    decimal::multiply_basecase(p.data(), rn, a.data(), a.size(), b.data(), b.size(), true);
  }
  return p;
}

struct Case {
  std::size_t na, nb;
};

std::string describe(const Case& c, Radix radix, unsigned threads, bool portable) {
  return std::string(radix == Radix::binary ? "binary " : "decimal ") + std::to_string(c.na) + " x " +
         std::to_string(c.nb) + ", threads " + std::to_string(threads) + (portable ? ", portable" : "");
}

// One product checked: plain, then accumulated onto random digits with a
// few words more than it needs (the carry runs into them).
void check(const Case& c, Radix radix, unsigned threads, bool portable, std::mt19937_64& random,
           const ProductOptions& extra = {}) {
  SCOPED_TRACE(describe(c, radix, threads, portable));
  const Words a = random_words(c.na, radix, random), b = random_words(c.nb, radix, random);
  Workers workers(threads);
  ProductOptions options = extra;
  options.portable = portable;
  const bool modular = radix == Radix::decimal && c.na * c.nb > 4000000;
  Words r(c.na + c.nb, 0xDEAD);
  ntt::multiply(radix, r.data(), r.size(), a.data(), c.na, b.data(), c.nb, false, threads > 1 ? &workers : nullptr,
                options);
  if (modular) {
    ASSERT_TRUE(decimal_matches(r, Words(c.na + c.nb, 0), a, b));
  } else {
    ASSERT_TRUE(r == expected(radix, Words(c.na + c.nb, 0), a, b));
  }
  Words acc = random_words(c.na + c.nb + 2, radix, random);
  acc[acc.size() - 1] = acc[acc.size() - 2] = 0;  // room for the sum
  const Words before = acc;
  ntt::multiply(radix, acc.data(), acc.size(), a.data(), c.na, b.data(), c.nb, true, threads > 1 ? &workers : nullptr,
                options);
  if (modular) {
    ASSERT_TRUE(decimal_matches(acc, before, a, b));
  } else {
    ASSERT_TRUE(acc == expected(radix, before, a, b));
  }
}

TEST(NttProduct, DecimalSchoolbookMatchesGmp) {
  std::mt19937_64 random(kSeed);
  for (int round = 0; round < 200; ++round) {
    const std::size_t na = 1 + random() % 40, nb = 1 + random() % 40;
    const Words a = random_words(na, Radix::decimal, random), b = random_words(nb, Radix::decimal, random);
    Words r(na + nb);
    decimal::multiply_basecase(r.data(), r.size(), a.data(), na, b.data(), nb, false);
    // Each side's value from its digits, by GMP, in base 10^19.
    auto value = [](const Words& w, mpz_t z) {
      mpz_set_ui(z, 0);
      for (std::size_t i = w.size(); i-- > 0;) {
        mpz_mul_ui(z, z, 10000000000u);
        mpz_mul_ui(z, z, 1000000000u);
        mpz_add_ui(z, z, w[i]);
      }
    };
    mpz_t x, y, z;
    mpz_inits(x, y, z, nullptr);
    value(a, x);
    value(b, y);
    mpz_mul(x, x, y);
    value(r, z);
    EXPECT_EQ(mpz_cmp(x, z), 0) << na << " x " << nb;
    for (std::uint64_t d : r) EXPECT_LT(d, decimal::kBase);
    mpz_clears(x, y, z, nullptr);
  }
}

// Random shapes, small to large, both bases, both instruction sets.
TEST(NttProduct, RandomShapesMatch) {
  std::mt19937_64 random(kSeed + 1);
  for (int round = 0; round < 240; ++round) {
    const std::size_t most = round < 160 ? 300 : round < 220 ? 6000 : 70000 / kScale;
    Case c{1 + random() % most, 0};
    c.nb = round % 5 == 0 ? c.na : 1 + random() % c.na;
    if (round % 2) std::swap(c.na, c.nb);
    const Radix radix = round % 3 == 0 ? Radix::decimal : Radix::binary;
    const bool portable = round % 4 == 1 && most <= 6000;
    check(c, radix, 1 + round % 3, portable, random);
  }
}

// Product lengths at every power of two from 16 to 2^18 and one either
// side: the transform's length, its truncation (to 16, or to a row), and the
// change from the whole transform to rows and columns (past 2^13).
TEST(NttProduct, EveryLengthBoundary) {
  std::mt19937_64 random(kSeed + 2);
  for (int k = 4; k <= (kSanitized ? 15 : 18); ++k) {
    for (int delta : {-1, 0, 1}) {
      const std::size_t length = (std::size_t{1} << k) + static_cast<std::size_t>(delta);  // na + nb - 1
      for (const Case c : {Case{length / 2 + 1, length - length / 2}, Case{length - 2, 3}}) {
        check(c, Radix::binary, k > 14 ? 3 : 1, false, random);
        check(c, Radix::decimal, k > 14 ? 3 : 1, false, random);
      }
    }
  }
}

// Lopsided shapes: a long operand by one of a few words, and in between.
TEST(NttProduct, LopsidedShapes) {
  std::mt19937_64 random(kSeed + 3);
  for (const Case c : {Case{100000, 1}, Case{1, 100000}, Case{50000, 2}, Case{70001, 17}, Case{9000, 4500},
                       Case{130000 / kScale, 300}}) {
    check(c, Radix::binary, 2, false, random);
    check(c, Radix::decimal, 2, false, random);
  }
}

TEST(NttProduct, Squares) {
  std::mt19937_64 random(kSeed + 4);
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{4097}, 60000 / kScale}) {
    for (const Radix radix : {Radix::binary, Radix::decimal}) {
      SCOPED_TRACE(std::to_string(n));
      const Words a = random_words(n, radix, random);
      Words r(2 * n);
      ntt::multiply(radix, r.data(), r.size(), a.data(), n, a.data(), n, false, nullptr);
      if (radix == Radix::decimal && n > 2000) {
        EXPECT_TRUE(decimal_matches(r, Words(2 * n, 0), a, a));
      } else {
        EXPECT_TRUE(r == expected(radix, Words(2 * n, 0), a, a));
      }
    }
  }
}

// Products whose last coefficient is just past R = p_0 p_1: Garner's digits
// of it above the first are 0 or 1 and then 1, and its digit sum in base
// 10^19 is below 10^19, with no carry out, so that the digit past it takes
// only R's higher digit (the carry alone would say nothing is left).  Its
// operands' words are x and y, x y in [R, R + x), and zeros below them.
TEST(NttProduct, DigitPastTheLastCoefficient) {
  mpz_t r, x, y;
  mpz_inits(r, x, y, nullptr);
  mpz_set_ui(r, ntt::kPrimes[0]);
  mpz_mul_ui(r, r, ntt::kPrimes[1]);
  mpz_sqrt(x, r);
  mpz_add_ui(x, x, 1);
  mpz_cdiv_q(y, r, x);
  const std::uint64_t wx = mpz_get_ui(x), wy = mpz_get_ui(y);
  mpz_clears(r, x, y, nullptr);
  ASSERT_LT(wy, decimal::kBase);
  std::mt19937_64 random(kSeed + 11);
  for (const bool accumulate : {false, true})
    for (const std::size_t below : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(below) + " zero words below, accumulate " + std::to_string(accumulate));
      Words a(below + 1, 0), b(below + 1, 0);
      a[below] = wx;
      b[below] = wy;
      Words acc(a.size() + b.size() + 2, 0);
      // Random low words: the top one, where the product lands, stays zero.
      if (accumulate)
        for (std::size_t i = 0; i < 2 * below; ++i) acc[i] = random() % decimal::kBase;
      const Words before = acc;
      ntt::multiply(Radix::decimal, acc.data(), acc.size(), a.data(), a.size(), b.data(), b.size(), true, nullptr);
      EXPECT_TRUE(acc == expected(Radix::decimal, before, a, b));
    }
}

// The same products on 1, 2, 3 and 16 threads, large enough for every pass
// to be shared.
TEST(NttProduct, ThreadCounts) {
  for (const unsigned threads : {1u, 2u, 3u, 5u, 15u, 16u}) {
    std::mt19937_64 random(kSeed + 5);
    check({300000 / kScale, 200000 / kScale}, Radix::binary, threads, false, random);
    check({150000 / kScale, 150000 / kScale}, Radix::decimal, threads, false, random);
  }
}

// The two instruction sets give the same words (both checked against GMP).
TEST(NttProduct, PortableKernels) {
  if (!ntt::have_avx2()) GTEST_SKIP() << "no AVX2 and FMA here: every product above is portable";
  std::mt19937_64 random(kSeed + 6);
  for (const Case c : {Case{1, 1}, Case{5000, 3000}, Case{20000, 20000}}) {
    check(c, Radix::binary, 2, true, random);
    check(c, Radix::decimal, 2, true, random);
  }
}

// Narrower binary coefficients than the bound needs, and four primes where
// three would do: the bit packing at every width and the four-prime CRT.
TEST(NttProduct, ForcedWidthsAndPrimes) {
  std::mt19937_64 random(kSeed + 7);
  for (int bits : {50, 51, 57, 61, 62, 63}) {
    ProductOptions o;
    o.coefficient_bits = bits;
    SCOPED_TRACE(std::to_string(bits) + " bits");
    check({3000 + random() % 3000, 1 + random() % 3000}, Radix::binary, 1, false, random, o);
    check({20000, 19000}, Radix::binary, 3, false, random, o);
  }
  ProductOptions four;
  four.primes = 4;
  for (const Case c : {Case{1, 1}, Case{300, 200}, Case{5000, 5000}, Case{30000, 20000}})
    check(c, Radix::decimal, 2, false, random, four);
}

// Every way the CRT is taken, at the sizes where the choice changes: a
// split transform on one thread of up to kGarnerMost outputs keeps every
// prime (Garner's digits in one pass), one just past it accumulates the CRT
// a prime at a time with no helper threads, and so does a threaded one.
TEST(NttProduct, EveryCrtPath) {
  struct Path {
    const char* name;
    Case shape;
    unsigned threads;
    bool garner;
  };
  const std::size_t half = ntt::kGarnerMost / 2;
  std::mt19937_64 random(kSeed + 9);
  for (const Path path : {Path{"Garner's at its edge", {half, half}, 1, true},
                          Path{"accumulated, one thread, just past", {half + 1, half + 1}, 1, false},
                          Path{"accumulated, one thread, lopsided", {3 * half, half}, 1, false},
                          Path{"accumulated, threaded", {half + 1, half + 1}, 3, false}}) {
    for (const Radix radix : {Radix::binary, Radix::decimal}) {
      SCOPED_TRACE(path.name);
      const ntt::TransformPlan plan = ntt::make_plan(radix, path.shape.na + path.shape.nb, nullptr, path.shape.na,
                                                     nullptr, path.shape.nb, {}, path.threads);
      ASSERT_FALSE(plan.whole);
      ASSERT_EQ(plan.n <= ntt::kGarnerMost, path.garner) << plan.n << " outputs";
      check(path.shape, radix, path.threads, false, random);
    }
  }
}

// Products longer than one transform, with the longest lowered to 2^12 to
// 2^15 coefficients: both operands cut (just past the longest, two to one,
// many pieces), a lopsided pair whose pieces must stay within one
// transform, squares, and a Factor too long for one transform; both bases,
// one thread and three, both instruction sets.
TEST(NttProduct, CutPastTheLongestTransform) {
  std::mt19937_64 random(kSeed + 10);
  for (const int bits : {12, 14, 15}) {
    ProductOptions options;
    options.transform_bits = bits;
    const std::size_t top = std::size_t{1} << bits;
    for (const Radix radix : {Radix::binary, Radix::decimal}) {
      SCOPED_TRACE(std::to_string(bits) + " bits a transform");
      for (const Case c : {Case{top / 2 + 1, top / 2 + 1}, Case{top, top / 2}, Case{5 * top + 3, 3 * top + 1},
                           Case{top / 3, 7 * top}, Case{top * 2 / 5, 9 * top}}) {
        const std::size_t na = std::max(c.na, c.nb), nb = std::min(c.na, c.nb);
        EXPECT_NE(ntt::cut_product(radix, na, nb, options).kind, ntt::Cut::one) << na << " x " << nb;
        check(c, radix, c.na % 2 ? 3 : 1, bits == 12 && ntt::have_avx2(), random, options);
      }
      // Squares: the pairs of pieces on the diagonal are squares too.
      for (const std::size_t n : {top / 2 + 5, 3 * top}) {
        const Words a = random_words(n, radix, random);
        Words r(2 * n, 7);
        ntt::multiply(radix, r.data(), r.size(), a.data(), n, a.data(), n, false, nullptr, options);
        if (radix == Radix::decimal) {
          EXPECT_TRUE(decimal_matches(r, Words(2 * n, 0), a, a)) << n;
        } else {
          EXPECT_TRUE(r == expected(radix, Words(2 * n, 0), a, a)) << n;
        }
      }
      // A Factor whose products pass the longest transform keeps b and cuts
      // them.
      const std::size_t nb = top, na_most = 2 * top;
      const Words b = random_words(nb, radix, random), a = random_words(na_most, radix, random);
      Workers workers(3);
      const ntt::Factor factor(radix, b.data(), nb, na_most, &workers, options);
      Words r(na_most + nb, 3), sq(2 * nb, 3);
      factor.multiply(r.data(), r.size(), a.data(), na_most, false, &workers);
      factor.square(sq.data(), &workers);
      if (radix == Radix::decimal) {
        EXPECT_TRUE(decimal_matches(r, Words(r.size(), 0), a, b));
        EXPECT_TRUE(decimal_matches(sq, Words(sq.size(), 0), b, b));
      } else {
        EXPECT_TRUE(r == expected(radix, Words(r.size(), 0), a, b));
        EXPECT_TRUE(sq == expected(radix, Words(sq.size(), 0), b, b));
      }
    }
  }
}

// (B^n - 1)(B^m - 1) in words, B the base.
Words all_largest_product(std::size_t n, std::size_t m, Radix radix) {
  const std::uint64_t top = radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Words p(n + m, 0);
  // B^(n+m) - B^n - B^m + 1, n >= m: 1 at word 0, 0 up to m, B - 1 from m
  // on but B - 2 at n.
  if (n < m) std::swap(n, m);
  p[0] = 1;
  for (std::size_t i = m; i < n + m; ++i) p[i] = top;
  p[n] -= 1;
  return p;
}

// Every word the largest digit, at the longest shorter operand each choice
// allows: binary with 64-bit coefficients (three primes), and just past it
// (63 bits); decimal with three primes at their limit; a lopsided pair.
TEST(NttProduct, CoefficientBoundsAtTheirEdges) {
  struct Edge {
    Radix radix;
    std::size_t n, m;
  };
  if (kSanitized) GTEST_SKIP() << "products of tens of millions of words";
  // log2(P/2) = 148.9998 for the three primes: 64-bit coefficients take up
  // to 2096808 terms, and decimal ones (10^19 - 1)^2 up to 7101849 (the
  // plan's bound is log2 terms + 2 b, or + 126.24, below log2(P/2)).
  const std::size_t binary_64 = 2096808, decimal_3 = 7101849;
  for (const Edge e : {Edge{Radix::binary, binary_64, binary_64}, Edge{Radix::binary, binary_64 + 1, binary_64 + 1},
                       Edge{Radix::binary, 3 * binary_64, binary_64}, Edge{Radix::decimal, decimal_3, decimal_3},
                       Edge{Radix::decimal, decimal_3 + 1, decimal_3 + 1}}) {
    SCOPED_TRACE(std::string(e.radix == Radix::binary ? "binary " : "decimal ") + std::to_string(e.n) + " x " +
                 std::to_string(e.m));
    const std::uint64_t top = e.radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
    const Words a(e.n, top), b(e.m, top);
    Words r(e.n + e.m);
    Workers workers(16);
    ntt::multiply(e.radix, r.data(), r.size(), a.data(), e.n, b.data(), e.m, false, &workers);
    const Words want = all_largest_product(e.n, e.m, e.radix);
    const auto at = std::mismatch(r.begin(), r.end(), want.begin()).first - r.begin();
    EXPECT_TRUE(r == want) << "first difference at word " << at;
  }
}

}  // namespace
