// The transform kernels' instruction sets against each other and against a
// plain model of their arithmetic.
//
// The portable lanes' modular product and reductions against the same
// steps done with GMP-free 128-bit integers and libm's rounding, at the
// largest operands the kernels' bounds allow and at rounding ties; then
// every kernel of the three sets (AVX2 where the processor has it, the
// portable one this build uses, and the plain C++ lanes compiled here) on the
// same seeded inputs, biased toward the largest residues: the same doubles
// out of each, within the bounds ntt_kernels.inc states, and congruent to
// the model wherever the model is simple (the loads, the CRT's steps).

#include "ntt_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ntt_simd_lanes.h"
#include "ntt_simd_portable.h"

// The plain lanes as a kernel set of their own (on x86-64 the engine's
// portable set is the SSE2 one).
namespace plain_set {
using Simd = ntt_portable::PlainLanes;
namespace {
#include "ntt_kernels.inc"
}  // namespace
}  // namespace plain_set

namespace {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kSeed = 20261226;

// The engine's primes (ntt_primes.h); the first is the largest c 2^30 + 1
// that the kernels allow (below 2^50 (1 - 2^-15)).
using ntt::kFracBits;
using ntt::kMaxPrimes;
using ntt::kPrimes;

std::uint64_t mod(i128 x, std::uint64_t p) {
  const i128 r = x % static_cast<i128>(p);
  return static_cast<std::uint64_t>(r < 0 ? r + static_cast<i128>(p) : r);
}

std::uint64_t pow_mod(std::uint64_t a, std::uint64_t e, std::uint64_t p) {
  std::uint64_t r = 1;
  for (; e; e >>= 1, a = static_cast<std::uint64_t>(static_cast<u128>(a) * a % p))
    if (e & 1) r = static_cast<std::uint64_t>(static_cast<u128>(r) * a % p);
  return r;
}

ntt::PrimeData prime_data(std::uint64_t p) {
  ntt::PrimeData pd{};
  pd.p = static_cast<double>(p);
  pd.pinv = 1.0 / pd.p;
  return pd;
}

// ---------------------------------------------------------------------------
// The model of one lane: the same roundings, then exact integers.

// a b - q p, q = round(round(a b) / p), as the contract of mulmod has it.
i128 model_mulmod(double a, double b, double p) {
  const double q = std::nearbyint(a * b * (1.0 / p));
  return static_cast<i128>(a) * static_cast<i128>(b) - static_cast<i128>(q) * static_cast<i128>(p);
}

i128 model_reduce(double x, double p) {
  const double q = std::nearbyint(x * (1.0 / p));
  return static_cast<i128>(x) - static_cast<i128>(q) * static_cast<i128>(p);
}

// Operands of the kernels' products: one at most 8p, the other at most p/2
// + 1 (a twiddle or a reduced value); the extremes, their neighbours, and
// random values, either sign.
std::vector<double> large_operands(std::uint64_t p, std::mt19937_64& random) {
  std::vector<double> v;
  for (const std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, (p - 1) / 2, (p + 1) / 2, p - 1, p, 2 * p,
                                 (28 * p) / 10, 4 * p, 4 * p + 1, 8 * p - 1, 8 * p}) {
    v.push_back(static_cast<double>(x));
    v.push_back(-static_cast<double>(x));
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t x = i % 4 == 0 ? 8 * p - random() % 1000 : random() % (8 * p + 1);
    v.push_back(i % 2 ? -static_cast<double>(x) : static_cast<double>(x));
  }
  return v;
}

std::vector<double> small_operands(std::uint64_t p, std::mt19937_64& random) {
  std::vector<double> v;
  for (const std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, (p - 1) / 2, (p + 1) / 2}) {
    v.push_back(static_cast<double>(x));
    v.push_back(-static_cast<double>(x));
  }
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t x = i % 3 == 0 ? (p + 1) / 2 - random() % 100 : random() % ((p + 1) / 2 + 1);
    v.push_back(i % 2 ? -static_cast<double>(x) : static_cast<double>(x));
  }
  return v;
}

template <typename Lanes>
double lane0(typename Lanes::V v) {
  double out[4];
  Lanes::store(out, v);
  return out[0];
}

