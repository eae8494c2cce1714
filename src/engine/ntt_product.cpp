// Products by number-theoretic transforms: the plan, the passes over
// memory, and the Chinese remainder theorem.  See ntt_product.h.
//
// Coefficients.  A binary operand is cut into coefficients of b <= 64 bits,
// a decimal one is its words.  A coefficient of the product is a sum of at
// most min(ta, tb) products of two coefficients, so it is below
// min(ta, tb) (2^b - 1)^2, or min(na, nb) (10^19 - 1)^2; the primes'
// product P must exceed twice that (see the CRT below).  Three primes give
// b = 64 up to about 2M coefficients, b = 63 at 4M and b = 62 at 16M;
// decimal products take three primes up to 6.8M words and four above.
//
// The transform.  Its length L = 2^k is the power of two at or above the
// product's length; only the first n outputs are computed (n rounded up to
// the granularity below), so that a length just past a power of two costs
// what it uses.  Up to 2^kWholeBits the whole transform is done at once in
// a buffer of L doubles.  Above, the L doubles are R rows of C, and the
// transform takes two passes over memory: the columns, B at a time through
// a buffer of R x B that stays in the cache (the first k1 levels of the
// tree), then the rows (the remaining k2 levels), each row in the cache
// while both operands' rows are transformed, multiplied and transformed
// back; then the columns again, backwards.  So a product of one prime
// passes over memory five times: each operand's columns, the rows, the
// columns back, and the CRT.  The rows' twiddles are made per row from the
// table, T[(i << l) + t] = T[i << l] T[t]; n is a multiple of C, so that
// no row is cut short.
//
// The CRT, explicit and accumulated, one prime at a time, so that only the
// prime being transformed needs buffers.  With M_i = P / p_i and s_i the
// residue of the coefficient x times (M_i^-1 mod p_i), x = sum s_i M_i - k P
// for the k = floor(sum s_i / p_i) < np.  The sums s_i M_i go straight into
// the result, as the number S_i (the s_i at the coefficients' places) times
// M_i, working modulo the result's length (the true product fits);
// sum s_i / p_i is kept to 12 bits per coefficient, enough to find k
// because x < P/2 (each term is off by less than 2^-12, and np of them by
// less than 1/4).  The inverse transform's factor L is folded into s_i.
//
// Threads: the columns, the rows and the CRT's ranges are shared among the
// workers, one prime at a time.

#include "ntt_product.h"

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "decimal_words.h"
#include "memory.h"
#include "ntt_kernels.h"
#include "profile.h"
#include "workers.h"

namespace ntt {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int kMaxPrimes = 4;
// Primes c 2^30 + 1 just below 2^50 (p < 2^50 (1 - 2^-15), as the kernels
// need), and for each a root of unity of order 2^30.
constexpr std::uint64_t kPrimes[kMaxPrimes] = {0x3fff340000001, 0x3fff300000001, 0x3ffeec0000001,
                                               0x3ffed00000001};
constexpr std::uint64_t kRoots[kMaxPrimes] = {913406944171650, 732240669130505, 1077967920818606,
                                              973816599430137};
constexpr int kRootBits = 30;

// Transforms up to 2^kWholeBits doubles are done whole.
constexpr int kWholeBits = 13;
// Split transforms have rows of at least 2^kMinRowBits doubles and at most
// 2^kMaxColumnBits rows, and a columns' buffer of about 2^kColumnBufferBits
// doubles (256 KiB, half an L2), at least kMinColumns wide (a cache line).
// bench/products.cpp measured these on a 2017 EPYC.
constexpr int kMinRowBits = 12;
constexpr int kMaxColumnBits = 11;
constexpr int kColumnBufferBits = 15;
constexpr std::size_t kMinColumns = 8;
// A product whose longer operand is more than twice kPieceRatio times the
// shorter one (and kLeastPiece words) is made in pieces of the longer.
constexpr std::size_t kPieceRatio = 3, kLeastPiece = std::size_t{1} << 13;
// The CRT's pieces of coefficients, a multiple of 64.
constexpr std::size_t kCrtChunk = 4096;
// Products on one thread up to this many coefficients keep every prime's
// transform (16 MiB each) and take the CRT in one pass by Garner's digits;
// larger or threaded ones accumulate it one prime at a time.
constexpr std::size_t kGarnerMost = std::size_t{1} << 21;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t p) {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % p);
}

std::uint64_t pow_mod(std::uint64_t a, std::uint64_t e, std::uint64_t p) {
  std::uint64_t r = 1;
  for (; e; e >>= 1, a = mul_mod(a, a, p))
    if (e & 1) r = mul_mod(r, a, p);
  return r;
}

std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t p) { return pow_mod(a, p - 2, p); }

std::uint32_t reverse29(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < kRootBits - 1; ++i, x >>= 1) r = (r << 1) | (x & 1);
  return r;
}

double symmetric(std::uint64_t v, std::uint64_t p) {
  return v > p / 2 ? -static_cast<double>(p - v) : static_cast<double>(v);
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }
std::size_t round_up(std::size_t a, std::size_t b) { return ceil_div(a, b) * b; }

// ---------------------------------------------------------------------------
// Storage from memory.h, aligned to a cache line.

template <typename T>
class Array {
 public:
  explicit Array(std::size_t n) : bytes_(n * sizeof(T) + 64), block_(allocate(bytes_)) {
    const auto at = (reinterpret_cast<std::uintptr_t>(block_) + 63) & ~std::uintptr_t{63};
    data_ = reinterpret_cast<T*>(at);
  }
  ~Array() { release(block_, bytes_); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  std::size_t bytes_;
  void* block_;
  T* data_;
};

// A CRT range's working words, not cleared.
class Scratch {
 public:
  explicit Scratch(std::size_t n) : p_(new std::uint64_t[n]) {}
  std::uint64_t* get() { return p_.get(); }
  std::uint64_t& operator[](std::size_t i) { return p_[i]; }

