// The memory plan: its figures against the measured ones (memory_figures.h,
// which the benchmark writes; checked here by their relations, so that
// measuring again changes nothing here), and the plan made from a budget,
// on the exact edges of its own figures.

#include "memory_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memory_budget.h"
#include "memory_figures.h"
#include "system.h"

namespace {

// The plan asks for what a run uses: never less than a measured peak, and
// no more than this much above it.
constexpr double kWithin = 1.15;

using measured::kColumns;
using measured::kThreads;
using measured::Row;

struct Table {
  const char* name;
  Conversion c;
  bool space;  // address space, else the resident peak
  const Row* rows;
  std::size_t n;
};

template <std::size_t N>
Table table(const char* name, Conversion c, bool space, const Row (&rows)[N]) {
  return {name, c, space, rows, N};
}

const Table kTables[] = {
    table("kToDecimalPeak", Conversion::to_decimal, false, measured::kToDecimalPeak),
    table("kToDecimalSpace", Conversion::to_decimal, true, measured::kToDecimalSpace),
    table("kFromDecimalPeak", Conversion::from_decimal, false, measured::kFromDecimalPeak),
    table("kFromDecimalSpace", Conversion::from_decimal, true, measured::kFromDecimalSpace),
};

std::uint64_t planned(const Table& t, std::uint64_t size, unsigned threads) {
  return t.space ? conversion_address_space(t.c, size, threads) : conversion_peak(t.c, size, threads);
}

std::uint64_t bytes(const Row& row, int column) { return row.kib[column] * 1024; }

// ---------------------------------------------------------------------------
// The measured tables, as the plan reads them.

TEST(MeasuredFigures, AreOrderedFromThePlannedSizeOnOneCpuUp) {
  EXPECT_EQ(kThreads[0], 1u);
  for (int k = 1; k < kColumns; ++k) EXPECT_LT(kThreads[k - 1], kThreads[k]);
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    ASSERT_GT(t.n, 1u);
    // The first row at the least size planned for (d alone's a few digits
    // above it: the count of a file, which takes whole bytes).
    EXPECT_GE(t.rows[0].size, kPlannedSize);
    EXPECT_LE(t.rows[0].size, kPlannedSize + kPlannedSize / 1000);
    for (std::size_t i = 1; i < t.n; ++i) EXPECT_LT(t.rows[i - 1].size, t.rows[i].size);
    for (std::size_t i = 0; i < t.n; ++i) {
      for (int k = 0; k < kColumns; ++k) EXPECT_GT(t.rows[i].kib[k], 0u);
    }
  }
  // Address space is measured up to some size, the resident peak beyond.
  EXPECT_GE(std::size(measured::kToDecimalPeak), std::size(measured::kToDecimalSpace));
  EXPECT_GE(std::size(measured::kFromDecimalPeak), std::size(measured::kFromDecimalSpace));
}

// Not monotonic row by row (a product's course changes at some lengths, and
// the peak falls there), but twice the size always needs more, on any
// number of threads.
TEST(MeasuredFigures, TwiceTheSizeNeedsMore) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    for (std::size_t i = 0; i < t.n; ++i) {
      for (std::size_t j = i + 1; j < t.n; ++j) {
        if (t.rows[j].size < 2 * t.rows[i].size) continue;
        for (int k = 0; k < kColumns; ++k) {
          EXPECT_GT(t.rows[j].kib[k], t.rows[i].kib[k]) << t.rows[i].size << " and " << t.rows[j].size;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The plan's figures against the measured ones.

// The resident peak measured at size on column k, if it was (0 if not).
std::uint64_t measured_peak(Conversion c, std::uint64_t size, int k) {
  for (const Table& t : kTables) {
    if (t.c != c || t.space) continue;
    for (std::size_t i = 0; i < t.n; ++i)
      if (t.rows[i].size == size) return bytes(t.rows[i], k);
  }
  return 0;
}

// At every measured size and thread count the plan holds the measured peak,
// and asks for no more than kWithin times it (the address space no more
// than that above the larger of the two peaks: what is resident is mapped).
TEST(PlanFigures, HoldWhatWasMeasuredAndLittleMore) {
  for (const Table& t : kTables) {
    for (std::size_t i = 0; i < t.n; ++i) {
      for (int k = 0; k < kColumns; ++k) {
        const Row& row = t.rows[i];
        SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(row.size) + " on " + std::to_string(kThreads[k]));
        const std::uint64_t p = planned(t, row.size, kThreads[k]);
        EXPECT_GE(p, bytes(row, k));
        const std::uint64_t used = std::max(bytes(row, k), measured_peak(t.c, row.size, k));
        EXPECT_LE(static_cast<double>(p), kWithin * static_cast<double>(used));
      }
    }
  }
}

// Between two measured sizes the plan holds the larger of their ratios per
// byte: the peak steps down where a product's course changes, or up a
// little, between them, so neither alone bounds what lies between.
TEST(PlanFigures, HoldBothNeighboursRatiosBetweenThem) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    for (std::size_t i = 1; i < t.n; ++i) {
      const Row &lo = t.rows[i - 1], &hi = t.rows[i];
      for (const std::uint64_t size : {lo.size + 1, (lo.size + hi.size) / 2, hi.size - 1}) {
        for (int k = 0; k < kColumns; ++k) {
          const double p = static_cast<double>(planned(t, size, kThreads[k])), s = static_cast<double>(size);
          EXPECT_GE(p / s, static_cast<double>(bytes(lo, k)) / static_cast<double>(lo.size)) << size;
          EXPECT_GE(p / s, static_cast<double>(bytes(hi, k)) / static_cast<double>(hi.size)) << size;
        }
      }
    }
    // Beyond the largest, its ratio.
    const Row& last = t.rows[t.n - 1];
    for (int k = 0; k < kColumns; ++k) {
      EXPECT_GE(planned(t, 4 * last.size, kThreads[k]), 4 * bytes(last, k));
    }
  }
}