// Every pair of operands in lane 0 (and its neighbours in the others): the
// exact value the model gives, congruent to a b, within the bound.
template <typename Lanes>
void check_mulmod_lanes(const char* name) {
  std::mt19937_64 random(kSeed);
  for (const std::uint64_t p : kPrimes) {
    const double pd = static_cast<double>(p);
    const auto pv = Lanes::set1(pd), pinv = Lanes::set1(1.0 / pd);
    const std::vector<double> large = large_operands(p, random), small = small_operands(p, random);
    for (const double a : large)
      for (const double b : small) {
        const double av[4] = {a, b, -a, a}, bv[4] = {b, a, b, -b};
        double out[4];
        Lanes::store(out, Lanes::mulmod(Lanes::load(av), Lanes::load(bv), pv, pinv));
        for (int i = 0; i < 4; ++i) {
          const i128 want = model_mulmod(av[i], bv[i], pd);
          ASSERT_EQ(static_cast<double>(want), out[i]) << name << ": " << av[i] << " * " << bv[i] << " mod " << p;
          ASSERT_EQ(mod(want, p), mod(static_cast<i128>(av[i]) * static_cast<i128>(bv[i]), p));
          // p/2 + 1.5 |a b| 2^-52 + 1.
          ASSERT_LE(std::fabs(out[i]), pd / 2 + 1.5 * std::fabs(av[i] * bv[i]) * 0x1p-52 + 1)
              << name << ": " << av[i] << " * " << bv[i];
        }
      }
  }
}

TEST(PortableLanes, ModularProductsAtTheBounds) {
  check_mulmod_lanes<ntt_portable::Simd>("portable");
  check_mulmod_lanes<ntt_portable::PlainLanes>("plain");
}

template <typename Lanes>
void check_reduce_lanes(const char* name) {
  std::mt19937_64 random(kSeed + 1);
  for (const std::uint64_t p : kPrimes) {
    const double pd = static_cast<double>(p);
    const auto pv = Lanes::set1(pd), pinv = Lanes::set1(1.0 / pd);
    // Everything up to 8p, and the odd multiples of p/2 (the quotient's
    // ties, as near as doubles come).
    std::vector<double> xs = large_operands(p, random);
    for (std::uint64_t k = 1; k < 16; k += 2)
      for (const std::uint64_t d : {0, 1, 2}) xs.push_back(static_cast<double>(k * (p / 2) + d));
    for (const double x : xs) {
      const double in[4] = {x, -x, x, -x};
      double out[4];
      Lanes::store(out, Lanes::reduce(Lanes::load(in), pv, pinv));
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(static_cast<double>(model_reduce(in[i], pd)), out[i]) << name << ": " << in[i] << " mod " << p;
        ASSERT_LE(std::fabs(out[i]), pd / 2 + 1) << name << ": " << in[i];
      }
    }
    // Whole words, as the loads give them.
    std::vector<std::uint64_t> words = {0, 1, 0xffffffff, std::uint64_t{1} << 32, ~std::uint64_t{0},
                                        ~std::uint64_t{0} - 0xffffffff, ~std::uint64_t{0} / p * p,
                                        ~std::uint64_t{0} / p * p - 1};
    for (int i = 0; i < 400; ++i) words.push_back(i % 2 ? random() : random() | 0xffffffff00000000u);
    for (std::size_t i = 0; i + 4 <= words.size(); ++i) {
      double out[4];
      Lanes::store(out, Lanes::reduce_words(words.data() + i, pv, pinv));
      for (int j = 0; j < 4; ++j) {
        const std::uint64_t w = words[i + j];
        const double hi = static_cast<double>(w & 0xffffffff00000000u);
        const i128 want = model_reduce(hi, pd) + static_cast<i128>(w & 0xffffffff);
        ASSERT_EQ(static_cast<double>(want), out[j]) << name << ": word " << w;
        ASSERT_EQ(mod(want, p), w % p);
      }
    }
  }
}

TEST(PortableLanes, ReductionsAtTheBounds) {
  check_reduce_lanes<ntt_portable::Simd>("portable");
  check_reduce_lanes<ntt_portable::PlainLanes>("plain");
}