 private:
  std::unique_ptr<std::uint64_t[]> p_;
};

// ---------------------------------------------------------------------------
// The primes' twiddle tables, made once per process.

struct PrimeTables {
  std::uint64_t p = 0, root = 0, root_inverse = 0;
  std::uint64_t inverse_power_of_two[kRootBits + 1] = {};  // 2^-k mod p
  std::vector<double> fwd, inv, fwd_deint, inv_deint;
  PrimeData data{};
};

void fill_table(std::vector<double>& table, std::vector<double>& deint, std::uint64_t root, std::uint64_t p) {
  const std::size_t size = std::size_t{1} << kTableBits;
  std::vector<std::uint64_t> t(size);
  t[0] = 1;
  // T[2^j + u] = T[2^j] T[u] for u < 2^j: the reversed bits do not overlap.
  for (std::size_t j = 1; j < size; j <<= 1) {
    const std::uint64_t base = pow_mod(root, reverse29(static_cast<std::uint32_t>(j)), p);
    for (std::size_t u = 0; u < j; ++u) t[j + u] = mul_mod(base, t[u], p);
  }
  table.resize(size);
  deint.resize(size);
  for (std::size_t i = 0; i < size; ++i) table[i] = symmetric(t[i], p);
  for (std::size_t g = 0; g < size; g += 8)
    for (std::size_t i = 0; i < 4; ++i) {
      deint[g + i] = table[g + 2 * i];
      deint[g + 4 + i] = table[g + 2 * i + 1];
    }
}

const PrimeTables& prime_tables(int i) {
  static PrimeTables tables[kMaxPrimes];
  static std::once_flag made[kMaxPrimes];
  std::call_once(made[i], [i] {
    PrimeTables& t = tables[i];
    t.p = kPrimes[i];
    t.root = kRoots[i];
    t.root_inverse = inverse_mod(t.root, t.p);
    const std::uint64_t half = inverse_mod(2, t.p);
    t.inverse_power_of_two[0] = 1;
    for (int k = 1; k <= kRootBits; ++k) t.inverse_power_of_two[k] = mul_mod(t.inverse_power_of_two[k - 1], half, t.p);
    fill_table(t.fwd, t.fwd_deint, t.root, t.p);
    fill_table(t.inv, t.inv_deint, t.root_inverse, t.p);
    t.data.p = static_cast<double>(t.p);
    t.data.pinv = 1.0 / t.data.p;
    t.data.fwd = t.fwd.data();
    t.data.inv = t.inv.data();
    t.data.fwd_deint = t.fwd_deint.data();
    t.data.inv_deint = t.inv_deint.data();
  });
  return tables[i];
}

Twiddles table_twiddles(const PrimeData& pd, bool inverse) {
  Twiddles tw{};
  for (auto& level : tw.level) level = inverse ? pd.inv : pd.fwd;
  tw.deint = inverse ? pd.inv_deint : pd.fwd_deint;
  return tw;
}

// ---------------------------------------------------------------------------
// CRT constants for np primes, in binary words and in base-10^19 digits.

struct Crt {
  std::size_t p_words = 0, m_words = 0;  // words of P and of the M_i
  std::uint64_t p_digits[kMaxPrimes + 1] = {}, m_digits[kMaxPrimes][kMaxPrimes + 1] = {};
  std::uint64_t p_binary[kMaxPrimes + 1] = {}, m_binary[kMaxPrimes][kMaxPrimes + 1] = {};
  std::uint64_t m_inverse[kMaxPrimes] = {};  // (M_i mod p_i)^-1 mod p_i
  // Garner's: inverse[i][j] = p_i^-1 mod p_j, and radix[i] = p_0 ... p_(i-1)
  // in words (radix[0] = 1).
  double inverse[kMaxPrimes][kMaxPrimes] = {};
  std::uint64_t radix[kMaxPrimes][kMaxPrimes] = {};
  double log2_half_p = 0;                    // log2(P / 2), rounded down
};

void export_words(mpz_srcptr z, std::uint64_t* out, std::size_t& count) {
  std::size_t n = 0;
  mpz_export(out, &n, -1, sizeof(std::uint64_t), 0, 0, z);
  count = n;
}

void export_digits(mpz_srcptr z, std::uint64_t* out) {
  mpz_t q, r, base;
  mpz_init_set(q, z);
  mpz_init(r);
  mpz_init_set_ui(base, 10000000000u);
  mpz_mul_ui(base, base, 1000000000u);
  for (int i = 0; i <= kMaxPrimes; ++i) {
    mpz_fdiv_qr(q, r, q, base);
    out[i] = mpz_get_ui(r);
  }
  assert(mpz_sgn(q) == 0);
  mpz_clear(q);
  mpz_clear(r);
  mpz_clear(base);
}

const Crt& crt(int np) {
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
      mpz_mul_ui(M, M, kPrimes[i]);
    }
    long exp = 0;
    const double mantissa = mpz_get_d_2exp(&exp, P);  // P = mantissa 2^exp, mantissa in [0.5, 1)
    c.log2_half_p = std::log2(mantissa) + static_cast<double>(exp) - 1 - 1e-9;
    mpz_clear(P);
    mpz_clear(M);
  });
  return tables[np];
}

// ---------------------------------------------------------------------------
// The plan of one product.

struct Plan {
  Base base;
  int np;
  int bits;  // of a coefficient
  Coefficients a, b;
  bool square;
  std::size_t length;  // of the product, in coefficients
  std::size_t out;     // words of the result, rn
  // Digits that the decimal CRT's pieces reach: a coefficient's pieces s M
  // and k P land up to kMaxPrimes digits above it, and cancel there (with
  // the carries) when the product is shorter than rn.
  std::size_t reach;
  int k;               // L = 2^k
  bool whole;
  int k1 = 0, k2 = 0;
  std::size_t rows = 0, cols = 0, group = 0;  // R, C, B
  std::size_t n = 0;                          // outputs computed
};

