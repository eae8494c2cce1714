// Divide-and-conquer radix conversion: the tree, its tables of powers and
// reciprocals, its products, its leaves and its threads.  See radix.h.

#include "radix.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "flint_library.h"
#include "memory.h"

namespace {

// Any 19 decimal digits fit in a limb (10^19 < 2^64), and a limb holds at
// most 64 * log10(2) = 19.26592 of them.  Rounded the safe way for each use.
constexpr std::size_t kDigitsPerLimb = 19;
constexpr std::size_t kMaxDigitsPerLimbThousandths = 19266;

std::size_t bits_of(mpz_srcptr z) { return mpz_sgn(z) == 0 ? 0 : mpz_sizeinbase(z, 2); }

// ---------------------------------------------------------------------------
// Leaves: GMP's own conversions on one piece, single-threaded.  These are the
// whole of a small conversion.

// Room for the digits of the largest n-limb number, plus the one more that
// mpn_get_str wants.
std::size_t digits_room(std::size_t limbs) { return limbs * kMaxDigitsPerLimbThousandths / 1000 + 2; }

// z = the decimal value of the digit characters s[0..len).
void leaf_to_binary(const char* s, std::size_t len, mpz_ptr z) {
  while (len > 0 && *s == '0') ++s, --len;
  if (len == 0) {
    mpz_set_ui(z, 0);
    return;
  }
  Buffer values(len);
  auto* v = reinterpret_cast<unsigned char*>(values.data());
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(s[i] - '0');
  // Each 19 digits need less than a limb; mpn_set_str wants one more.
  mp_limb_t* rp = mpz_limbs_write(z, static_cast<mp_size_t>(len / kDigitsPerLimb + 2));
  const mp_size_t rn = mpn_set_str(rp, v, len, 10);
  mpz_limbs_finish(z, rn);
}

// Writes the decimal digits of z, which is consumed, to out; returns how
// many.  out has digits_room(size of z) bytes.  No leading zeros; 0 has none.
std::size_t leaf_to_digits(mpz_ptr z, char* out) {
  const mp_size_t n = static_cast<mp_size_t>(mpz_size(z));
  if (n == 0) return 0;
  auto* digits = reinterpret_cast<unsigned char*>(out);
  const std::size_t len = mpn_get_str(digits, 10, mpz_limbs_modify(z, n), n);  // clobbers z
  mpz_set_ui(z, 0);
  std::size_t lead = 0;
  while (lead < len && digits[lead] == 0) ++lead;
  for (std::size_t i = lead; i < len; ++i) digits[i - lead] = static_cast<unsigned char>('0' + digits[i]);
  return len - lead;
}

// ---------------------------------------------------------------------------
// Threads.

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// A thread running f; when it cannot be started, f runs at join() instead.
template <typename F>
class Thread {
 public:
  explicit Thread(F& f) : f_(f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    started_ = pthread_create(&id_, &attr, &run, &f_) == 0;
    pthread_attr_destroy(&attr);
  }
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for f to finish, or runs it now if no thread could be started; once.
  void join() {
    if (joined_) return;
    joined_ = true;
    if (started_) {
      pthread_join(id_, nullptr);
    } else {
      f_();
    }
  }

 private:
  // Recursion is shallow; GMP and FLINT keep large temporaries on the heap.
  static constexpr std::size_t kStackBytes = 1 << 20;
  static void* run(void* f) {
    (*static_cast<F*>(f))();
    return nullptr;
  }
  F& f_;
  pthread_t id_{};
  bool started_ = false;
  bool joined_ = false;
};

// The thread budget and the progress count, shared by all of one
// conversion's threads.  The budget is `threads` slots; the calling thread
// holds one, and every other thread that works for the conversion holds one:
// a tree thread from its start until it is joined, a FLINT worker for the
// length of one product.
class Workers {
 public:
  Workers(unsigned threads, std::uint64_t total_work, std::atomic<std::uint32_t>* progress)
      : idle_(static_cast<int>(threads) - 1), total_(std::max<std::uint64_t>(total_work, 1)), progress_(progress) {}