// Rounding without libm, against libm: ties either way, either sign, up to
// the largest quotient (|x| < 2^52), and the small rounding's whole range
// (|x| < 2^51).
TEST(PortableLanes, RoundingToNearestEven) {
  std::mt19937_64 random(kSeed + 2);
  std::vector<double> xs;
  for (const double k : {0.0, 1.0, 2.0, 3.0, 1e6 + 1, 0x1p51 - 2, 0x1p51 - 1, 0x1p51, 0x1p51 + 1, 0x1p52 - 2}) {
    for (const double f : {0.0, 0.25, 0.5, 0.75}) {
      xs.push_back(k + f);
      xs.push_back(-(k + f));
    }
  }
  for (int i = 0; i < 10000; ++i) {
    const double x = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60)) *
                     (random() % 2 ? 1 : -1);  // a 53-bit mantissa at any scale below 2^53
    if (std::fabs(x) < 0x1p52) xs.push_back(x);
  }
  for (const double x : xs) {
    const double want = std::nearbyint(x);
    ASSERT_EQ(ntt_portable::Lane::round_to_int(x), static_cast<std::int64_t>(want)) << x;
    if (std::fabs(x) < 0x1p51) {
      ASSERT_EQ(ntt_portable::Lane::round_small(x), want) << x;
      ASSERT_EQ(ntt_portable::Lane::round_small_to_int(x), static_cast<std::int64_t>(want)) << x;
    }
  }
}

// ---------------------------------------------------------------------------
// The kernel sets on the same inputs.

struct Set {
  std::string name;
  const ntt::Kernels* k;
};

// The widest first, so that each of the others is compared with it.
std::vector<Set> kernel_sets() {
  std::vector<Set> sets;
  if (ntt::have(ntt::KernelSet::avx512)) sets.push_back({"avx512", &ntt::kernels_of(ntt::KernelSet::avx512)});
  if (ntt::have(ntt::KernelSet::avx2)) sets.push_back({"avx2", &ntt::kernels_of(ntt::KernelSet::avx2)});
  sets.push_back({"portable", &ntt::kernels(true)});
  sets.push_back({"plain", &plain_set::kKernels});
  return sets;
}

// A residue up to `most` in magnitude, often the extreme.
double residue(double most, std::mt19937_64& random) {
  const std::uint64_t top = static_cast<std::uint64_t>(most);
  const std::uint64_t x = random() % 3 == 0 ? top - random() % 4 : random() % (top + 1);
  return random() % 2 ? -static_cast<double>(x) : static_cast<double>(x);
}

// Twiddle tables of random residues at most (p + 1)/2 in magnitude (the
// bounds hold for any twiddles that small; whether they are roots of unity
// is the product's test).
struct Tables {
  std::vector<double> fwd, inv;
  ntt::PrimeData pd;
  ntt::Twiddles tw{}, itw{};
  Tables(std::uint64_t p, std::mt19937_64& random) : pd(prime_data(p)) {
    const std::size_t size = std::size_t{1} << ntt::kTableBits;
    for (auto* t : {&fwd, &inv}) {
      t->resize(size);
      for (double& v : *t) v = residue(static_cast<double>((p + 1) / 2), random);
    }
    pd.fwd = fwd.data();
    pd.inv = inv.data();
    for (auto& l : tw.level) l = pd.fwd;
    for (auto& l : itw.level) l = pd.inv;
  }
};

// Doubles past what a kernel may write, which must keep their value: a
// set of eight lanes takes the last four of a count alone.
constexpr std::size_t kGuard = 12;
constexpr double kUntouched = 0.375;
bool untouched(const std::vector<double>& v, std::size_t from) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] != kUntouched) return false;
  return true;
}

