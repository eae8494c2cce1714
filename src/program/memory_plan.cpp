// The conversions' measured memory, and the plan made from it.  See
// memory_plan.h.

#include "memory_plan.h"

#include <algorithm>
#include <iterator>

#include "system.h"

namespace {

// ---------------------------------------------------------------------------
// Measured figures, of the engine as it is: they describe its memory
// profile, and must be measured again whenever that changes, with
//
//   python3 bench/run.py --memory-profile      (the tables below)
//   python3 bench/run.py --memory-limit 48M --limit-size 16M   (as root: spilled runs)
//
// and copied here (the plan's unit test holds a few of them as literals, to
// be updated with them).  Each table gives, for random data of a few sizes,
// a ratio per byte converted (c alone, per input byte) or per digit (d
// alone, per digit of the count file) on 1, 2, 4, 8 and 15 threads (the
// CPUs of a run pinned with taskset).  A thread count between two measured
// ones takes the larger's ratio; beyond 15, the ratio of 15 and
// kBeyondMeasuredThreads for each further thread.  Between the measured
// sizes the ratio is interpolated; beyond the largest the largest one's is
// kept (the ratios fall as sizes grow).  Every figure has kMargin on top:
// a run's peak varies a little with the order its threads finish in.

constexpr unsigned kMeasuredThreads[] = {1, 2, 4, 8, 15};
constexpr std::size_t kColumns = std::size(kMeasuredThreads);
constexpr double kMargin = 1.04;
constexpr std::uint64_t kBeyondMeasuredThreads = 2 * kMiB;

struct Figure {
  std::uint64_t size;  // bytes or digits converted
  double ratio[kColumns];
};

// The peak resident set of a whole run (ru_maxrss, the program included).
constexpr Figure kToDecimal[] = {
    {4 * kMiB, {8.86, 8.97, 8.64, 9.53, 11.29}},
    {16 * kMiB, {4.95, 5.00, 5.27, 5.58, 6.20}},
    {64 * kMiB, {4.44, 4.45, 4.51, 4.58, 4.74}},
};
// Sizes in digits: the least that is planned for (the count of a file of
// 1741800 bytes: below the counts of larger files the program's own part
// of the peak weighs more), and those of the counts of 4, 16 and 64 MiB
// files.
constexpr Figure kFromDecimal[] = {
    {4194672, {4.07, 4.31, 5.17, 4.45, 5.26}},
    {10100891, {2.97, 3.18, 3.20, 3.79, 3.65}},
    {40403562, {2.46, 1.80, 1.89, 2.02, 2.36}},
    {161614248, {1.61, 1.63, 1.65, 1.68, 1.74}},
};

// Address space, in a run under an address-space or data limit, where every
// thread allocates from malloc's one arena (memory.h: otherwise each thread
// that allocates gets an arena of its own, which reserves 64 MiB, and the
// limit is spent on reservations): the program itself (a d alone on a
// one-digit count: 6.5 MiB), and per byte or digit the rest of the peak
// virtual size (VmPeak, read as the run ends) of a run under a limit far
// above it.  Big blocks are mapped whole and filled as the work goes, so
// it is a little above the resident peak; the engine's threads have stacks
// of 1 MiB.
constexpr std::uint64_t kProgramAddressSpace = 8 * kMiB;
constexpr Figure kToDecimalSpace[] = {
    {4 * kMiB, {8.44, 8.01, 8.80, 9.91, 10.61}},
    {16 * kMiB, {6.11, 5.18, 5.17, 5.71, 6.77}},
    {64 * kMiB, {4.41, 4.44, 4.60, 4.52, 4.79}},
};
constexpr Figure kFromDecimalSpace[] = {
    {4194672, {3.21, 3.56, 4.54, 4.73, 6.79}},
    {10100891, {2.63, 2.86, 2.93, 3.83, 3.72}},
    {40403562, {2.37, 1.80, 1.77, 1.93, 2.29}},
    {161614248, {1.61, 1.72, 1.70, 1.65, 1.73}},
};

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


// The column of a thread count: the first measured count at or above it.
std::size_t column(unsigned threads) {
  std::size_t i = 0;
  while (i + 1 < kColumns && kMeasuredThreads[i] < threads) ++i;
  return i;
}

template <std::size_t N>
std::uint64_t figure(const Figure (&table)[N], std::uint64_t size, unsigned threads) {
  threads = std::max(threads, 1u);
  const std::size_t k = column(threads);
  const Figure* upper =
      std::find_if(std::begin(table), std::end(table), [&](const Figure& f) { return f.size >= size; });
  double r;
  if (upper == std::begin(table)) {
    r = upper->ratio[k];
  } else if (upper == std::end(table)) {
    r = table[N - 1].ratio[k];
  } else {
    const Figure& lower = upper[-1];
    const double t = static_cast<double>(size - lower.size) / static_cast<double>(upper->size - lower.size);
    r = lower.ratio[k] + (upper->ratio[k] - lower.ratio[k]) * t;
  }
  const unsigned beyond = threads - std::min(threads, kMeasuredThreads[kColumns - 1]);
  return static_cast<std::uint64_t>(kMargin * r * static_cast<double>(size)) + kBeyondMeasuredThreads * beyond;
}

}  // namespace

