// Out of memory, end to end: every mode under a sweep of address-space
// limits ends as an unlimited run does or cleanly.  See fault.h.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"

namespace fault {
namespace {

// ---------------------------------------------------------------------------
// Out of memory.  Each scenario runs under a sweep of address-space limits,
// from what the program needs to start up to many times the input: every run
// either gives exactly what an unlimited run gives, or ends with status 1 and
// "zolt: out of memory" having lost nothing, the earlier count and the input
// intact and no temporary file left.  Whether the mode's message was printed
// tells a failure while reading the input from one in the mode's own work.

struct MemoryCase {
  const char* name;
  std::vector<Node> before;
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;
  std::size_t size;           // the step of the sweep: the bytes to hold
  bool fails_before_message;  // some limit runs out while reading the input
  bool fails_after_message;   // some limit runs out in the mode's work
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

std::vector<MemoryCase> memory_cases() {
  std::string digits = random_bytes(5 << 19, 17);  // 2.5 MiB of digits: a number of about 1 MiB
  for (char& c : digits) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  return {
      {"cN_reading_a_file",
       {file("in", random_bytes(4 << 20, 19)), file("zolt.count", kEarlierCount)},
       {"c100", "in", "out"},
       std::nullopt,
       4 << 20,
       true,
       false},
      {"cN_reading_a_pipe",
       {file("zolt.count", kEarlierCount)},
       {"c100", "/dev/stdin", "out"},
       random_bytes(4 << 20, 23),
       4 << 20,
       true,
       false},
      {"c_alone_converting_the_input",
       {file("in", random_bytes(1 << 20, 29)), file("zolt.count", kEarlierCount)},
       {"c", "in", "out"},
       std::nullopt,
       1 << 20,
       true,
       true},
      {"d_alone_converting_a_huge_count_and_growing_the_sum",
       {file("in", "\x01\x02"), file("zolt.count", digits)},
       {"d", "in", "out"},
       std::nullopt,
       1 << 20,
       false,
       true},
  };
}

class OutOfMemory : public Fault, public testing::WithParamInterface<MemoryCase> {
 protected:
  // The smallest address-space limit under which a trivial run succeeds,
  // to 64 KiB: what loading the program and its libraries takes.
  rlim_t startup_need() const {
    put("tiny", "x");
    rlim_t low = 0, high = 1u << 30;  // fails at low, works at high
    Limits limits;
    limits.address_space = high;
    if (zolt({"c0", "tiny", "tiny-out"}, limits).status != 0) return high;
    while (high - low > (64u << 10)) {
      const rlim_t mid = low + (high - low) / 2;
      limits.address_space = mid;
      (zolt({"c0", "tiny", "tiny-out"}, limits).status == 0 ? high : low) = mid;
    }
    fs::remove(path("tiny"));
    fs::remove(path("tiny-out"));
    return high;
  }
};

TEST_P(OutOfMemory, EveryLimitEndsCleanly) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  const MemoryCase& c = GetParam();
  const rlim_t base = startup_need();
  for (const Node& n : c.before) make(n);
  const auto initial = snapshot();

  Limits unlimited;
  unlimited.stdin_data = c.stdin_data;
  const Result reference = zolt(c.args, unlimited);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const auto complete = snapshot();
  const std::string message = timeless(reference.out).substr(0, reference.out.find('\n') + 1);

  int succeeded = 0, failed_before = 0, failed_after = 0;
  for (const double steps : {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 12.0, 16.0, 32.0, 64.0}) {
    const rlim_t limit = base + static_cast<rlim_t>(steps * static_cast<double>(c.size));
    SCOPED_TRACE("limit " + std::to_string(limit) + " (startup " + std::to_string(base) + " + " +
                 std::to_string(steps) + " steps)");
    for (const Node& n : c.before) make(n);  // as before the run
    fs::remove(path("out"));
    Limits limits = unlimited;
    limits.address_space = limit;
    const Result r = zolt(c.args, limits);
    if (r.status == 0) {
      ++succeeded;
      EXPECT_EQ(timeless(r.out), timeless(reference.out));
      expect_state(complete);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zolt: out of memory\n");
    (r.out.empty() ? failed_before : failed_after) += 1;
    if (!r.out.empty()) {
      EXPECT_EQ(r.out, message);
    }
    auto expected = initial;
    expected["out"] = "file:";  // emptied when opened, and never written
    expect_state(expected);
  }
  RecordProperty("startup_need", std::to_string(base));
  RecordProperty("succeeded", succeeded);
  RecordProperty("failed_reading", failed_before);
  RecordProperty("failed_working", failed_after);
  EXPECT_GT(succeeded, 0) << "no limit of the sweep was enough";
  if (c.fails_before_message) {
    EXPECT_GT(failed_before, 0) << "no limit ran out while reading the input";
  }
  if (c.fails_after_message) {
    EXPECT_GT(failed_after, 0) << "no limit ran out in the mode's work";
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, OutOfMemory, testing::ValuesIn(memory_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