double largest(const std::vector<double>& v, std::size_t n) {
  double m = 0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

// Transform shapes: single doubles (m and n in steps of 16) and elements of
// w doubles, whole and truncated.
struct Shape {
  std::size_t s, w, m, n;
};

std::vector<Shape> shapes(std::mt19937_64& random) {
  std::vector<Shape> v;
  for (const std::size_t s : {16, 32, 64, 128, 1024, 8192}) {
    v.push_back({s, 1, s, s});
    for (int i = 0; i < 8; ++i) {
      const std::size_t m = 16 * (1 + random() % (s / 16)), n = 16 * (1 + random() % (s / 16));
      v.push_back({s, 1, m, n});
    }
  }
  // Odd counts of four (w = 4, or truncated at an odd element) reach the
  // last step's part.
  for (const std::size_t w : {4, 8})
    for (const std::size_t s : {2, 4, 8, 16, 64}) {
      v.push_back({s, w, s, s});
      for (int i = 0; i < 4; ++i) v.push_back({s, w, 1 + random() % s, 1 + random() % s});
    }
  return v;
}

TEST(KernelSets, TransformsGiveTheSameResidues) {
  std::mt19937_64 random(kSeed + 3);
  const std::vector<Set> sets = kernel_sets();
  for (const std::uint64_t p : kPrimes) {
    const Tables t(p, random);
    const double pd = t.pd.p;
    for (const Shape& sh : shapes(random)) {
      SCOPED_TRACE("p " + std::to_string(p) + ", s " + std::to_string(sh.s) + " x " + std::to_string(sh.w) +
                   ", m " + std::to_string(sh.m) + ", n " + std::to_string(sh.n));
      const std::size_t len = sh.s * sh.w;
      // Forward: inputs up to 2.8p (what the columns' pass leaves), outputs
      // within 2.8p.  Inverse: inputs up to 4p, outputs within 4p.
      std::vector<double> fin(len), iin(len), y(len);
      for (std::size_t i = 0; i < len; ++i) {
        fin[i] = i < sh.m * sh.w ? residue(2.8 * pd, random) : 0;
        iin[i] = residue(4 * pd, random);
        y[i] = residue(2.8 * pd, random);
      }
      // The pointwise product also of a count that is an odd number of
      // fours.
      const std::size_t products = len % 8 == 0 && len > 8 ? len - 4 : len;
      std::vector<double> f0, i0, w0;
      for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<double> f = fin, inv = iin, pw = iin;
        for (auto* v : {&f, &inv, &pw}) v->resize(len + kGuard, kUntouched);
        std::fill(pw.begin() + static_cast<std::ptrdiff_t>(products), pw.end(), kUntouched);
        set.k->forward(t.pd, f.data(), sh.s, sh.w, t.tw, sh.m, sh.n);
        set.k->inverse(t.pd, inv.data(), sh.s, sh.w, t.tw, t.itw, sh.n);
        set.k->pointwise(t.pd, pw.data(), y.data(), products);
        EXPECT_TRUE(untouched(f, len) && untouched(inv, len)) << "written past the block";
        EXPECT_TRUE(untouched(pw, products)) << "pointwise written past its count";
        EXPECT_LE(largest(f, sh.n * sh.w), 2.8 * pd);
        EXPECT_LE(largest(inv, sh.n * sh.w), 4 * pd);
        EXPECT_LE(largest(pw, products), 1.03 * pd);
        f.resize(sh.n * sh.w);
        inv.resize(sh.n * sh.w);
        if (f0.empty()) {
          f0 = f, i0 = inv, w0 = pw;
          continue;
        }
        EXPECT_TRUE(f == f0) << "forward differs from " << sets[0].name;
        EXPECT_TRUE(inv == i0) << "inverse differs from " << sets[0].name;
        EXPECT_TRUE(pw == w0) << "pointwise differs from " << sets[0].name;
      }
    }
  }
}

// The coefficient a load takes: bits [i b, i b + b) of the words, zero past
// `terms` or past the words.
std::uint64_t model_field(const ntt::Coefficients& c, std::size_t i) {
  if (i >= c.terms) return 0;
  std::uint64_t v = 0;
  for (int j = 0; j < c.bits; ++j) {
    const std::size_t bit = i * static_cast<std::size_t>(c.bits) + static_cast<std::size_t>(j);
    if (bit / 64 < c.size && (c.words[bit / 64] >> (bit % 64) & 1)) v |= std::uint64_t{1} << j;
  }
  return v;
}

