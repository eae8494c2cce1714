// Conversions under resource limits, end to end: under an address-space
// or data limit too small for them they are refused before they start,
// losing nothing; the count file is planned for by its digits; and at each
// step of the plan's own figures a run is refused or has enough.  See
// memory_runs.h.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "memory_plan.h"
#include "memory_runs.h"

namespace memory_runs {
namespace {

// Under an address-space limit a file cannot help (its mappings count too):
// the conversion is refused once the mode's message is out, with one line
// that says what it needs, status 1, the earlier count kept, the output
// empty and nothing else left.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  bool count_is_input;  // d alone: the count file is what is converted
  std::size_t size;     // bytes of input, or digits of count
  std::uint64_t limit;  // RLIMIT_AS
  const char* message;
  bool sparse = false;  // the input one hole (larger than the limit, say)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"c_alone", {"c", "in", "out"}, false, 16 << 20, 64 * kMiB, "Compressing N times and saving N in zolt.count...\n"},
    {"d_alone",
     {"d", "in", "out"},
     true,
     6 << 20,
     24 * kMiB,  // the conversion needs about 27 on one thread
     "Reading number of times to decompress from zolt.count...\n"},
    // Refused before it is read whole, which would run out first.
    {"c_alone_input_larger_than_the_limit",
     {"c", "in", "out"},
     false,
     160 << 20,
     128 * kMiB,
     "Compressing N times and saving N in zolt.count...\n",
     true},
};

class AddressSpace : public Memory, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AddressSpace, TooSmallIsRefusedBeforeConverting) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  const RefusalCase& k = GetParam();
  if (k.count_is_input) {
    std::string digits = random_bytes(k.size, 43);
    for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
    digits[0] = '9';
    put("in", "\x01");
    put("zolt.count", digits);
  } else if (k.sparse) {
    put("in", "");
    std::filesystem::resize_file(path("in"), k.size);
    put("zolt.count", "12345");
  } else {
    put("in", random_bytes(k.size, 47));
    put("zolt.count", "12345");
  }
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";

  Limits limits;
  limits.address_space = k.limit;
  const Result r = zolt(k.args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, k.message);
  const std::regex line("zolt: converting needs about [0-9]+ MiB of address space; the limit allows " +
                        std::to_string(k.limit / kMiB) + " MiB\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, AddressSpace, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A count file is planned for by its digits, not its size: 48 MiB of NUL
// bytes around a 5 adds 5, under an address-space limit (40 MiB) that a
// count of 48 MiB of digits could never fit; and a count whose digits do
// not fit is refused while it is read, with its digits so far planned for.
TEST_F(Memory, CountFileIsPlannedByItsDigits) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  put("in", "\x01");
  put("zolt.count", std::string(24 << 20, '\0') + "5" + std::string(24 << 20, '\0'));
  Limits limits;
  limits.address_space = 40 * kMiB;
  const Result few = zolt({"d", "in", "out"}, limits);
  ASSERT_EQ(few.status, 0) << few.err;
  EXPECT_EQ(get("out"), "\x06");

  std::string digits = random_bytes(24 << 20, 79);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  put("zolt.count", std::string(1 << 20, '\n') + digits);
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result many = zolt({"d", "in", "out"}, limits);
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.out, "Reading number of times to decompress from zolt.count...\n");
  EXPECT_TRUE(std::regex_match(many.err, std::regex("zolt: converting needs about [0-9]+ MiB of address space; "
                                                    "the limit allows 40 MiB\n")))
      << many.err;
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

// ---------------------------------------------------------------------------
// At the edges of the plan.  Under a limit of address space (RLIMIT_AS) or
// of private address space (RLIMIT_DATA) at each step of the plan's own
// figures (just at what it says each thread count needs, just below the
// least, and for address space 32 MiB above the most), a run is refused
// with the designed line or completes with the bytes of an unlimited run:
// never out of memory, which is what a figure below the truth gives.  Under
// an address-space limit it runs on no more threads than the limit holds by
// those figures.  On at most 3 CPUs, so that the steps are few.

