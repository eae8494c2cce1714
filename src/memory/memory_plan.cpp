// The conversions' measured memory, and the plan made from it.  See
// memory_plan.h.

#include "memory_plan.h"

#include <algorithm>
#include <iterator>

namespace {

// ---------------------------------------------------------------------------
// Measured figures: the peak resident set of a whole run (ru_maxrss, the
// program itself included) per byte converted (c alone, per input byte) or
// per digit converted (d alone, per digit of the count file), on random
// data, on one thread and on kManyThreads threads.  Re-measured with
// `python3 bench/run.py --memory-profile` (docs/benchmarks.md), which prints
// these ratios for sizes x thread counts; the engine's memory profile is
// what they describe, so they must be measured again whenever it changes.
// Between the measured sizes the ratio is interpolated; beyond the largest
// the largest one's is kept (the ratio falls as sizes grow).

constexpr unsigned kManyThreads = 15;

struct Figure {
  std::uint64_t size;  // bytes or digits converted
  double one_thread, many_threads;
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// To decimal, the peak hardly depends on the threads: the two columns
// differ by less than their spread, and the larger is kept.
constexpr Figure kToDecimal[] = {
    {4 * kMiB, 13.91, 13.91},
    {16 * kMiB, 12.23, 12.23},
    {64 * kMiB, 11.83, 11.84},
};

// Sizes in digits: those of the counts of 4, 16 and 64 MiB files.
constexpr Figure kFromDecimal[] = {
    {10100889, 4.59, 6.05},
    {40403562, 3.95, 4.36},
    {161614249, 3.78, 3.85},
};

// Address space, on one thread: the program itself (its libraries: GMP,
// FLINT and those FLINT loads; 17 MiB at its peak on a one-digit count),
// and per byte or digit the rest of the peak virtual size (VmPeak) of a
// run (from decimal, the whole of it: its part beyond the program is close
// to the resident peak, which it must not fall below), more than the
// resident peak: big blocks are mapped whole
// and filled as the work goes.  Each further thread (the tree's, and
// FLINT's pool, which keeps its own) takes its stack and, once it
// allocates, an arena of the C library's malloc, which reserves 64 MiB of
// address space: on all 15 CPUs 16 MiB to decimal peaked at 1632 MiB of
// address space, on one at 245; from decimal 1185 against 164.
constexpr std::uint64_t kProgramAddressSpace = 20 * kMiB;
constexpr Figure kToDecimalSpace[] = {
    {4 * kMiB, 14.45, 14.45},
    {16 * kMiB, 14.25, 14.25},
    {64 * kMiB, 14.15, 14.15},
};
constexpr Figure kFromDecimalSpace[] = {
    {10100889, 5.75, 5.75},
    {40403562, 4.26, 4.26},
    {161614249, 3.86, 3.86},
};
constexpr std::uint64_t kAddressSpacePerThread = 100 * kMiB;

// The least memory a spilled run completes in, per byte or digit converted,
// and beyond that a fixed part for the program itself: found by bisecting a
// cgroup's limit (`python3 bench/run.py --memory-profile`).
constexpr double kSpilledToDecimal = 1.5;
constexpr double kSpilledFromDecimal = 0.6;
constexpr std::uint64_t kSpilledBase = 16 * kMiB;

// How a spilled run converts.  Its pages go to and come back from the file
// as the work moves over them, so what costs is the working set of the
// products in flight, not their arithmetic: FLINT's FFT passes over buffers
// several times the operands' size, and each thread adds its own.  On a
// 32 MiB file under a 64 MiB limit (5.1 s to decimal and 1.7 s back without
// it), to decimal took 493 s with FLINT's products on 4 threads, and with
// GMP's alone 247 s on 8 threads, 60 s on 4, 42 s on 2 and 40 s on 1; back
// from decimal 224 s with FLINT's, and with GMP's 18 s on 4 threads, 14 s
// on 2 and on 1.  (`python3 bench/run.py --memory-limit` measures the row.)
// (The front end, memory_fit.cpp, keeps a spilled run's products with GMP.)
constexpr unsigned kSpillThreads = 2;

double ratio(const Figure& f, unsigned threads) {
  const double share = static_cast<double>(std::min(threads, kManyThreads) - 1) / (kManyThreads - 1);
  return f.one_thread + (f.many_threads - f.one_thread) * share;
}

template <std::size_t N>
std::uint64_t peak(const Figure (&table)[N], std::uint64_t size, unsigned threads) {
  threads = std::max(threads, 1u);
  const Figure* upper =
      std::find_if(std::begin(table), std::end(table), [&](const Figure& f) { return f.size >= size; });
  double r;
  if (upper == std::begin(table)) {
    r = ratio(*upper, threads);
  } else if (upper == std::end(table)) {
    r = ratio(table[N - 1], threads);
  } else {
    const Figure& lower = upper[-1];
    const double t = static_cast<double>(size - lower.size) / static_cast<double>(upper->size - lower.size);
    r = ratio(lower, threads) + (ratio(*upper, threads) - ratio(lower, threads)) * t;
  }
  return static_cast<std::uint64_t>(r * static_cast<double>(size));
}

}  // namespace

std::uint64_t conversion_peak(Conversion c, std::uint64_t size, unsigned threads) {
  return c == Conversion::to_decimal ? peak(kToDecimal, size, threads) : peak(kFromDecimal, size, threads);
}

std::uint64_t conversion_address_space(Conversion c, std::uint64_t size, unsigned threads) {
  const std::uint64_t one =
      c == Conversion::to_decimal ? peak(kToDecimalSpace, size, 1) : peak(kFromDecimalSpace, size, 1);
  return kProgramAddressSpace + one + kAddressSpacePerThread * (std::max(threads, 1u) - 1);
}

std::uint64_t spilled_memory(Conversion c, std::uint64_t size) {
  const double per = c == Conversion::to_decimal ? kSpilledToDecimal : kSpilledFromDecimal;
  return kSpilledBase + static_cast<std::uint64_t>(per * static_cast<double>(size));
}

Plan plan_conversion(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget,
                     std::uint64_t temporary) {
  const unsigned wanted = threads = std::max(threads, 1u);
  // The most threads, down to one, under which need(t) fits in limit; 0 if
  // not even one.
  const auto most_threads = [&](auto need, std::uint64_t limit) {
    unsigned t = threads;
    while (t > 0 && need(t) > limit) --t;
    return t;
  };
  const auto address_space = [&](unsigned t) { return conversion_address_space(c, size, t); };
  const auto memory = [&](unsigned t) { return conversion_peak(c, size, t); };
  if (budget.address_space != kUnlimited) {
    const unsigned t = most_threads(address_space, budget.address_space);
    if (t == 0) return {Plan::refuse_address_space, 0, address_space(1)};
    threads = t;
  }
  const unsigned t = most_threads(memory, budget.memory);
  if (t > 0) return {t == wanted ? Plan::as_is : Plan::fewer_threads, t, memory(t)};
  // The address-space limit, if any, was met above: a spill does not raise
  // the address space the run takes.
  if (temporary >= memory(threads) && budget.memory >= spilled_memory(c, size)) {
    const unsigned spilling = std::min(threads, kSpillThreads);
    return {Plan::spill, spilling, memory(spilling)};
  }
  return {Plan::refuse_memory, 0, memory(1)};
}
