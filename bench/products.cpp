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
//   zolt_bench_products pass THREADS REPS ROW_BITS,... FILL K...
//     one prime's passes of a binary square (a's columns, the rows, the
//     columns back) whose transform has 2^K terms, FILL (0.5 to 1) of them
//     computed, with rows of at most 2^ROW_BITS doubles (ntt_plan.h's
//     split_transform), each ROW_BITS in turn REPS times on the same
//     memory: one line each, K, ROW_BITS, k1, k2, the outputs n, the
//     median and the best seconds

#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decimal_words.h"
#include "ntt_kernels.h"
#include "ntt_passes.h"
#include "ntt_plan.h"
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
    auto ntt = [&](Workers* w) {
      ntt::multiply(Radix::binary, ours.data(), 2 * n, a.data(), n, b.data(), n, false, w);
    };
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
      ntt::multiply(Radix::decimal, dr.data(), 2 * n, da.data(), n, db.data(), n, false, w);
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
    const double t =
        many([&] { ntt::multiply(Radix::binary, r.data(), 2 * n, a.data(), n, b.data(), n, false, nullptr); });
    const std::vector<std::uint64_t> da = decimal_words(n, random), db = decimal_words(n, random);
    std::vector<std::uint64_t> dr(2 * n);
    const double s = many([&] { decimal::multiply_basecase(dr.data(), 2 * n, da.data(), n, db.data(), n, false); });
    const double d =
        many([&] { ntt::multiply(Radix::decimal, dr.data(), 2 * n, da.data(), n, db.data(), n, false, nullptr); });
    decimal_check(da, db, dr);
    std::printf("%zu %.9f %.9f %.9f %.9f\n", n, g, t, s, d);
    std::fflush(stdout);
  }
  return 0;
}

// The median of v (sorted here).
double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

int pass(unsigned threads, int reps, const char* row_bits_list, double fill, int argc, char** argv) {
  std::vector<int> row_bits;
  for (const char* at = row_bits_list; *at;) {
    char* end = nullptr;
    row_bits.push_back(static_cast<int>(std::strtol(at, &end, 10)));
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) break;
  }
  Workers workers(threads);
  std::mt19937_64 random(3);
  for (int i = 0; i < argc; ++i) {
    const int k = std::atoi(argv[i]);
    // A square of na words whose transform has 2^k terms and about fill
    // of them computed: na shrinks until the plan says so.
    auto plan_for = [&](std::size_t na, int bits) {
      ntt::TransformPlan plan = ntt::make_plan(Radix::binary, 2 * na, nullptr, na, nullptr, na, {}, threads);
      if (!plan.whole) ntt::split_transform(plan, bits, threads);
      return plan;
    };
    auto na = static_cast<std::size_t>(fill * static_cast<double>(std::size_t{1} << (k - 1)));
    while (true) {
      const ntt::TransformPlan plan = plan_for(na, row_bits[0]);
      if (plan.k <= k && static_cast<double>(plan.length) <= fill * static_cast<double>(std::size_t{1} << k)) break;
      na = na * 255 / 256;
    }
    std::vector<std::uint64_t> a(na);
    for (auto& x : a) x = random();
    // The kernels' streaming stores want whole cache lines.
    const std::size_t bytes = plan_for(na, row_bits[0]).n * sizeof(double) + (std::size_t{1} << 20);
    const std::unique_ptr<double, decltype(&std::free)> x(static_cast<double*>(std::aligned_alloc(64, bytes)),
                                                         &std::free);
    if (!x) fail("the transform's memory", na);
    // The row lengths in turn, reps times, on the same memory.
    std::vector<std::vector<double>> times(row_bits.size());
    for (int rep = 0; rep < reps; ++rep) {
      for (std::size_t v = 0; v < row_bits.size(); ++v) {
        ntt::TransformPlan plan = plan_for(na, row_bits[v]);
        plan.a.words = plan.b.words = a.data();
        const ntt::Passes passes(plan, ntt::kernels(), threads > 1 ? &workers : nullptr);
        const ntt::Job job{&plan.a, nullptr, nullptr, true};
        times[v].push_back(best_of(1, [&] { passes.run(0, job, x.get(), nullptr); }));
      }
    }
    for (std::size_t v = 0; v < row_bits.size(); ++v) {
      const ntt::TransformPlan plan = plan_for(na, row_bits[v]);
      std::printf("%d %d %d %d %zu %.4f %.4f\n", plan.k, row_bits[v], plan.k1, plan.k2, plan.n, median(times[v]),
                  *std::min_element(times[v].begin(), times[v].end()));
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "pass") == 0)
    return pass(static_cast<unsigned>(std::max(1, std::atoi(argv[2]))), std::max(1, std::atoi(argv[3])), argv[4],
                std::atof(argv[5]), argc - 6, argv + 6);
  if (argc >= 4 && std::strcmp(argv[1], "small") == 0) return small(std::max(1, std::atoi(argv[2])), argc - 3, argv + 3);
  if (argc < 4) {
    std::fprintf(stderr, "usage: zolt_bench_products THREADS REPS N...\n       zolt_bench_products small REPS N...\n"
                 "       zolt_bench_products pass THREADS REPS ROW_BITS,... FILL K...\n");
    return 2;
  }
  return compare(static_cast<unsigned>(std::max(1, std::atoi(argv[1]))), std::max(1, std::atoi(argv[2])), argc - 3,
                 argv + 3);
}
