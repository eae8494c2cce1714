// The per-level profile's counters.  See profile.h.

#include "profile.h"

#ifdef ZOLT_RADIX_PROFILE
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// Sums, for each row of a fixed table, the timed scopes that ended, their thread-seconds, and
// their earliest start and latest end. A Timed reads the clock when made and updates its row when
// destroyed; the counters are atomic, so scopes may end on several threads at once.
// print_profile() reads and resets the rows, so it belongs after a conversion's scopes have ended.
struct Row {
  std::atomic<std::uint64_t> products{0}, busy{0}, first{~std::uint64_t{0}}, last{0};
};
Row g_rows[kLastRow + 1];

std::uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

Timed::Timed(int row, unsigned threads) : row_(row), threads_(threads), start_(now_ns()) {}

Timed::~Timed() {
  const std::uint64_t end = now_ns();
  Row& r = g_rows[row_];
  r.products += 1;
  // Two seconds on 4 threads count as 8 thread-seconds, however busy each thread was.
  r.busy += (end - start_) * threads_;
  // A failed exchange reloads f, so this retries only while start_ is still the earlier.
  for (std::uint64_t f = r.first.load(); start_ < f && !r.first.compare_exchange_weak(f, start_);) {
  }
  for (std::uint64_t e = r.last.load(); end > e && !r.last.compare_exchange_weak(e, end);) {
  }
}

void print_profile(const char* direction, std::size_t leaf_words) {
  std::fprintf(stderr, "profile %s\nlevel\twords\tproducts\tseconds\tthread_s\tthreads_busy\n", direction);
  static const char* const kPasses[] = {"columns", "rows", "back", "crt", "whole"};
  for (int i = 0; i <= kLastRow; ++i) {
    Row& r = g_rows[i];
    if (r.products == 0) continue;
    const double span = static_cast<double>(r.last - r.first) / 1e9, busy = static_cast<double>(r.busy) / 1e9;
    const std::string name = i == kLeavesRow    ? "leaves"
                             : i == kPowersRow  ? "powers"
                             : i == kDigitsRow  ? "digits"
                             : i >= kColumnsRow ? kPasses[i - kColumnsRow]
                                                : std::to_string(i);
    std::fprintf(stderr, "%s\t%zu\t%llu\t%.3f\t%.3f\t%.2f\n", name.c_str(), i < kLeavesRow ? leaf_words << i : 0,
                 static_cast<unsigned long long>(r.products.load()), span, busy, span > 0 ? busy / span : 0.0);
    // first returns to the largest value, so that the next start replaces it.
    r.products = 0, r.busy = 0, r.first = ~std::uint64_t{0}, r.last = 0;
  }
}
#endif  // ZOLT_RADIX_PROFILE