// A thread count between two measured ones takes the larger of their
// figures (three as two or four, whichever needs more); beyond the most
// measured, that one's and 2 MiB for each further thread.
TEST(PlanFigures, ThreadsAsMeasured) {
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    for (const std::uint64_t size : {t.rows[0].size, t.rows[t.n / 2].size + 12345, 3 * t.rows[t.n - 1].size}) {
      for (int k = 1; k < kColumns; ++k) {
        for (unsigned threads = kThreads[k - 1] + 1; threads < kThreads[k]; ++threads) {
          EXPECT_EQ(planned(t, size, threads),
                    std::max(planned(t, size, kThreads[k - 1]), planned(t, size, kThreads[k])))
              << size << " on " << threads;
        }
      }
      const unsigned most = kThreads[kColumns - 1];
      for (const unsigned further : {1u, 5u, 49u}) {
        EXPECT_EQ(planned(t, size, most + further), planned(t, size, most) + 2 * kMiB * further) << size;
      }
    }
  }
}

// The plan grows with the size, at least at every doubling (not step by
// step: see TwiceTheSizeNeedsMore), its address space holds its peak, and
// a spill's private part is never more than the run in memory holds (it
// needs no spill then), but below some 16 MiB, where the program's own
// part, which the figures scale with the size, comes first.
TEST(ConversionPeak, GrowsWithSize) {
  for (const Conversion c : {Conversion::to_decimal, Conversion::from_decimal}) {
    std::uint64_t last = 0;
    for (std::uint64_t size = kPlannedSize; size <= (std::uint64_t{1} << 32); size *= 2) {
      for (const unsigned threads : {1u, 2u, 3u, 8u, 15u, 64u}) {
        const std::uint64_t p = conversion_peak(c, size, threads);
        EXPECT_GE(conversion_address_space(c, size, threads), p) << size << " on " << threads;
        if (size >= 4 * kPlannedSize) {
          EXPECT_GE(p, spilled_data(c, size, 1)) << size << " on " << threads;
        }
      }
      const std::uint64_t p = conversion_peak(c, size, 1);
      EXPECT_GT(p, last) << size;
      last = p;
    }
  }
}

// ---------------------------------------------------------------------------
// A spill's figures.

// Under RLIMIT_DATA the stream is given memory such that what it may come
// to hold, up to kStreamOvershoot times that, stays within the limit: each
// further byte of data lets it be given no more than 1 / kStreamOvershoot
// of a byte more (under memory alone, a byte: what it holds beyond is
// pages of the spill's file given back).  The least budget a spill is
// planned with either way gives it the same least.
TEST(SpilledFigures, TheStreamHoldsNoMoreThanTheDataLimitLeaves) {
  for (const Conversion c : {Conversion::to_decimal, Conversion::from_decimal}) {
    for (const std::uint64_t size : {kPlannedSize, 32 * kMiB, std::uint64_t{1} << 32}) {
      for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(size) + " on " + std::to_string(threads));
        MemoryBudget b;
        b.memory = spilled_memory(c, size, 0, threads);
        const std::uint64_t least = stream_memory(c, size, threads, b);
        MemoryBudget d;
        d.data = spilled_data(c, size, threads);
        const std::uint64_t least_data = stream_memory(c, size, threads, d);
        for (const std::uint64_t more : {kMiB, 64 * kMiB, 10000 * kMiB}) {
          MemoryBudget m = d;
          m.data += more;
          const double given = static_cast<double>(stream_memory(c, size, threads, m) - least_data);
          EXPECT_LE(given, static_cast<double>(more) / measured::kStreamOvershoot + 1);
          EXPECT_GE(given, static_cast<double>(more) / measured::kStreamOvershoot - 2);
        }
        EXPECT_EQ(least_data / kMiB, least / kMiB);
        EXPECT_LT(spilled_memory(c, size, 0, threads), spilled_memory(c, size, 0, threads + 1));
        EXPECT_LT(spilled_data(c, size, threads), spilled_data(c, size, threads + 1));
      }
    }
  }
}