Plan make_plan(std::size_t rn, const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb,
               Base base, const ProductOptions& options, unsigned threads) {
  Plan plan{};
  plan.base = base;
  plan.square = a == b && na == nb;
  plan.out = rn;
  plan.reach = std::min(rn, na + nb + kMaxPrimes);
  const std::size_t shorter = std::min(na, nb);
  if (base == Base::decimal) {
    // shorter (10^19 - 1)^2 < P/2; log2 of 10^38 is 126.23.
    const double need = std::log2(static_cast<double>(shorter)) + 126.24;
    plan.np = need < crt(3).log2_half_p && options.primes != 4 ? 3 : 4;
    assert(need < crt(plan.np).log2_half_p);
    plan.bits = 64;
    plan.a = {a, na, 64, na};
    plan.b = {b, nb, 64, nb};
  } else {
    plan.np = 3;
    // The widest b with min(ta, tb) (2^b)^2 < P/2, ta = 64 na / b.
    int bits = 64;
    for (; bits > 32; --bits) {
      const double terms = std::ceil(64.0 * static_cast<double>(shorter) / bits);
      if (std::log2(terms) + 2.0 * bits < crt(3).log2_half_p) break;
    }
    if (options.coefficient_bits > 0 && options.coefficient_bits < bits) bits = options.coefficient_bits;
    plan.bits = bits;
    const auto ub = static_cast<std::size_t>(bits);
    plan.a = {a, na, bits, ceil_div(na * 64, ub)};
    plan.b = {b, nb, bits, ceil_div(nb * 64, ub)};
  }
  plan.length = plan.a.terms + plan.b.terms - 1;
  plan.k = 4;
  while ((std::size_t{1} << plan.k) < plan.length) ++plan.k;
  plan.whole = plan.k <= kWholeBits;
  if (plan.whole) {
    plan.n = round_up(plan.length, 16);
    return plan;
  }
  plan.k2 = std::max(kMinRowBits, plan.k - kMaxColumnBits);
  plan.k1 = plan.k - plan.k2;
  plan.rows = std::size_t{1} << plan.k1;
  plan.cols = std::size_t{1} << plan.k2;
  plan.group = std::min(plan.cols, std::max(kMinColumns, (std::size_t{1} << kColumnBufferBits) >> plan.k1));
  // Enough groups of columns for every thread to take a few (a group is a
  // power of two: it divides a row).
  while (threads > 1 && plan.group > kMinColumns && plan.cols / plan.group < 4 * std::size_t{threads}) plan.group /= 2;
  plan.n = round_up(plan.length, plan.cols);
  return plan;
}

// ---------------------------------------------------------------------------
// The base-10^19 carry.

// Division by 10^19 of a two-word number below 10^19 * 2^64, by the
// precomputed reciprocal (Moller and Granlund; 10^19 has its top bit set).
struct DecimalDivisor {
  static constexpr std::uint64_t d = kDecimalBase;
  const std::uint64_t v = static_cast<std::uint64_t>(~static_cast<u128>(0) / d);  // floor((2^128 - 1)/d) - 2^64
  // hi:lo = q d + r, for hi < d.
  void divide(std::uint64_t hi, std::uint64_t lo, std::uint64_t& q, std::uint64_t& r) const {
    const u128 p = static_cast<u128>(hi) * v + ((static_cast<u128>(hi) + 1) << 64) + lo;
    std::uint64_t qh = static_cast<std::uint64_t>(p >> 64);
    const std::uint64_t ql = static_cast<std::uint64_t>(p);
    std::uint64_t rr = lo - qh * d;
    // rr > ql half the time: without a branch.
    const std::uint64_t over = -static_cast<std::uint64_t>(rr > ql);
    qh += over;
    rr += over & d;
    if (rr >= d) {  // rare
      ++qh;
      rr -= d;
    }
    q = qh;
    r = rr;
  }
};

// Digit j takes s_j m_0 + s_(j-1) m_1 + ... (m's digits) and the carry from
// digit j - 1; the last prime also takes away k_j P_0 + k_(j-1) P_1 + ...,
// with a bias of kBias 10^19 added and taken back from the carry, so that
// nothing is negative: k P's share of one digit is below np^2 10^19 <=
// kBias 10^19, and the carry is at least -kBias.  The carry is added after
// the division of the rest, which keeps the division off the chain from one
// digit to the next.
template <int kMDigits, int kPDigits>
struct DecimalCarry {
  static constexpr std::int64_t kBias = 16;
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
    const std::uint64_t down = carry < 0 && rest < -c, up = carry >= 0 && sum >= kDecimalBase;
    out = sum + (down - up) * kDecimalBase;
    carry = static_cast<std::int64_t>(quotient) - bias + static_cast<std::int64_t>(up) - static_cast<std::int64_t>(down);
  }

  void add(std::uint64_t* out, std::size_t count, const std::uint64_t* sj, const std::uint64_t* m,
           const DecimalDivisor& d) {
    for (std::size_t j = 0; j < count; ++j) {
      prime(sj[j], 0);
      u128 t = out[j];
      for (int q = 0; q < kMDigits; ++q) t += static_cast<u128>(s[q]) * m[q];
      std::uint64_t quotient, rest;
      d.divide(static_cast<std::uint64_t>(t >> 64), static_cast<std::uint64_t>(t), quotient, rest);
      settle(out[j], quotient, rest, 0);
    }
  }

  // The same, taking away k P; kp[v][q] = v P_q (which may pass 2^64).
  void add_last(std::uint64_t* out, std::size_t count, const std::uint64_t* sj, const std::uint64_t* m,
                const std::uint64_t* kj, const u128 (*kp)[kMaxPrimes + 1], const DecimalDivisor& d) {
    for (std::size_t j = 0; j < count; ++j) {
      prime(sj[j], kj[j]);
      u128 t = static_cast<u128>(out[j]) + static_cast<u128>(kBias) * kDecimalBase;
      for (int q = 0; q < kMDigits; ++q) t += static_cast<u128>(s[q]) * m[q];
      for (int q = 0; q < kPDigits; ++q) t -= kp[k[q]][q];
      std::uint64_t quotient, rest;
      d.divide(static_cast<std::uint64_t>(t >> 64), static_cast<std::uint64_t>(t), quotient, rest);
      settle(out[j], quotient, rest, kBias);
    }
  }
};

