// The built program, run end to end in a scratch directory: exact standard
// output and error, exit status, and every file before and after.  Runs that
// meet a fault (a file that cannot be used, a full device, limits, signals)
// are in fault_test.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "byte_number.h"
#include "harness.h"
#include "oracle.h"

namespace {

namespace fs = std::filesystem;
using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::Scratch;
using harness::timeless;

const std::string kUsage =
    "\n"
    "\n"
    "Usage: zolt command input output\n"
    "Commands are:\n"
    "  cN - to compress N times (for example c100)\n"
    "  c  - to compress to 0 bytes and save N to file zolt.count\n"
    "  dN - to decompress N times\n"
    "  d  - to decompress and get N from zolt.count\n";

const std::string k0005("\x00\x05", 2);  // the value 262

struct GoldenCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> before;
  int status;
  std::string out, err;
  std::map<std::string, std::optional<std::string>> after;  // nullopt: absent
};

// Runs whose whole effect is the files before and after, the two streams and
// the status.  Every input is in the working directory.
const GoldenCase kGoldenCases[] = {
    // The worked example on 00 05, whose value is 262.
    {"c5",
     {"c5", "in", "out"},
     {{"in", k0005}},
     0,
     "Compressing 5 times...\nin (2 bytes) -> out (2 bytes) in T seconds\n",
     "",
     {{"out", std::string("\x00\x00", 2)}, {"in", k0005}}},
    {"c6",
     {"c6", "in", "out"},
     {{"in", k0005}},
     0,
     "Compressing 6 times...\nin (2 bytes) -> out (1 bytes) in T seconds\n",
     "",
     {{"out", "\xff"}}},
    {"c262",
     {"c262", "in", "out"},
     {{"in", k0005}},
     0,
     "Compressing 262 times...\nin (2 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}}},
    {"c263 is refused",
     {"c263", "in", "out"},
     {{"in", k0005}, {"out", "old"}},
     1,
     "Compressing 263 times...\nCan only compress 262 times\nin (2 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}, {"in", k0005}}},
    {"d7",
     {"d7", "in", "out"},
     {{"in", k0005}},
     0,
     "Decompressing 7 times...\nin (2 bytes) -> out (2 bytes) in T seconds\n",
     "",
     {{"out", std::string("\x00\x0c", 2)}}},
    {"c alone",
     {"c", "in", "out"},
     {{"in", k0005}, {"zolt.count", "999"}},
     0,
     "Compressing N times and saving N in zolt.count...\nin (2 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}, {"zolt.count", "262"}}},
    {"d alone",
     {"d", "in", "out"},
     {{"in", ""}, {"zolt.count", "262"}},
     0,
     "Reading number of times to decompress from zolt.count...\nin (0 bytes) -> out (2 bytes) in T seconds\n",
     "",
     {{"out", k0005}, {"zolt.count", "262"}}},
    // Counts of zero, tiny inputs, counts as typed.
    {"c alone, empty input",
     {"c", "in", "out"},
     {{"in", ""}, {"zolt.count", "5"}},
     0,
     "Compressing N times and saving N in zolt.count...\nin (0 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}, {"zolt.count", ""}}},
    {"c0",
     {"c0", "in", "out"},
     {{"in", "abc"}},
     0,
     "Compressing 0 times...\nin (3 bytes) -> out (3 bytes) in T seconds\n",
     "",
     {{"out", "abc"}}},
    {"d0",
     {"d0", "in", "out"},
     {{"in", "abc"}},
     0,
     "Decompressing 0 times...\nin (3 bytes) -> out (3 bytes) in T seconds\n",
     "",
     {{"out", "abc"}}},
    {"c1 on 00",
     {"c1", "in", "out"},
     {{"in", std::string(1, '\0')}},
     0,
     "Compressing 1 times...\nin (1 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}}},
    {"c1 on FF",
     {"c1", "in", "out"},
     {{"in", "\xff"}},
     0,
     "Compressing 1 times...\nin (1 bytes) -> out (1 bytes) in T seconds\n",
     "",
     {{"out", "\xfe"}}},
    {"c1 on 00 00",
     {"c1", "in", "out"},
     {{"in", std::string(2, '\0')}},
     0,
     "Compressing 1 times...\nin (2 bytes) -> out (1 bytes) in T seconds\n",
     "",
     {{"out", "\xff"}}},
    {"c2 on 00 is refused",
     {"c2", "in", "out"},
     {{"in", std::string(1, '\0')}},
     1,
     "Compressing 2 times...\nCan only compress 1 times\nin (1 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}}},
    {"c5 on empty is refused",
     {"c5", "in", "out"},
     {{"in", ""}},
     1,
     "Compressing 5 times...\nCan only compress  times\nin (0 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}}},
    {"c007",
     {"c007", "in", "out"},
     {{"in", "\x10"}},
     0,
     "Compressing 007 times...\nin (1 bytes) -> out (1 bytes) in T seconds\n",
     "",
     {{"out", "\x09"}}},
    {"compress takes 'ompress' as its count",
     {"compress", "in", "out"},
     {{"in", "\x03\x28\x3e\x44"}},
     0,
     "Compressing ompress times...\nin (4 bytes) -> out (0 bytes) in T seconds\n",
     "",
     {{"out", ""}}},
    {"d alone skips the count file's newline",
     {"d", "in", "out"},
     {{"in", "\x01"}, {"zolt.count", "1 2\n"}},
     0,
     "Reading number of times to decompress from zolt.count...\nin (1 bytes) -> out (1 bytes) in T seconds\n",
     "",
     {{"out", "\x0d"}}},
    // The command line: no file is touched.
    {"two arguments", {"c5", "in"}, {{"in", "x"}}, 1, kUsage, "", {{"in", "x"}}},
    {"four arguments", {"c5", "in", "out", "more"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"no arguments", {}, {}, 1, kUsage, "", {}},
    {"upper-case C", {"C5", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"upper-case D", {"D", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"empty command word", {"", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"other letter", {"x5", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    // The count file is an ordinary output for the modes that do not use it.
    {"count file as output of cN is a file like any other",
     {"c1", "in", "zolt.count"},
     {{"in", "\x05"}, {"zolt.count", "12"}},
     0,
     "Compressing 1 times...\nin (1 bytes) -> zolt.count (1 bytes) in T seconds\n",
     "",
     {{"zolt.count", "\x04"}}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public Scratch, public testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, Run) {
  const GoldenCase& c = GetParam();
  for (const auto& [name, content] : c.before) {
    fs::create_directories(path(name).parent_path());
    put(name, content);
  }
  const Result r = zolt(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(timeless(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  for (const auto& [name, content] : c.after) {
    SCOPED_TRACE(name);
    if (!content) {
      EXPECT_FALSE(exists(name));
    } else {
      ASSERT_TRUE(exists(name));
      EXPECT_EQ(testing::PrintToString(get(name)), testing::PrintToString(*content));
    }
  }
  for (const auto& name : listing()) EXPECT_EQ(name.find("zolt.count."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Cli, Golden, testing::ValuesIn(kGoldenCases), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// ---------------------------------------------------------------------------
// Round trips through every mode.

TEST_F(Scratch, RoundTripsGiveBackEveryByte) {
  const std::string inputs[] = {random_bytes(100000, 7), std::string(5000, '\0'), std::string(5000, '\xff'),
                                std::string(1, '\0')};
  for (const std::string& input : inputs) {
    put("in", input);
    ASSERT_EQ(zolt({"c", "in", "zero"}).status, 0);
    EXPECT_EQ(get("zero"), "");
    ASSERT_EQ(zolt({"d", "zero", "back"}).status, 0);
    EXPECT_TRUE(get("back") == input);
    ASSERT_EQ(zolt({"c12345678901234567890", "in", "less"}).status, input.size() > 8 ? 0 : 1);
    if (input.size() > 8) {
      ASSERT_EQ(zolt({"d12345678901234567890", "less", "back"}).status, 0);
      EXPECT_TRUE(get("back") == input);
    }
  }
}

// cN, dN and d alone read only the end of a large input and copy the rest,
// as long as the borrow or carry stays in that end; runs of 00 and FF, long
// counts and length changes make it reach further.  Every result must be
// the arithmetic on the whole number all the same.
struct CountingCase {
  const char* name;
  std::string input;
  std::string command;     // "c" or "d" and the count; "d" alone reads zolt.count
  std::string count_file;  // for "d" alone
};

std::vector<CountingCase> counting_cases() {
  const std::string random = random_bytes(300000, 21);
  std::string zero_end = random, ff_end = random;
  zero_end.replace(random.size() - 150000, 150000, 150000, '\0');  // a borrow runs back 150000 bytes
  ff_end.replace(random.size() - 70000, 70000, 70000, '\xff');     // a carry runs back 70000
  const std::string long_count(200000, '7');                       // 83 KB of count
  std::string long_subtraction = "c";
  long_subtraction.append(5000, '9');
  return {
      {"random, c100", random, "c100", ""},
      {"random, d with a 20-digit count", random, "d12345678901234567890", ""},
      {"a borrow through a long run of 00", zero_end, "c5", ""},
      {"a carry through a long run of FF", ff_end, "d5", ""},
      {"all 00: the length drops", std::string(200000, '\0'), "c1", ""},
      {"all FF: the length grows", std::string(200000, '\xff'), "d1", ""},
      {"a count longer than the first read", random, "d", long_count},
      {"a subtraction of a long count", random, long_subtraction, ""},
  };
}

// The expected result from GMP values: the input's value plus or minus the
// count, back to bytes, sharing no code with the program.
std::string expected_result(const CountingCase& c) {
  const ByteNumber input(c.input.begin(), c.input.end());
  oracle::Mpz value, count;
  oracle::value_of(input, value.get());
  const std::string digits = c.command.size() > 1 ? c.command.substr(1) : c.count_file;
  EXPECT_EQ(mpz_set_str(count.get(), digits.empty() ? "0" : digits.c_str(), 10), 0);
  if (c.command[0] == 'c') {
    EXPECT_GE(mpz_cmp(value.get(), count.get()), 0);
    mpz_sub(value.get(), value.get(), count.get());
  } else {
    mpz_add(value.get(), value.get(), count.get());
  }
  const ByteNumber result = oracle::bytes_of(value.get());
  return std::string(result.begin(), result.end());
}

TEST_F(Scratch, CountingMatchesTheWholeNumber) {
  // The unchanged front is copied inside the kernel where it can be, else
  // through a buffer: both ways must give the same bytes.
  Limits buffered;
  buffered.inject = {{"NO_COPY_RANGE", "1"}};
  for (const CountingCase& c : counting_cases()) {
    const std::string expect = expected_result(c);
    for (const Limits& limits : {Limits{}, buffered}) {
      SCOPED_TRACE(std::string(c.name) + (limits.inject.empty() ? "" : ", copied through the buffer"));
      put("in", c.input);
      put("zolt.count", c.count_file);
      fs::remove(path("out"));
      const Result r = zolt({c.command, "in", "out"}, limits);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string out = get("out");
      EXPECT_EQ(out.size(), expect.size());
      EXPECT_TRUE(out == expect);
      EXPECT_NE(timeless(r.out).find("in (" + std::to_string(c.input.size()) + " bytes) -> out (" +
                                     std::to_string(expect.size()) + " bytes)"),
                std::string::npos);
    }
  }
}

// The lines a terminal was shown: what stands between two returns, blanks
// apart.
std::vector<std::string> drawn_lines(const std::string& screen) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < screen.size();) {
    const std::size_t end = std::min(screen.find('\r', at + 1), screen.size());
    const std::string line = screen.substr(at + 1, end - at - 1);
    if (screen[at] == '\r' && line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    at = end;
  }
  return lines;
}

// The progress line is erased at the end: blanks as wide as the last line
// drawn, between two returns, and nothing after.
testing::AssertionResult erased_at_the_end(const std::string& screen) {
  const std::size_t last = screen.rfind("\r", screen.find_last_not_of(" \r"));
  if (last == std::string::npos) return testing::AssertionFailure() << "nothing drawn";
  const std::size_t width = screen.find('\r', last + 1) - last - 1;
  std::string blank(width + 2, ' ');
  blank.front() = blank.back() = '\r';
  if (screen.compare(last + 1 + width, std::string::npos, blank) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not erased: " << testing::PrintToString(screen);
}

// The percentage a line shows.
int percent_of(const std::string& line) {
  const std::size_t sign = line.find('%');
  std::size_t digits = sign;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
  return std::stoi(line.substr(digits, sign - digits));
}

// Long conversions draw a progress line on standard error, but only when it
// is a terminal.  The timer that draws it is seen through the injected
// timerfd_settime, which also brings the first tick forward from a second to
// 1 ms and makes the ticks come every 10 ms.
TEST_F(Scratch, ProgressLineOnlyOnATerminal) {
  const std::string input = random_bytes(2 << 20, 11);
  put("in", input);
  Limits timed;
  timed.inject = {{"TIMER_LOG", path("timer-log").string()}};

  const Result c = zolt({"c", "in", "zero"}, timed);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  const Result d = zolt({"d", "zero", "back"}, timed);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(get("back") == input);
  EXPECT_FALSE(exists("timer-log")) << "a timer was armed for a standard error that is no terminal";

  harness::Terminal terminal;
  timed.stderr_fd = terminal.fd();
  const Result on_terminal = zolt({"c", "in", "zero"}, timed);
  const std::string screen = terminal.close();
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_TRUE(exists("timer-log"));
  // Drawn at least once, and erased at the end.
  EXPECT_EQ(screen.rfind("\rzolt: converting, ", 0), 0u) << testing::PrintToString(screen);
  EXPECT_TRUE(erased_at_the_end(screen));
}

// The percentage shown goes up as the conversion goes on, in both
// directions, and never down.
TEST_F(Scratch, ProgressLineAdvances) {
  put("in", random_bytes(2 << 20, 13));
  for (const char* mode : {"c", "d"}) {
    SCOPED_TRACE(mode);
    harness::Terminal terminal;
    Limits timed;
    timed.inject = {{"TIMER_LOG", path("timer-log").string()}};
    timed.stderr_fd = terminal.fd();
    const Result r =
        zolt({mode, mode == std::string("c") ? "in" : "zero", mode == std::string("c") ? "zero" : "back"}, timed);
    const std::string screen = terminal.close();
    ASSERT_EQ(r.status, 0);
    std::vector<int> shown;
    for (const std::string& line : drawn_lines(screen)) shown.push_back(percent_of(line));
    ASSERT_FALSE(shown.empty()) << testing::PrintToString(screen);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << testing::PrintToString(shown);
    EXPECT_GE(std::set<int>(shown.begin(), shown.end()).size(), 3u) << testing::PrintToString(shown);
    EXPECT_GE(shown.back(), 50) << testing::PrintToString(shown);
    EXPECT_LT(shown.back(), 100) << testing::PrintToString(shown);
  }
  EXPECT_TRUE(get("back") == get("in"));
}

// On a narrow terminal the line is fitted to its width, shorter forms first
// dropping "converting" and then the time, so that it never wraps (which
// would leave each tick's line standing on a row of its own).
TEST_F(Scratch, ProgressLineFitsTheTerminal) {
  put("in", random_bytes(2 << 20, 17));
  struct Width {
    unsigned short columns;  // 0: the terminal does not say
    const char* form;        // every line drawn matches it
  };
  const Width widths[] = {
      {0, "zolt: converting, [0-9]+%, [0-9]+\\.[0-9] s"},
      {80, "zolt: converting, [0-9]+%, [0-9]+\\.[0-9] s"},
      {20, "zolt: [0-9]+%, [0-9]+\\.[0-9] s"},
      {12, "[0-9]+%, [0-9]+\\.[0-9] s"},
      {5, "[0-9]+%"},
  };
  for (const Width& w : widths) {
    SCOPED_TRACE(std::to_string(w.columns) + " columns");
    harness::Terminal terminal(w.columns);
    Limits timed;
    timed.inject = {{"TIMER_LOG", path("timer-log").string()}};
    timed.stderr_fd = terminal.fd();
    const Result r = zolt({"c", "in", "zero"}, timed);
    const std::string screen = terminal.close();
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> lines = drawn_lines(screen);
    ASSERT_FALSE(lines.empty()) << testing::PrintToString(screen);
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, std::regex(w.form))) << testing::PrintToString(line);
      if (w.columns > 0) {
        EXPECT_LT(line.size(), w.columns) << testing::PrintToString(line);
      }
    }
    EXPECT_TRUE(erased_at_the_end(screen));
  }
}

}  // namespace