struct StepCase {
  const char* name;
  Conversion conversion;
  bool data;         // RLIMIT_DATA, else RLIMIT_AS
  std::size_t size;  // of the random input (d alone converts its count)
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const StepCase kStepCases[] = {
    // Large enough for a limit to leave room for an arena of malloc's at
    // each thread's start, which later leaves none for the big blocks.
    {"c_alone_under_address_space", Conversion::to_decimal, false, 16 << 20},
    {"d_alone_under_address_space", Conversion::from_decimal, false, (4 << 20) + 4096},
    {"c_alone_under_data", Conversion::to_decimal, true, (4 << 20) + 4096},
    {"d_alone_under_data", Conversion::from_decimal, true, (4 << 20) + 4096},
};

class Steps : public Memory, public testing::WithParamInterface<StepCase> {};

TEST_P(Steps, EveryLimitIsRefusedOrEnough) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  const StepCase& k = GetParam();
  const FewerCpus cpus(3);
  const bool c = k.conversion == Conversion::to_decimal;
  const std::string input = random_bytes(k.size, 61);
  put("in", input);
  const Result counted = zolt({"c", "in", "empty"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  const std::string count = get("zolt.count");
  const std::vector<std::string> args =
      c ? std::vector<std::string>{"c", "in", "empty"} : std::vector<std::string>{"d", "empty", "out"};
  const std::uint64_t size = c ? input.size() : count.size();
  const Result reference = c ? counted : zolt(args);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = c ? count : get("out");

  // The plan's figure for t threads (fewer threads do not always need
  // less); RLIMIT_DATA counts all of it but the program's code and
  // read-only data, so its steps lie lower, somewhere within a few MiB: for
  // it the limits run in steps of 5 MiB across them, through the band
  // where the run is spilled (its big blocks, mapped shared, are not data).
  const auto space = [&](unsigned t) { return conversion_address_space(k.conversion, size, t); };
  std::uint64_t least = space(1), most = space(1);
  for (unsigned t = 2; t <= cpus.count(); ++t) least = std::min(least, space(t)), most = std::max(most, space(t));
  std::vector<std::uint64_t> limits = {least - kMiB};
  for (unsigned t = 1; t <= cpus.count(); ++t) {
    if (t == 1 || space(t) != space(t - 1)) limits.push_back(space(t));
  }
  // And one above them all, where a thread's start still finds room for an
  // arena of malloc's own (64 MiB each, which the figures do not hold).
  limits.push_back(most + 32 * kMiB);
  if (k.data) {
    // From below a spilled run's figure (16 MiB and more) up.
    limits.clear();
    for (std::uint64_t l = 12 * kMiB; l <= most + 4 * kMiB; l += 5 * kMiB) limits.push_back(l);
  }
  // The most threads whose figure a limit of address space holds.
  const auto planned_threads = [&](std::uint64_t limit) {
    unsigned t = cpus.count();
    while (t > 1 && space(t) > limit) --t;
    return t;
  };
  const std::regex refusal(
      k.data ? "zolt: converting needs a data segment of about [0-9]+ MiB; the limit allows [0-9]+ MiB\n"
             : "zolt: converting needs about [0-9]+ MiB of address space; the limit allows [0-9]+ MiB\n");
  int completed = 0, refused = 0;
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit) + " (" + std::to_string(limit / kMiB) + " MiB)");
    std::filesystem::remove(path("out"));
    if (c) std::filesystem::remove(path("zolt.count"));
    if (!c) put("zolt.count", count);
    Limits l;
    (k.data ? l.data : l.address_space) = limit;
    Seen seen;
    const Result r = zolt_in(nullptr, args, l, &seen);
    if (r.status == 1 && std::regex_match(r.err, refusal)) {
      ++refused;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ++completed;
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE((c ? get("zolt.count") : get("out")) == expected) << "another result than an unlimited run's";
    if (!k.data) {
      EXPECT_LE(seen.threads, static_cast<int>(planned_threads(limit))) << "more threads than the limit holds";
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Memory, Steps, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// d alone on a pipe holds all of it beside the count's conversion, in a
// buffer that grew by doublings.  Under address-space limits in steps of
// 2 MiB from what the conversion alone needs to well above both together,
// each run is refused with the designed line or completes with
// the bytes of an unlimited run, never out of memory: the plan leaves the
// held input out of what the conversion may use, and the conversion holds
// no more than it was measured to beside it.
TEST_F(Memory, DAloneOnAPipeIsRefusedOrEnoughUnderEveryLimit) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  // On every CPU: the more threads, the more a conversion's blocks below
  // malloc's threshold for mapping would leave on the heap.
  const FewerCpus cpus(CPU_SETSIZE);
  std::string digits = random_bytes(10100000, 101);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '9';
  put("zolt.count", digits);
  Limits piped;
  piped.stdin_data = random_bytes(30000000, 103);
  const std::vector<std::string> args = {"d", "/dev/stdin", "out"};
  const Result reference = zolt(args, piped);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = get("out");
  std::uint64_t least = conversion_address_space(Conversion::from_decimal, digits.size(), 1);
  for (unsigned t = 2; t <= cpus.count(); ++t) {
    least = std::min(least, conversion_address_space(Conversion::from_decimal, digits.size(), t));
  }
  const std::regex refusal("zolt: converting needs about [0-9]+ MiB of address space; the limit allows [0-9]+ MiB\n");
  int completed = 0, refused = 0;
  for (std::uint64_t limit = least; limit <= least + piped.stdin_data->size() + 24 * kMiB; limit += 2 * kMiB) {
    SCOPED_TRACE("limit " + std::to_string(limit / kMiB) + " MiB");
    std::filesystem::remove(path("out"));
    Limits l = piped;
    l.address_space = limit;
    const Result r = zolt(args, l);
    if (r.status == 1 && std::regex_match(r.err, refusal)) {
      ++refused;
      EXPECT_EQ(r.out, "Reading number of times to decompress from zolt.count...\n");
      continue;
    }
    // Reading the pipe itself may run out under the lowest limits, before
    // anything is planned: that is the designed end, before the message.
    if (r.status == 1 && r.out.empty() && r.err == "zolt: out of memory\n") continue;
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ++completed;
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE(get("out") == expected) << "another result than an unlimited run's";
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace memory_runs