// out[o, len) += carry in base 10^19, rippling; dropped at len.
void carry_decimal(std::uint64_t* out, std::size_t len, std::size_t o, std::int64_t carry) {
  for (std::size_t j = o; carry != 0 && j < len; ++j) {
    if (carry > 0) {
      const u128 t = static_cast<u128>(out[j]) + static_cast<std::uint64_t>(carry);
      out[j] = static_cast<std::uint64_t>(t % kDecimalBase);
      carry = static_cast<std::int64_t>(t / kDecimalBase);
    } else {
      const std::uint64_t down = static_cast<std::uint64_t>(-carry);  // a few units
      if (out[j] >= down) {
        out[j] -= down;
        carry = 0;
      } else {
        out[j] = out[j] + kDecimalBase - down;
        carry = -1;
      }
    }
  }
}

// out[o, len) += (or -=) src[0, n), carrying; the carry dropped at len.
void add_words(std::uint64_t* out, std::size_t len, std::size_t o, const std::uint64_t* src, std::size_t n,
               bool subtract) {
  if (o >= len) return;
  const std::size_t cnt = std::min(n, len - o);
  std::uint64_t c = subtract ? mpn_sub_n(out + o, out + o, src, static_cast<mp_size_t>(cnt))
                             : mpn_add_n(out + o, out + o, src, static_cast<mp_size_t>(cnt));
  for (std::size_t i = o + cnt; c && i < len; ++i) {
    const std::uint64_t v = out[i];
    out[i] = subtract ? v - 1 : v + 1;
    c = subtract ? v == 0 : out[i] == 0;
  }
}

// ---------------------------------------------------------------------------
// One product.

// What one prime's transforms do: x = a's transform times the other
// factor's (b's, made here, or f, made before; a alone: a squared), then
// back; or with a null, f squared; or, not inverted, a's transform alone.
struct Job {
  const Coefficients* a;
  const Coefficients* b;
  const double* f;
  bool invert;
};

class Product {
 public:
  Product(const Plan& plan, std::uint64_t* out, Workers* workers, const ProductOptions& options)
      : plan_(plan), out_(out), kernels_(kernels(options.portable)), workers_(workers), frac_(plan.length + 8) {}

  // The product, with b's transforms f[i] made before when f is not null
  // (a null too: f squared).
  void run(bool accumulate, const double* const* f = nullptr, bool f_squared = false) {
    if (!accumulate) std::memset(out_, 0, plan_.out * 8);
    auto job = [&](int i) {
      if (f && f_squared) return Job{nullptr, nullptr, f[i], true};
      if (f) return Job{&plan_.a, nullptr, f[i], true};
      return Job{&plan_.a, plan_.square ? nullptr : &plan_.b, nullptr, true};
    };
    if (plan_.whole) {
      // Small: every prime's result kept, and the CRT by Garner's digits in
      // one pass.
      const std::size_t s = std::size_t{1} << plan_.k;
      Array<double> x(s * static_cast<std::size_t>(plan_.np + 1));
      double* const y = x.data() + s * static_cast<std::size_t>(plan_.np);
      for (int i = 0; i < plan_.np; ++i) whole(prime_tables(i), job(i), x.data() + s * static_cast<std::size_t>(i), y);
      combine(x.data(), s);
      return;
    }
    const bool two = !plan_.square && !f;
    if (threads() == 1 && plan_.n <= kGarnerMost) {
      // On one thread and not too large: every prime kept, and the CRT in
      // one pass, as for a whole transform.
      Array<double> x(plan_.n * static_cast<std::size_t>(plan_.np)), y(two ? plan_.n : 1);
      for (int i = 0; i < plan_.np; ++i)
        split(prime_tables(i), job(i), x.data() + plan_.n * static_cast<std::size_t>(i), y.data());
      combine(x.data(), plan_.n);
      return;
    }
    std::memset(frac_.data(), 0, (plan_.length + 8) * sizeof(std::uint16_t));
    Array<double> x(plan_.n), y(two ? plan_.n : 1);
    for (int i = 0; i < plan_.np; ++i) {
      split(prime_tables(i), job(i), x.data(), y.data());
      accumulate_prime(i, x.data());
    }
  }

  // f[i] = the transform of b for each prime i, as run() takes it: n
  // doubles (or 2^k for a whole transform) each.
  void prepare(double* const* f) {
    for (int i = 0; i < plan_.np; ++i) {
      const Job job{&plan_.b, nullptr, nullptr, false};
      if (plan_.whole) {
        whole(prime_tables(i), job, f[i], nullptr);
      } else {
        split(prime_tables(i), job, f[i], nullptr);
      }
    }
  }

  // The doubles of one prime's transform.
  std::size_t transform_size() const { return plan_.whole ? std::size_t{1} << plan_.k : plan_.n; }

 private:
  unsigned threads() const { return workers_ ? workers_->size() : 1; }