  // Runs a() and b(), b on a thread of its own if a slot is idle.
  template <typename A, typename B>
  void both(A&& a, B&& b) {
    if (take(1) == 0) {
      a();
      b();
      return;
    }
    Thread<std::remove_reference_t<B>> other(b);
    a();
    other.join();
    give_back(1);
  }

  // Takes up to `most` idle slots; returns how many.
  int take(int most) {
    int n = idle_.load();
    while (n > 0) {
      const int taken = std::min(n, most);
      if (idle_.compare_exchange_weak(n, n - taken)) return taken;
    }
    return 0;
  }
  void give_back(int slots) { idle_.fetch_add(slots); }

  // Work is counted in limbs of the products' operands, and in limbs of the
  // leaves weighted by their own depth; the share is an estimate and stops
  // short of 100%.
  void done(std::uint64_t work) {
    if (!progress_) return;
    const std::uint64_t d = done_.fetch_add(work) + work;
    progress_->store(static_cast<std::uint32_t>(std::min<std::uint64_t>(d * 1000000 / total_, kMaxShare)));
  }

 private:
  static constexpr std::uint64_t kMaxShare = 990000;

  std::atomic<int> idle_;
  std::atomic<std::uint64_t> done_{0};
  const std::uint64_t total_;
  std::atomic<std::uint32_t>* const progress_;
};

// A leaf of n limbs, in the units of Workers::done: GMP's own tree is about
// log2(n / 32) levels deep, each a division costing a few products.
constexpr std::uint64_t kLeafLevelWork = 4;

std::uint64_t leaf_work(std::size_t limbs) {
  std::uint64_t levels = 1;
  for (std::size_t n = limbs; n > 32; n /= 2) ++levels;
  return limbs * levels * kLeafLevelWork;
}

// ---------------------------------------------------------------------------
// The per-level profile, in the profiling build of bench/radix_sweep.cpp
// only (ZOLT_RADIX_PROFILE; bench/run.py --profile): for each level of the
// tree, how many splits, the thread-seconds they took and the seconds of
// FLINT threads lent to their products, and the span from the first start to
// the last end; printed to standard error after each conversion.

#ifdef ZOLT_RADIX_PROFILE
struct LevelTimes {
  std::atomic<std::uint64_t> splits{0}, busy{0}, lent{0}, first{~std::uint64_t{0}}, last{0};
};
constexpr int kPowersRow = 64, kReciprocalsRow = 65;
LevelTimes g_levels[66];
thread_local int t_level = kPowersRow;

std::uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

class Timed {
 public:
  explicit Timed(int level) : outer_(t_level), start_(now_ns()) { t_level = level; }
  ~Timed() {
    const std::uint64_t end = now_ns();
    LevelTimes& l = g_levels[t_level];
    l.splits += 1;
    l.busy += end - start_;
    for (std::uint64_t f = l.first.load(); start_ < f && !l.first.compare_exchange_weak(f, start_);) {
    }
    for (std::uint64_t e = l.last.load(); end > e && !l.last.compare_exchange_weak(e, end);) {
    }
    t_level = outer_;
  }

