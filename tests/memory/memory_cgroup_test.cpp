// Conversions under a cgroup's memory limit, end to end (as root): they
// complete, their big blocks in a file and their trees streamed through a
// store, with exactly the bytes of an unlimited run; a spill whose disk
// fills up, a run too large even to spill and an input held whole that
// grows past the limit end cleanly, refused before they convert.  The
// fixtures are in memory_runs.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "file_systems.h"
#include "memory_plan.h"
#include "memory_runs.h"

namespace memory_runs {
namespace {

// 8 MiB of random bytes needs about 65 to 75 MiB to convert and its count
// about 45 to 65 MiB (memory_figures.h); under 40 MiB both directions
// spill, and must give exactly the bytes of a run that did not.  The limit is the parent's: zolt runs in a
// cgroup of its own below, which has none, and must find it above.
TEST_F(Memory, RoundTripUnderAParentCgroupsLimit) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup limited(40 * kMiB);
  if (!limited.why_not().empty()) GTEST_SKIP() << limited.why_not();
  const Cgroup inner(0, &limited);
  ASSERT_TRUE(inner.usable());

  round_trip(random_bytes(8 << 20, 41), &inner, {}, true, "an unlimited run's");
}

// A spill whose file system fills up while it runs (its reservations fail
// after a few) ends the run as running out of memory does, never by a
// signal: one line naming the temporary file's place and the reason,
// status 1, the output empty and the earlier count kept.
TEST_F(Memory, SpillWithoutSpaceEndsCleanly) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  const std::string input = random_bytes(5 << 20, 53);
  for (const char* after : {"1", "4", "12"}) {
    SCOPED_TRACE(std::string("reservations that work: ") + after);
    put("in", input);
    put("zolt.count", "12345");
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    Limits limits;
    limits.inject["RESERVE_FAILS"] = place + ":" + after;
    const Result r = zolt_in(&cgroup, {"c", "in", "out"}, limits);
    EXPECT_EQ(r.status, 1);
    // While the input is read into the file, or once the conversion runs.
    if (!r.out.empty()) {
      EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
    }
    EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": No space left on device\n");
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
  }
}

// Under a cgroup too small even for a spilled run, c alone is refused with
// both ways it could have run, and with what there is (never more memory
// than the limit), before it converts: status 1, the earlier count kept,
// the output empty and no temporary left.  An input larger than the limit
// is refused before it is read whole (reading it would end the run first),
// from a pipe once what was read has grown too large; a file-size limit
// too small for the spill file refuses the run, and says so.
struct CgroupRefusal {
  const char* name;
  std::uint64_t limit;  // the cgroup's
  enum Input { random_file, sparse_file, pipe } input;
  std::size_t size;
  bool file_size;  // RLIMIT_FSIZE just below the spill file's figure
};

void PrintTo(const CgroupRefusal& c, std::ostream* os) { *os << c.name; }

const CgroupRefusal kCgroupRefusals[] = {
    {"too_little_even_to_spill", 24 * kMiB, CgroupRefusal::random_file, 16 << 20, false},
    {"input_larger_than_the_limit", 32 * kMiB, CgroupRefusal::sparse_file, 48 << 20, false},
    {"pipe_larger_than_the_limit", 32 * kMiB, CgroupRefusal::pipe, 48 << 20, false},
    {"spill_file_past_the_file_size_limit", 28 * kMiB, CgroupRefusal::random_file, 5 << 20, true},
};

class Refused : public Memory, public testing::WithParamInterface<CgroupRefusal> {};

