// How a long conversion is to run within the memory the process may use:
// as it is, on fewer threads, with its big blocks in a file (spill.h), or
// not at all, refused before it starts.
//
// The plan compares the conversion's expected peak, from figures measured on
// the program (memory_figures.h, which the benchmark writes), with the
// budget (memory_budget.h).  A run that fits is left exactly as it would be
// without a plan; only a run that would otherwise be killed by a cgroup, or
// run out, is changed.  Reading the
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
// bytes or digits on `threads` threads.
std::uint64_t conversion_peak(Conversion c, std::uint64_t size, unsigned threads);

// The expected peak of a whole run's address space, in a run under a limit
// of address space (where malloc keeps to one arena, memory.h).
std::uint64_t conversion_address_space(Conversion c, std::uint64_t size, unsigned threads);

// The least memory under which the conversion completes spilled, on
// `threads` threads: its big blocks in a file, its tree streamed through a
// store (and writing a result of which `kept` bytes stay in memory:
// MemoryBudget::kept); and the least private (not shared) address space
// that such a run maps: the file's mappings are shared and RLIMIT_DATA does
// not count them, but the memory the stream works in is private: it counts
// what the least stream memory may come to hold, which is more than that
// at times (memory_plan.cpp).
std::uint64_t spilled_memory(Conversion c, std::uint64_t size, std::uint64_t kept, unsigned threads);
// The disk that a spilled conversion's two files hold at most, on any
// number of threads, and so the size they may grow to.
std::uint64_t spilled_file(Conversion c, std::uint64_t size);
std::uint64_t spilled_data(Conversion c, std::uint64_t size, unsigned threads);

// The memory a spilled conversion's streamed tree is given under budget
// (ConversionMemory::memory): what the run may hold less the program's
// part and the pages of the spill's file, and such that what it may come
// to hold is no more than RLIMIT_DATA leaves.
std::uint64_t stream_memory(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget);

// The expected peak of a whole run's resident memory when it holds an input
// read whole that is not converted (cN, dN and d alone on a pipe), at the
// moment its buffer moves to larger storage: `size` bytes in the new
// storage once they are copied and read, `held` of them still in the old.
// The arithmetic at the input's end works in place, with room for a carry
// kept, and the output is written from the buffer itself: neither needs
// more.  (d alone's count is planned for as its own conversion, with the
// input held beside it.)
std::uint64_t holding_peak(std::uint64_t size, std::uint64_t held);

struct Plan {
  // The refusals last.
  enum Kind { as_is, fewer_threads, spill, refuse_memory, refuse_address_space, refuse_data } kind = as_is;
  unsigned threads = 0;  // for as_is, fewer_threads and spill
  // What the chosen way needs: memory (as_is, fewer_threads, spill: the
  // spill's least, budget.held included), or what the refusal names, the
  // least that its limit would have to allow on some number of threads,
  // the other limits as they are, and so more than it allows: memory in
  // memory (refuse_memory), address space, or private address space (data:
  // of the run in memory, or spilled where the memory and the disk allow a
  // spill).
  std::uint64_t need = 0;
  // A spill's files, their size and their disk space (spill), or what they
  // would have needed (refuse_memory).
  std::uint64_t file = 0;
  // A spill's stream memory (stream_memory).
  std::uint64_t stream = 0;
  // refuse_memory: the least memory of a spill (budget.held included).
  // Either it is more than the budget's memory, or the spill's file is more
  // than `temporary` or the file-size limit allows.
  std::uint64_t spill_need = 0;
};

// The plan for converting size bytes or digits on at most `threads` (>= 1,
// one per CPU) threads, with `temporary` bytes free where a spill file can
// be made (0 if none can).  In memory: the most threads, down to one, whose
// peak fits the memory, whose address space fits RLIMIT_AS and whose
// private part fits RLIMIT_DATA.  Else spilled, on the most threads whose
// spill fits: the files (their size and their disk space) hold what its
// store holds at the top of its tree (about three and a third times what
// it converts), under RLIMIT_FSIZE and within `temporary`, the memory
// holds spilled_memory(), the address space is as in memory (the file's
// mappings count in it) but its private part is spilled_data(), and the
// stream memory is at least its least; budget.held comes on top of both the
// spill's memory and its private part.  budget.kept, the bytes of the
// result that stay in memory once written, is written after the
// conversion: either way's memory holds them then, besides the program and
// (in memory) the result itself; a refusal's figures count them too.  Else
// refused: for address space when neither way fits RLIMIT_AS on any number
// of threads; for data when one way has its memory (and a spill its disk)
// but RLIMIT_DATA is too small for it; else for memory.
Plan plan_conversion(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget,
                     std::uint64_t temporary);

#endif  // ZOLT_MEMORY_PLAN_H