TEST(KernelSets, LoadsAndCopiesGiveTheSameResidues) {
  std::mt19937_64 random(kSeed + 4);
  const std::vector<Set> sets = kernel_sets();
  for (const std::uint64_t p : kPrimes) {
    const ntt::PrimeData pd = prime_data(p);
    for (const int bits : {64, 63, 57, 50}) {
      for (const int kind : {0, 1, 2}) {  // random, every bit set, runs of both
        std::vector<std::uint64_t> words(300);
        for (std::size_t i = 0; i < words.size(); ++i)
          words[i] = kind == 1 ? ~std::uint64_t{0} : kind == 2 && (i / 7) % 2 ? (i / 14) % 2 ? ~std::uint64_t{0} : 0 : random();
        const std::size_t terms = words.size() * 64 / static_cast<std::size_t>(bits) - random() % 3;
        const ntt::Coefficients c{words.data(), words.size(), bits, terms};
        // Rows of 12 from coefficient 5 on, 37 apart, past the end.
        const std::size_t rows = terms / 37 + 2, width = 12, first = 5, stride = 37, dst_stride = 16;
        std::vector<double> first_out;
        for (const Set& set : sets) {
          SCOPED_TRACE(set.name + ", p " + std::to_string(p) + ", " + std::to_string(bits) + " bits, kind " +
                       std::to_string(kind));
          std::vector<double> dst(rows * dst_stride, kUntouched);
          set.k->load(pd, dst.data(), dst_stride, c, first, stride, rows, width);
          for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = width; j < dst_stride; ++j)
              ASSERT_EQ(dst[i * dst_stride + j], kUntouched) << "load wrote past row " << i;
          for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < width; ++j) {
              const double v = dst[i * dst_stride + j];
              const std::uint64_t want = model_field(c, first + i * stride + j);
              ASSERT_EQ(mod(static_cast<i128>(v), p), want % p) << "row " << i << ", column " << j;
              ASSERT_LE(std::fabs(v), pd.p / 2 + 1 + 0x1p32);
            }
          if (first_out.empty()) {
            first_out = dst;
          } else {
            EXPECT_TRUE(dst == first_out) << "load differs from " << sets[0].name;
          }
          // copy and copy_out move the doubles as they are.
          std::vector<double> to(rows * 20, kUntouched), out(rows * 20 + 8, kUntouched);
          set.k->copy(to.data(), 20, dst.data(), dst_stride, rows, width);
          double* aligned = out.data() + (4 - (reinterpret_cast<std::uintptr_t>(out.data()) / 8) % 4) % 4;
          set.k->copy_out(aligned, 20, dst.data(), dst_stride, rows, width);
          for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < 20; ++j) {
              const double want = j < width ? dst[i * dst_stride + j] : kUntouched;
              ASSERT_EQ(to[i * 20 + j], want) << "row " << i << ", column " << j;
              ASSERT_EQ(aligned[i * 20 + j], want) << "row " << i << ", column " << j;
            }
        }
      }
    }
  }
}

// row_twiddles: buf[2^l + t] = c_l T[t], c_(k-1) = c, c_(l-1) = c_l^2.
TEST(KernelSets, RowTwiddlesGiveTheSameResidues) {
  std::mt19937_64 random(kSeed + 5);
  const std::vector<Set> sets = kernel_sets();
  for (const std::uint64_t p : kPrimes) {
    const Tables t(p, random);
    for (const int k : {4, 5, 9, 12, 15}) {
      for (const bool inverse : {false, true}) {
        const double c = residue(static_cast<double>(p / 2), random);
        const std::size_t size = std::size_t{1} << k;
        std::vector<double> first_buf;
        for (const Set& set : sets) {
          SCOPED_TRACE(set.name + ", p " + std::to_string(p) + ", k " + std::to_string(k));
          std::vector<double> buf(size, 0.5);
          set.k->row_twiddles(t.pd, buf.data(), k, c, inverse);
          const double* table = inverse ? t.pd.inv : t.pd.fwd;
          std::uint64_t cl = mod(static_cast<i128>(c), p);
          std::vector<std::uint64_t> cls(static_cast<std::size_t>(k));
          for (int l = k - 1; l >= 0; --l) {
            cls[static_cast<std::size_t>(l)] = cl;
            cl = static_cast<std::uint64_t>(static_cast<u128>(cl) * cl % p);
          }
          for (int l = 0; l < k; ++l) {
            const std::size_t count = std::size_t{1} << l;
            for (std::size_t u = 0; u < count; ++u) {
              const double v = buf[count + u];
              const std::uint64_t want = static_cast<std::uint64_t>(
                  static_cast<u128>(cls[static_cast<std::size_t>(l)]) * mod(static_cast<i128>(table[u]), p) % p);
              ASSERT_EQ(mod(static_cast<i128>(v), p), want) << "level " << l << ", index " << u;
              ASSERT_LE(std::fabs(v), t.pd.p / 2 + 1);
            }
          }
          if (first_buf.empty()) {
            first_buf = buf;
          } else {
            EXPECT_TRUE(buf == first_buf) << "row_twiddles differs from " << sets[0].name;
          }
        }
      }
    }
  }
}

