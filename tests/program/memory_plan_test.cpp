// The memory plan: its figures, and the plan made from a budget.

#include "memory_plan.h"

#include <gtest/gtest.h>

#include "memory_budget.h"
#include "system.h"

namespace {

// The plan.  Its figures are the ones measured on the engine (memory_plan.cpp),
// held here as literals, so that a figure that changes by accident fails
// here, and the plan is checked against budgets on either side of them.
// When the engine changes and the figures are measured again, these change
// with them.

struct FigureCase {
  Conversion c;
  std::uint64_t size;
  unsigned threads;
  double peak_mib, space_mib;
};

TEST(PlanFigures, AreTheMeasuredOnes) {
  const std::uint64_t digits = 161614248;  // the count of a 64 MiB file
  const FigureCase cases[] = {
      {Conversion::to_decimal, 64 * kMiB, 1, 295.53, 301.53},
      {Conversion::to_decimal, 64 * kMiB, 2, 296.19, 303.53},
      {Conversion::to_decimal, 64 * kMiB, 8, 304.84, 308.85},
      {Conversion::to_decimal, 16 * kMiB, 1, 82.37, 109.67},
      {Conversion::to_decimal, 16 * kMiB, 3, 87.69, 94.03},  // as on 4
      {Conversion::from_decimal, digits, 1, 258.07, 266.07},
      {Conversion::from_decimal, digits, 8, 269.29, 272.48},
      {Conversion::from_decimal, digits, 20, 288.91, 295.31},  // as on 15, and 2 MiB for each of 5 more
  };
  for (const FigureCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + (k.c == Conversion::to_decimal ? " bytes" : " digits") + " on " +
                 std::to_string(k.threads));
    EXPECT_NEAR(static_cast<double>(conversion_peak(k.c, k.size, k.threads)) / kMiB, k.peak_mib, 0.15);
    EXPECT_NEAR(static_cast<double>(conversion_address_space(k.c, k.size, k.threads)) / kMiB, k.space_mib, 0.15);
  }
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 64 * kMiB, 0, 1)) / kMiB, 42.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 64 * kMiB, 0, 8)) / kMiB, 50.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::from_decimal, digits, 0, 1)) / kMiB, 42.29, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_data(Conversion::to_decimal, 64 * kMiB, 2)) / kMiB, 43.2, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_data(Conversion::from_decimal, digits, 1)) / kMiB, 44.71, 0.15);
  // A spilled run's least grows by a 32nd of what it converts: 4 GiB to
  // decimal on one thread, 188.57 MiB; 16 GiB, 627.43.
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 4096 * kMiB, 0, 1)) / kMiB, 188.57, 0.15);
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 16384 * kMiB, 0, 1)) / kMiB, 627.43, 0.15);
}

struct PlanCase {
  const char* name;
  // In MiB; 0 for no limit.
  double memory, address_space, data, file_size, temporary;
  Plan::Kind kind;
  unsigned threads;  // of the plan, out of 8 wanted
};

void check_plans(Conversion c, std::uint64_t size, const std::vector<PlanCase>& cases) {
  const auto bytes = [](double mib) { return mib ? static_cast<std::uint64_t>(mib * kMiB) : kUnlimited; };
  for (const PlanCase& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryBudget b;
    b.memory = bytes(k.memory);
    b.address_space = bytes(k.address_space);
    b.data = bytes(k.data);
    b.not_data = 10 * kMiB;
    b.file_size = bytes(k.file_size);
    const Plan p = plan_conversion(c, size, 8, b, k.temporary ? bytes(k.temporary) : 0);
    EXPECT_EQ(p.kind, k.kind);
    EXPECT_EQ(p.threads, k.threads);
  }
}

// 64 MiB to decimal needs 295.53 MiB on one thread, 296.19 on two, 300.19
// on four, 304.84 on eight, and 301.53, 303.53, 314.18 and 308.85 MiB of
// address space (more on four than on eight); spilled, 42.29 MiB of memory
// on one thread and 1.14 MiB more for each further thread (50.29 on
// eight), 40.2 MiB of data on one thread and 3 more for each further
// thread, and 233.6 MiB of disk on any.  The budgets count 10 MiB
// that RLIMIT_DATA does not.
TEST(PlanConversion, ChoosesTheLeastChangeToDecimal) {
  check_plans(Conversion::to_decimal, 64 * kMiB,
              {
                  {"nothing_limits", 0, 0, 0, 0, 0, Plan::as_is, 8},
                  {"memory_for_all_threads", 305, 0, 0, 0, 0, Plan::as_is, 8},
                  {"memory_for_four_threads", 302, 0, 0, 0, 0, Plan::fewer_threads, 4},
                  {"memory_for_two_threads", 298, 0, 0, 0, 0, Plan::fewer_threads, 2},
                  {"memory_for_one_thread", 295.8, 0, 0, 0, 0, Plan::fewer_threads, 1},
                  {"spill", 290, 0, 0, 0, 300, Plan::spill, 8},
                  {"spill_with_just_the_disk", 290, 0, 0, 0, 233.8, Plan::spill, 8},
                  {"spill_without_the_disk", 290, 0, 0, 0, 233.4, Plan::refuse_memory, 0},
                  {"spill_on_five_threads", 47.5, 0, 0, 0, 100000, Plan::spill, 5},
                  {"spill_on_one_thread", 42.5, 0, 0, 0, 100000, Plan::spill, 1},
                  {"too_little_even_to_spill", 42.2, 0, 0, 0, 100000, Plan::refuse_memory, 0},
                  {"spill_within_the_file_size", 290, 0, 0, 233.8, 100000, Plan::spill, 8},
                  {"spill_past_the_file_size", 290, 0, 0, 233.4, 100000, Plan::refuse_memory, 0},
                  // Eight threads fit where four would not.
                  {"address_space_for_eight_threads", 0, 310, 0, 0, 0, Plan::as_is, 8},
                  {"address_space_for_two_threads", 0, 304, 0, 0, 0, Plan::fewer_threads, 2},
                  {"address_space_too_small", 0, 301, 0, 0, 100000, Plan::refuse_address_space, 0},
                  {"data_for_two_threads", 0, 0, 294, 0, 0, Plan::fewer_threads, 2},
                  {"data_spilled", 0, 0, 80, 0, 100000, Plan::spill, 8},
                  {"data_spilled_on_two_threads", 0, 0, 44, 0, 100000, Plan::spill, 2},
                  {"data_spilled_on_one_thread", 0, 0, 41, 0, 100000, Plan::spill, 1},
                  {"data_too_small_even_to_spill", 0, 0, 40, 0, 100000, Plan::refuse_data, 0},
                  {"data_too_small_and_no_disk", 0, 0, 80, 0, 0, Plan::refuse_data, 0},
                  {"memory_and_data_too_small", 200, 0, 19, 0, 100000, Plan::refuse_memory, 0},
              });
}

