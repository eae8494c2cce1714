// The conversions' measured memory, and the plan made from it.  See
// memory_plan.h.

#include "memory_plan.h"

#include <algorithm>
#include <iterator>

#include "memory_figures.h"
#include "system.h"

namespace {

// ---------------------------------------------------------------------------
// The measured figures (memory_figures.h, written by the benchmark's memory
// profile): for random data of many sizes, the peak of a whole run on 1, 2,
// 4, 8 and all CPUs of the machine measured on.  A size takes the ratio per
// byte (or digit) of the row at it, or the larger of those of the rows on
// either side: the ratio falls with the size, by steps where a product
// changes its course, and rises a little here and there, so neither row
// alone bounds what lies between them.  Beyond the largest row the largest
// one's ratio is kept.  A thread count between two columns takes the larger
// of their figures; beyond the last, the last one's and
// kBeyondMeasuredThreads for each further thread.  Every figure has kMargin
// on top: a run's peak varies a little with the order its threads finish in.

constexpr double kMargin = 1.04;
constexpr std::uint64_t kBeyondMeasuredThreads = 2 * kMiB;

using measured::kColumns;
using measured::kThreads;
using measured::Row;

template <std::size_t N>
std::uint64_t figure(const Row (&table)[N], std::uint64_t size, unsigned threads) {
  threads = std::max(threads, 1u);
  int hi = 0;
  while (hi + 1 < kColumns && kThreads[hi] < threads) ++hi;
  const int lo = kThreads[hi] > threads && hi > 0 ? hi - 1 : hi;
  const auto ratio = [&](const Row& row) {
    return 1024.0 * static_cast<double>(std::max(row.kib[lo], row.kib[hi])) / static_cast<double>(row.size);
  };
  const Row* above =
      std::lower_bound(std::begin(table), std::end(table), size, [](const Row& r, std::uint64_t s) { return r.size < s; });
  double r;
  if (above == std::end(table)) {
    r = ratio(table[N - 1]);
  } else if (above == std::begin(table) || above->size == size) {
    r = ratio(*above);
  } else {
    r = std::max(ratio(above[-1]), ratio(*above));
  }
  const unsigned beyond = threads - std::min(threads, kThreads[kColumns - 1]);
  return static_cast<std::uint64_t>(kMargin * r * static_cast<double>(size)) + kBeyondMeasuredThreads * beyond;
}

// A spilled run keeps its large blocks in a file (spill.h) and streams its
// tree through a store (store.h; the engine's radix_stream.h) in memory of
// the plan's choosing, its stream memory: what the run may hold less the
// program's part (kSpilledBase) and spill_cache() for the pages of the
// spill's file in use and the kernel's own, and under RLIMIT_DATA no more
// than that limit leaves.  The tree takes subtrees and products as large
// as that memory holds, and needs at least: for its streamed products,
// whose transforms stay in the store, a panel of columns and a lane of
// rows, about a quarter of the file's bytes for a short one and up to 17
// MiB at the longest transform (products.h's streamed_bytes), and some 1
// MiB of buffers a thread; and for its subtrees, a 32nd of the file, which
// sets how many of them there are (c alone; d alone: of the file its
// digits make, 2.408 digits a byte).
constexpr std::uint64_t kStreamLeast = 20 * kMiB, kStreamShortLeast = 2 * kMiB;
constexpr std::uint64_t kStreamPerThread = 1 * kMiB;
constexpr double kDigitsPerByte = 2.408, kStreamPerByte = 1.0 / 32, kStreamShortPerByte = 0.25;

// The disk a spilled run's two files hold at most, beside its input and
// its result: the store at the top level, where it holds the slots, the
// power, a piece of hi and its product's transforms and fractions (3.23
// times the file for c alone, 2.98 times the output for d alone, 256 MiB
// random under a 200 MiB cgroup); the spill's blocks (d alone's count
// words, then its number and its bytes) never reach that beside it.
// The input is read as it is converted (c alone of a regular file) and
// the count is written as it is made: neither is held there as well.
constexpr double kSpilledFilePerByte = 3.4, kSpilledFilePerDigit = 3.2 / kDigitsPerByte;
constexpr std::uint64_t kSpilledFileBase = 16 * kMiB;
constexpr std::uint64_t kSpillCacheLeast = 4 * kMiB, kSpillCacheShare = 8;
std::uint64_t spill_cache(std::uint64_t memory) { return std::max(kSpillCacheLeast, memory / kSpillCacheShare); }
constexpr std::uint64_t kSpilledBase = 16 * kMiB;

// A spilled run's private address space (what RLIMIT_DATA counts) beside
// its stream memory: not its big blocks, which are the file's, mapped
// shared, but the program's data, the small blocks malloc holds and the
// threads' stacks.  The largest VmData seen (sampled every half
// millisecond) of spilled runs of 4 and 16 MiB was 9.6 to 10.5 MiB, in
// either direction; `--memory-limit` prints it.
constexpr std::uint64_t kSpilledDataBase = 16 * kMiB;
constexpr double kSpilledDataPerUnit = 0.05;
constexpr std::uint64_t kSpilledDataPerThread = 2 * kMiB;

std::uint64_t least_stream(Conversion c, std::uint64_t size, unsigned threads) {
  const double bytes = static_cast<double>(size) / (c == Conversion::to_decimal ? 1 : kDigitsPerByte);
  const std::uint64_t product =
      std::min(kStreamLeast, kStreamShortLeast + static_cast<std::uint64_t>(kStreamShortPerByte * bytes));
  return product + kStreamPerThread * std::max(threads, 1u) + static_cast<std::uint64_t>(kStreamPerByte * bytes);
}

// The streamed tree keeps about its memory: a subtree or product that its
// own estimate lets fit holds more, at worst kStreamOvershoot times it
// (memory_figures.h).  Under a cgroup that costs pages of the spill's file,
// which the kernel writes back; under RLIMIT_DATA an allocation past the
// limit fails, so there the stream is given its room divided by that, and
// its least counts what it may come to hold.
std::uint64_t stream_holds(std::uint64_t memory) {
  return static_cast<std::uint64_t>(measured::kStreamOvershoot * static_cast<double>(memory)) + 1;
}

// A result that stays in memory once written (MemoryBudget::kept: a count
// on a tmpfs) is written after the conversion, whose blocks have been given
// back by then: the run holds the pages written, the result itself while
// it is written (in memory of its own, or in a spill's file, whose pages
// can go), and the program's own part.  (16 MiB to decimal, spilled, its
// 38.5 MiB count written to a tmpfs: completed under a cgroup limit of 48
// MiB, stuck in the kernel's reclaim under 44.)
std::uint64_t writing_kept(std::uint64_t kept, bool result_in_memory) {
  return kept == 0 ? 0 : kSpilledBase + kept * (result_in_memory ? 2 : 1);
}

// A run that holds an input read whole and converts nothing: the program
// itself and its fixed buffers, beside the input's bytes (the peak resident
// set of a c5 on a pipe of 1 MB was 4.4 MiB, with 1.5 MiB of it the input's
// buffers at its last growth).
constexpr std::uint64_t kHoldingBase = 8 * kMiB;

}  // namespace