// A spilled run's least grows by a 32nd of what it converts, and its
// private part by what the least stream may come to hold: 4 GiB to decimal
// on one thread, 188.57 MiB; 16 GiB, 627.43.
TEST(SpilledFigures, AsPlanned) {
  const std::uint64_t digits = 161614248;  // the count of a 64 MiB file
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 64 * kMiB, 0, 1)) / kMiB, 42.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 64 * kMiB, 0, 8)) / kMiB, 50.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::from_decimal, digits, 0, 1)) / kMiB, 42.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_data(Conversion::to_decimal, 64 * kMiB, 2)) / kMiB, 48.70, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_data(Conversion::from_decimal, digits, 1)) / kMiB, 49.96, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 4096 * kMiB, 0, 1)) / kMiB, 188.57, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 16384 * kMiB, 0, 1)) / kMiB, 627.43, 0.15);
}

// ---------------------------------------------------------------------------
// The plan made from a budget, on the edges of its own figures: at a
// figure a way fits, a byte below it does not.

struct Figures {
  Conversion c;
  std::uint64_t size;
  std::uint64_t peak[9], space[9], spill[9], spill_data[9], file;
  explicit Figures(Conversion conversion, std::uint64_t n) : c(conversion), size(n) {
    for (unsigned t = 1; t <= 8; ++t) {
      peak[t] = conversion_peak(c, size, t);
      space[t] = conversion_address_space(c, size, t);
      spill[t] = spilled_memory(c, size, 0, t);
      spill_data[t] = spilled_data(c, size, t);
    }
    file = spilled_file(c, size);
  }
  // The most threads, of 8, for which fits(t); 0 if none.
  static unsigned most(const std::function<bool(unsigned)>& fits) {
    for (unsigned t = 8; t > 0; --t)
      if (fits(t)) return t;
    return 0;
  }
  std::uint64_t least(const std::uint64_t (&f)[9]) const { return *std::min_element(f + 1, f + 9); }
};

constexpr std::uint64_t kNotData = 10 * kMiB;  // of the budgets: what RLIMIT_DATA does not count

struct PlanCase {
  const char* name;
  // The budget and the free temporary space, from the figures.
  std::function<void(const Figures&, MemoryBudget&, std::uint64_t& temporary)> budget;
  Plan::Kind kind;
  // The threads the plan takes, from the figures and the budget.
  std::function<unsigned(const Figures&, const MemoryBudget&)> threads;
};

unsigned none(const Figures&, const MemoryBudget&) { return 0; }
unsigned all(const Figures&, const MemoryBudget&) { return 8; }
// The most threads whose run in memory fits the budget.
unsigned in_memory(const Figures& f, const MemoryBudget& b) {
  return Figures::most([&](unsigned t) {
    return f.peak[t] <= b.memory && f.space[t] <= b.address_space && f.space[t] - kNotData <= b.data;
  });
}
// The most threads whose spill fits the budget.
unsigned spilled(const Figures& f, const MemoryBudget& b) {
  return Figures::most([&](unsigned t) {
    return f.spill[t] <= b.memory && f.space[t] <= b.address_space && f.spill_data[t] <= b.data;
  });
}