 private:
  int outer_;
  std::uint64_t start_;
};

void print_profile(const char* direction, std::size_t leaf_digits) {
  std::fprintf(stderr, "profile %s\nlevel\tdigits\tsplits\tthread_s\tlent_s\tspan_s\tthreads_busy\n", direction);
  for (int i = 65; i >= 0; --i) {
    LevelTimes& l = g_levels[i];
    if (l.splits == 0) continue;
    const double span = static_cast<double>(l.last - l.first) / 1e9, busy = static_cast<double>(l.busy) / 1e9,
                 lent = static_cast<double>(l.lent) / 1e9;
    std::fprintf(stderr, "%s\t%zu\t%llu\t%.3f\t%.3f\t%.3f\t%.2f\n",
                 i == kPowersRow        ? "powers"
                 : i == kReciprocalsRow ? "reciprocals"
                                        : std::to_string(i).c_str(),
                 i >= kPowersRow ? 0 : leaf_digits << i, static_cast<unsigned long long>(l.splits.load()), busy, lent,
                 span, span > 0 ? (busy + lent) / span : 0.0);
    l.splits = 0, l.busy = 0, l.lent = 0, l.first = ~std::uint64_t{0}, l.last = 0;
  }
}
#define ZOLT_PROFILE(level) const Timed profile_timed_(level)
#else
#define ZOLT_PROFILE(level)
#endif

// ---------------------------------------------------------------------------
// FLINT's thread pool, made once per process by the first conversion whose
// products can use it, on its calling thread before any of its workers start
// (not at startup: making it costs a millisecond that a small run would pay
// for nothing).  FLINT makes its pool with flint_set_num_threads, which must
// not run while any FLINT product does (products hold g_flint_calls shared),
// and which waits forever for a thread it could not start: so as many
// threads as could be started at once are started and ended first, and the
// pool is made that size.

std::shared_mutex g_flint_calls;
std::atomic<bool> g_pool_made{false};

// How many of `want` threads can run at once, with the attributes FLINT
// gives its own (the defaults), each started and ended here.
int startable_threads(int want) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  } gate;
  auto wait = [](void* g) -> void* {
    auto* gate = static_cast<Gate*>(g);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
  };
  Buffer ids(sizeof(pthread_t) * static_cast<std::size_t>(std::max(want, 1)));
  auto* id = reinterpret_cast<pthread_t*>(ids.data());
  int started = 0;
  while (started < want && pthread_create(&id[started], nullptr, wait, &gate) == 0) ++started;
  {
    const std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (int i = 0; i < started; ++i) pthread_join(id[i], nullptr);
  return started;
}

