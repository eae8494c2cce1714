// Signals, end to end: a run interrupted while it converts, signals ignored
// from the start, the handlers' own stack on a small stack, and every
// ending signal while the output is written.  See fault.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fault.h"

namespace fault {
namespace {

// ---------------------------------------------------------------------------
// Interrupted during a long conversion: the run ends by the signal, with the
// input and the earlier count intact, the output empty and no temporary file.

struct SignalCase {
  const char* name;
  int signal;
  bool c_alone;      // else d alone, with a huge count file
  bool on_terminal;  // standard error is a terminal, which shows the progress line
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"SIGINT_converting_the_input", SIGINT, true, false},
    {"SIGTERM_converting_the_input", SIGTERM, true, false},
    {"SIGHUP_converting_the_input", SIGHUP, true, false},
    {"SIGINT_converting_the_count", SIGINT, false, false},
    {"SIGTERM_converting_the_count", SIGTERM, false, false},
    {"SIGALRM_converting_the_input", SIGALRM, true, false},
    // The progress line's timer takes no signal that anyone else can send.
    {"SIGALRM_converting_the_input_on_a_terminal", SIGALRM, true, true},
    {"SIGALRM_converting_the_count_on_a_terminal", SIGALRM, false, true},
    {"SIGTERM_converting_the_input_on_a_terminal", SIGTERM, true, true},
};

class Interrupted : public Fault, public testing::WithParamInterface<SignalCase> {};

TEST_P(Interrupted, LosesNothing) {
  const SignalCase& c = GetParam();
  if (c.c_alone) {
    put("in", random_bytes(32 << 20, 31));  // tens of seconds of conversion
    put("zolt.count", kEarlierCount);
  } else {
    std::string digits = random_bytes(32 << 20, 37);
    for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
    put("in", k0005);
    put("zolt.count", digits);
  }
  put("out", "earlier");
  auto expected = snapshot();
  expected["out"] = "file:";

  std::optional<harness::Terminal> terminal;
  Limits limits;
  if (c.on_terminal) {
    limits.stderr_fd = terminal.emplace().fd();
    // The line's first tick comes at once (tests/inject.cpp).
    limits.inject = {{"TIMER_LOG", path("../timer-log").string()}};
  }
  const harness::Running run = start({c.c_alone ? "c" : "d", "in", "out"}, limits);
  const std::string message = c.c_alone ? kSavingCount : kReadingCount;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (output_so_far() != message && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The message comes once the input is read; a moment later the count file
  // is read too, and the conversion under way.  On a terminal, the signal
  // comes once the progress line is drawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (terminal && terminal->screen().find("\rzolt: converting, ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(run.pid, c.signal);
  const Result r = finish(run);
  EXPECT_TRUE(harness::ended_by(r, c.signal));
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(r.err, "");
  expect_state(expected);
  if (terminal) {
    // Drawn, then erased: blanks over it, and the cursor back at the start.
    const std::string screen = terminal->close();
    EXPECT_EQ(screen.rfind("\rzolt: converting, ", 0), 0u) << testing::PrintToString(screen);
    EXPECT_EQ(screen.substr(screen.find_last_not_of(" \r") + 1).find_first_of('\r'), 0u)
        << testing::PrintToString(screen);
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, Interrupted, testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal that is ignored when the run starts (nohup, a background job of a
// script) stays ignored: the run goes on to its end.  The input is a FIFO,
// so that the signals surely arrive while the program waits for the rest.
TEST_F(Fault, SignalsIgnoredAtStartStayIgnored) {
  const std::string data = random_bytes(1 << 20, 43);
  put("in", data);
  ASSERT_EQ(zolt({"d5", "in", "reference"}).status, 0);
  fs::remove(path("in"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  signal(SIGPIPE, SIG_IGN);  // should the program end early, writing fails instead

  Limits ignoring;
  ignoring.ignored = {SIGHUP, SIGINT, SIGTERM};
  const harness::Running run = start({"d5", "fifo", "out"}, ignoring);
  int fd = -1;  // opens once the program has opened the FIFO for reading
  for (int tries = 0; fd < 0 && tries < 10000; ++tries) {
    fd = open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  const auto write_part = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const ssize_t n = write(fd, data.data() + at, to - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  };
  write_part(0, data.size() / 2);
  for (const int sig : ignoring.ignored) kill(run.pid, sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_part(data.size() / 2, data.size());
  close(fd);
  const Result r = finish(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(get("out") == get("reference"));
}

// ---------------------------------------------------------------------------
// A small stack (ulimit -s 128): every mode works as with the usual one.

TEST_F(Fault, EveryModeWorksOnASmallStack) {
  Limits small_stack;
  small_stack.stack = 128 << 10;
  const std::string inputs[] = {"hello\n", random_bytes(1 << 20, 47)};
  for (const std::string& input : inputs) {
    for (const char* mode : {"c5", "c", "d5", "d"}) {
      SCOPED_TRACE(std::string(mode) + " on " + std::to_string(input.size()) + " bytes");
      put("in", input);
      put("zolt.count", "123456789");
      const Result reference = zolt({mode, "in", "reference"});
      ASSERT_EQ(reference.status, 0) << reference.err;
      const std::string count = get("zolt.count");
      put("zolt.count", "123456789");
      const Result r = zolt({mode, "in", "out"}, small_stack);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(get("out") == get("reference"));
      EXPECT_EQ(get("zolt.count"), count);
    }
  }
}

// The handlers that clean up run on a stack of their own, so that a stack
// overflow (SIGSEGV on a stack with no room left) is still cleaned up after:
// the stack is there, and large enough for them, when the first of them is
// installed.
TEST_F(Fault, HandlersHaveAStackOfTheirOwn) {
  put("in", k0005);
  Limits checked;
  checked.inject = {{"ALTSTACK_LOG", path("../altstack-log").string()}};
  const Result r = zolt({"c5", "in", "out"}, checked);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = harness::read_file(path("../altstack-log"));
  ASSERT_EQ(log.rfind("altstack ", 0), 0u) << "no handler was installed on the alternate stack";
  ASSERT_NE(log, "altstack none\n") << "no alternate stack when the handlers were installed";
  EXPECT_GE(std::stoul(log.substr(9)), 16384u) << log;
}

// ---------------------------------------------------------------------------
// Every signal whose default is to end the process, sent while the output is
// being written, ends the run by that signal with the output emptied: never
// a prefix of the result that looks like a file.  The injected writes are
// slow, so that the signal surely comes while the front is copied.

struct EndingSignal {
  const char* name;
  int number;
};

void PrintTo(const EndingSignal& s, std::ostream* os) { *os << s.name; }

const EndingSignal kEndingSignals[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM}, {"SIGXCPU", SIGXCPU},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGPIPE", SIGPIPE}, {"SIGIO", SIGIO},
    {"SIGPWR", SIGPWR},       {"SIGABRT", SIGABRT}, {"SIGRTMIN", 0},      {"SIGRTMAX", -1},
};

class EndedWhileWriting : public Fault, public testing::WithParamInterface<EndingSignal> {};

TEST_P(EndedWhileWriting, LeavesTheOutputEmpty) {
  const int sig = GetParam().number == 0 ? SIGRTMIN : GetParam().number < 0 ? SIGRTMAX : GetParam().number;
  const std::string input = random_bytes(4 << 20, 53);
  put("in", input);
  put("zolt.count", kEarlierCount);
  auto expected = snapshot();
  expected["out"] = "file:";

  Limits slow;
  slow.inject = {{"NO_COPY_RANGE", "1"}, {"SLOW_WRITES", "20"}};
  const harness::Running run = start({"c5", "in", "out"}, slow);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while ((!fs::exists(path("out")) || fs::file_size(path("out"), ec) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(run.pid, sig);
  const Result r = finish(run);
  EXPECT_TRUE(harness::ended_by(r, sig));
  EXPECT_EQ(r.out, "Compressing 5 times...\n");
  EXPECT_EQ(r.err, "");
  expect_state(expected);
}

INSTANTIATE_TEST_SUITE_P(Fault, EndedWhileWriting, testing::ValuesIn(kEndingSignals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fault