std::uint64_t conversion_peak(Conversion c, std::uint64_t size, unsigned threads) {
  return c == Conversion::to_decimal ? figure(measured::kToDecimalPeak, size, threads)
                                     : figure(measured::kFromDecimalPeak, size, threads);
}

std::uint64_t conversion_address_space(Conversion c, std::uint64_t size, unsigned threads) {
  const std::uint64_t mapped = c == Conversion::to_decimal ? figure(measured::kToDecimalSpace, size, threads)
                                                           : figure(measured::kFromDecimalSpace, size, threads);
  // What is resident is mapped: never below the resident peak, which was
  // measured in other runs.
  return std::max(mapped, conversion_peak(c, size, threads));
}

std::uint64_t holding_peak(std::uint64_t size, std::uint64_t held) { return kHoldingBase + size + held; }

std::uint64_t spilled_memory(Conversion c, std::uint64_t size, std::uint64_t kept, unsigned threads) {
  // The least memory whose stream_memory() is the stream's least.
  const std::uint64_t stream = least_stream(c, size, threads);
  const std::uint64_t least = std::max(kSpilledBase + kSpillCacheLeast + stream,
                                       (kSpilledBase + stream) * kSpillCacheShare / (kSpillCacheShare - 1) + 1);
  return std::max(least, writing_kept(kept, false));
}

std::uint64_t spilled_file(Conversion c, std::uint64_t size) {
  const double per = c == Conversion::to_decimal ? kSpilledFilePerByte : kSpilledFilePerDigit;
  return kSpilledFileBase + static_cast<std::uint64_t>(per * static_cast<double>(size));
}