TEST_P(Refused, BeforeConverting) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const CgroupRefusal& k = GetParam();
  const Cgroup cgroup(k.limit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();

  Limits limits;
  std::vector<std::string> args = {"c", "in", "out"};
  if (k.input == CgroupRefusal::pipe) {
    limits.stdin_data = random_bytes(k.size, 45);
    args[1] = "/dev/stdin";
  } else if (k.input == CgroupRefusal::sparse_file) {
    put("in", "");
    std::filesystem::resize_file(path("in"), k.size);
  } else {
    put("in", random_bytes(k.size, 45));
  }
  std::uint64_t file_size = 0;
  if (k.file_size) {
    const Conversion c = Conversion::to_decimal;
    file_size = spilled_file(c, k.size) - kMiB;
    limits.file_size = file_size;
  }
  put("zolt.count", "12345");
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(&cgroup, args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
  const std::regex line(
      "zolt: converting needs about [0-9]+ MiB of memory, or [0-9]+ MiB of memory and [0-9]+ MiB of temporary "
      "space; ([0-9]+) MiB of memory and [0-9]+ MiB in .+ are available(, and the file-size limit allows ([0-9]+) "
      "MiB)?\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  EXPECT_LE(std::stoull(m[1]), k.limit / kMiB) << "more memory available than the cgroup allows";
  if (k.file_size) {
    ASSERT_TRUE(m[3].matched) << r.err;
    EXPECT_EQ(std::stoull(m[3]), file_size / kMiB);
  } else {
    EXPECT_FALSE(m[2].matched) << r.err;
  }
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, Refused, testing::ValuesIn(kCgroupRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// cN, dN and d alone hold an input that has no size (a pipe, a device)
// whole.  Under a cgroup too small for it the run is refused while the
// input grows, never killed: the mode's message, one line that says what
// holding it needs and what there is, status 1, the output emptied and the
// earlier count kept; an input that never ends (/dev/zero) the same.  One
// that fits completes with the bytes of a run on a file.
struct HeldCase {
  const char* name;
  const char* mode;  // the command word
  const char* message;
  enum Input { pipe, zero } input;
  std::size_t size;  // of the pipe
  bool fits;
  bool all_ff = false;  // the pipe's bytes, else random
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const HeldCase kHeldCases[] = {
    {"cN_pipe_larger_than_the_limit", "c5", "Compressing 5 times...\n", HeldCase::pipe, 48 << 20, false},
    {"dN_pipe_larger_than_the_limit", "d5", "Decompressing 5 times...\n", HeldCase::pipe, 48 << 20, false},
    {"d_alone_pipe_larger_than_the_limit", "d", "Reading number of times to decompress from zolt.count...\n",
     HeldCase::pipe, 48 << 20, false},
    {"cN_dev_zero", "c5", "Compressing 5 times...\n", HeldCase::zero, 0, false},
    {"dN_dev_zero", "d5", "Decompressing 5 times...\n", HeldCase::zero, 0, false},
    {"d_alone_dev_zero", "d", "Reading number of times to decompress from zolt.count...\n", HeldCase::zero, 0, false},
    {"cN_pipe_that_fits", "c5", "Compressing 5 times...\n", HeldCase::pipe, 8 << 20, true},
    {"dN_pipe_that_fits", "d5", "Decompressing 5 times...\n", HeldCase::pipe, 8 << 20, true},
    {"d_alone_pipe_that_fits", "d", "Reading number of times to decompress from zolt.count...\n", HeldCase::pipe,
     8 << 20, true},
    // A carry out of the top of a pipe that filled its buffer exactly (its
    // reads come 64 KiB at a time) is made in place: moving the input to a
    // larger buffer then would hold it twice.
    {"dN_carry_out_of_a_full_buffer", "d1", "Decompressing 1 times...\n", HeldCase::pipe, 16 << 20, true, true},
};

class HeldWhole : public Memory, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldWhole, IsRefusedAsItGrowsOrCompletes) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const HeldCase& k = GetParam();
  constexpr std::uint64_t kLimit = 32 * kMiB;
  const Cgroup cgroup(kLimit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  Limits limits;
  std::vector<std::string> args = {k.mode, "/dev/zero", "out"};
  if (k.input == HeldCase::pipe) {
    limits.stdin_data = k.all_ff ? std::string(k.size, '\xff') : random_bytes(k.size, 83);
    args[1] = "/dev/stdin";
  }
  put("zolt.count", "12345");
  if (k.fits) {
    put("in", *limits.stdin_data);
    const Result reference = zolt({k.mode, "in", "expected"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::filesystem::remove(path("in"));
    const Result r = zolt_in(&cgroup, args, limits);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), k.message);
    EXPECT_TRUE(get("out") == get("expected")) << "another result than a run on a file";
    EXPECT_EQ(get("zolt.count"), "12345");
    return;
  }
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(&cgroup, args, limits);
  EXPECT_EQ(r.status, 1) << "signal " << r.signal;
  EXPECT_EQ(r.out, k.message);
  const std::regex line("zolt: holding input " + args[1] +
                        " needs at least ([0-9]+) MiB of memory; ([0-9]+) MiB are available\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  EXPECT_GT(std::stoull(m[1]), std::stoull(m[2]));
  EXPECT_LE(std::stoull(m[2]), kLimit / kMiB) << "more memory available than the cgroup allows";
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, HeldWhole, testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The held input's check at its boundary, by its exact figure: a pipe read
// in whole chunks of 128 KiB (fed a chunk at a time) moves its buffer to
// twice its size each time a chunk would fill it, at 16 MiB + 128 KiB to
// 32 MiB + 256 bytes, and next when the last chunk (64 KiB) of 32 MiB +
// 64 KiB comes: holding it then needs 8 MiB beside both buffers' 32 MiB +
// 64 KiB, 72.125 MiB, said as 73 (the size before that chunk would say
// 72).  32 MiB, whose buffer never moves past 16 MiB + 128 KiB, completes.
// The memory there is what the run holds (the input, a few MiB besides)
// and the 28 MiB a machine is told it has free: the check before, of
// 40.25 MiB, passes and the last fails while the few MiB are less than 12.
// The sanitizers' quarantine keeps the earlier buffers too, as held.
TEST_F(Streamed, HeldInputIsRefusedByItsExactNeed) {
  for (const std::size_t size : {std::size_t{32} << 20, (std::size_t{32} << 20) + (64 << 10)}) {
    SCOPED_TRACE(size);
    Limits limits = little_memory(28 * kMiB);
    limits.stdin_data = random_bytes(size, 107);
    limits.stdin_piece = 128 << 10;  // input.h's kReadChunk
    const Result r = zolt_in(nullptr, {"c5", "/dev/stdin", "out"}, limits);
    if (size == std::size_t{32} << 20) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    if (harness::kSanitized) GTEST_SKIP() << "the sanitizers hold more than the few MiB";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Compressing 5 times...\n");
    const std::regex line("zolt: holding input /dev/stdin needs at least ([0-9]+) MiB of memory; [0-9]+ MiB are available\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ(m[1], "73");
  }
}

// d alone on a pipe holds all of it while it converts the count: the plan
// for the count leaves that out of what it may use.  30 MB held and a count
// of 20 million digits (about 40 MiB to convert, each alone within the
// limit) under 64 MiB, which both together exceed: the run spills, or
// would be killed, and gives the bytes of a run on a file.
TEST_F(Memory, DAloneHoldsAPipeBesideItsCount) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(64 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  std::string digits = random_bytes(20200000, 89);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '9';
  put("zolt.count", digits);
  const std::string input = random_bytes(30000000, 97);
  put("in", input);
  const Result reference = zolt({"d", "in", "expected"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  std::filesystem::remove(path("in"));
  Limits limits;
  limits.stdin_data = input;
  Seen seen;
  const Result r = zolt_in(&cgroup, {"d", "/dev/stdin", "out"}, limits, &seen);
  ASSERT_EQ(r.status, 0) << r.err << " (signal " << r.signal << ")";
  EXPECT_EQ(r.err, "");
  EXPECT_NE(seen.spill_dir, "") << "the count was converted in memory beside the input";
  EXPECT_TRUE(get("out") == get("expected")) << "another result than a run on a file";
  EXPECT_TRUE(get("zolt.count") == digits);
}

// With a file-size limit just as large as the plan's figure for the spill
// file, the spilled run completes: the file never grows past the figure.
TEST_F(Memory, SpillFileFitsTheFileSizeLimitItWasPlannedFor) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  const std::string input = random_bytes(5 << 20, 67);
  put("in", input);
  const Result free_run = zolt({"c", "in", "out"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));
  Limits limits;
  limits.file_size = conversion_peak(Conversion::to_decimal, input.size(), 1);
  Seen seen;
  const Result r = zolt_in(&cgroup, {"c", "in", "out"}, limits, &seen);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(seen.spill_dir, "");
  EXPECT_TRUE(get("zolt.count") == count);
}

}  // namespace
}  // namespace memory_runs