  void each(std::size_t count, const std::function<void(std::size_t, unsigned)>& f) {
    if (workers_) {
      workers_->run(count, f);
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i, 0);
    }
  }

  // The transform of length L at once.
  void whole(const PrimeTables& pt, const Job& job, double* x, double* y) {
    ZOLT_PROFILE(kWholeRow, 1);
    const PrimeData& pd = pt.data;
    const Twiddles tw = table_twiddles(pd, false), itw = table_twiddles(pd, true);
    const std::size_t s = std::size_t{1} << plan_.k;
    auto forward = [&](const Coefficients& c, double* dst) {
      const std::size_t m = round_up(c.terms, 16);
      kernels_.load(pd, dst, 0, c, 0, 0, 1, m);
      kernels_.forward(pd, dst, s, 1, tw, m, plan_.n);
    };
    if (job.a) {
      forward(*job.a, x);
    } else {
      std::memcpy(x, job.f, plan_.n * sizeof(double));
    }
    if (!job.invert) return;
    const double* other = x;
    if (job.a && job.f) {
      other = job.f;
    } else if (job.b) {
      forward(*job.b, y);
      other = y;
    }
    kernels_.pointwise(pd, x, other, plan_.n);
    kernels_.inverse(pd, x, s, 1, tw, itw, plan_.n);
  }

  // The transform of length L = R C: columns, rows, columns.
  void split(const PrimeTables& pt, const Job& job, double* x, double* y) {
    const PrimeData& pd = pt.data;
    const Twiddles tw = table_twiddles(pd, false), itw = table_twiddles(pd, true);
    const std::size_t R = plan_.rows, C = plan_.cols, B = plan_.group, n_rows = plan_.n / C;
    const std::size_t groups = C / B;
    const unsigned t_count = threads();
    // Per thread: the columns' buffer, or a row's twiddles.
    Array<double> scratch(t_count * std::max(R * B, C));
    auto buffer = [&](unsigned t) { return scratch.data() + t * std::max(R * B, C); };

    auto columns_forward = [&](const Coefficients& c, double* dst) {
      ZOLT_PROFILE(kColumnsRow, t_count);
      each(groups, [&](std::size_t g, unsigned t) {
        double* buf = buffer(t);
        const std::size_t j0 = g * B;
        const std::size_t m_rows = c.terms > j0 ? std::min(R, ceil_div(c.terms - j0, C)) : 0;
        kernels_.load(pd, buf, B, c, j0, C, m_rows, B);
        kernels_.forward(pd, buf, R, B, tw, m_rows, n_rows);
        kernels_.copy_out(dst + j0, C, buf, B, n_rows, B);
      });
    };
    if (job.a) {
      columns_forward(*job.a, x);
    } else {
      std::memcpy(x, job.f, plan_.n * sizeof(double));
    }
    if (job.b) columns_forward(*job.b, y);

    // Rows: row i is block i at level k1, whose level-l twiddles are
    // T[i << l] T[t]; top[i] = T[i << (k2 - 1)], by the table's own rule
    // T[(j + u) << s] = T[j << s] T[u << s].
    std::vector<double> top(n_rows), top_inverse(n_rows);
    {
      std::vector<std::uint64_t> f(R), g(R);
      f[0] = g[0] = 1;
      for (std::size_t j = 1; j < R; j <<= 1) {
        const std::uint32_t e = reverse29(static_cast<std::uint32_t>(j << (plan_.k2 - 1)));
        const std::uint64_t bf = pow_mod(pt.root, e, pt.p), bg = pow_mod(pt.root_inverse, e, pt.p);
        for (std::size_t u = 0; u < j && j + u < n_rows; ++u) {
          f[j + u] = mul_mod(bf, f[u], pt.p);
          g[j + u] = mul_mod(bg, g[u], pt.p);
        }
      }
      for (std::size_t i = 0; i < n_rows; ++i) {
        top[i] = symmetric(f[i], pt.p);
        top_inverse[i] = symmetric(g[i], pt.p);
      }
    }
    {
      ZOLT_PROFILE(kRowsRow, t_count);
      each(n_rows, [&](std::size_t i, unsigned t) {
        double* buf = buffer(t);
        Twiddles rt{};
        for (int l = 0; l < plan_.k2; ++l) rt.level[l] = buf + (std::size_t{1} << l);
        rt.deint = rt.level[plan_.k2 - 1];
        double* xr = x + i * C;
        kernels_.row_twiddles(pd, buf, plan_.k2, top[i], false);
        if (job.a) kernels_.forward(pd, xr, C, 1, rt, C, C);
        if (!job.invert) return;
        const double* other = xr;
        if (job.a && job.f) {
          other = job.f + i * C;
        } else if (job.b) {
          double* yr = y + i * C;
          kernels_.forward(pd, yr, C, 1, rt, C, C);
          other = yr;
        }
        kernels_.pointwise(pd, xr, other, C);
        // A row's whole inverse needs only the inverse twiddles.
        kernels_.row_twiddles(pd, buf, plan_.k2, top_inverse[i], true);
        kernels_.inverse(pd, xr, C, 1, rt, rt, C);
      });
    }
    if (!job.invert) return;

    ZOLT_PROFILE(kBackRow, t_count);

    each(groups, [&](std::size_t g, unsigned t) {
      double* buf = buffer(t);
      const std::size_t j0 = g * B;
      kernels_.copy(buf, B, x + j0, C, n_rows, B);
      kernels_.inverse(pd, buf, R, B, tw, itw, n_rows);
      kernels_.copy_out(x + j0, C, buf, B, n_rows, B);
    });
  }

  // The result from every prime's coefficients x + i s: Garner's digits t,
  // the coefficient t_0 + p_0 t_1 + p_0 p_1 t_2 + ... in words, added at
  // its place (binary) or with the carry in base 10^19.
  void combine(const double* x, std::size_t s) {
    ZOLT_PROFILE(kCrtRow, 1);
    const Crt& c = crt(plan_.np);
    const int np = plan_.np;
    constexpr std::size_t kPiece = 256;
    const PrimeData* pd[kMaxPrimes];
    PrimeData data[kMaxPrimes];
    const double* xs[kMaxPrimes];
    double scale[kMaxPrimes];
    std::uint64_t t_words[kMaxPrimes][kPiece];
    std::uint64_t* t[kMaxPrimes];
    for (int i = 0; i < np; ++i) {
      const PrimeTables& pt = prime_tables(i);
      pd[i] = &pt.data;
      data[i] = pt.data;
      xs[i] = x + s * static_cast<std::size_t>(i);
      scale[i] = static_cast<double>(pt.inverse_power_of_two[plan_.k]);
      t[i] = t_words[i];
    }
    (void)pd;
    const decimal::Divisor divisor;
    std::uint64_t carry[kMaxPrimes + 1] = {};  // decimal: the carry into the next digit
    const std::size_t end = plan_.base == Base::decimal ? plan_.out : plan_.length;
    // Past the last coefficient only the decimal carry goes on, and it ends
    // within a few digits: out past that is left as it is, or a lopsided
    // product's pieces would each walk to the end of r.
    const auto carry_left = [&] {
      for (int i = 0; i <= np; ++i)
        if (carry[i]) return true;
      return false;
    };
    for (std::size_t j0 = 0; j0 < end; j0 += kPiece) {
      const std::size_t cnt = j0 < plan_.length ? std::min(kPiece, plan_.length - j0) : 0;
      if (cnt == 0 && !carry_left()) break;
      const double* at[kMaxPrimes];
      for (int i = 0; i < np; ++i) at[i] = xs[i] + j0;
      if (cnt) kernels_.garner(data, np, at, scale, c.inverse, round_up(cnt, 4), t);
      const std::size_t stop = std::min(kPiece, end - j0);
      for (std::size_t q = 0; q < stop; ++q) {
        std::uint64_t v[kMaxPrimes + 1] = {};  // the coefficient, np + 1 words
        if (q < cnt) {
          coefficient(c, np, t, q, v);
        } else if (!carry_left()) {
          break;
        }
        if (plan_.base == Base::binary) {
          add_at_bit(v, np, (j0 + q) * static_cast<std::size_t>(plan_.bits));
        } else {
          add_digit(v, np, carry, out_[j0 + q], divisor);
        }
      }
    }
    if (plan_.base == Base::decimal) {
      // What is left of the carry is beyond rn: dropped, as the contract
      // says (it is zero when the result fits).
    }
  }

  // v[0, np) = t_0 + p_0 (t_1 + p_1 (t_2 + ...)) for coefficient q: below
  // P < 2^(50 np), and in fact below P/2 (the bound on coefficients).
  static void coefficient(const Crt& c, int np, std::uint64_t* const* t, std::size_t q, std::uint64_t* v) {
    v[0] = t[0][q];
    for (int i = 1; i < np; ++i) {
      // v += t_i radix[i], radix[i] having i words.
      std::uint64_t carry = 0;
      for (int w = 0; w < i; ++w) {
        const u128 p = static_cast<u128>(t[i][q]) * c.radix[i][w] + v[w] + carry;
        v[w] = static_cast<std::uint64_t>(p);
        carry = static_cast<std::uint64_t>(p >> 64);
      }
      for (int w = i; carry && w < np; ++w) {
        const std::uint64_t s = v[w] + carry;
        carry = s < carry;
        v[w] = s;
      }
    }
  }

  // out += v 2^bit, modulo its length.
  void add_at_bit(const std::uint64_t* v, int words, std::size_t bit) {
    const std::size_t w = bit / 64;
    const unsigned sh = static_cast<unsigned>(bit % 64);
    std::uint64_t carry = 0;
    for (int i = 0; i <= words; ++i) {
      const std::uint64_t lo = i < words ? v[i] : 0, below = i > 0 ? v[i - 1] : 0;
      const std::uint64_t part = sh ? (lo << sh) | (below >> (64 - sh)) : lo;
      if (w + static_cast<std::size_t>(i) >= plan_.out) return;
      std::uint64_t& o = out_[w + static_cast<std::size_t>(i)];
      const std::uint64_t s = o + part;
      const std::uint64_t c1 = s < part;
      o = s + carry;
      carry = c1 + (o < carry);
    }
    for (std::size_t i = w + static_cast<std::size_t>(words) + 1; carry && i < plan_.out; ++i) carry = ++out_[i] == 0;
  }

  // digit (+)= v + carry, in base 10^19: the digit keeps the remainder and
  // carry takes the quotient.  v + carry + digit < 2^(64 words - 40): the
  // top word is below 10^19 and needs no division.
  static void add_digit(const std::uint64_t* v, int words, std::uint64_t* carry, std::uint64_t& digit,
                        const decimal::Divisor& d) {
    std::uint64_t a[kMaxPrimes + 1] = {};
    std::uint64_t c = digit;
    for (int i = 0; i < words; ++i) {
      const std::uint64_t s1 = v[i] + carry[i];
      const std::uint64_t k1 = s1 < v[i];
      a[i] = s1 + c;
      c = k1 + (a[i] < c);
    }
    std::uint64_t r = a[words - 1];
    carry[words - 1] = 0;
    for (int i = words - 1; i-- > 0;) d.divide(r, a[i], carry[i], r);
    digit = r;
  }

  // (M_i^-1 mod p_i) / L mod p_i: the inverse transform gave L times each
  // coefficient.
  double residue_factor(int i, const Crt& c) const {
    const PrimeTables& pt = prime_tables(i);
    return static_cast<double>(mul_mod(c.m_inverse[i], pt.inverse_power_of_two[plan_.k], pt.p));
  }

  // Adds prime i's share of every coefficient to the result; the last prime
  // also takes away k P.  The coefficients are cut into ranges, each on one
  // thread; what a range adds above its own words (or digits) is kept apart
  // and added once all are done, in order.
  void accumulate_prime(int i, const double* x) {
    ZOLT_PROFILE(kCrtRow, threads());
    const Crt& c = crt(plan_.np);
    const bool decimal = plan_.base == Base::decimal;
    const std::size_t end = decimal ? plan_.reach : plan_.length;
    const std::size_t span = round_up(ceil_div(end, 4 * std::size_t{threads()}), kCrtChunk);
    const std::size_t ranges = ceil_div(end, span);
    if (!decimal) {
      accumulate_binary(i, x, c, span, ranges);
    } else if (plan_.np == 3) {
      accumulate_decimal<2, 3>(i, x, c, span, ranges);
    } else {
      accumulate_decimal<3, 4>(i, x, c, span, ranges);
    }
  }

  // What a range adds at and above its end: a number placed at word `at`.
  struct Spill {
    static constexpr std::size_t kWords = kMaxPrimes + 4;
    std::size_t at = 0;
    std::uint64_t words[kWords] = {};
  };

  void accumulate_binary(int i, const double* x, const Crt& c, std::size_t span, std::size_t ranges) {
    const PrimeTables& pt = prime_tables(i);
    const double factor = residue_factor(i, c);
    const bool last = i == plan_.np - 1;
    const std::size_t bits = static_cast<std::size_t>(plan_.bits), end = plan_.length;
    std::vector<Spill> plus(ranges), minus(ranges);
    each(ranges, [&](std::size_t r, unsigned) {
      const std::size_t j0 = r * span, j1 = std::min(end, j0 + span);
      // j0 is a multiple of 64: its bit offset is a whole word.
      const std::size_t w1 = r + 1 == ranges ? plan_.out : std::min(plan_.out, j1 * bits / 64);
      plus[r].at = minus[r].at = w1;
      const std::size_t piece = std::min(kCrtChunk, round_up(j1 - j0, 4));
      Scratch s(piece), k(piece), packed(piece + 2), product(piece + 8);
      for (std::size_t a = j0; a < j1; a += kCrtChunk) {
        const std::size_t cnt = std::min(kCrtChunk, j1 - a);
        kernels_.residues(pt.data, x + a, round_up(cnt, 4), factor, s.get(), frac_.data() + a);
        add_binary(a, cnt, s.get(), c.m_binary[i], c.m_words, packed.get(), product.get(), plus[r], false);
        if (last) {
          for (std::size_t j = 0; j < cnt; ++j) k[j] = (frac_[a + j] + 1024u) >> 12;
          add_binary(a, cnt, k.get(), c.p_binary, c.p_words, packed.get(), product.get(), minus[r], true);
        }
      }
    });
    for (std::size_t r = 0; r < ranges; ++r) {
      add_words(out_, plan_.out, plus[r].at, plus[r].words, Spill::kWords, false);
      add_words(out_, plan_.out, minus[r].at, minus[r].words, Spill::kWords, true);
    }
  }

  // out += (or -=) V m, V the values v[0, cnt) at the coefficients a, ...,
  // within the range's words; what falls at or above spill.at goes to spill.
  void add_binary(std::size_t a, std::size_t cnt, const std::uint64_t* v, const std::uint64_t* m,
                  std::size_t m_words, std::uint64_t* packed, std::uint64_t* product, Spill& spill,
                  bool subtract) {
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
    const std::size_t below = offset < spill.at ? std::min(total, spill.at - offset) : 0;
    std::uint64_t carry = 0;
    if (below) {
      carry = subtract ? mpn_sub_n(out_ + offset, out_ + offset, product, static_cast<mp_size_t>(below))
                       : mpn_add_n(out_ + offset, out_ + offset, product, static_cast<mp_size_t>(below));
    }
    // The carry runs up the range's own words; what passes spill.at goes
    // to the spill.
    for (std::size_t w = offset + below; carry && w < spill.at; ++w) {
      const std::uint64_t o = out_[w];
      out_[w] = subtract ? o - 1 : o + 1;
      carry = subtract ? o == 0 : out_[w] == 0;
    }
    // The rest, and the carry that reached spill.at, there.
    std::uint64_t rest[Spill::kWords] = {};
    const std::size_t first = offset + below - spill.at;
    for (std::size_t q = below; q < total; ++q)
      if (first + q - below < Spill::kWords) rest[first + q - below] = product[q];
    mpn_add_1(rest, rest, Spill::kWords, carry);
    mpn_add_n(spill.words, spill.words, rest, Spill::kWords);
  }

  template <int kMDigits, int kPDigits>
  void accumulate_decimal(int i, const double* x, const Crt& c, std::size_t span, std::size_t ranges) {
    const PrimeTables& pt = prime_tables(i);
    const double factor = residue_factor(i, c);
    const bool last = i == plan_.np - 1;
    const std::size_t len = plan_.length, end = plan_.reach;
    // The last prime's k need every prime's share first: one pass for the
    // fractions, then the digits.
    if (last) {
      each(ranges, [&](std::size_t r, unsigned) {
        Scratch s(std::min(kCrtChunk, round_up(span, 4)));
        for (std::size_t a = r * span; a < std::min(len, (r + 1) * span); a += kCrtChunk) {
          const std::size_t cnt = std::min(kCrtChunk, std::min(len, (r + 1) * span) - a);
          kernels_.residues(pt.data, x + a, round_up(cnt, 4), factor, s.get(), frac_.data() + a);
        }
      });
    }
    u128 kp[kMaxPrimes][kMaxPrimes + 1] = {};
    for (int v = 0; v < kMaxPrimes; ++v)
      for (int q = 0; q <= kMaxPrimes; ++q) kp[v][q] = static_cast<u128>(v) * c.p_digits[q];
    std::vector<std::int64_t> carries(ranges);
    const DecimalDivisor divisor;
    each(ranges, [&](std::size_t r, unsigned) {
      const std::size_t j0 = r * span, j1 = std::min(end, j0 + span);
      DecimalCarry<kMDigits, kPDigits> carry;
      // The coefficients just below the range, for the higher digits of m and P.
      // (Zero past the last coefficient: the window keeps its order.)
      for (std::size_t back = std::max(kPDigits, kMDigits); back > 0; --back) {
        if (back > j0) continue;
        const std::size_t j = j0 - back;
        if (j >= len) {
          carry.prime(0, 0);
        } else {
          carry.prime(exact_residue(x[j], pt.p, factor), last ? (frac_[j] + 1024u) >> 12 : 0);
        }
      }
      const std::size_t piece = std::min(kCrtChunk, round_up(j1 - j0, 4));
      Scratch s(piece), k(piece);
      for (std::size_t a = j0; a < j1; a += kCrtChunk) {
        const std::size_t stop = std::min(kCrtChunk, j1 - a);
        const std::size_t cnt = a < len ? std::min(stop, len - a) : 0;
        kernels_.residues(pt.data, x + a, round_up(cnt, 4), factor, s.get(), last ? nullptr : frac_.data() + a);
        std::fill(s.get() + cnt, s.get() + stop, 0);
        if (last) {
          for (std::size_t j = 0; j < stop; ++j) k[j] = j < cnt ? (frac_[a + j] + 1024u) >> 12 : 0;
          carry.add_last(out_ + a, stop, s.get(), c.m_digits[i], k.get(), kp, divisor);
        } else {
          carry.add(out_ + a, stop, s.get(), c.m_digits[i], divisor);
        }
      }
      carries[r] = carry.carry;
    });
    for (std::size_t r = 0; r < ranges; ++r)
      carry_decimal(out_, plan_.out, std::min(end, (r + 1) * span), carries[r]);
  }

  // x times factor mod p in [0, p), exactly as the residues kernel gives it.
  static std::uint64_t exact_residue(double x, std::uint64_t p, double factor) {
    const auto v = static_cast<std::int64_t>(x), ip = static_cast<std::int64_t>(p);
    const auto r = static_cast<std::uint64_t>(((v % ip) + ip) % ip);
    return mul_mod(r, static_cast<std::uint64_t>(factor), p);
  }

  const Plan& plan_;
  std::uint64_t* out_;
  const Kernels& kernels_;
  Workers* workers_;
  Array<std::uint16_t> frac_;
};

}  // namespace

void multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, const std::uint64_t* b,
              std::size_t nb, Base base, bool accumulate, Workers* workers, const ProductOptions& options) {
  assert(na >= 1 && nb >= 1 && rn >= na + nb);
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  // Lopsided: the long operand in pieces of kPieceRatio times the short
  // one, each multiplied by the short one's transform, made once, and
  // added at its place; every piece's sum runs to the end of r, so that its
  // carry goes on.  A transform of na + nb would cost about as much a
  // piece and hold memory for all of a.
  const std::size_t piece = std::max(kPieceRatio * nb, kLeastPiece);
  if (na > 2 * piece) {
    const Factor factor(b, nb, piece, base, workers, options);
    if (!accumulate) std::memset(r, 0, rn * 8);
    for (std::size_t at = 0; at < na; at += piece)
      factor.multiply(r + at, rn - at, a + at, std::min(piece, na - at), true, workers);
    return;
  }
  const Plan plan = make_plan(rn, a, na, b, nb, base, options, workers ? workers->size() : 1);
  Product(plan, r, workers, options).run(accumulate);
}

struct Factor::State {
  Plan shape;  // of a product a * b with a of na_most words
  ProductOptions options;
  std::vector<std::unique_ptr<Array<double>>> transforms;
  const double* f[kMaxPrimes] = {};
};

