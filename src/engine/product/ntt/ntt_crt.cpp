// The Chinese remainder theorem of a transform product: its constants, the
// accumulated form, and the carries in the result's base.  See ntt_crt.h;
// Garner's form is ntt_garner.cpp.
//
// Accumulated: with M_i = P / p_i and s_i the residue of x times (M_i^-1
// mod p_i), x = sum s_i M_i - k P for the k = floor(sum s_i / p_i) < np.
// Each prime's terms s_i M_i go straight into the result, as the number
// S_i (the s_i at the coefficients' places) times M_i, modulo the result's
// length (the true product fits); sum s_i / p_i is kept to kFracBits bits
// a coefficient, enough to find k because x < P/2; the last prime also
// takes away k P.  The coefficients are cut into ranges, one thread each.

#include "ntt_crt.h"

#include <gmp.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "decimal_words.h"
#include "engine_common.h"
#include "ntt_crt_constants.h"
#include "ntt_primes.h"
#include "profile.h"
#include "workers.h"

namespace ntt {
namespace {

// The accumulated CRT's pieces of coefficients, a multiple of 64 (so that a
// piece's first coefficient starts a word, whatever the width).
constexpr std::size_t kCrtChunk = 4096;

// sum s_i / p_i to kFracBits bits (ntt_kernels.h): each prime adds
// floor(s_i 2^kFracBits / p_i), low by less than one unit (and high by
// 2^-40 at most, the rounding of the product).  The exact sum is in [k, k +
// 1/2), as x = (sum s_i / p_i - k) P < P/2; the kept one is low by less
// than np units, so a quarter added lands it in [k + 1/4 - np 2^-kFracBits,
// k + 3/4), whose floor is k for np <= kMaxPrimes < 2^(kFracBits - 2).
constexpr unsigned kFracQuarter = 1u << (kFracBits - 2);
static_assert(kMaxPrimes < (1 << (kFracBits - 2)), "the fractions find k for every count of primes");
// Each prime adds at most 2^kFracBits (s_i < p_i): the sum, with the
// quarter, fits the 16 bits a coefficient keeps.
static_assert(kMaxPrimes * ((1u << kFracBits) + 1) + kFracQuarter < (1u << 16), "the fraction sum fits 16 bits");


std::uint64_t k_of(std::uint16_t frac) { return (frac + kFracQuarter) >> kFracBits; }


// The binary CRT packs residues s_i < p_i into the coefficients' fields of
// at least kMinCoefficientBits bits.
constexpr bool residues_fit_fields() {
  for (const std::uint64_t p : kPrimes)
    if (p >> kMinCoefficientBits) return false;
  return true;
}
static_assert(residues_fit_fields(), "a residue fits the narrowest coefficient field");

// ---------------------------------------------------------------------------
// The constants (ntt_crt_constants.h), in binary words and in base-10^19
// digits.

void export_words(mpz_srcptr z, std::uint64_t* out, std::size_t& count) {
  std::size_t n = 0;
  mpz_export(out, &n, -1, sizeof(std::uint64_t), 0, 0, z);
  count = n;
}

// z's digits in base 10^19, kMaxPrimes + 1 of them (z < 10^(19 (kMaxPrimes + 1))).
void export_digits(mpz_srcptr z, std::uint64_t* out) {
  mpz_t q;
  mpz_init_set(q, z);
  for (int i = 0; i <= kMaxPrimes; ++i) out[i] = mpz_fdiv_q_ui(q, q, decimal::kBase);
  assert(mpz_sgn(q) == 0);
  mpz_clear(q);
}

}  // namespace

const Crt& crt(int np) {
  assert(np >= 1 && np <= kMaxPrimes);
  static Crt tables[kMaxPrimes + 1];
  static std::once_flag made[kMaxPrimes + 1];
  std::call_once(made[np], [np] {
    Crt& c = tables[np];
    mpz_t P, M;
    mpz_init_set_ui(P, 1);
    mpz_init(M);
    for (int i = 0; i < np; ++i) mpz_mul_ui(P, P, kPrimes[i]);
    export_words(P, c.p_binary, c.p_words);
    export_digits(P, c.p_digits);
    for (int i = 0; i < np; ++i) {
      mpz_divexact_ui(M, P, kPrimes[i]);
      export_words(M, c.m_binary[i], c.m_words);
      export_digits(M, c.m_digits[i]);
      c.m_inverse[i] = inverse_mod(mpz_fdiv_ui(M, kPrimes[i]), kPrimes[i]);
    }
    for (int i = 0; i < np; ++i)
      for (int j = 0; j < np; ++j)
        if (i != j) c.inverse[i][j] = static_cast<double>(inverse_mod(kPrimes[i] % kPrimes[j], kPrimes[j]));
    mpz_set_ui(M, 1);
    for (int i = 0; i < np; ++i) {
      std::size_t words = 0;
      export_words(M, c.radix[i], words);
      export_digits(M, c.radix_digits[i]);
      mpz_mul_ui(M, M, kPrimes[i]);
    }
    mpz_clear(P);
    mpz_clear(M);
  });
  return tables[np];
}

// ---------------------------------------------------------------------------
// Carries.

std::int64_t carry_decimal(std::uint64_t* out, std::size_t len, std::size_t o, std::int64_t carry) {
  for (std::size_t j = o; carry != 0 && j < len; ++j) {
    if (carry > 0) {
      const u128 t = static_cast<u128>(out[j]) + static_cast<std::uint64_t>(carry);
      out[j] = static_cast<std::uint64_t>(t % decimal::kBase);
      carry = static_cast<std::int64_t>(t / decimal::kBase);
    } else {
      const std::uint64_t down = static_cast<std::uint64_t>(-carry);  // a few units
      if (out[j] >= down) {
        out[j] -= down;
        carry = 0;
      } else {
        out[j] = out[j] + decimal::kBase - down;
        carry = -1;
      }
    }
  }
  return carry;
}

std::uint64_t add_words(std::uint64_t* out, std::size_t len, std::size_t o, const std::uint64_t* src, std::size_t n,
                        bool subtract) {
  if (o >= len) return 0;
  const std::size_t cnt = std::min(n, len - o);
  std::uint64_t c = subtract ? mpn_sub_n(out + o, out + o, src, static_cast<mp_size_t>(cnt))
                             : mpn_add_n(out + o, out + o, src, static_cast<mp_size_t>(cnt));
  for (std::size_t i = o + cnt; c && i < len; ++i) {
    const std::uint64_t v = out[i];
    out[i] = subtract ? v - 1 : v + 1;
    c = subtract ? v == 0 : out[i] == 0;
  }
  return c;
}

namespace {

// Digit j takes s_j m_0 + s_(j-1) m_1 + ... (m's digits) and the carry from
// digit j - 1; the last prime also takes away k_j P_0 + k_(j-1) P_1 + ...,
// with a bias of kBias 10^19 added and taken back from the carry, so that
// nothing is negative: k P's share of one digit is below np^2 10^19 <=
// kBias 10^19, and the carry is at least -kBias.  The carry is added after
// the division of the rest, which keeps the division off the chain from one
// digit to the next.
template <int kMDigits, int kPDigits>
struct DecimalCarry {
  static constexpr std::int64_t kBias = kMaxPrimes * kMaxPrimes;
  std::uint64_t s[kMDigits] = {}, k[kPDigits] = {};
  std::int64_t carry = 0;

