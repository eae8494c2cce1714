// The transform product's plan at every length, without the gigabytes: for
// every k from 4 to past the longest transform, both bases, three and four
// primes, the plan's bounds (the transform within the primes' roots, rows
// and columns within the twiddle tables, the coefficients within the CRT's
// bound, checked exactly by GMP) and, past one transform, the cut into
// pieces that each fit.  Then the coefficient width and the prime count at
// the exact sizes where they change, and the rows' twiddles from both
// kernel sets against a plain power computation at row lengths up to past
// the tables.

#include "ntt_plan.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_common.h"
#include "ntt_kernels.h"
#include "ntt_primes.h"

namespace {

std::string name_of(Radix radix) { return radix == Radix::binary ? "binary" : "decimal"; }

// P, the product of the first np primes.
void modulus(mpz_t P, int np) {
  mpz_set_ui(P, 1);
  for (int i = 0; i < np; ++i) mpz_mul_ui(P, P, ntt::kPrimes[i]);
}

// Whether terms coefficient products of the plan's width, each as large as
// it may be, stay below P/2: terms (2^bits - 1)^2, or terms (10^19 - 1)^2
// for decimal, times 2 < P.
bool within_crt(std::size_t terms, int bits, Radix radix, int np) {
  mpz_t top, bound, P;
  mpz_inits(top, bound, P, nullptr);
  if (radix == Radix::decimal) {
    mpz_set_ui(top, decimal::kBase - 1);
  } else {
    mpz_ui_pow_ui(top, 2, static_cast<unsigned long>(bits));
    mpz_sub_ui(top, top, 1);
  }
  mpz_mul(bound, top, top);
  mpz_mul_ui(bound, bound, terms);
  mpz_mul_ui(bound, bound, 2);
  modulus(P, np);
  const bool ok = mpz_cmp(bound, P) < 0;
  mpz_clears(top, bound, P, nullptr);
  return ok;
}

// The twiddles the tables reach, T[t] for t below these: the table, or with
// its high part the products of the two.
constexpr std::size_t kTableReach = std::size_t{1} << ntt::kTableBits;
constexpr std::size_t kWithHighReach = kTableReach << ntt::kHighTableBits;

// Every bound a plan of one transform must keep, for the product of na and
// nb words it was made for.
void check_plan(const ntt::TransformPlan& plan, std::size_t na, std::size_t nb, Radix radix, int forced_primes) {
  // The coefficients and the CRT: every coefficient below P/2, exactly.
  ASSERT_TRUE(plan.np == 3 || plan.np == 4);
  if (forced_primes == 4) {
    EXPECT_EQ(plan.np, 4);
  }
  if (radix == Radix::binary) {
    EXPECT_EQ(plan.np, 3);
    EXPECT_GE(plan.bits, ntt::kMinCoefficientBits);
    EXPECT_LE(plan.bits, 64);
    EXPECT_EQ(plan.a.terms, (na * 64 + plan.bits - 1) / plan.bits);
    EXPECT_EQ(plan.b.terms, (nb * 64 + plan.bits - 1) / plan.bits);
  } else {
    EXPECT_EQ(plan.bits, 64);
    EXPECT_EQ(plan.a.terms, na);
    EXPECT_EQ(plan.b.terms, nb);
  }
  EXPECT_TRUE(within_crt(std::min(plan.a.terms, plan.b.terms), plan.bits, radix, plan.np));
  EXPECT_EQ(plan.length, plan.a.terms + plan.b.terms - 1);
  // The transform: the power of two at or above the length, within the
  // primes' roots.
  EXPECT_LE(plan.k, ntt::kRootBits);
  EXPECT_GE(std::size_t{1} << plan.k, plan.length);
  if (plan.k > 4) {
    EXPECT_LT(std::size_t{1} << (plan.k - 1), plan.length);
  }
  EXPECT_GE(plan.n, plan.length);
  EXPECT_LE(plan.n, std::size_t{1} << plan.k);
  if (plan.whole) {
    EXPECT_LE(plan.k, ntt::kWholeBits);
    // Every level from the table: its last has 2^(k-1) blocks.
    EXPECT_LE(std::size_t{1} << (plan.k - 1), kTableReach);
    EXPECT_LE(ntt::twiddle_reach(plan), kTableReach);
    EXPECT_EQ(plan.n % 16, 0u);
    return;
  }
  EXPECT_GT(plan.k, ntt::kWholeBits);
  EXPECT_EQ(plan.k1 + plan.k2, plan.k);
  EXPECT_EQ(plan.rows, std::size_t{1} << plan.k1);
  EXPECT_EQ(plan.cols, std::size_t{1} << plan.k2);
  // A column's last level has 2^(k1-1) blocks, twiddles from the table; a
  // row's last level 2^(k2-1), from the table and its high part.
  EXPECT_LE(std::size_t{1} << (plan.k1 - 1), kTableReach);
  EXPECT_LE(std::size_t{1} << (plan.k2 - 1), kWithHighReach) << "rows of 2^" << plan.k2 << " past the twiddle tables";
  EXPECT_LE(ntt::twiddle_reach(plan), kWithHighReach);
  EXPECT_EQ(plan.n % plan.cols, 0u);
  EXPECT_EQ(plan.cols % plan.group, 0u);
  EXPECT_GE(plan.group, std::min(plan.cols, ntt::kMinColumns));
}

// The largest s with an s x s product of this base whose coefficients fill
// at most 2^k terms, by the plan's own coefficient counts.
std::size_t largest_balanced(int k, Radix radix, const ProductOptions& options) {
  std::size_t lo = 1, hi = std::size_t{1} << k;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    bool fits = false;
    if (ntt::one_transform(radix, mid, mid, options)) {
      const ntt::TransformPlan plan = ntt::make_plan(radix, 2 * mid, nullptr, mid, nullptr, mid, options, 1);
      fits = plan.length <= std::size_t{1} << k;
    }
    (fits ? lo : hi) = mid;
  }
  return lo;
}

