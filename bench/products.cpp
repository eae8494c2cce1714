// The products' crossovers (bench/run.py --sweep): GMP's mpn_mul against
// FLINT's FFT multiplication on one thread and on several, for two random
// operands of n limbs each.  Prints one line per size: n, then the best of
// reps seconds for GMP, FLINT on one thread and FLINT on `threads`.
//
//   zolt_bench_products THREADS REPS N...

#include <flint/fft.h>
#include <flint/flint.h>
#include <flint/thread_support.h>
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zolt_bench_products THREADS REPS N...\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const int reps = std::max(1, std::atoi(argv[2]));
  // The pool is made once, on this thread, before any product: each product
  // then says how many of its workers it may use.
  flint_set_num_threads(threads);
  std::mt19937_64 random(1);
  for (int i = 3; i < argc; ++i) {
    const auto n = static_cast<mp_size_t>(std::strtoull(argv[i], nullptr, 10));
    std::vector<mp_limb_t> a(n), b(n), gmp(2 * n), flint(2 * n);
    for (auto& x : a) x = random();
    for (auto& x : b) x = random();
    const double g = best_of(reps, [&] { mpn_mul(gmp.data(), a.data(), n, b.data(), n); });
    // A thread's cap on workers only comes down; the reset puts it back.
    const int all = flint_set_num_workers(0);
    const double one = best_of(reps, [&] { flint_mpn_mul_fft_main(flint.data(), a.data(), n, b.data(), n); });
    flint_reset_num_workers(all);
    if (std::memcmp(gmp.data(), flint.data(), gmp.size() * sizeof(mp_limb_t)) != 0) {
      std::fprintf(stderr, "FLINT's product differs from GMP's at %ld limbs\n", static_cast<long>(n));
      return 1;
    }
    const double many = best_of(reps, [&] { flint_mpn_mul_fft_main(flint.data(), a.data(), n, b.data(), n); });
    std::printf("%ld %.6f %.6f %.6f\n", static_cast<long>(n), g, one, many);
  }
  return 0;
}
