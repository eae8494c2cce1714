// The powers of five and their reciprocals.  See power_tables.h.

#include "power_tables.h"

#include "profile.h"

void Powers::build(int level, Products& products) {
  const std::lock_guard<std::mutex> lock(building_);
  ZOLT_PROFILE(kPowersRow);
  for (int i = ready_.load(std::memory_order_relaxed); i <= level; ++i) {
    const std::size_t at = index(i);
    if (i == 0) {
      mpz_ui_pow_ui(five_[0].get(), 5, k_);
    } else {
      products.multiply(five_[at].get(), five_[at - 1].get(), five_[at - 1].get());
    }
    ready_.store(i + 1, std::memory_order_release);
  }
}

namespace {

// x = an approximation of 2^n / d within a few units, for d > 0 with
// bits(d) <= n, by Newton's iteration from products: a reciprocal at half
// the precision, then one step x + x * (2^n - d * x) / 2^n.  Only the top
// p + kGuardBits bits of d matter to a quotient of p bits.
constexpr std::size_t kGuardBits = 16;
// Below this many bits of quotient GMP's division gives 2^n / d directly.
constexpr std::size_t kNewtonBaseBits = 1 << 15;

void reciprocal(mpz_ptr x, mpz_srcptr d, std::size_t n, Products& products) {
  const std::size_t k = bits_of(d), p = n - k;
  const std::size_t cut = k > p + kGuardBits ? k - (p + kGuardBits) : 0;
  Mpz top, e;
  mpz_tdiv_q_2exp(top.get(), d, cut);
  const std::size_t kt = k - cut;  // n - cut = p + kt
  if (p <= kNewtonBaseBits) {
    mpz_set_ui(e.get(), 0);
    mpz_setbit(e.get(), p + kt);
    mpz_tdiv_q(x, e.get(), top.get());
    return;
  }
  // h bits of quotient first: y ~ 2^(kt + h) / top.
  const std::size_t h = p / 2 + kGuardBits;
  Mpz y;
  reciprocal(y.get(), top.get(), kt + h, products);
  // e = 2^(kt + h) - top * y is small: |e| < top * (the error of y + 1).
  products.multiply(e.get(), top.get(), y.get());
  mpz_neg(e.get(), e.get());
  Mpz power;
  mpz_setbit(power.get(), kt + h);
  mpz_add(e.get(), e.get(), power.get());
  power = Mpz();
  // x = y * 2^(p - h) + y * e / 2^s, s = kt + 2h - p; e is cut to the bits
  // that reach the result's units, with kGuardBits more.
  const std::size_t s = kt + 2 * h - p;
  const std::size_t drop = s > h + kGuardBits ? s - h - kGuardBits : 0;
  mpz_fdiv_q_2exp(e.get(), e.get(), drop);
  products.multiply(e.get(), e.get(), y.get());
  mpz_fdiv_q_2exp(e.get(), e.get(), s - drop);
  mpz_mul_2exp(x, y.get(), p - h);
  mpz_add(x, x, e.get());
}

}  // namespace

Reciprocals::Reciprocals(Powers& powers, Products& products) : powers_(powers) {
  const int levels = powers.levels();
  powers.five(levels - 1, products);
  ZOLT_PROFILE(kReciprocalsRow);
  for (int i = levels - 1; i >= 0; --i) {
    mpz_srcptr d = powers.five(i, products);
    const auto at = static_cast<std::size_t>(i);
    bits_[at] = 2 * bits_of(d) + powers.digits(i) + 2;
    if (i == levels - 1) {
      reciprocal(mu_[at].get(), d, bits_[at], products);
      continue;
    }
    // mu(i) = mu(i+1) * d / 2^(n(i+1) - n(i)), mu(i+1) cut to the bits
    // that reach mu(i)'s units, with kGuardBits more.
    const std::size_t want = bits_[at] - bits_of(d) + 1 + kGuardBits;
    const std::size_t have = bits_of(mu_[at + 1].get());
    const std::size_t cut = have > want ? have - want : 0;
    mpz_tdiv_q_2exp(mu_[at].get(), mu_[at + 1].get(), cut);
    products.multiply(mu_[at].get(), mu_[at].get(), d);
    mpz_tdiv_q_2exp(mu_[at].get(), mu_[at].get(), bits_[at + 1] - bits_[at] - cut);
  }
}

void Reciprocals::divide(Mpz& t, int level, Mpz& q, Mpz& r, Products& products) {
  const auto at = static_cast<std::size_t>(level);
  mpz_srcptr d = powers_.five(level, products);
  const std::size_t k = bits_of(d), n = bits_[at];
  assert(bits_of(t.get()) <= n);
  // Products go to x, so that q and r get storage of their own size.
  Mpz x;
  mpz_tdiv_q_2exp(x.get(), t.get(), k - 1);
  products.multiply(x.get(), x.get(), mu_[at].get());
  mpz_tdiv_q_2exp(q.get(), x.get(), n - k + 1);
  products.multiply(x.get(), q.get(), d);
  mpz_sub(r.get(), t.get(), x.get());
  x = Mpz();
  t = Mpz();
  int steps = 0;
  for (; mpz_sgn(r.get()) < 0; ++steps) {
    mpz_add(r.get(), r.get(), d);
    mpz_sub_ui(q.get(), q.get(), 1);
  }
  for (; mpz_cmp(r.get(), d) >= 0; ++steps) {
    mpz_sub(r.get(), r.get(), d);
    mpz_add_ui(q.get(), q.get(), 1);
  }
  assert(steps <= kMostSteps);
  (void)steps;
}