  // Takes the coefficients just below a range's first digit.
  void prime(std::uint64_t sj, std::uint64_t kj) {
    for (int q = kMDigits - 1; q > 0; --q) s[q] = s[q - 1];
    for (int q = kPDigits - 1; q > 0; --q) k[q] = k[q - 1];
    s[0] = sj;
    k[0] = kj;
  }

  // digit = rest + carry, less 10^19 if that is 10^19 or more (carry <
  // 2^55), plus 10^19 if negative; 10^19 does not fit an int64, so the sum
  // is taken modulo 2^64.
  void settle(std::uint64_t& out, std::uint64_t quotient, std::uint64_t rest, std::int64_t bias) {
    const std::uint64_t c = static_cast<std::uint64_t>(carry), sum = rest + c;
    const std::uint64_t down = carry < 0 && rest < -c, up = carry >= 0 && sum >= decimal::kBase;
    out = sum + (down - up) * decimal::kBase;
    carry = static_cast<std::int64_t>(quotient) - bias + static_cast<std::int64_t>(up) - static_cast<std::int64_t>(down);
  }

  // Without k P the carry is never negative: it and the coefficients' history
  // stay in registers, and only the carry past 10^19 is settled.  k's
  // history is not kept (the last prime alone takes it).
  void add(std::uint64_t* out, std::size_t count, const std::uint64_t* sj, const std::uint64_t* m,
           const decimal::Divisor& d) {
    std::uint64_t h[kMDigits], c = static_cast<std::uint64_t>(carry);
    for (int q = 0; q < kMDigits; ++q) h[q] = s[q];
    for (std::size_t j = 0; j < count; ++j) {
      for (int q = kMDigits - 1; q > 0; --q) h[q] = h[q - 1];
      h[0] = sj[j];
      u128 t = out[j];
      for (int q = 0; q < kMDigits; ++q) t += static_cast<u128>(h[q]) * m[q];
      std::uint64_t quotient, rest;
      d.divide(static_cast<std::uint64_t>(t >> 64), static_cast<std::uint64_t>(t), quotient, rest);
      const std::uint64_t total = rest + c, up = total >= decimal::kBase;
      out[j] = total - up * decimal::kBase;
      c = quotient + up;
    }
    for (int q = 0; q < kMDigits; ++q) s[q] = h[q];
    carry = static_cast<std::int64_t>(c);
  }