// The CRT's steps: residues (times a factor, in [0, p), with the fraction)
// and Garner's digits, whose mixed-radix value is the residue of each prime.
TEST(KernelSets, CrtStepsGiveTheSameDigits) {
  std::mt19937_64 random(kSeed + 6);
  const std::vector<Set> sets = kernel_sets();
  // An odd number of fours, and words past them that must keep their value.
  constexpr std::size_t kCount = 4092, kWords = kCount + 8;
  constexpr std::uint64_t kKept = 0x5a5a5a5a5a5a5a5a;
  for (int np = 1; np <= kMaxPrimes; ++np) {
    SCOPED_TRACE(std::to_string(np) + " primes");
    const std::uint64_t* const ps = kPrimes;
    ntt::PrimeData pd[kMaxPrimes];
    std::vector<double> xs[kMaxPrimes];
    const double* x[kMaxPrimes];
    double scale[kMaxPrimes], inverse[kMaxPrimes][kMaxPrimes] = {};
    for (int i = 0; i < np; ++i) {
      pd[i] = prime_data(ps[i]);
      xs[i].resize(kCount);
      for (double& v : xs[i]) v = residue(4 * pd[i].p, random);
      x[i] = xs[i].data();
      scale[i] = static_cast<double>(i == 0 ? ps[i] - 1 : random() % ps[i]);
      for (int j = 0; j < np; ++j)
        if (i != j) inverse[i][j] = static_cast<double>(pow_mod(ps[i] % ps[j], ps[j] - 2, ps[j]));
    }
    std::vector<std::uint64_t> first_s, first_t;
    std::vector<std::uint16_t> first_frac;
    for (const Set& set : sets) {
      SCOPED_TRACE(set.name);
      const double factor = scale[np - 1];
      std::vector<std::uint64_t> s(kWords, kKept);
      std::vector<std::uint16_t> frac(kWords, 7);
      set.k->residues(pd[0], x[0], kCount, factor, s.data(), frac.data());
      for (std::size_t k = kCount; k < kWords; ++k) ASSERT_TRUE(s[k] == kKept && frac[k] == 7) << "past the count";
      for (std::size_t k = 0; k < kCount; ++k) {
        const std::uint64_t want = static_cast<std::uint64_t>(
            static_cast<u128>(mod(static_cast<i128>(xs[0][k]), ps[0])) * static_cast<std::uint64_t>(factor) % ps[0]);
        ASSERT_EQ(s[k], want) << k;
        const double f = std::floor(static_cast<double>(want) * (1 << kFracBits) / pd[0].p);
        ASSERT_LE(std::fabs(static_cast<double>(frac[k] - 7) - f), 1) << k;
      }
      std::vector<std::uint64_t> t(kMaxPrimes * kWords, kKept);
      std::uint64_t* tp[kMaxPrimes];
      for (int i = 0; i < kMaxPrimes; ++i) tp[i] = t.data() + static_cast<std::size_t>(i) * kWords;
      set.k->garner(pd, np, x, scale, inverse, kCount, tp);
      for (int i = 0; i < kMaxPrimes; ++i)
        for (std::size_t k = kCount; k < kWords; ++k) ASSERT_EQ(tp[i][k], kKept) << "past the count";
      for (std::size_t k = 0; k < kCount; ++k)
        for (int j = 0; j < np; ++j) {
          // t_0 + p_0 (t_1 + p_1 (...)) modulo p_j.
          std::uint64_t v = 0;
          for (int i = np; i-- > 0;) {
            ASSERT_LT(tp[i][k], ps[i]);
            v = static_cast<std::uint64_t>((static_cast<u128>(v) * (ps[i] % ps[j]) + tp[i][k] % ps[j]) % ps[j]);
          }
          const std::uint64_t want =
              static_cast<std::uint64_t>(static_cast<u128>(mod(static_cast<i128>(xs[j][k]), ps[j])) *
                                         static_cast<std::uint64_t>(scale[j]) % ps[j]);
          ASSERT_EQ(v, want) << "coefficient " << k << ", prime " << j;
        }
      if (first_s.empty()) {
        first_s = s, first_t = t, first_frac = frac;
      } else {
        EXPECT_TRUE(s == first_s && frac == first_frac) << "residues differ from " << sets[0].name;
        EXPECT_TRUE(t == first_t) << "garner differs from " << sets[0].name;
      }
    }
  }
}

}  // namespace