// The plan at the top of every transform length and just past it, for both
// bases and both prime counts, balanced and lopsided (a four times b), on
// one thread and on 16; from k = 31 on, past the longest transform, the
// cut's pieces.
TEST(NttPlan, EveryLengthKeepsItsBounds) {
  struct Shape {
    std::size_t na, nb;
  };
  for (int k = 4; k <= ntt::kRootBits + 1; ++k) {
    for (const Radix radix : {Radix::binary, Radix::decimal}) {
      for (const int primes : {0, 4}) {
        if (primes == 4 && radix == Radix::binary) continue;  // binary products take three
        ProductOptions options;
        options.primes = primes;
        const int top = std::min(k, ntt::kRootBits);
        const std::size_t s = largest_balanced(top, radix, options);
        std::vector<Shape> shapes = {{s, s}, {s + 1, s}};
        if (k > ntt::kRootBits) shapes = {{2 * s, 2 * s}, {3 * s + 7, s + 1}, {std::size_t{1} << 33, 5}};
        if (k > 6 && k <= ntt::kRootBits) shapes.push_back({s * 8 / 5, s * 2 / 5});  // four to one
        for (const Shape shape : shapes) {
          for (const unsigned threads : {1u, 16u}) {
            SCOPED_TRACE("k " + std::to_string(k) + ", " + name_of(radix) + " " + std::to_string(shape.na) + " x " +
                         std::to_string(shape.nb) + ", primes " + std::to_string(primes) + ", threads " +
                         std::to_string(threads));
            const ntt::Cut cut = ntt::cut_product(radix, shape.na, shape.nb, options);
            if (cut.kind == ntt::Cut::pieces) {
              // Past one transform: pieces of about half of it, each pair's
              // product within it.
              EXPECT_FALSE(ntt::one_transform(radix, shape.na, shape.nb, options));
              EXPECT_TRUE(ntt::one_transform(radix, cut.piece, cut.piece, options));
              EXPECT_FALSE(ntt::one_transform(radix, cut.piece + 1, cut.piece + 1, options));
              const ntt::TransformPlan piece =
                  ntt::make_plan(radix, 2 * cut.piece, nullptr, cut.piece, nullptr, cut.piece, options, threads);
              EXPECT_EQ(piece.k, ntt::kRootBits);
              check_plan(piece, cut.piece, cut.piece, radix, primes);
              continue;
            }
            if (cut.kind == ntt::Cut::lopsided) {
              const ntt::TransformPlan piece =
                  ntt::make_plan(radix, cut.piece + shape.nb, nullptr, cut.piece, nullptr, shape.nb, options, threads);
              check_plan(piece, cut.piece, shape.nb, radix, primes);
              continue;
            }
            EXPECT_LE(k, ntt::kRootBits) << "one transform past the primes' roots";
            const ntt::TransformPlan plan =
                ntt::make_plan(radix, shape.na + shape.nb, nullptr, shape.na, nullptr, shape.nb, options, threads);
            // The balanced shape at the top of k takes 2^k exactly; one word
            // more, the next length.
            if (shape.na == s && shape.nb == s) {
              EXPECT_EQ(plan.k, std::max(top, 4));
            }
            check_plan(plan, shape.na, shape.nb, radix, primes);
          }
        }
      }
    }
  }
}

