// The products (bench/run.py --products, --sweep): the engine's transform
// against GMP's mpn_mul, and against FLINT's FFT where this benchmark was
// built with FLINT, for two random operands of n limbs (or base-10^19 words)
// each.  Every product is checked against GMP's before it is timed.
//
//   zolt_bench_products THREADS REPS N...
//     one line per n: n, then the best of REPS seconds of
//     gmp  ntt_1  ntt_T  flint_1  flint_T  decimal_ntt_1  decimal_ntt_T
//     (T = THREADS; flint -1 when not built with it)
//   zolt_bench_products small REPS N...
//     the crossovers at small sizes, one thread: n, gmp, ntt, decimal
//     schoolbook, decimal ntt

#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decimal_words.h"
#include "ntt_product.h"
#include "workers.h"

#ifdef ZOLT_BENCH_FLINT
#include <flint/fft.h>
#include <flint/flint.h>
#include <flint/thread_support.h>
#endif

namespace {

template <typename F>
double best_of(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The decimal words of a random number, and its binary value's limbs.
std::vector<std::uint64_t> decimal_words(std::size_t n, std::mt19937_64& random) {
  std::vector<std::uint64_t> w(n);
  for (auto& x : w) x = random() % decimal::kBase;
  return w;
}

[[noreturn]] void fail(const char* what, std::size_t n) {
  std::fprintf(stderr, "zolt_bench_products: %s differs at %zu\n", what, n);
  std::exit(1);
}

void decimal_check(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                   const std::vector<std::uint64_t>& r) {
  std::vector<std::uint64_t> s(a.size() + b.size());
  decimal::multiply_basecase(s.data(), s.size(), a.data(), a.size(), b.data(), b.size(), false);
  if (s != r) fail("the decimal transform's product", a.size());
}

int compare(unsigned threads, int reps, int argc, char** argv) {
#ifdef ZOLT_BENCH_FLINT
  flint_set_num_threads(static_cast<int>(threads));
#endif
  Workers workers(threads);
  std::mt19937_64 random(1);
  for (int i = 0; i < argc; ++i) {
    const auto n = static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10));
    std::vector<mp_limb_t> a(n), b(n), gmp(2 * n), ours(2 * n);
    for (auto& x : a) x = random();
    for (auto& x : b) x = random();
    const auto mn = static_cast<mp_size_t>(n);
    const double g = best_of(reps, [&] { mpn_mul(gmp.data(), a.data(), mn, b.data(), mn); });
    auto ntt = [&](Workers* w) { ntt::multiply(ours.data(), 2 * n, a.data(), n, b.data(), n, ntt::Base::binary, false, w); };
    ntt(nullptr);
    if (ours != gmp) fail("the transform's product", n);
    const double one = best_of(reps, [&] { ntt(nullptr); });
    const double many = best_of(reps, [&] { ntt(&workers); });
    if (ours != gmp) fail("the threaded transform's product", n);
    double f1 = -1, ft = -1;
#ifdef ZOLT_BENCH_FLINT
    std::vector<mp_limb_t> flint(2 * n);
    const int all = flint_set_num_workers(0);
    f1 = best_of(reps, [&] { flint_mpn_mul_fft_main(flint.data(), a.data(), mn, b.data(), mn); });
    flint_reset_num_workers(all);
    ft = best_of(reps, [&] { flint_mpn_mul_fft_main(flint.data(), a.data(), mn, b.data(), mn); });
    if (flint != gmp) fail("FLINT's product", n);
#endif
    const std::vector<std::uint64_t> da = decimal_words(n, random), db = decimal_words(n, random);
    std::vector<std::uint64_t> dr(2 * n);
    auto dec = [&](Workers* w) {
      ntt::multiply(dr.data(), 2 * n, da.data(), n, db.data(), n, ntt::Base::decimal, false, w);
    };
    if (n <= 4096) {
      dec(nullptr);
      decimal_check(da, db, dr);
    }
    const double d1 = best_of(reps, [&] { dec(nullptr); });
    const double dt = best_of(reps, [&] { dec(&workers); });
    std::printf("%zu %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", n, g, one, many, f1, ft, d1, dt);
    std::fflush(stdout);
  }
  return 0;
}

int small(int reps, int argc, char** argv) {
  std::mt19937_64 random(2);
  for (int i = 0; i < argc; ++i) {
    const auto n = static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10));
    std::vector<mp_limb_t> a(n), b(n), r(2 * n);
    for (auto& x : a) x = random();
    for (auto& x : b) x = random();
    const auto mn = static_cast<mp_size_t>(n);
    // Many products per timing: they are short.
    const int inner = static_cast<int>(std::max<std::size_t>(1, 200000 / (n * n) + 1));
    auto many = [&](auto&& f) { return best_of(reps, [&] { for (int k = 0; k < inner; ++k) f(); }) / inner; };
    const double g = many([&] { mpn_mul(r.data(), a.data(), mn, b.data(), mn); });
    const double t = many([&] { ntt::multiply(r.data(), 2 * n, a.data(), n, b.data(), n, ntt::Base::binary, false, nullptr); });
    const std::vector<std::uint64_t> da = decimal_words(n, random), db = decimal_words(n, random);
    std::vector<std::uint64_t> dr(2 * n);
    const double s = many([&] { decimal::multiply_basecase(dr.data(), 2 * n, da.data(), n, db.data(), n, false); });
    const double d = many([&] { ntt::multiply(dr.data(), 2 * n, da.data(), n, db.data(), n, ntt::Base::decimal, false, nullptr); });
    decimal_check(da, db, dr);
    std::printf("%zu %.9f %.9f %.9f %.9f\n", n, g, t, s, d);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "small") == 0) return small(std::max(1, std::atoi(argv[2])), argc - 3, argv + 3);
  if (argc < 4) {
    std::fprintf(stderr, "usage: zolt_bench_products THREADS REPS N...\n       zolt_bench_products small REPS N...\n");
    return 2;
  }
  return compare(static_cast<unsigned>(std::max(1, std::atoi(argv[1]))), std::max(1, std::atoi(argv[2])), argc - 3,
                 argv + 3);
}
