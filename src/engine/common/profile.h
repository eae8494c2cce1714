// The engine's per-level profile, compiled in only with ZOLT_RADIX_PROFILE
// (the bench target zolt_bench_radix_profile): for each level of the tree,
// how many products, the seconds from the first start to the last end, the
// thread-seconds they held (each product's time times the threads it was
// given), the CPU seconds they used, and so how many threads were working
// on average (CPU seconds over the span); printed to standard error after
// each conversion.  Beside them, the transform products' passes over
// memory, summed over every product of the conversion (their thread- and
// CPU seconds; the span means nothing there): each operand's columns, the
// rows, the columns back, the CRT, and the whole (small) transforms apart.
// Without the macro ZOLT_PROFILE is empty and nothing here exists.
//
// CPU seconds, user and system: a thread clearing fresh pages in the
// kernel or spinning on a kernel lock counts as working, one asleep (a
// helper waiting for the next loop, the caller waiting for a loop's end)
// does not.  A span on several threads reads the process's CPU clock: it
// holds the whole team, and is opened outside the team's loops by the
// thread that starts them (workers.h), so every CPU second of the process
// in it is its own.  Should two such spans overlap in time on different
// threads, the clock no longer tells their shares apart: their rows print
// no CPU seconds.  A span on one thread counts its wall time: the thread is
// its own and does nothing else meanwhile (unless the kernel runs another
// process on its CPU), and reading a thread's CPU clock is a system call
// that costs as much as one of the smallest products.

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
  // With threads_ > 1: the process's CPU clock and the overlap count when
  // it began, and whether another span held threads meanwhile.
  std::uint64_t cpu_start_ = 0, overlaps_seen_ = 0;
  bool overlapped_ = false;
};

// Prints the rows counted since the last call and clears them; a part at
// level i has leaf_words << i words.
void print_profile(const char* direction, std::size_t leaf_words);

#define ZOLT_PROFILE(row, threads) const Timed profile_timed_(row, threads)
#else
#define ZOLT_PROFILE(row, threads)
#endif

#endif  // ZOLT_PROFILE_H