// Where the coefficient width and the prime count change: at each edge the
// plan's choice keeps the CRT bound exactly, and one word more it takes the
// next narrower width (or four primes).  Binary widths are as wide as the
// bound allows, to the word: the bound's logarithms are rounded by far less
// than a term.  The decimal bound rounds log2 10^38 up by 0.0075, so its
// edge is within 0.6% of the exact one.
TEST(NttPlan, CoefficientWidthAndPrimesAtTheirEdges) {
  const ProductOptions options;
  auto plan_of = [&](std::size_t n, Radix radix) {
    return ntt::make_plan(radix, 2 * n, nullptr, n, nullptr, n, options, 1);
  };
  // The largest shorter operand (words) whose plan keeps bits b, b down to
  // the width at the longest transform.
  const int narrowest = plan_of(largest_balanced(ntt::kRootBits, Radix::binary, options), Radix::binary).bits;
  EXPECT_GE(narrowest, ntt::kMinCoefficientBits);
  std::size_t lo = 1;
  for (int b = 64; b > narrowest; --b) {
    SCOPED_TRACE(std::to_string(b) + " bits");
    std::size_t hi = lo;
    while (plan_of(hi, Radix::binary).bits >= b) hi *= 2;
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      (plan_of(mid, Radix::binary).bits >= b ? lo : hi) = mid;
    }
    const ntt::TransformPlan at = plan_of(lo, Radix::binary), past = plan_of(lo + 1, Radix::binary);
    EXPECT_EQ(at.bits, b);
    EXPECT_EQ(past.bits, b - 1);
    EXPECT_TRUE(within_crt(at.a.terms, b, Radix::binary, 3)) << lo << " words";
    // One word more at width b would pass the bound: the width is the
    // widest.
    EXPECT_FALSE(within_crt(((lo + 1) * 64 + b - 1) / b, b, Radix::binary, 3)) << lo + 1 << " words";
    EXPECT_TRUE(within_crt(past.a.terms, b - 1, Radix::binary, 3));
    if (b == 64) {
      EXPECT_EQ(lo, 2096808u);
    }
    lo = hi;
  }
  // Decimal: three primes up to 7101849 words.
  const std::size_t edge = 7101849;
  EXPECT_EQ(plan_of(edge, Radix::decimal).np, 3);
  EXPECT_EQ(plan_of(edge + 1, Radix::decimal).np, 4);
  EXPECT_TRUE(within_crt(edge, 64, Radix::decimal, 3));
  EXPECT_TRUE(within_crt(edge * 1006 / 1000, 64, Radix::decimal, 3) == false);
  EXPECT_TRUE(within_crt(std::size_t{1} << 29, 64, Radix::decimal, 4));
}

