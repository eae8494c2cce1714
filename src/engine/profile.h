// The engine's per-level profile, compiled in only with ZOLT_RADIX_PROFILE
// (the bench target zolt_bench_radix_profile): for each level of the tree,
// how many splits, the thread-seconds they took and the seconds of FLINT
// threads lent to their products, and the span from the first start to the
// last end; printed to standard error after each conversion.  Without the
// macro ZOLT_PROFILE is empty and nothing here exists.

#ifndef ZOLT_PROFILE_H
#define ZOLT_PROFILE_H

#ifdef ZOLT_RADIX_PROFILE
#include <cstddef>
#include <cstdint>

// The rows beside the tree's levels 0 .. 63: building the powers, and the
// reciprocals.
constexpr int kPowersRow = 64, kReciprocalsRow = 65;

// CLOCK_MONOTONIC in nanoseconds.
std::uint64_t now_ns();

// Counts its lifetime as one split of row `level`, timed on this thread;
// what runs meanwhile on this thread is that row's (rows nest).
class Timed {
 public:
  explicit Timed(int level);
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  int outer_;
  std::uint64_t start_;
};

// Adds thread_ns nanoseconds of FLINT threads, lent to a product, to the row
// this thread is in.
void profile_lent(std::uint64_t thread_ns);

// Prints the rows counted since the last call (leaf_digits: the tree's leaf
// width, which gives each level's digits), and clears them.
void print_profile(const char* direction, std::size_t leaf_digits);

#define ZOLT_PROFILE(level) const Timed profile_timed_(level)
#else
#define ZOLT_PROFILE(level)
#endif

#endif  // ZOLT_PROFILE_H