const PlanCase kPlanCases[] = {
    {"nothing_limits", [](const Figures&, MemoryBudget&, std::uint64_t&) {}, Plan::as_is, all},
    {"memory_for_all_threads", [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.memory = f.peak[8]; },
     Plan::as_is, all},
    {"memory_a_byte_short_of_all_threads",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.memory = f.peak[8] - 1; }, Plan::fewer_threads,
     in_memory},
    {"memory_for_one_thread_alone",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.memory = f.least(f.peak); }, Plan::fewer_threads,
     in_memory},
    {"spill", [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.memory = f.least(f.peak) - 1, tmp = f.file; },
     Plan::spill, spilled},
    {"spill_without_the_disk",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.memory = f.least(f.peak) - 1, tmp = f.file - 1; },
     Plan::refuse_memory, none},
    {"spill_on_one_thread",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.memory = f.spill[1], tmp = f.file; }, Plan::spill,
     spilled},
    {"too_little_even_to_spill",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.memory = f.spill[1] - 1, tmp = f.file; },
     Plan::refuse_memory, none},
    {"spill_within_the_file_size",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) {
       b.memory = f.spill[8], b.file_size = f.file, tmp = f.file;
     },
     Plan::spill, all},
    {"spill_past_the_file_size",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) {
       b.memory = f.spill[8], b.file_size = f.file - 1, tmp = f.file;
     },
     Plan::refuse_memory, none},
    {"address_space_for_all_threads",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.address_space = f.space[8]; }, Plan::as_is, all},
    {"address_space_a_byte_short_of_all_threads",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.address_space = f.space[8] - 1; },
     Plan::fewer_threads, in_memory},
    {"address_space_too_small",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.address_space = f.least(f.space) - 1, tmp = f.file; },
     Plan::refuse_address_space, none},
    {"data_for_all_threads",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.data = f.space[8] - kNotData; }, Plan::as_is, all},
    {"data_spilled",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.data = f.least(f.space) - kNotData - 1, tmp = f.file; },
     Plan::spill, spilled},
    {"data_spilled_on_one_thread",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.data = f.spill_data[1], tmp = f.file; },
     Plan::spill, spilled},
    {"data_too_small_even_to_spill",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) { b.data = f.spill_data[1] - 1, tmp = f.file; },
     Plan::refuse_data, none},
    {"data_too_small_and_no_disk",
     [](const Figures& f, MemoryBudget& b, std::uint64_t&) { b.data = f.least(f.space) - kNotData - 1; },
     Plan::refuse_data, none},
    {"memory_and_data_too_small",
     [](const Figures& f, MemoryBudget& b, std::uint64_t& tmp) {
       b.memory = f.spill[1] - 1, b.data = f.spill_data[1] - 1, tmp = f.file;
     },
     Plan::refuse_memory, none},
};

// At sizes where a spill on any number of threads needs less than the run
// in memory on one.
void check_plans(Conversion c, std::uint64_t size) {
  const Figures f(c, size);
  ASSERT_LT(f.spill[8], f.least(f.peak));
  ASSERT_LT(f.spill_data[8], f.least(f.space) - kNotData);
  for (const PlanCase& k : kPlanCases) {
    SCOPED_TRACE(k.name);
    MemoryBudget b;
    b.not_data = kNotData;
    std::uint64_t temporary = 0;
    k.budget(f, b, temporary);
    const Plan p = plan_conversion(c, size, 8, b, temporary);
    const unsigned threads = k.threads(f, b);
    // Fewer threads, unless the figures have all of them fit there too.
    EXPECT_EQ(p.kind, k.kind == Plan::fewer_threads && threads == 8 ? Plan::as_is : k.kind);
    EXPECT_EQ(p.threads, threads);
    if (p.kind == Plan::spill) {
      EXPECT_EQ(p.file, f.file);
      EXPECT_EQ(p.need, f.spill[p.threads]);
      EXPECT_EQ(p.stream, stream_memory(c, size, p.threads, b));
    }
  }
}

TEST(PlanConversion, ChoosesTheLeastChangeToDecimal) {
  for (const std::uint64_t size : {16 * kMiB, 32 * kMiB, 64 * kMiB}) {
    SCOPED_TRACE(size);
    check_plans(Conversion::to_decimal, size);
  }
}

TEST(PlanConversion, ChoosesTheLeastChangeFromDecimal) {
  for (const std::uint64_t size : {std::uint64_t{40403562}, std::uint64_t{80807124}, std::uint64_t{161614248}}) {
    SCOPED_TRACE(size);
    check_plans(Conversion::from_decimal, size);
  }
}