void make_flint_pool() {
  if (g_pool_made.load(std::memory_order_acquire)) return;
  const std::unique_lock<std::shared_mutex> alone(g_flint_calls);
  if (g_pool_made.load(std::memory_order_relaxed)) return;
  const FlintCalls* flint = flint_calls();
  if (!flint) return;  // no FLINT: no products of its
  const int helpers = startable_threads(static_cast<int>(usable_cpus()) - 1);
  const int cap = flint->get_num_threads() - 1;  // flint_set_num_threads sets the caller's too
  flint->set_num_threads(helpers + 1);
  flint->reset_num_workers(cap);
  g_pool_made.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Products.  Above kFftLimbs FLINT's FFT multiplication beats GMP's; above
// kThreadedFftLimbs it spreads over FLINT's thread pool, and each product
// takes every idle slot of the budget for it (the calling thread's cap on
// FLINT workers is thread-local, set for the product and restored after).

class Products {
 public:
  Products(Workers& workers, std::size_t fft_limbs)
      : workers_(workers), fft_limbs_(std::max(fft_limbs ? fft_limbs : kFftLimbs, kMinFftLimbs)) {}

  Workers& workers() { return workers_; }

  // r = a * b; r may be a or b.
  void multiply(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    std::size_t an = mpz_size(a), bn = mpz_size(b);
    if (an < bn) {
      std::swap(a, b);
      std::swap(an, bn);
    }
    const FlintCalls* flint = bn < fft_limbs_ ? nullptr : flint_calls();
    if (!flint) {
      mpz_mul(r, a, b);
    } else {
      Mpz product;
      mp_limb_t* rp = mpz_limbs_write(product.get(), static_cast<mp_size_t>(an + bn));
      const int helpers = bn >= kThreadedFftLimbs ? workers_.take(kMaxHelpers) : 0;
#ifdef ZOLT_RADIX_PROFILE
      const std::uint64_t lent_from = now_ns();
#endif
      {
        const std::shared_lock<std::shared_mutex> in_flint(g_flint_calls);
        const int cap = flint->get_num_threads() - 1;
        flint->reset_num_workers(helpers);
        flint->mul_fft_main(rp, mpz_limbs_read(a), static_cast<mp_size_t>(an), mpz_limbs_read(b),
                            static_cast<mp_size_t>(bn));
        flint->reset_num_workers(cap);
      }
      workers_.give_back(helpers);
#ifdef ZOLT_RADIX_PROFILE
      g_levels[t_level].lent += static_cast<std::uint64_t>(helpers) * (now_ns() - lent_from);
#endif
      const auto n = static_cast<mp_size_t>(an + bn - (rp[an + bn - 1] == 0));
      mpz_limbs_finish(product.get(), mpz_sgn(a) * mpz_sgn(b) < 0 ? -n : n);
      mpz_swap(r, product.get());
    }
    workers_.done(an + bn);
  }

 private:
  // FLINT's FFT wants operands of some size: j1 + j2 > 129 pieces of at most
  // 28 bits each in flint_mpn_mul_fft_main.
  static constexpr std::size_t kMinFftLimbs = 64;
  static constexpr int kMaxHelpers = 1 << 16;

  Workers& workers_;
  const std::size_t fft_limbs_;
};

// ---------------------------------------------------------------------------
// The tree.
//
// A number of n digits splits as V = high * 10^m + low with low < 10^m, and
// the two halves convert independently.  Every split point is m = k * 2^i
// digits for a leaf width k, so one table of powers serves every level: the
// parts below the most significant are exactly k * 2^i digits wide (zero
// filled) and split again exactly in half, down to leaves of at most k
// digits that GMP converts whole.  The table holds 5^m rather than 10^m =
// 5^m * 2^m: the factor 2^m is a shift, and the odd part is 30% smaller to
// square, multiply and divide by.
//
// Decimal to binary combines the halves with one product, high * 5^m, per
// split.  Binary to decimal divides by 5^m without a division: each level
// has a reciprocal of its power (Reciprocals), and a split costs two
// products and a correction of at most a few steps that makes it exact.
//
// Cost: each level of the tree is a few multiplications of the whole size,
// so O(M(n) log n) in all; the levels' parts are independent, and a part is
// handed to another thread whenever a slot of the budget is idle, so that no
// thread waits while work remains.  At the top, where there are fewer parts
// than threads, the idle slots go to the products themselves.

// five(i) = 5^(k * 2^i), so 10^(k * 2^i) = five(i) << (k * 2^i).  Built by
// squaring, smallest first, on whichever thread first asks for a level not
// yet there: binary to decimal needs the largest first and builds them all
// at once; decimal to binary needs them from the smallest up and builds each
// as the parts combine, with no thread of its own.
class Powers {
 public:
  Powers(std::size_t k, int levels) : k_(k), levels_(levels) { assert(levels <= kMaxLevels); }
  int levels() const { return levels_; }
  std::size_t digits(int level) const { return k_ << level; }
  mpz_srcptr five(int level, Products& products) {
    assert(level >= 0 && level < released_from_.load());
    if (ready_.load(std::memory_order_acquire) <= level) build(level, products);
    return five_[index(level)].get();
  }
  // Levels from `level` up are asked for no more: their storage goes.
  void release_from(int level) {
    released_from_ = level;
    for (int i = level; i < levels_; ++i) five_[index(i)] = Mpz();
  }

 private:
  // A size_t of digits has fewer than 64 doublings.
  static constexpr int kMaxLevels = 64;
  // (Clamped only to show the compiler that no level is out of the table.)
  static std::size_t index(int level) { return std::min(static_cast<std::size_t>(level), std::size_t{kMaxLevels - 1}); }

  void build(int level, Products& products) {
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

  const std::size_t k_;
  const int levels_;
  std::array<Mpz, kMaxLevels> five_;
  std::mutex building_;
  std::atomic<int> ready_{0};  // levels [0, ready) are complete
  std::atomic<int> released_from_{kMaxLevels};
};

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

// For each level i, with d = five(i) of k bits and m = k * 2^i digits:
// mu(i) ~ 2^n(i) / d within a few units, n(i) = 2k + m + 2, so that the
// quotient of any t < 2^n(i) by d comes from one product (see divide()).
// Every t the tree divides at level i is below 2 * 10^(2m) / 2^m, which
// has at most 2k + m + 1 bits.  The largest comes by Newton's iteration,
// each smaller one from the one above: 1/5^m = 5^m / 5^(2m).
class Reciprocals {
 public:
  Reciprocals(Powers& powers, Products& products) : powers_(powers) {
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

  // t (consumed) = q * five(level) + r with 0 <= r < five(level), for
  // t < 2^n(level).  Barrett's quotient from the reciprocal is at most a few
  // units off; the remainder, exact, says by how much, and the steps that
  // bring it into [0, d) make q exact.
  void divide(Mpz& t, int level, Mpz& q, Mpz& r, Products& products) {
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

  // Levels from `level` up are needed no more: their storage goes.
  void release_from(int level) {
    for (int i = level; i < powers_.levels(); ++i) mu_[static_cast<std::size_t>(i)] = Mpz();
    powers_.release_from(level);
  }

 private:
  // Barrett's quotient from an exact floor(2^n / d) is at most 2 below, and
  // each unit of error in mu adds at most one step.
  static constexpr int kMostSteps = 6;

  Powers& powers_;
  std::array<Mpz, 64> mu_;
  std::array<std::size_t, 64> bits_{};
};

// The tree for a number of about `digits` digits: leaves of k digits and
// `levels` levels of splitting above them, k * 2^levels >= digits.  k is
// chosen so that the number just fills the tree, which makes every split,
// the most significant part's included, close to even.
struct Shape {
  std::size_t leaf_digits;
  int levels;
};

Shape shape_for(std::size_t digits, std::size_t leaf_limbs) {
  if (leaf_limbs == 0) leaf_limbs = kLeafLimbs;
  const std::size_t target = leaf_limbs * kDigitsPerLimb;
  int levels = 0;
  while ((digits >> levels) > target) ++levels;
  return {(digits + (std::size_t{1} << levels) - 1) >> levels, levels};
}

class ToDecimal {
 public:
  ToDecimal(Powers& powers, Reciprocals& reciprocals, Products& products, std::size_t leaf_limbs)
      : powers_(powers), reciprocals_(reciprocals), products_(products), leaf_limbs_(leaf_limbs) {}

  // Writes the digits of v (consumed) so that the last one is just before
  // end; returns where the first one is.  Splits use levels up to highest
  // (the root passes the top level; -1 leaves v to a leaf), and the root
  // frees the levels that no part below it can use.
  char* top(Mpz v, char* end, int highest, bool root) {
    // Split at the largest 10^m below v, so that the high part is not 0:
    // 10^m < 2^(bits of 10^m) <= 2^(bits - 1) <= v, and 10^m = 5^m << m.
    auto below = [&](int level, mpz_srcptr x) {
      return bits_of(powers_.five(level, products_)) + powers_.digits(level) < bits_of(x);
    };
    if (highest < 0 || v.size() <= leaf_limbs_ || !below(0, v.get())) return leaf(v, end, 0);
    int level = 0;
    while (level < highest && below(level + 1, v.get())) ++level;
    Mpz high, low;
    split(v, level, high, low);
    // Every part below splits at lower levels, except the high part while it
    // is still above 10^m: once it is not, the root's level and those above
    // it are asked for no more, and their storage goes.  The high part then
    // stops before asking for that level.
    int high_highest = level;
    if (root && !below(level, high.get())) {
      reciprocals_.release_from(level);
      high_highest = level - 1;
    }
    char* start = nullptr;
    auto upper = [&] { start = top(std::move(high), end - powers_.digits(level), high_highest, false); };
    auto lower = [&] { padded(std::move(low), end, level); };
    products_.workers().both(upper, lower);
    return start;
  }

 private:
  // Writes v (consumed) < 10^(k * 2^level) as exactly k * 2^level digits,
  // zero-filled, ending just before end.
  void padded(Mpz v, char* end, int level) {
    if (level == 0 || v.size() <= leaf_limbs_) {
      leaf(v, end, powers_.digits(level));
      return;
    }
    Mpz high, low;
    split(v, level - 1, high, low);
    const std::size_t half = powers_.digits(level - 1);
    auto upper = [&] { padded(std::move(high), end - half, level - 1); };
    auto lower = [&] { padded(std::move(low), end, level - 1); };
    products_.workers().both(upper, lower);
  }

  // v (consumed) = high * 10^m + low, 0 <= low < 10^m, m = k * 2^level:
  // with v = (v >> m) * 2^m + (v mod 2^m), high and low' are (v >> m)
  // divided by 5^m, and low = low' * 2^m + (v mod 2^m).
  void split(Mpz& v, int level, Mpz& high, Mpz& low) {
    ZOLT_PROFILE(level);
    const std::size_t m = powers_.digits(level);
    Mpz bottom;
    mpz_tdiv_r_2exp(bottom.get(), v.get(), m);
    mpz_tdiv_q_2exp(v.get(), v.get(), m);
    reciprocals_.divide(v, level, high, low, products_);
    mpz_mul_2exp(low.get(), low.get(), m);
    mpz_ior(low.get(), low.get(), bottom.get());  // disjoint bits
    // low's storage came from a difference of products: fit it to low.
    mpz_realloc2(low.get(), std::max<std::size_t>(bits_of(low.get()), 1));
  }

  // Writes v's digits (consuming v) ending just before end, zero-filled to
  // width when width is not 0; returns where they start.
  char* leaf(Mpz& v, char* end, std::size_t width) {
    const std::size_t limbs = v.size();
    Buffer digits(digits_room(limbs));
    const std::size_t len = leaf_to_digits(v.get(), digits.data());
    assert(width == 0 || len <= width);
    std::memcpy(end - len, digits.data(), len);
    char* start = end - std::max(width, len);
    std::memset(start, '0', static_cast<std::size_t>(end - len - start));
    products_.workers().done(leaf_work(limbs));
    return start;
  }

  Powers& powers_;
  Reciprocals& reciprocals_;
  Products& products_;
  const std::size_t leaf_limbs_;
};

class FromDecimal {
 public:
  FromDecimal(Powers& powers, Products& products) : powers_(powers), products_(products) {}

  // out = the value of the digit characters s[0..len), leading zeros allowed.
  void convert(const char* s, std::size_t len, Mpz& out) {
    // Split off the largest k * 2^i low digits that leave some high ones.
    int level = -1;
    while (level + 1 < powers_.levels() && powers_.digits(level + 1) < len) ++level;
    if (level < 0) {
      leaf_to_binary(s, len, out.get());
      products_.workers().done(leaf_work(out.size()));
      return;
    }
    const std::size_t m = powers_.digits(level);
    Mpz high, low;
    auto upper = [&] { convert(s, len - m, high); };
    auto lower = [&] { convert(s + len - m, m, low); };
    products_.workers().both(upper, lower);
    // out = high * 5^m * 2^m + low
    mpz_srcptr five = powers_.five(level, products_);
    ZOLT_PROFILE(level);
    products_.multiply(high.get(), high.get(), five);
    mpz_mul_2exp(high.get(), high.get(), m);
    mpz_add(out.get(), high.get(), low.get());
  }

 private:
  Powers& powers_;
  Products& products_;
};

// The work estimates for the progress share, in the units of Workers::done,
// from the number of digits and the shape alone.  A power 5^m has about
// m * log2(5) bits, a reciprocal and a quotient m * log2(10).
std::uint64_t five_limbs(std::size_t m) { return m * 2322 / 64000 + 1; }
std::uint64_t ten_limbs(std::size_t m) { return m * 3322 / 64000 + 1; }

std::uint64_t leaves_work(std::size_t digits, const Shape& s) {
  const std::size_t leaves = (digits + s.leaf_digits - 1) / s.leaf_digits;
  return leaves * leaf_work(s.leaf_digits / kDigitsPerLimb + 1);
}

std::uint64_t powers_work(const Shape& s) {
  std::uint64_t w = 0;
  for (int i = 1; i < s.levels; ++i) w += 2 * five_limbs(s.leaf_digits << (i - 1));
  return w;
}

// Binary to decimal: the powers, the reciprocals (Newton's iteration costs
// about three products of the largest, each smaller one one product), and at
// each level digits / 2m splits of three products each.
std::uint64_t to_decimal_work(std::size_t digits, const Shape& s) {
  std::uint64_t w = leaves_work(digits, s) + powers_work(s);
  for (int i = 0; i < s.levels; ++i) {
    const std::size_t m = s.leaf_digits << i;
    const std::uint64_t mu = ten_limbs(m), d = five_limbs(m);
    w += (i == s.levels - 1 ? 6 * mu : mu + d) + (digits / (2 * m) + 1) * (3 * mu + d);
  }
  return w;
}

// Decimal to binary: the powers, and at each level digits / 2m products of a
// high part by its power.
std::uint64_t from_decimal_work(std::size_t digits, const Shape& s) {
  std::uint64_t w = leaves_work(digits, s) + powers_work(s);
  for (int i = 0; i < s.levels; ++i) {
    const std::size_t m = s.leaf_digits << i;
    w += (digits / (2 * m) + 1) * (ten_limbs(m) + five_limbs(m));
  }
  return w;
}

// The threads for a conversion of this many limbs through the tree, or 0 for
// one single-threaded call into GMP: for small numbers only.  FLINT's pool
// is made here when the threads could share products large enough to use it.
unsigned tree_threads(const ConversionControl& control, std::size_t limbs) {
  const std::size_t threshold = control.parallel_limbs ? control.parallel_limbs : kParallelLimbs;
  if (limbs < threshold) return 0;
  const unsigned threads = control.threads ? control.threads : usable_cpus();
  if (threads > 1 && limbs >= 2 * kThreadedFftLimbs) make_flint_pool();
  return threads;
}

}  // namespace

void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control) {
  const std::size_t len = digits.size();
  const unsigned threads = tree_threads(control, len / kDigitsPerLimb + 1);
  const Shape shape = shape_for(len, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    leaf_to_binary(digits.data(), len, z);
    return;
  }
  Workers workers(threads, from_decimal_work(len, shape), control.progress);
  Products products(workers, control.fft_limbs);
  Powers powers(shape.leaf_digits, shape.levels);
  Mpz out;
  FromDecimal(powers, products).convert(digits.data(), len, out);
  mpz_swap(z, out.get());
#ifdef ZOLT_RADIX_PROFILE
  print_profile("decimal to binary", shape.leaf_digits);
#endif
}

void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t room = digits_room(value.size());
  // The digits are built in storage that is not filled first (filling out to
  // its room would make all of it resident while the temporaries peak), then
  // copied into out once those are gone.
  Buffer digits(room);
  const unsigned threads = tree_threads(control, value.size());
  const Shape shape = shape_for(room, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    const std::size_t len = leaf_to_digits(value.get(), digits.data());
    value = Mpz();
    out.assign(digits.data(), len);
    return;
  }
  Workers workers(threads, to_decimal_work(room, shape), control.progress);
  Products products(workers, control.fft_limbs);
  Powers powers(shape.leaf_digits, shape.levels);
  Reciprocals reciprocals(powers, products);  // the largest power is needed first
  char* const end = digits.data() + room;
  const char* start = ToDecimal(powers, reciprocals, products, shape.leaf_digits / kDigitsPerLimb)
                          .top(std::move(value), end, powers.levels() - 1, true);
  out.assign(start, static_cast<std::size_t>(end - start));
#ifdef ZOLT_RADIX_PROFILE
  print_profile("binary to decimal", shape.leaf_digits);
#endif
}
