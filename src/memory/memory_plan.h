// How a long conversion is to run within the memory the process may use:
// as it is, on fewer threads, with its big blocks in a file (spill.h), or
// not at all, refused before it starts.
//
// The plan compares the conversion's expected peak, from figures measured on
// the engine (memory_plan.cpp), with the budget (memory_budget.h).  A run
// that fits is left exactly as it would be without a plan; only a run that
// would otherwise be killed by a cgroup, or run out, is changed.  Reading the
// budget and carrying a plan out (the threads set, the spill started, a
// refusal printed) is the caller's.

#ifndef ZOLT_MEMORY_PLAN_H
#define ZOLT_MEMORY_PLAN_H

#include <cstdint>

#include "memory_budget.h"

enum class Conversion {
  to_decimal,    // a number of n bytes to its digits (c alone)
  from_decimal,  // n digits to their number (d alone)
};

// Conversions smaller than this are not planned: they need a few tens of
// MiB at most, less than the figures' own spread.
constexpr std::uint64_t kPlannedSize = std::uint64_t{4} << 20;

// The expected peak of a whole run's resident memory when it converts size
// bytes or digits on `threads` threads, and of its address space.
std::uint64_t conversion_peak(Conversion c, std::uint64_t size, unsigned threads);
std::uint64_t conversion_address_space(Conversion c, std::uint64_t size, unsigned threads);

// The least memory under which the conversion completes with its big
// blocks in a file.
std::uint64_t spilled_memory(Conversion c, std::uint64_t size);

struct Plan {
  enum Kind { as_is, fewer_threads, spill, refuse_memory, refuse_address_space } kind = as_is;
  unsigned threads = 0;    // for as_is, fewer_threads and spill
  std::uint64_t need = 0;  // what the chosen way needs: memory, or address space
};

// The plan for converting size bytes or digits on at most `threads` (>= 1)
// threads, with `temporary` bytes free where a spill file can be made (0 if
// none can).  A spill runs on at most 2 threads with GMP's products alone, needs the whole peak on disk and
// spilled_memory() in memory; under an address-space limit a spill cannot help (its mappings count too), and the
// threads are cut first to fit that limit.
Plan plan_conversion(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget,
                     std::uint64_t temporary);

#endif  // ZOLT_MEMORY_PLAN_H
