// One conversion of the radix engine, timed in process, for the threshold
// sweep of bench/run.py (--sweep):
//
//   zolt_bench_radix_sweep to-decimal|to-bytes BYTES THREADS PARALLEL_LIMBS LEAF_LIMBS REPS
//
// converts a random number of BYTES bytes (the same for every call) REPS
// times with that ConversionControl (0 = the built-in choice) and prints the
// median seconds.  Each result is checked against the first one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "byte_number.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: zolt_bench_radix_sweep to-decimal|to-bytes BYTES THREADS PARALLEL_LIMBS LEAF_LIMBS "
               "REPS\n");
  std::exit(2);
}

std::size_t number(const char* text) {
  char* end;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0') usage();
  return static_cast<std::size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) usage();
  const bool to_decimal = std::strcmp(argv[1], "to-decimal") == 0;
  if (!to_decimal && std::strcmp(argv[1], "to-bytes") != 0) usage();
  byte_number_setup();
  ConversionControl control;
  control.threads = static_cast<unsigned>(number(argv[3]));
  control.parallel_limbs = number(argv[4]);
  control.limbs_per_thread = 1;  // THREADS threads at any size
  control.leaf_limbs = number(argv[5]);
  const std::size_t reps = std::max<std::size_t>(1, number(argv[6]));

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