// ---------------------------------------------------------------------------
// The rows' twiddles.

std::uint64_t plain_mul(std::uint64_t a, std::uint64_t b, std::uint64_t p) {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % p);
}

std::uint64_t plain_pow(std::uint64_t a, std::uint64_t e, std::uint64_t p) {
  std::uint64_t r = 1;
  for (; e; e >>= 1, a = plain_mul(a, a, p))
    if (e & 1) r = plain_mul(r, a, p);
  return r;
}

std::uint32_t plain_reverse29(std::uint32_t t) {
  std::uint32_t r = 0;
  for (int i = 0; i < 29; ++i)
    if (t & (1u << i)) r |= 1u << (28 - i);
  return r;
}

// The residue of a double that must be an integer of magnitude <= p/2 + 1.
::testing::AssertionResult residue_of(double v, std::uint64_t p, std::uint64_t& out) {
  if (v != static_cast<double>(static_cast<std::int64_t>(v))) return ::testing::AssertionFailure() << v << " is not whole";
  const auto i = static_cast<std::int64_t>(v);
  if (static_cast<std::uint64_t>(i < 0 ? -i : i) > p / 2 + 1)
    return ::testing::AssertionFailure() << v << " is past p/2 + 1";
  out = static_cast<std::uint64_t>(i < 0 ? i + static_cast<std::int64_t>(p) : i);
  return ::testing::AssertionSuccess();
}

// Row r's twiddles (a row of 2^k2 doubles in a transform of 2^k1 rows):
// level l < k2, block t, is z^rev29((r << l) + t) (z^-1 for the inverse),
// as the split transform takes it, for rows within the table and past it,
// from both kernel sets.
TEST(NttPlan, RowTwiddlesMatchPlainPowers) {
  std::mt19937_64 random(20261224);
  const bool avx2 = ntt::have_avx2();
  for (const int prime : {0, 3}) {
    // Rows of up to 2^19, from the table and its high part.
    const ntt::PrimeTables& pt = ntt::prime_tables(prime, std::size_t{1} << 18);
    const std::uint64_t p = pt.p;
    for (const bool inverse : {false, true}) {
      const std::uint64_t z = inverse ? plain_pow(ntt::kRoots[prime], p - 2, p) : ntt::kRoots[prime];
      // T[t] for every t the longest row here needs.
      std::vector<std::uint64_t> T(std::size_t{1} << 18);
      for (std::uint32_t t = 0; t < T.size(); ++t) T[t] = plain_pow(z, plain_reverse29(t), p);
      // From rows within the table (2^16 doubles) to the longest the plan
      // makes, 2^19.
      for (const int k2 : {12, 15, 16, 17, 18, 19}) {
        // Rows 0, 1 and a random one of a transform of 2^(k2 + 11) or at
        // most 2^30.
        const int k1 = std::min(11, ntt::kRootBits - k2);
        for (const std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, random() % (std::uint64_t{1} << k1)}) {
          // c = T[r << (k2 - 1)] as symmetric residue.
          const std::uint64_t cu = plain_pow(z, plain_reverse29(static_cast<std::uint32_t>(r << (k2 - 1))), p);
          const double c = cu > p / 2 ? -static_cast<double>(p - cu) : static_cast<double>(cu);
          for (const bool portable : {true, false}) {
            if (!portable && !avx2) continue;
            SCOPED_TRACE("prime " + std::to_string(prime) + (inverse ? ", inverse" : "") + ", k2 " +
                         std::to_string(k2) + ", row " + std::to_string(r) + (portable ? ", portable" : ", AVX2"));
            std::vector<double> buf(std::size_t{1} << k2, 0.0);
            ntt::kernels(portable).row_twiddles(pt.data, buf.data(), k2, c, inverse);
            int wrong = 0;
            for (int l = 0; l < k2 && wrong < 5; ++l) {
              // T[(r << l) + t] = T[r << l] T[t]: the bits do not overlap.
              const std::uint64_t cl = plain_pow(z, plain_reverse29(static_cast<std::uint32_t>(r << l)), p);
              const std::size_t count = std::size_t{1} << l;
              for (std::size_t t = 0; t < count && wrong < 5; ++t) {
                std::uint64_t got = 0;
                const ::testing::AssertionResult whole = residue_of(buf[count + t], p, got);
                const std::uint64_t want = plain_mul(cl, T[t], p);
                if (!whole || got != want) {
                  ++wrong;
                  ADD_FAILURE() << "level " << l << ", block " << t << ": " << buf[count + t]
                                << (whole ? "" : " (" + std::string(whole.message()) + ")") << ", want " << want;
                }
              }
            }
          }
        }
      }
    }
  }
}

