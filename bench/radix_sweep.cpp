// One conversion of the radix engine, timed in process, for the threshold
// sweep of bench/run.py (--sweep):
//
//   zolt_bench_radix_sweep to-decimal|to-bytes BYTES THREADS PARALLEL_LIMBS LEAF_LIMBS REPS
//
// converts a random number of BYTES bytes (the same for every call) REPS
// times with those thresholds (ConversionTuning's; 0 = the built-in
// choice) and prints the median seconds.  Each result is checked against the first one.
//
//   zolt_bench_radix_profile product-binary|product-decimal N THREADS 0 0 REPS
//
// instead multiplies two random numbers of N words (base 2^64, or base
// 10^19) by the transform on THREADS threads; built with the profile, each
// product prints its passes' table (src/engine/common/profile.h).  Checked
// by the products' own benchmark and tests, not here.  A second line gives
// the bytes each pass reads and writes in main memory, all primes together
// (pass_bytes, below): "bytes COLUMNS ROWS BACK CRT".
//
// With ZOLT_BENCH_STORE=DIR and ZOLT_BENCH_MEMORY=BYTES in the environment,
// a conversion that would hold more than BYTES streams its tree through a
// store in DIR (src/engine/tree/radix_stream.h, conversion_memory.h), as a
// spilled run does.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "byte_number.h"
#include "conversion_memory.h"
#include "conversion_tuning.h"
#include "ntt_plan.h"
#include "ntt_product.h"
#include "profile.h"
#include "store.h"
#include "workers.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: zolt_bench_radix_sweep to-decimal|to-bytes BYTES THREADS PARALLEL_LIMBS LEAF_LIMBS "
               "REPS\n"
               "       zolt_bench_radix_sweep product-binary|product-decimal WORDS THREADS 0 0 REPS\n");
  std::exit(2);
}

std::size_t number(const char* text) {
  char* end;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0') usage();
  return static_cast<std::size_t>(v);
}

// The bytes a split transform product's passes move to and from memory,
// the primes' together, as ntt_passes.cpp and ntt_crt.cpp make them: each
// operand's columns read its words and write its n doubles; the rows read
// both operands' and write the first's back; the columns back read and
// write the first's; the CRT reads each prime's doubles and adds into the
// result's words (read and written), a prime at a time with the fractions'
// 2 bytes a coefficient (read and written), or, where every prime is kept,
// all primes in one pass.  The whole transforms, in the cache, move none.
struct PassBytes {
  double columns = 0, rows = 0, back = 0, crt = 0;
};
PassBytes pass_bytes(const ntt::TransformPlan& plan, unsigned threads) {
  PassBytes b;
  if (plan.whole) return b;
  const double n = 8.0 * static_cast<double>(plan.n), np = plan.np;
  const double out = 8.0 * static_cast<double>(plan.out), terms = 8.0 * static_cast<double>(plan.length);
  const double words = 8.0 * static_cast<double>(plan.a.size + (plan.square ? 0 : plan.b.size));
  const double operands = plan.square ? 1 : 2;
  b.columns = np * (words + operands * n);
  b.rows = np * (operands + 1) * n;
  b.back = np * 2 * n;
  const bool garner = threads == 1 && plan.n <= ntt::kGarnerMost;
  b.crt = garner ? np * terms + 2 * out : np * (terms + 2 * out + 2 * 2.0 * static_cast<double>(plan.length));
  return b;
}

int products(bool decimal, std::size_t n, unsigned threads, std::size_t reps) {
  if (n == 0 || threads == 0) usage();
  std::mt19937_64 rng(20261223);
  std::vector<std::uint64_t> a(n), b(n), r(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = decimal ? rng() % decimal::kBase : rng();
    b[i] = decimal ? rng() % decimal::kBase : rng();
  }
  Workers workers(threads);
  std::vector<double> seconds;
  for (std::size_t k = 0; k < reps; ++k) {
    const auto start = std::chrono::steady_clock::now();
    ntt::multiply(decimal ? Radix::decimal : Radix::binary, r.data(), r.size(), a.data(), n, b.data(), n, false,
                  &workers);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
#ifdef ZOLT_RADIX_PROFILE
    print_profile(decimal ? "product in base 10^19" : "product in base 2^64", 0);
#endif
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  const PassBytes moved = pass_bytes(
      ntt::make_plan(decimal ? Radix::decimal : Radix::binary, r.size(), a.data(), n, b.data(), n, {}, threads),
      threads);
  std::printf("bytes %.0f %.0f %.0f %.0f\n", moved.columns, moved.rows, moved.back, moved.crt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) usage();
  if (std::strcmp(argv[1], "product-binary") == 0 || std::strcmp(argv[1], "product-decimal") == 0)
    return products(argv[1][8] == 'd', number(argv[2]), static_cast<unsigned>(number(argv[3])),
                    std::max<std::size_t>(1, number(argv[6])));
  const bool to_decimal = std::strcmp(argv[1], "to-decimal") == 0;
  if (!to_decimal && std::strcmp(argv[1], "to-bytes") != 0) usage();
  byte_number_setup();
  ConversionTuning tuning;
  tuning.parallel_limbs = number(argv[4]);
  tuning.limbs_per_thread = 1;  // THREADS threads at any size
  tuning.leaf_limbs = number(argv[5]);
  ConversionControl control;
  control.threads = static_cast<unsigned>(number(argv[3]));
  control.tuning = &tuning;
  const std::size_t reps = std::max<std::size_t>(1, number(argv[6]));
  std::unique_ptr<Store> store;
  if (const char* dir = std::getenv("ZOLT_BENCH_STORE")) {
    store = Store::open(dir);
    const char* memory = std::getenv("ZOLT_BENCH_MEMORY");
    if (!store || !memory) {
      std::fprintf(stderr, "zolt_bench_radix_sweep: no store in %s, or no ZOLT_BENCH_MEMORY\n", dir);
      return 2;
    }
    set_conversion_memory({store.get(), number(memory)});
  }

  ByteNumber bytes(number(argv[2]));
  std::mt19937_64 rng(20261222);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  DecimalText text;
  if (!to_decimal) number_to_decimal(bytes, text);

  std::vector<double> seconds;
  for (std::size_t r = 0; r < reps; ++r) {
    DecimalText t;
    ByteNumber n;
    const auto start = std::chrono::steady_clock::now();
    if (to_decimal) {
      number_to_decimal(bytes, t, control);
    } else {
      decimal_to_number(text, n, control);
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (to_decimal ? (r == 0 ? (text = t, false) : t != text) : n != bytes) {
      std::fprintf(stderr, "zolt_bench_radix_sweep: wrong result\n");
      return 1;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}
