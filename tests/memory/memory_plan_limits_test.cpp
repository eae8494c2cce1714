// The memory plan keeps its word, end to end: under RLIMIT_DATA and
// RLIMIT_AS a run that the plan accepts completes with the bytes of an
// unlimited run, and one that it refuses is refused before anything is
// converted, with one line that names the real cause and, for a limit, a
// need that the limit does not meet and that would do; never with "zolt:
// out of memory".  These sit on the edges where it once failed;
// tests/limit_sweep.py (not CI) sweeps every limit in steps of 1 MiB.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "file_systems.h"
#include "harness.h"
#include "memory_figures.h"
#include "memory_runs.h"
#include "system.h"

namespace memory_runs {
namespace {

const char kCompressing[] = "Compressing N times and saving N in zolt.count...\n";
const char kReading[] = "Reading number of times to decompress from zolt.count...\n";

// n random decimal digits, the first not 0: a count as d alone reads it.
std::string random_digits(std::size_t n, unsigned seed) {
  std::string digits = random_bytes(n, seed);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '9';
  return digits;
}

// The MiB that a data-segment refusal says the run needs, or nullopt if the
// line is not one.
std::optional<std::uint64_t> data_need(const std::string& err) {
  static const std::regex line("zolt: converting needs a data segment of about ([0-9]+) MiB; the limit allows "
                               "[0-9]+ MiB\n");
  std::smatch m;
  if (!std::regex_match(err, m, line)) return std::nullopt;
  return std::stoull(m[1].str());
}

constexpr const char* kSanitizers = "the sanitizers reserve more address space than the limits allow";

class PlanLimits : public harness::Scratch {
 protected:
  // c alone on `input` and its count, without a limit.
  std::string count_of(const std::string& input) {
    put("in", input);
    const Result r = zolt({"c", "in", "empty"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string count = get("zolt.count");
    std::filesystem::remove(path("zolt.count"));
    return count;
  }

  // A run of c alone (on "in") or d alone (on the count), on `cpus` CPUs
  // under `limits`, that must complete with `expected` (the count, or the
  // output) or be refused with a line matching `refusal`, after the mode's
  // message; the earlier count kept.  Whether it completed.
  bool refused_or_right(bool c, const std::string& count, const std::string& expected, Limits limits,
                        const std::regex& refusal) {
    put("zolt.count", c ? "12345" : count);
    std::filesystem::remove(path("out"));
    const Result r = zolt(c ? std::vector<std::string>{"c", "in", "empty"} : std::vector<std::string>{"d", "empty", "out"},
                          limits);
    if (r.status == 1 && std::regex_match(r.err, refusal)) {
      EXPECT_EQ(r.out, c ? kCompressing : kReading);
      EXPECT_EQ(get("zolt.count"), c ? "12345" : count) << "the earlier count changed";
      return false;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE((c ? get("zolt.count") : get("out")) == expected) << "another result than an unlimited run's";
    return r.status == 0;
  }
};

const std::regex kDataRefusal("zolt: converting needs a data segment of about [0-9]+ MiB; the limit allows [0-9]+ MiB\n");
const std::regex kSpaceRefusal(
    "zolt: converting needs about [0-9]+ MiB of address space; the limit allows [0-9]+ MiB\n");

// A data limit too small for anything still gets the plan's line: the
// heap's pad of 4 MiB, taken with the first small block before the plan
// is made, ran out first under 4 MiB (d alone of a 10 MB file's count) and
// under that.
TEST_F(PlanLimits, TinyDataLimitsGetTheRefusalLine) {
  if (harness::kSanitized) GTEST_SKIP() << kSanitizers;
  put("in", random_bytes(10000000, 7));
  put("empty", "");
  const std::string digits = random_digits(24082400, 11);
  for (const bool c : {true, false}) {
    for (const std::uint64_t mib : {2, 3, 4, 5}) {
      SCOPED_TRACE(std::string(c ? "c" : "d") + " alone under a data limit of " + std::to_string(mib) + " MiB");
      put("zolt.count", digits);
      auto expected = snapshot();
      Limits limits;
      limits.data = mib * kMiB;
      const Result r = zolt(c ? std::vector<std::string>{"c", "in", "empty"} : std::vector<std::string>{"d", "empty", "out"},
                            limits);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c ? kCompressing : kReading);
      EXPECT_TRUE(std::regex_match(r.err, std::regex("zolt: converting needs a data segment of about [0-9]+ MiB; the "
                                                     "limit allows " + std::to_string(mib) + " MiB\n")))
          << r.err;
      expected["out"] = "file:";
      if (c) expected.erase("out");
      EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
    }
  }
}

// 32 MiB on one CPU under a data limit where the spill's stream was given
// memory that its subtrees' products then passed (c alone ran out under
// 95 to 101 MiB, d alone under 90): each run completes or is refused.
TEST_F(PlanLimits, SpilledRunsOnOneCpuKeepToTheDataLimit) {
  if (harness::kSanitized) GTEST_SKIP() << kSanitizers;
  const std::string input = random_bytes(32 << 20, 13);
  const std::string count = count_of(input);
  put("empty", "");
  struct Run {
    bool c;
    std::uint64_t mib;
  };
  int completed = 0;
  for (const Run run : {Run{true, 98}, Run{false, 90}}) {
    SCOPED_TRACE(std::string(run.c ? "c" : "d") + " alone under " + std::to_string(run.mib) + " MiB");
    Limits limits;
    limits.data = run.mib * kMiB;
    limits.cpus = 1;
    completed += refused_or_right(run.c, count, run.c ? count : input, limits, kDataRefusal);
  }
  EXPECT_GT(completed, 0);
}

// On one CPU the plan's address space is within 15% of the peak measured
// (it planned 193 MiB for 32 MiB to decimal, whose peak was 154): under a
// limit 15% above the measured row nearest 32 MiB each way, the run
// completes.
TEST_F(PlanLimits, AddressSpaceOnOneCpuAsMeasured) {
  if (harness::kSanitized) GTEST_SKIP() << kSanitizers;
  const auto nearest = [](const auto& rows, std::uint64_t size) {
    const measured::Row* best = &rows[0];
    for (const measured::Row& r : rows) {
      if (std::llabs(static_cast<long long>(r.size - size)) < std::llabs(static_cast<long long>(best->size - size))) {
        best = &r;
      }
    }
    return *best;
  };
  ASSERT_EQ(measured::kThreads[0], 1u);
  const measured::Row to_decimal = nearest(measured::kToDecimalSpace, 32 << 20);
  const measured::Row from_decimal = nearest(measured::kFromDecimalSpace, 80807124);
  const auto limit = [](const measured::Row& r) { return static_cast<rlim_t>(std::ceil(1.15 * r.kib[0] * 1024.0)); };

  const std::string input = random_bytes(to_decimal.size, 17);
  const std::string count = count_of(input);
  const std::string digits = random_digits(from_decimal.size, 19);
  put("zolt.count", digits);
  put("empty", "");
  const Result reference = zolt({"d", "empty", "out"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string restored = get("out");

  Limits limits;
  limits.cpus = 1;
  limits.address_space = limit(to_decimal);
  EXPECT_TRUE(refused_or_right(true, "", count, limits, std::regex("(?!)"))) << "c alone of " << to_decimal.size;
  limits.address_space = limit(from_decimal);
  EXPECT_TRUE(refused_or_right(false, digits, restored, limits, std::regex("(?!)"))) << "d alone of " << from_decimal.size;
}

// A data-segment refusal names the least limit that does, counting the
// spill (a line said 167 MiB where 38 ran, spilled): under the named limit
// the run completes, a MiB below it the run is refused.
TEST_F(PlanLimits, DataRefusalNamesTheLeastThatRuns) {
  if (harness::kSanitized) GTEST_SKIP() << kSanitizers;
  const std::string input = random_bytes(8 << 20, 23);
  const std::string count = count_of(input);
  put("empty", "");
  for (const bool c : {true, false}) {
    SCOPED_TRACE(c ? "c alone" : "d alone");
    Limits limits;
    limits.cpus = 1;
    limits.data = 12 * kMiB;
    put("zolt.count", c ? "12345" : count);
    const Result small = zolt(c ? std::vector<std::string>{"c", "in", "empty"} : std::vector<std::string>{"d", "empty", "out"},
                              limits);
    const std::optional<std::uint64_t> need = data_need(small.err);
    ASSERT_TRUE(need) << small.err;
    limits.data = *need * kMiB;
    EXPECT_TRUE(refused_or_right(c, count, c ? count : input, limits, kDataRefusal)) << "refused under " << *need << " MiB";
    limits.data = (*need - 1) * kMiB;
    EXPECT_FALSE(refused_or_right(c, count, c ? count : input, limits, kDataRefusal))
        << "completed under " << *need - 1 << " MiB";
  }
}

// Few descriptors left: a spill that the plan chose but that cannot start
// (the store's file or the spill's cannot be made), or a budget whose
// kernel files cannot be opened, says so, with the file or the spill's
// place and the reason, as a spill failing later does; never a memory
// refusal whose own figures fit (it said "needs about 44 MiB of memory, or
// 41 MiB of memory and 160 MiB of temporary space; 118 MiB of memory ...
// are available"), and never a run in memory that the budget, unread,
// took for unlimited (d alone in a 120 MiB cgroup was killed so).  Told of
// 28 MiB free, 5 MiB spills both ways; under each count of descriptors a
// run either streams through its spill or fails on the file it could not
// open.
TEST_F(Streamed, SpillThatCannotStartSaysWhy) {
  // UndefinedBehaviorSanitizer checks a pointer by writing it to a pipe,
  // and finds it bad when no descriptor is left for the pipe.
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  const std::string input = random_bytes(5 << 20, 29);
  put("in", input);
  ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);
  const std::string count = get("zolt.count");
  const std::regex no_descriptor("([^\\n]+): Too many open files\\n");  // zolt: and why, or a file
  for (const bool c : {true, false}) {
    SCOPED_TRACE(c ? "c alone" : "d alone");
    bool said_where = false, said_budget = false;
    int completed = 0;
    for (rlim_t files = 4; files <= 12; ++files) {
      SCOPED_TRACE(std::to_string(files) + " descriptors");
      put("zolt.count", c ? "12345" : count);
      std::filesystem::remove(path("out"));
      Limits limits = little_memory(28 * kMiB);
      limits.open_files = files;
      Seen seen;
      const Result r = zolt_in(nullptr, c ? std::vector<std::string>{"c", "in", "empty"}
                                          : std::vector<std::string>{"d", "empty", "out"},
                               limits, &seen);
      if (r.status == 0) {
        ++completed;
        EXPECT_GE(seen.files, 2) << "ran in memory, told of 28 MiB";
        EXPECT_TRUE(c ? get("zolt.count") == count : get("out") == input);
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_match(r.err, no_descriptor)) << r.err;
      said_where |= r.err == "zolt: temporary file in " + place + ": Too many open files\n";
      said_budget |= r.err == "zolt: /proc/self/status: Too many open files\n";
      EXPECT_EQ(get("zolt.count"), c ? "12345" : count);
    }
    EXPECT_TRUE(said_where) << "no run was refused for its spill's file";
    EXPECT_TRUE(said_budget) << "no run was refused for the budget's file";
    EXPECT_GT(completed, 0);
  }
}

}  // namespace
}  // namespace memory_runs