// The twiddle tables are filled a prefix at a time, as far as each call
// asks (the table, then past it its high part), while other threads read
// what is filled.  Every entry asked for so far must be the plain power,
// whatever the order of the asks: small and large, within the table and
// past it, and several threads growing one prime's tables at once.  Every
// entry below 2^11 is checked, and random ones above.
TEST(NttPlan, TablesFilledInStepsHoldThePowers) {
  const std::size_t steps[] = {16, 5, 40, 1000, 1 << 11, 3000, 1, 1 << 15, 1 << 17, 70000, std::size_t{1} << 29};
  std::mt19937_64 random(20270105);
  // Each entry of the reach asked, against z^rev29(t): all of them below
  // 2^11, a few hundred random ones above.
  auto check = [&](int prime, std::size_t reach, const char* what) {
    SCOPED_TRACE(std::string(what) + ": prime " + std::to_string(prime) + ", reach " + std::to_string(reach));
    const ntt::PrimeTables& pt = ntt::prime_tables(prime, reach);
    const std::uint64_t p = pt.p;
    const std::uint64_t roots[2] = {ntt::kRoots[prime], plain_pow(ntt::kRoots[prime], p - 2, p)};
    auto entries = [&](std::size_t n) {
      std::vector<std::size_t> ts;
      for (std::size_t t = 0; t < std::min<std::size_t>(n, 1 << 11); ++t) ts.push_back(t);
      for (int k = 0; n > (1 << 11) && k < 300; ++k) ts.push_back(random() % n);
      return ts;
    };
    int wrong = 0;
    auto expect = [&](double v, std::uint64_t want, const char* table, std::size_t t) {
      std::uint64_t got = 0;
      const ::testing::AssertionResult whole = residue_of(v, p, got);
      if ((!whole || got != want) && wrong++ < 5) ADD_FAILURE() << table << "[" << t << "] = " << v << ", want " << want;
    };
    for (int inverse = 0; inverse < 2; ++inverse) {
      const std::uint64_t z = roots[inverse];
      const double* table = inverse ? pt.data.inv : pt.data.fwd;
      const double* high = inverse ? pt.data.inv_high : pt.data.fwd_high;
      for (const std::size_t t : entries(std::min(reach, kTableReach)))
        expect(table[t], plain_pow(z, plain_reverse29(static_cast<std::uint32_t>(t)), p), "table", t);
      if (reach > kTableReach) {
        for (const std::size_t h : entries((reach + kTableReach - 1) / kTableReach))
          expect(high[h], plain_pow(z, plain_reverse29(static_cast<std::uint32_t>(h << ntt::kTableBits)), p), "high",
                 h);
      }
    }
  };
  for (const int prime : {0, 1})
    for (const std::size_t reach : steps) check(prime, reach, "in steps");
  // Prime 2 grown by four threads at once, each through its own steps; then
  // every step again.
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (std::size_t i = static_cast<std::size_t>(k); i < std::size(steps); i += 2) ntt::prime_tables(2, steps[i]);
    });
  for (std::thread& t : threads) t.join();
  for (const std::size_t reach : steps) check(2, reach, "grown by threads");
  // Prime 3 at once as far as it goes.
  check(3, kWithHighReach, "at once");
}

}  // namespace