  // The same, taking away k P; kp[v][q] = v P_q (which may pass 2^64).
  void add_last(std::uint64_t* out, std::size_t count, const std::uint64_t* sj, const std::uint64_t* m,
                const std::uint64_t* kj, const u128 (*kp)[kMaxPrimes + 1], const decimal::Divisor& d) {
    for (std::size_t j = 0; j < count; ++j) {
      prime(sj[j], kj[j]);
      u128 t = static_cast<u128>(out[j]) + static_cast<u128>(kBias) * decimal::kBase;
      for (int q = 0; q < kMDigits; ++q) t += static_cast<u128>(s[q]) * m[q];
      for (int q = 0; q < kPDigits; ++q) t -= kp[k[q]][q];
      std::uint64_t quotient, rest;
      d.divide(static_cast<std::uint64_t>(t >> 64), static_cast<std::uint64_t>(t), quotient, rest);
      settle(out[j], quotient, rest, kBias);
    }
  }
};

// x times factor mod p in [0, p), exactly as the residues kernel gives it.
std::uint64_t exact_residue(double x, std::uint64_t p, double factor) {
  const auto v = static_cast<std::int64_t>(x), ip = static_cast<std::int64_t>(p);
  const auto r = static_cast<std::uint64_t>(((v % ip) + ip) % ip);
  return mul_mod(r, static_cast<std::uint64_t>(factor), p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accumulated.

// A number placed at word `at`.  A range's terms reach at most m_words + 2
// words past its end (a chunk's packed fields overhang its last word by
// one, and its product by M has m_words more), and their sum there is below
// 2^(64 (m_words + 1)); m_words <= kMaxPrimes.
struct AccumulatedCrt::Overhang {
  static constexpr std::size_t kWords = kMaxPrimes + 2;
  std::size_t at = 0;
  std::uint64_t words[kWords] = {};
};

// r in memory.
struct AccumulatedCrt::InMemory final : CrtTarget {
  InMemory(std::uint64_t* r, std::size_t out) : r(r), out(out) {}
  std::uint64_t* open(std::size_t first, std::size_t, unsigned) override { return r + first; }
  void close(std::uint64_t*, std::size_t, std::size_t, unsigned) override {}
  void add(std::size_t at, const std::uint64_t* v, std::size_t n, bool subtract) override {
    add_words(r, out, at, v, n, subtract);
  }
  void carry(std::size_t at, std::int64_t c) override { carry_decimal(r, out, at, c); }
  std::uint64_t* const r;
  const std::size_t out;
};

AccumulatedCrt::AccumulatedCrt(const TransformPlan& plan, const Kernels& kernels, std::uint64_t* r, Workers* workers)
    : plan_(plan),
      kernels_(kernels),
      own_(std::make_unique<InMemory>(r, plan.out)),
      target_(*own_),
      workers_(workers),
      most_span_(0),
      frac_(plan.length + 8) {
  std::memset(frac_.data(), 0, frac_.size() * sizeof(std::uint16_t));
}

AccumulatedCrt::AccumulatedCrt(const TransformPlan& plan, const Kernels& kernels, CrtTarget& target, Workers* workers,
                               std::size_t most_span, bool own_fractions)
    : plan_(plan),
      kernels_(kernels),
      target_(target),
      workers_(workers),
      most_span_(most_span),
      frac_(own_fractions ? plan.length + 8 : 0) {
  if (own_fractions) std::memset(frac_.data(), 0, frac_.size() * sizeof(std::uint16_t));
}

// x and the fractions in memory: a window is where they are.
struct AccumulatedCrt::FromMemory final : CrtSource {
  FromMemory(const double* x, std::uint16_t* frac) : x(x), frac(frac) {}
  Window open(std::size_t first, std::size_t, unsigned) override { return {x + first, frac + first, first}; }
  void close(const Window&, std::size_t, std::size_t, bool, unsigned) override {}
  const double* const x;
  std::uint16_t* const frac;
};

AccumulatedCrt::~AccumulatedCrt() = default;

// (M_i^-1 mod p_i) / L mod p_i: the inverse transform gave L times each
// coefficient.
double AccumulatedCrt::residue_factor(int i) const {
  const PrimeTables& pt = prime_tables(i);
  return static_cast<double>(mul_mod(crt(plan_.np).m_inverse[i], pt.inverse_power_of_two(plan_.k), pt.p));
}

// The coefficients are cut into ranges, each on one thread; what a range
// adds above its own words (or digits) is kept apart and added once all
// are done, in order.
void AccumulatedCrt::add(int i, const double* x) {
  assert(frac_.size() != 0);
  FromMemory source(x, frac_.data());
  add(i, source);
}

void AccumulatedCrt::add(int i, CrtSource& x) {
  assert(i >= 0 && i < plan_.np);
  ZOLT_PROFILE(kCrtRow, threads_of(workers_));
  const bool decimal = plan_.radix == Radix::decimal;
  const std::size_t end = decimal ? plan_.reach : plan_.length;
  std::size_t span = round_up(ceil_div(end, 4 * std::size_t{threads_of(workers_)}), kCrtChunk);
  if (most_span_) span = std::min(span, round_up(most_span_, kCrtChunk));
  const std::size_t ranges = ceil_div(end, span);
  if (!decimal) {
    add_binary(i, x, span, ranges);
  } else {
    // add_decimal for each count of primes, 1 to kMaxPrimes.
    using AddDecimal = void (AccumulatedCrt::*)(int, CrtSource&, std::size_t, std::size_t);
    constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<AddDecimal, sizeof...(I)>{&AccumulatedCrt::add_decimal<static_cast<int>(I) + 1>...};
    };
    static constexpr auto kAddDecimal = table(std::make_index_sequence<kMaxPrimes>{});
    (this->*kAddDecimal[static_cast<std::size_t>(plan_.np - 1)])(i, x, span, ranges);
  }
}

void AccumulatedCrt::add_binary(int i, CrtSource& x, std::size_t span, std::size_t ranges) {
  const Crt& c = crt(plan_.np);
  const PrimeTables& pt = prime_tables(i);
  const double factor = residue_factor(i);
  const bool last = i == plan_.np - 1;
  const std::size_t bits = static_cast<std::size_t>(plan_.bits), end = plan_.length;
  std::vector<Overhang> plus(ranges), minus(ranges);
  run_on(workers_, ranges, [&](std::size_t r, unsigned thread) {
    const std::size_t j0 = r * span, j1 = std::min(end, j0 + span);
    // j0 is a multiple of 64: its bit offset is a whole word.  The range's
    // words end where the next range's begin, the last one's where its
    // coefficients' bits do.
    const std::size_t w0 = j0 * bits / 64, w1 = std::min(plan_.out, ceil_div(j1 * bits, 64));
    plus[r].at = minus[r].at = w1;
    std::uint64_t* const out = target_.open(w0, w1 - w0, thread);
    const CrtSource::Window in = x.open(j0, j1 - j0, thread);
    const std::size_t piece = std::min(kCrtChunk, round_up(j1 - j0, 4));
    Block<std::uint64_t> s(piece), k(piece), packed(piece + 2), product(piece + 8);
    for (std::size_t a = j0; a < j1; a += kCrtChunk) {
      const std::size_t cnt = std::min(kCrtChunk, j1 - a);
      std::uint16_t* const frac = in.frac + (a - j0);
      kernels_.residues(pt.data, in.x + (a - j0), round_up(cnt, 4), factor, s.data(), frac);
      add_terms(a, cnt, s.data(), c.m_binary[i], c.m_words, packed.data(), product.data(), out, w0, plus[r], false);
      if (last) {
        for (std::size_t j = 0; j < cnt; ++j) k[j] = k_of(frac[j]);
        add_terms(a, cnt, k.data(), c.p_binary, c.p_words, packed.data(), product.data(), out, w0, minus[r], true);
      }
    }
    x.close(in, j0, j1 - j0, !last, thread);
    target_.close(out, w0, w1 - w0, thread);
  });
  for (std::size_t r = 0; r < ranges; ++r) {
    target_.add(plus[r].at, plus[r].words, Overhang::kWords, false);
    target_.add(minus[r].at, minus[r].words, Overhang::kWords, true);
  }
}

// r += (or -=) V m, V the values v[0, cnt) < 2^bits at the coefficients
// a, ..., within the range's words r[origin, overhang.at), which are out[0,
// overhang.at - origin); what falls at or above overhang.at goes to overhang.
void AccumulatedCrt::add_terms(std::size_t a, std::size_t cnt, const std::uint64_t* v, const std::uint64_t* m,
                               std::size_t m_words, std::uint64_t* packed, std::uint64_t* product, std::uint64_t* out,
                               std::size_t origin, Overhang& overhang, bool subtract) {
  const std::size_t bits = static_cast<std::size_t>(plan_.bits), offset = a * bits / 64;
  std::size_t words = cnt;
  const std::uint64_t* src = v;
  if (bits < 64) {
    words = ceil_div(cnt * bits, 64) + 1;
    std::memset(packed, 0, words * 8);
    std::size_t w = 0;
    unsigned sh = 0;
    for (std::size_t j = 0; j < cnt; ++j) {
      // v[j] < 2^b: the part shifted out of packed[w] belongs to w + 1.
      packed[w] |= v[j] << sh;
      packed[w + 1] |= (v[j] >> 1) >> (63 - sh);
      sh += static_cast<unsigned>(bits);
      w += sh / 64;
      sh %= 64;
    }
    src = packed;
  }
  const auto n = static_cast<mp_size_t>(words);
  product[words] = mpn_mul_1(product, src, n, m[0]);
  for (std::size_t q = 1; q < m_words; ++q) product[words + q] = mpn_addmul_1(product + q, src, n, m[q]);
  const std::size_t total = words + m_words;
  const std::size_t below = offset < overhang.at ? std::min(total, overhang.at - offset) : 0;
  std::uint64_t carry = 0;
  std::uint64_t* const at = out + (offset - origin);
  if (below) {
    carry = subtract ? mpn_sub_n(at, at, product, static_cast<mp_size_t>(below))
                     : mpn_add_n(at, at, product, static_cast<mp_size_t>(below));
  }
  // The carry runs up the range's own words; what passes overhang.at goes
  // to the overhang.
  for (std::size_t w = offset + below; carry && w < overhang.at; ++w) {
    std::uint64_t& word = out[w - origin];
    const std::uint64_t o = word;
    word = subtract ? o - 1 : o + 1;
    carry = subtract ? o == 0 : word == 0;
  }
  // The rest, and the carry that reached overhang.at, there (past the
  // result's end nothing counts).
  std::uint64_t rest[Overhang::kWords] = {};
  const std::size_t first = offset + below - overhang.at;
  assert(overhang.at == plan_.out || below == total || first + total - below <= Overhang::kWords);
  for (std::size_t q = below; q < total; ++q)
    if (first + q - below < Overhang::kWords) rest[first + q - below] = product[q];
  mpn_add_1(rest, rest, Overhang::kWords, carry);
  mpn_add_n(overhang.words, overhang.words, rest, Overhang::kWords);
}

template <int np>
void AccumulatedCrt::add_decimal(int i, CrtSource& x, std::size_t span, std::size_t ranges) {
  constexpr int kMDigits = digits_below(kPrimeBits * (np - 1)), kPDigits = digits_below(kPrimeBits * np);
  const Crt& c = crt(plan_.np);
  const PrimeTables& pt = prime_tables(i);
  const double factor = residue_factor(i);
  const bool last = i == plan_.np - 1;
  const std::size_t len = plan_.length, end = plan_.reach;
  // The last prime's k need every prime's share first: one pass for the
  // fractions, then the digits.
  if (last) {
    run_on(workers_, ranges, [&](std::size_t r, unsigned thread) {
      const std::size_t j0 = r * span, j1 = std::min(len, (r + 1) * span);
      if (j0 >= j1) return;
      const CrtSource::Window in = x.open(j0, j1 - j0, thread);
      Block<std::uint64_t> s(std::min(kCrtChunk, round_up(span, 4)));
      for (std::size_t a = j0; a < j1; a += kCrtChunk) {
        const std::size_t cnt = std::min(kCrtChunk, j1 - a);
        kernels_.residues(pt.data, in.x + (a - j0), round_up(cnt, 4), factor, s.data(), in.frac + (a - j0));
      }
      x.close(in, j0, j1 - j0, true, thread);
    });
  }
  u128 kp[kMaxPrimes][kMaxPrimes + 1] = {};
  for (int v = 0; v < kMaxPrimes; ++v)
    for (int q = 0; q <= kMaxPrimes; ++q) kp[v][q] = static_cast<u128>(v) * c.p_digits[q];
  std::vector<std::int64_t> carries(ranges);
  const decimal::Divisor divisor;
  run_on(workers_, ranges, [&](std::size_t r, unsigned thread) {
    const std::size_t j0 = r * span, j1 = std::min(end, j0 + span);
    std::uint64_t* const out = target_.open(j0, j1 - j0, thread);
    // The residues from a few coefficients below the range (those of the
    // higher digits of m and P) up to the last coefficient within it.
    const std::size_t below = std::min<std::size_t>(j0, std::max(kPDigits, kMDigits));
    const std::size_t lo = j0 - below, hi = std::max(lo, std::min(j1, len));
    const CrtSource::Window in = x.open(lo, hi - lo, thread);
    DecimalCarry<kMDigits, kPDigits> carry;
    // The coefficients just below the range, for the higher digits of m and
    // P (zero past the last coefficient: the window keeps its order).
    for (std::size_t back = std::max(kPDigits, kMDigits); back > 0; --back) {
      if (back > j0) continue;
      const std::size_t j = j0 - back;
      if (j >= len) {
        carry.prime(0, 0);
      } else {
        carry.prime(exact_residue(in.x[j - lo], pt.p, factor), last ? k_of(in.frac[j - lo]) : 0);
      }
    }
    const std::size_t piece = std::min(kCrtChunk, round_up(j1 - j0, 4));
    Block<std::uint64_t> s(piece), k(piece);
    for (std::size_t a = j0; a < j1; a += kCrtChunk) {
      const std::size_t stop = std::min(kCrtChunk, j1 - a);
      const std::size_t cnt = a < len ? std::min(stop, len - a) : 0;
      // a - lo: a window of no coefficient (cnt 0) is never read.
      std::uint16_t* const frac = cnt ? in.frac + (a - lo) : nullptr;
      if (cnt) kernels_.residues(pt.data, in.x + (a - lo), round_up(cnt, 4), factor, s.data(), last ? nullptr : frac);
      std::fill(s.data() + cnt, s.data() + stop, 0);
      if (last) {
        for (std::size_t j = 0; j < stop; ++j) k[j] = j < cnt ? k_of(frac[j]) : 0;
        carry.add_last(out + (a - j0), stop, s.data(), c.m_digits[i], k.data(), kp, divisor);
      } else {
        carry.add(out + (a - j0), stop, s.data(), c.m_digits[i], divisor);
      }
    }
    carries[r] = carry.carry;
    // The fractions of the range's own coefficients, not those below it.
    x.close(in, j0, hi > j0 ? hi - j0 : 0, !last, thread);
    target_.close(out, j0, j1 - j0, thread);
  });
  for (std::size_t r = 0; r < ranges; ++r) target_.carry(std::min(end, (r + 1) * span), carries[r]);
}

}  // namespace ntt
