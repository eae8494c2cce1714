// The engine's per-level profile, compiled in only with ZOLT_RADIX_PROFILE
// (the bench target zolt_bench_radix_profile): for each level of the tree,
// how many products, the seconds from the first start to the last end, the
// thread-seconds they took, and so how many threads were busy on average;
// printed to standard error after each conversion.  Beside them, the
// transform products' passes over memory, summed over every product of the
// conversion (their thread-seconds; the span means nothing there): each
// operand's columns, the rows, the columns back, the CRT, and the whole
// (small) transforms apart.  Without the macro
// ZOLT_PROFILE is empty and nothing here exists.

#ifndef ZOLT_PROFILE_H
#define ZOLT_PROFILE_H

#ifdef ZOLT_RADIX_PROFILE
#include <cstddef>
#include <cstdint>

// The rows beside the tree's levels 0 .. 63.
constexpr int kLeavesRow = 64, kPowersRow = 65, kDigitsRow = 66;
// The products' passes.
constexpr int kColumnsRow = 67, kRowsRow = 68, kBackRow = 69, kCrtRow = 70, kWholeRow = 71, kLastRow = 71;

// Counts its lifetime as one product of row `row`, on `threads` threads.
class Timed {
 public:
  Timed(int row, unsigned threads);
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  int row_;
  unsigned threads_;
  std::uint64_t start_;
};

// Prints the rows counted since the last call and clears them; a part at
// level i has leaf_words << i words.
void print_profile(const char* direction, std::size_t leaf_words);

#define ZOLT_PROFILE(row, threads) const Timed profile_timed_(row, threads)
#else
#define ZOLT_PROFILE(row, threads)
#endif

#endif  // ZOLT_PROFILE_H