// A refusal names the limit that stops the run and what it would have to
// allow, more than it does: never a need that the figures beside it meet.
// For memory, the spill's figure too, or its file's, is more than what
// there is; for data, the least of both ways, the spill's where the memory
// and the disk allow it (a data segment of 38 MiB spills where 167 would
// run in memory).  Over budgets on either side of every figure.
TEST(PlanConversion, RefusalsNameANeedThatTheirLimitDoesNotMeet) {
  for (const Conversion c : {Conversion::to_decimal, Conversion::from_decimal}) {
    const std::uint64_t size = c == Conversion::to_decimal ? 32 * kMiB : 80807124;
    const Figures f(c, size);
    const std::uint64_t held = c == Conversion::to_decimal ? 5 * kMiB : 0;
    const auto around = [](std::vector<std::uint64_t> at) {
      std::vector<std::uint64_t> v = {kUnlimited};
      for (const std::uint64_t x : at) v.insert(v.end(), {x - 1, x, x + 1});
      return v;
    };
    const auto memories = around({f.spill[1] + held, f.spill[4] + held, f.least(f.peak), f.peak[4]});
    const auto spaces = around({f.least(f.space), f.space[4]});
    const auto datas = around({f.spill_data[1] + held, f.spill_data[4] + held, f.least(f.space) - kNotData});
    int refusals = 0;
    for (const std::uint64_t memory : memories) {
      for (const std::uint64_t space : spaces) {
        for (const std::uint64_t data : datas) {
          for (const std::uint64_t temporary : {std::uint64_t{0}, f.file - 1, f.file}) {
            for (const std::uint64_t file_size : {kUnlimited, f.file - 1}) {
              MemoryBudget b;
              b.memory = memory, b.address_space = space, b.data = data, b.not_data = kNotData;
              b.file_size = file_size, b.held = held;
              const Plan p = plan_conversion(c, size, 4, b, temporary);
              const bool disk = temporary >= f.file && file_size >= f.file;
              SCOPED_TRACE("memory " + std::to_string(memory) + ", space " + std::to_string(space) + ", data " +
                           std::to_string(data) + ", temporary " + std::to_string(temporary));
              switch (p.kind) {
                case Plan::refuse_address_space:
                  EXPECT_GT(p.need, space);
                  break;
                case Plan::refuse_data:
                  EXPECT_GT(p.need, data);
                  // The spill counts where the memory and the disk allow it.
                  if (disk && f.spill[1] + held <= memory && f.space[1] <= space) {
                    EXPECT_LE(p.need, f.spill_data[1] + held);
                  }
                  break;
                case Plan::refuse_memory:
                  EXPECT_GT(p.need, memory);
                  EXPECT_TRUE(p.spill_need > memory || p.file > temporary || p.file > file_size);
                  EXPECT_GE(p.spill_need, f.spill[1] + held);
                  break;
                default:
                  continue;
              }
              ++refusals;
            }
          }
        }
      }
    }
    EXPECT_GT(refusals, 100);
  }
}

// A count written to a tmpfs stays in memory: 38.5 MiB for 16 MiB to
// decimal, written once the conversion has given its memory back, beside
// the program's part (16 MiB) and, in memory, the count's text itself.  A
// spill that fits without the count does not with it when the count's pages
// need more than the conversion.  On one thread.
TEST(PlanConversion, CountsAResultKeptInMemoryOnceItIsWritten) {
  const std::uint64_t size = 16 * kMiB, kept = 40403558;  // the most digits of the count of 16 MiB
  const std::uint64_t in_memory = std::max(conversion_peak(Conversion::to_decimal, size, 1), 16 * kMiB + 2 * kept);
  const std::uint64_t spill = spilled_memory(Conversion::to_decimal, size, 0, 1);
  const std::uint64_t spill_kept = spilled_memory(Conversion::to_decimal, size, kept, 1);
  EXPECT_EQ(spill_kept, 16 * kMiB + kept);
  ASSERT_LT(spill, spill_kept);
  struct Case {
    const char* name;
    std::uint64_t memory;
    Plan::Kind kind, kind_kept;
  };
  const Case cases[] = {
      {"in_memory", in_memory, Plan::as_is, Plan::as_is},
      {"spilled", spill_kept, Plan::spill, Plan::spill},
      {"spilled_only_without_the_count", spill_kept - 1, Plan::spill, Plan::refuse_memory},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryBudget b;
    b.memory = k.memory;
    EXPECT_EQ(plan_conversion(Conversion::to_decimal, size, 1, b, 1000 * kMiB).kind, k.kind);
    b.kept = kept;
    const Plan p = plan_conversion(Conversion::to_decimal, size, 1, b, 1000 * kMiB);
    EXPECT_EQ(p.kind, k.kind_kept);
    if (p.kind == Plan::as_is) {
      EXPECT_EQ(p.need, in_memory);
    } else if (p.kind == Plan::spill) {
      EXPECT_EQ(p.need, spill_kept);
    }
    if (p.kind == Plan::refuse_memory) {
      EXPECT_GE(p.need, 16 * kMiB + 2 * kept);
      EXPECT_GT(p.spill_need, k.memory);
    }
  }
}

}  // namespace