// The count of a 64 MiB file, 161614248 digits, needs 258.07 MiB on one
// thread, 261.28 on two, 264.48 on four, 269.29 on eight; 266.07, 283.70,
// 280.50 and 272.48 MiB of address space; spilled, 42.29 MiB of memory on
// one thread (50.29 on eight) and 220.8 MiB of disk.
TEST(PlanConversion, ChoosesTheLeastChangeFromDecimal) {
  check_plans(Conversion::from_decimal, 161614248,
              {
                  {"nothing_limits", 0, 0, 0, 0, 0, Plan::as_is, 8},
                  {"memory_for_all_threads", 270, 0, 0, 0, 0, Plan::as_is, 8},
                  {"memory_for_two_threads", 263, 0, 0, 0, 0, Plan::fewer_threads, 2},
                  {"memory_for_one_thread", 260, 0, 0, 0, 0, Plan::fewer_threads, 1},
                  {"spill", 250, 0, 0, 0, 600, Plan::spill, 8},
                  {"spill_without_the_disk", 250, 0, 0, 0, 220.6, Plan::refuse_memory, 0},
                  {"too_little_even_to_spill", 42.0, 0, 0, 0, 100000, Plan::refuse_memory, 0},
                  {"address_space_for_one_thread", 0, 270, 0, 0, 0, Plan::fewer_threads, 1},
                  {"address_space_too_small", 250, 265, 0, 0, 100000, Plan::refuse_address_space, 0},
              });
}

// A count written to a tmpfs stays in memory: 38.5 MiB for 16 MiB to
// decimal, written once the conversion has given its memory back.  In
// memory the peak comes first and is higher, so the plan is as without it;
// spilled (40 MiB) the count's pages and the program's part (16 MiB) need
// more than the conversion, which a spill otherwise fits in 50 MiB.
TEST(PlanConversion, CountsAResultKeptInMemoryOnceItIsWritten) {
  struct Case {
    const char* name;
    double memory;
    Plan::Kind kind, kind_kept;
    double need_kept;  // MiB, of the plan with the count kept
  };
  const std::uint64_t kept = 40403558;  // the most digits of the count of 16 MiB
  const Case cases[] = {
      {"in_memory", 112, Plan::as_is, Plan::as_is, 93.06},
      {"spilled", 60, Plan::spill, Plan::spill, 54.53},
      {"spilled_only_without_the_count", 50, Plan::spill, Plan::refuse_memory, 93.06},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryBudget b;
    b.memory = static_cast<std::uint64_t>(k.memory * kMiB);
    EXPECT_EQ(plan_conversion(Conversion::to_decimal, 16 * kMiB, 8, b, 1000 * kMiB).kind, k.kind);
    b.kept = kept;
    const Plan p = plan_conversion(Conversion::to_decimal, 16 * kMiB, 8, b, 1000 * kMiB);
    EXPECT_EQ(p.kind, k.kind_kept);
    EXPECT_NEAR(static_cast<double>(p.need) / kMiB, k.need_kept, 0.15);
  }
  EXPECT_NEAR(static_cast<double>(spilled_memory(Conversion::to_decimal, 16 * kMiB, kept, 1)) / kMiB, 54.53, 0.15);
}

TEST(ConversionPeak, GrowsWithSize) {
  for (const Conversion c : {Conversion::to_decimal, Conversion::from_decimal}) {
    std::uint64_t last = 0;
    for (std::uint64_t size = kPlannedSize; size <= (std::uint64_t{1} << 30); size += size / 3) {
      for (const unsigned threads : {1u, 2u, 3u, 8u, 15u, 64u}) {
        const std::uint64_t p = conversion_peak(c, size, threads);
        EXPECT_GE(conversion_address_space(c, size, threads), p) << size << " on " << threads;
        // A spill's private part is never more than the run in memory holds
        // (it needs no spill then), but below some 16 MiB, where the
        // program's own part, which the figures scale with the size, comes
        // first.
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

}  // namespace