std::uint64_t spilled_data(Conversion c, std::uint64_t size, unsigned threads) {
  return kSpilledDataBase + static_cast<std::uint64_t>(kSpilledDataPerUnit * static_cast<double>(size)) +
         kSpilledDataPerThread * (std::max(threads, 1u) - 1) + stream_holds(least_stream(c, size, threads));
}

std::uint64_t stream_memory(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget) {
  const std::uint64_t reserve = kSpilledBase + spill_cache(budget.memory);
  std::uint64_t stream = budget.memory - std::min(budget.memory, reserve);
  if (budget.data != kUnlimited) {
    // The private address space of the rest (spilled_data without what the
    // stream's least may hold) comes first; the stream may hold more than
    // it is given.
    const std::uint64_t rest =
        spilled_data(c, size, threads) - stream_holds(least_stream(c, size, threads)) + budget.held;
    const std::uint64_t room = budget.data - std::min(budget.data, rest);
    stream = std::min(stream, static_cast<std::uint64_t>(static_cast<double>(room) / measured::kStreamOvershoot));
  }
  return stream;
}

Plan plan_conversion(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget,
                     std::uint64_t temporary) {
  const unsigned wanted = std::max(threads, 1u);
  const auto space = [&](unsigned t) { return conversion_address_space(c, size, t); };
  const auto memory = [&](unsigned t) {
    return std::max(conversion_peak(c, size, t), writing_kept(budget.kept, true));
  };
  // RLIMIT_DATA counts the address space less what it does not count.
  const auto data = [&](unsigned t) { return space(t) - std::min(space(t), budget.not_data); };
  const auto fits_space = [&](unsigned t) { return space(t) <= budget.address_space; };
  for (unsigned t = wanted; t > 0; --t) {
    if (memory(t) <= budget.memory && fits_space(t) && data(t) <= budget.data) {
      return {t == wanted ? Plan::as_is : Plan::fewer_threads, t, memory(t)};
    }
  }
  // The files' most, on disk (what they hold does not grow with the
  // threads); not the kept result, which is in no spill.
  const std::uint64_t file = spilled_file(c, size);
  const bool disk = temporary >= file && budget.file_size >= file;
  const auto spill_memory = [&](unsigned t) { return spilled_memory(c, size, budget.kept, t) + budget.held; };
  const auto spill_data = [&](unsigned t) { return spilled_data(c, size, t) + budget.held; };
  for (unsigned t = wanted; t > 0; --t) {
    if (disk && spill_memory(t) <= budget.memory && fits_space(t) && spill_data(t) <= budget.data &&
        stream_memory(c, size, t, budget) >= least_stream(c, size, t)) {
      Plan plan{Plan::spill, t, spill_memory(t), file};
      plan.stream = stream_memory(c, size, t, budget);
      return plan;
    }
  }

  // Refused, naming the limit that stops it, and the least that limit
  // would have to allow on some number of threads, either way, with the
  // others as they are: so the need named is more than that limit allows.
  // Both ways map the address space of the run in memory.
  Plan refusal{Plan::refuse_address_space, 0, kUnlimited};
  for (unsigned t = 1; t <= wanted; ++t) refusal.need = std::min(refusal.need, space(t));
  if (refusal.need > budget.address_space) return refusal;
  // The private part, of the ways that the memory and the disk allow.
  refusal = {Plan::refuse_data, 0, kUnlimited};
  for (unsigned t = 1; t <= wanted; ++t) {
    if (!fits_space(t)) continue;
    if (memory(t) <= budget.memory) refusal.need = std::min(refusal.need, data(t));
    if (disk && spill_memory(t) <= budget.memory) refusal.need = std::min(refusal.need, spill_data(t));
  }
  if (refusal.need != kUnlimited) return refusal;
  // Else neither way has the memory, or the spill has no disk: each way's
  // least memory on the thread counts whose address space fits.
  refusal = {Plan::refuse_memory, 0, kUnlimited, file};
  refusal.spill_need = kUnlimited;
  for (unsigned t = 1; t <= wanted; ++t) {
    if (!fits_space(t)) continue;
    refusal.need = std::min(refusal.need, memory(t));
    refusal.spill_need = std::min(refusal.spill_need, spill_memory(t));
  }
  return refusal;
}