std::uint64_t conversion_peak(Conversion c, std::uint64_t size, unsigned threads) {
  return c == Conversion::to_decimal ? figure(kToDecimal, size, threads) : figure(kFromDecimal, size, threads);
}

std::uint64_t conversion_address_space(Conversion c, std::uint64_t size, unsigned threads) {
  const std::uint64_t mapped = c == Conversion::to_decimal ? figure(kToDecimalSpace, size, threads)
                                                           : figure(kFromDecimalSpace, size, threads);
  // What is resident is mapped: never below the resident peak, which was
  // measured in other runs.
  return std::max(kProgramAddressSpace + mapped, conversion_peak(c, size, threads));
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
         kSpilledDataPerThread * (std::max(threads, 1u) - 1) + least_stream(c, size, threads);
}

std::uint64_t stream_memory(Conversion c, std::uint64_t size, unsigned threads, const MemoryBudget& budget) {
  const std::uint64_t reserve = kSpilledBase + spill_cache(budget.memory);
  std::uint64_t stream = budget.memory - std::min(budget.memory, reserve);
  if (budget.data != kUnlimited) {
    // The private address space of the rest (spilled_data without the
    // stream's least) comes first.
    const std::uint64_t rest = spilled_data(c, size, threads) - least_stream(c, size, threads) + budget.held;
    stream = std::min(stream, budget.data - std::min(budget.data, rest));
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
  const auto data = [&](std::uint64_t whole) { return whole - std::min(whole, budget.not_data); };
  // The least of f(t) for t up to most: fewer threads do not always need
  // less.
  const auto least = [](auto f, unsigned most) {
    std::uint64_t low = f(1u);
    for (unsigned t = 2; t <= most; ++t) low = std::min(low, f(t));
    return low;
  };
  const auto in_memory = [&](unsigned t) {
    return memory(t) <= budget.memory && space(t) <= budget.address_space && data(space(t)) <= budget.data;
  };
  for (unsigned t = wanted; t > 0; --t) {
    if (in_memory(t)) return {t == wanted ? Plan::as_is : Plan::fewer_threads, t, memory(t), 0};
  }
  // The files' most, on disk (what they hold does not grow with the
  // threads); not the kept result, which is in no spill.
  const std::uint64_t file = spilled_file(c, size);
  const auto spilled = [&](unsigned t) { return spilled_memory(c, size, budget.kept, t); };
  for (unsigned t = wanted; t > 0; --t) {
    if (budget.memory >= spilled(t) + budget.held && space(t) <= budget.address_space &&
        spilled_data(c, size, t) + budget.held <= budget.data && temporary >= file && budget.file_size >= file &&
        stream_memory(c, size, t, budget) >= least_stream(c, size, t)) {
      Plan plan{Plan::spill, t, spilled(t), file};
      plan.stream = stream_memory(c, size, t, budget);
      return plan;
    }
  }
  const std::uint64_t least_space = least(space, wanted);
  if (least_space > budget.address_space) return {Plan::refuse_address_space, 0, least_space, 0};
  const std::uint64_t least_memory = least(memory, wanted);
  const std::uint64_t least_data = data(least_space);
  if (least_memory <= budget.memory && least_data > budget.data) return {Plan::refuse_data, 0, least_data, 0};
  return {Plan::refuse_memory, 0, least_memory, file};
}