Factor::Factor(const std::uint64_t* b, std::size_t nb, std::size_t na_most, Base base, Workers* workers,
               const ProductOptions& options)
    : state_(std::make_unique<State>()) {
  assert(nb >= 1 && na_most >= 1);
  State& s = *state_;
  s.options = options;
  s.shape = make_plan(na_most + nb, nullptr, na_most, b, nb, base, options, workers ? workers->size() : 1);
  s.shape.square = false;
  Product product(s.shape, nullptr, workers, options);
  double* f[kMaxPrimes];
  for (int i = 0; i < s.shape.np; ++i) {
    s.transforms.push_back(std::make_unique<Array<double>>(product.transform_size()));
    f[i] = s.transforms.back()->data();
    s.f[i] = f[i];
  }
  product.prepare(f);
}

Factor::~Factor() = default;

std::size_t Factor::size() const { return state_->shape.b.size; }

void Factor::multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, bool accumulate,
                      Workers* workers) const {
  const Plan& shape = state_->shape;
  assert(na >= 1 && na <= shape.a.size && rn >= na + shape.b.size);
  // The shape's transform (length, truncation, coefficients), with a's
  // own length: its coefficients past na are zero.
  Plan plan = shape;
  plan.a = {a, na, shape.bits, ceil_div(na * 64, static_cast<std::size_t>(shape.bits))};
  if (shape.base == Base::decimal) plan.a.terms = na;
  plan.length = plan.a.terms + plan.b.terms - 1;
  plan.out = rn;
  plan.reach = std::min(rn, na + shape.b.size + kMaxPrimes);
  Product(plan, r, workers, state_->options).run(accumulate, state_->f);
}

void Factor::square(std::uint64_t* r, Workers* workers) const {
  const Plan& shape = state_->shape;
  const std::size_t nb = shape.b.size;
  assert(shape.a.size >= nb);
  Plan plan = shape;
  plan.a = shape.b;
  plan.length = 2 * shape.b.terms - 1;
  plan.out = 2 * nb;
  plan.reach = std::min(plan.out, 2 * nb + kMaxPrimes);
  Product(plan, r, workers, state_->options).run(false, state_->f, true);
}

std::size_t product_storage(std::size_t na, std::size_t nb, Base base, unsigned threads) {
  const Plan plan = make_plan(na + nb, nullptr, na, nullptr, nb, base, {}, threads);
  const std::size_t width = plan.whole ? std::size_t{1} << plan.k : plan.n;
  const std::size_t per_thread = plan.whole ? 0 : std::max(plan.rows * plan.group, plan.cols);
  return (2 * width + threads * per_thread) * sizeof(double) + plan.length * sizeof(std::uint16_t);
}

}  // namespace ntt
