// The count file, end to end: a huge one, one changed while it is read, the
// new count saved (unnamed or named, on disk before its name, interrupted
// or killed at every step), what keeps it from being saved found before the
// conversion, standard output that fails the run before the earlier count
// is replaced, and an output where a dangling count file leads.  See
// fault.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"

namespace fault {
namespace {

// ---------------------------------------------------------------------------
// A huge count file: d alone converts all of its digits, and c alone gives
// them back.

TEST_F(Fault, HugeCountFileRoundTrips) {
  std::string digits = random_bytes(1 << 21, 13);
  for (char& c : digits) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  digits[0] = '7';
  put("empty", "");
  // Digits among spaces and newlines, which do not count.
  put("zolt.count", "  " + digits.substr(0, 1000) + "\n" + digits.substr(1000) + "\n");
  const Result d = zolt({"d", "empty", "number"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_GT(get("number").size(), digits.size() * 100 / 241 - 2);
  const Result c = zolt({"c", "number", "out"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(get("zolt.count") == digits);
  EXPECT_EQ(get("out"), "");
}

// ---------------------------------------------------------------------------
// The count file changed by another process while d alone reads it (the
// change comes after the first of several reads): the run ends with status
// 1, the output empty, the count file as the change left it.  Never the sum
// of a part of a count, nor of two counts.

struct CountChange {
  const char* name;
  std::string how;  // ZOLT_INJECT_CHANGE, for zolt.count
  std::string count_after;
  int status;
  std::string err;
};

TEST_F(Fault, CountFileChangedWhileItIsRead) {
  std::string digits = random_bytes(512 << 10, 61);  // several reads
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '7';
  put("in", k0005);
  put("zolt.count", digits);
  const Result reference = zolt({"d", "in", "reference"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string sum = get("reference");
  fs::remove(path("reference"));

  const std::string changed_size = "zolt.count: changed size while it was read\n";
  const CountChange cases[] = {
      {"truncated", "truncate:1000", digits.substr(0, 1000), 1, changed_size},
      {"extended with digits", "append:777", digits + "777", 1, changed_size},
      {"extended with a hole", "truncate:600000", digits + std::string(600000 - digits.size(), '\0'), 1, changed_size},
      {"written over in place", "rewrite:999", "999" + digits.substr(3), 1, "zolt.count: changed while it was read\n"},
      // The file that was opened is still read whole, but losing its name
      // is a change to it (its status change time) like any other.
      {"replaced by another file", "replace:new-count", "12345", 1, "zolt.count: changed while it was read\n"},
  };
  for (const CountChange& c : cases) {
    SCOPED_TRACE(c.name);
    put("zolt.count", digits);
    // Its times in the past, so that a change at once after it was written
    // still shows in them.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("zolt.count").c_str(), past, 0), 0);
    put("new-count", "12345");
    put("out", "earlier");
    auto expected = snapshot();
    Limits changing;
    changing.inject = {{"CHANGE", "zolt.count:" + c.how}};
    const Result r = zolt({"d", "in", "out"}, changing);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(timeless(r.out), c.status == 0 ? timeless(reference.out) : std::string(kReadingCount));
    expected["out"] = "file:" + (c.status == 0 ? sum : "");
    expected["zolt.count"] = "file:" + c.count_after;
    if (c.how.rfind("replace:", 0) == 0) expected.erase("new-count");
    expect_state(expected);
    fs::remove(path("new-count"));
  }
}

// The new count is made in a file without a name where the file system can
// make one, else in a named temporary; the shim refuses O_TMPFILE to try the
// second.
struct CountPath {
  const char* name;
  bool unnamed;
};

void PrintTo(const CountPath& p, std::ostream* os) { *os << p.name; }

const CountPath kCountPaths[] = {{"unnamed", true}, {"named_temporary", false}};

class SavingTheCount : public Fault, public testing::WithParamInterface<CountPath> {
 protected:
  Limits limits() const {
    Limits l;
    if (!GetParam().unnamed) l.inject["NO_TMPFILE"] = "1";
    return l;
  }

  // How far the running program has written the new count: the position of
  // its descriptor open on a file of the working directory that is neither
  // the input nor the output, once there is one.
  std::optional<std::uint64_t> count_written(pid_t pid) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ended, gone;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ended)) {
      const std::string target = fs::read_symlink(e.path(), gone).string();
      if (target.rfind(path("").string(), 0) != 0 || target == path("in").string() || target == path("out").string()) {
        continue;
      }
      const std::string info = harness::read_file(proc + "/fdinfo/" + e.path().filename().string());
      const std::size_t pos = info.find("pos:");
      if (pos != std::string::npos) return std::stoull(info.substr(pos + 4));
    }
    return std::nullopt;
  }

  // Runs c on a new input, its count written slowly (the injected writes),
  // and sends sig once the count is being written: the run ends by sig, and
  // zolt.count is still the earlier count.
  void end_while_saving(int sig, unsigned seed) {
    put("in", random_bytes(2 << 20, seed));
    put("zolt.count", kEarlierCount);
    Limits l = limits();
    l.inject["SLOW_WRITES"] = "5";
    const harness::Running run = start({"c", "in", "out"}, l);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::uint64_t> written = count_written(run.pid);
      seen = written && *written > 0;
    }
    kill(run.pid, sig);
    const Result r = finish(run);
    EXPECT_TRUE(seen) << "the count was never seen being written";
    EXPECT_TRUE(harness::ended_by(r, sig));
    EXPECT_EQ(describe(get("zolt.count")), describe(kEarlierCount));
  }
};

// Interrupted while the new count is being written: its temporary file goes
// (the named one is removed, the unnamed one never had a name), and
// zolt.count is the earlier count.
TEST_P(SavingTheCount, InterruptedLeavesNoTemporaryFile) {
  end_while_saving(SIGTERM, 41);
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
}

// The new count reaches the disk before it takes the count file's name: the
// file that ends up as zolt.count is synced before it is linked or renamed
// under any name.
TEST_P(SavingTheCount, IsOnDiskBeforeItIsNamed) {
  put("in", random_bytes(100000, 43));
  put("zolt.count", kEarlierCount);
  Limits l = limits();
  l.inject["SYNC_LOG"] = path("../sync-log").string();
  const Result r = zolt({"c", "in", "out"}, l);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
  struct stat st {};
  ASSERT_EQ(stat(path("zolt.count").c_str(), &st), 0);
  const std::string inode = std::to_string(st.st_ino);
  std::vector<std::string> events;  // of the count's file, in order
  std::istringstream log(harness::read_file(path("../sync-log")));
  for (std::string what, file, name; log >> what >> file;) {
    if (what != "sync") log >> name;
    if (file == inode) events.push_back(what);
  }
  ASSERT_FALSE(events.empty()) << "the count's file was neither synced nor named";
  EXPECT_EQ(events.front(), "sync") << testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), GetParam().unnamed ? "link" : "rename"), events.end())
      << testing::PrintToString(events);
}

// Either way the count replaces the earlier one with the permissions of any
// new file, and leaves nothing else.
TEST_P(SavingTheCount, ReplacesTheCountWithUsualPermissions) {
  put("in", "abc");
  put("zolt.count", "old");
  chmod(path("zolt.count").c_str(), 0600);
  const Result r = zolt({"c", "in", "out"}, limits());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("zolt.count"), "6447972");  // (0x61+1)*65536 + (0x62+1)*256 + 0x63+1
  struct stat st {};
  ASSERT_EQ(stat(path("zolt.count").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // as a newly created file under umask 022
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
}

// Killed outright (SIGKILL, which no handler sees) while the new count is
// written: a count without a name vanishes with the process, so nothing is
// left behind; a named temporary stays, as the manual says.  zolt.count is
// the earlier count either way.
TEST_P(SavingTheCount, KilledLeavesTheEarlierCount) {
  end_while_saving(SIGKILL, 59);
  std::vector<std::string> names = listing();
  if (!GetParam().unnamed) {
    const auto temporary = std::find_if(names.begin(), names.end(), [](const std::string& n) {
      return n.size() == std::strlen("zolt.count.XXXXXX") && n.rfind("zolt.count.", 0) == 0;
    });
    ASSERT_NE(temporary, names.end()) << testing::PrintToString(names);
    names.erase(temporary);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"in", "out", "zolt.count"}));
}

// An ending signal at each step from the count's file being made to the
// run's end: before the count is renamed the run ends by the signal with
// the earlier count; from then on (the ending signals held) it has
// succeeded, and exits 0 with the new count.  Never a temporary left.  The
// input is smaller than the memory plan looks at, whose probes would make
// files without a name in the working directory too.
enum class When { before, after, never };  // the step against the rename, or never taken

struct CommitStep {
  const char* name;
  const char* stop;  // ZOLT_INJECT_STOP without its signal
  int signal;
  When unnamed, named;
};

const CommitStep kCommitSteps[] = {
    {"count_file_made", "fallocate:count:1", SIGINT, When::before, When::before},
    {"digits_written", "write:count:1", SIGTERM, When::before, When::before},
    {"digits_cut_to_their_size", "ftruncate:count:1", SIGHUP, When::before, When::before},
    {"digits_synced", "fsync:count:1", SIGTERM, When::before, When::before},
    // A named temporary is closed before the rename, an unnamed file once
    // it is named.
    {"count_file_closed", "close:count:1", SIGQUIT, When::after, When::before},
    {"output_closed", "close:out:1", SIGUSR1, When::before, When::before},
    // Standard output is flushed with the mode's message, at its check,
    // with the report line and at its check.
    {"report_line_written", "fflush:1:3", SIGPIPE, When::before, When::before},
    {"standard_output_checked", "fflush:1:4", SIGALRM, When::before, When::before},
    // An unnamed file is linked in beside the earlier count, then renamed
    // over it.
    {"count_linked_in", "linkat:*:1", SIGINT, When::after, When::never},
    {"count_renamed", "rename:*:1", SIGTERM, When::after, When::after},
};

TEST_P(SavingTheCount, EndsWithTheEarlierCountOrTheNewOneWhole) {
  put("in", random_bytes(300000, 89));
  const Result reference = zolt({"c", "in", "out"}, limits());
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string count = get("zolt.count");
  const fs::path log = root_ / "stop-log";
  for (const CommitStep& step : kCommitSteps) {
    SCOPED_TRACE(step.name);
    const When when = GetParam().unnamed ? step.unnamed : step.named;
    put("zolt.count", kEarlierCount);
    fs::remove(log);
    Limits l = limits();
    l.inject["STOP"] = std::string(step.stop) + ":" + std::to_string(step.signal);
    l.inject["STOP_LOG"] = log.string();
    const Result r = zolt({"c", "in", "out"}, l);
    EXPECT_EQ(harness::read_file(log), when == When::never ? "" : "stopped\n") << "the step was not taken once";
    if (when == When::before) {
      EXPECT_TRUE(harness::ended_by(r, step.signal));
      EXPECT_EQ(describe(get("zolt.count")), describe(kEarlierCount));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(get("zolt.count") == count) << describe(get("zolt.count"));
    }
    EXPECT_EQ(get("out"), "");
    EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, SavingTheCount, testing::ValuesIn(kCountPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// c alone finds what would keep it from saving its count before it
// converts: the run fails as it would have after the conversion (status 1,
// the error under zolt.count, the earlier count kept), having used only a
// small part of the processor time that the conversion takes.  The input
// and the output are outside the working directory, which the obstacle may
// take.

enum class Obstacle { count_is_a_directory, no_descriptor_left, file_size_limit, read_only_directory, full_directory };

struct EarlyFailure {
  const char* name;
  Obstacle obstacle;
  const char* err;
};

void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }

const EarlyFailure kEarlyFailures[] = {
    {"count_file_a_directory", Obstacle::count_is_a_directory, "zolt.count: Is a directory\n"},
    {"no_descriptor_left", Obstacle::no_descriptor_left, "zolt.count: Too many open files\n"},
    {"file_size_limit", Obstacle::file_size_limit, "zolt.count: File too large\n"},
    {"read_only_directory", Obstacle::read_only_directory, "zolt.count: Read-only file system\n"},
    {"full_directory", Obstacle::full_directory, "zolt.count: No space left on device\n"},
};

class FailsBeforeConverting : public Fault, public testing::WithParamInterface<EarlyFailure> {
 protected:
  // The run under the obstacle, and its checks.  The mounts, if any, are in
  // this process's own namespace.
  void run_and_check(const Result& reference) {
    const EarlyFailure& c = GetParam();
    Limits limits;
    switch (c.obstacle) {
      case Obstacle::count_is_a_directory:
        fs::create_directory(path("zolt.count"));
        break;
      case Obstacle::no_descriptor_left:
        put("zolt.count", kEarlierCount);
        limits.open_files = 5;  // the standard three, the input and the output
        break;
      case Obstacle::file_size_limit:
        put("zolt.count", kEarlierCount);
        limits.file_size = 1 << 20;  // the count's digits are some 7.6 MB
        break;
      case Obstacle::read_only_directory:
        put("zolt.count", kEarlierCount);
        ASSERT_EQ(mount(path("").c_str(), path("").c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, path("").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        break;
      case Obstacle::full_directory: {
        ASSERT_EQ(mount("tmpfs", path("").c_str(), "tmpfs", 0, "size=256k"), 0);
        put("zolt.count", kEarlierCount);
        const std::string block(4096, 'x');
        const int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        break;
      }
    }
    auto expected = snapshot();
    const Result r = zolt({"c", "../in", "../out"}, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kSavingCount);
    EXPECT_LT(r.cpu_seconds, reference.cpu_seconds / 10)
        << "converting took " << reference.cpu_seconds << " s of processor time";
    EXPECT_EQ(harness::read_file(root_ / "out"), "");
    expect_state(expected);
  }
};

TEST_P(FailsBeforeConverting, KeepsTheEarlierCount) {
  const EarlyFailure& c = GetParam();
  const bool mounts = c.obstacle == Obstacle::read_only_directory || c.obstacle == Obstacle::full_directory;
  if (mounts && geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  harness::write_file(root_ / "in", random_bytes(3 << 20, 67));  // seconds of conversion
  const Result reference = zolt({"c", "../in", "../out"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  fs::remove(path("zolt.count"));
  harness::write_file(root_ / "out", "earlier");
  if (!mounts) return run_and_check(reference);
  // In a child, whose mounts vanish with its namespace; its failures are
  // printed as they happen, and fail the test here.
  const int ws = harness::in_mount_namespace([&] {
    run_and_check(reference);
    umount(path("").c_str());
    return testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == harness::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the run in its own mount namespace failed (above)";
}

INSTANTIATE_TEST_SUITE_P(Fault, FailsBeforeConverting, testing::ValuesIn(kEarlyFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Standard output that cannot be written fails c alone with the earlier
// count kept: broken already, it is found with the mode's message, before
// the count's file is made; broken later (a reader that takes the first
// line and goes, as head -n 1 does), at the report line, before the count
// is renamed.  The same when the end comes by the SIGPIPE that a pipe
// without a reader sends.

// Whether pid has stopped (SIGSTOP), waiting until deadline at most.
bool wait_until_stopped(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = harness::read_file(stat_path);
    const std::size_t paren = stat.rfind(')');  // the state follows the name
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct BrokenOutput {
  const char* name;
  enum How { full, closed, no_reader, reader_leaves, file_size_limit } how;
  bool sigpipe_ignored;
  bool before_the_count;  // found before the count's file is made
  const char* err;        // with status 1, or "" for the end by SIGPIPE
};

void PrintTo(const BrokenOutput& c, std::ostream* os) { *os << c.name; }

const BrokenOutput kBrokenOutputs[] = {
    {"full", BrokenOutput::full, false, true, "zolt: standard output: No space left on device\n"},
    {"closed", BrokenOutput::closed, false, true, "zolt: standard output: Bad file descriptor\n"},
    {"pipe_without_a_reader", BrokenOutput::no_reader, false, true, ""},
    {"pipe_without_a_reader_SIGPIPE_ignored", BrokenOutput::no_reader, true, true,
     "zolt: standard output: Broken pipe\n"},
    {"pipe_closed_after_the_first_line", BrokenOutput::reader_leaves, false, false, ""},
    {"pipe_closed_after_the_first_line_SIGPIPE_ignored", BrokenOutput::reader_leaves, true, false,
     "zolt: standard output: Broken pipe\n"},
    {"file_size_limit_reached_by_the_report_line", BrokenOutput::file_size_limit, false, false,
     "zolt: standard output: File too large\n"},
};

class BrokenStandardOutput : public Fault, public testing::WithParamInterface<BrokenOutput> {};

TEST_P(BrokenStandardOutput, KeepsTheEarlierCount) {
  const BrokenOutput& c = GetParam();
  // Under the file-size limit, a count of a few digits: the limit lets the
  // mode's message through, and not the report line after it.
  put("in", c.how == BrokenOutput::file_size_limit ? "hello\n" : random_bytes(300000, 83));
  put("zolt.count", kEarlierCount);
  put("out", "earlier");
  auto expected = snapshot();
  expected["out"] = "file:";

  Limits limits;
  const fs::path log = root_ / "stop-log", fifo = root_ / "stdout-fifo";
  // A stop of signal 0 only logs: here, that the count's file was made.
  if (c.before_the_count) limits.inject = {{"STOP", "fallocate:count:1:0"}, {"STOP_LOG", log.string()}};
  if (c.sigpipe_ignored) limits.ignored = {SIGPIPE};
  int reader = -1;
  switch (c.how) {
    case BrokenOutput::full:
      limits.stdout_to = "/dev/full";
      break;
    case BrokenOutput::closed:
      limits.closed = {1};
      break;
    case BrokenOutput::no_reader:
      limits.stdout_reader_gone = true;
      break;
    case BrokenOutput::reader_leaves:
      // A FIFO that this test reads; the program pauses once the first
      // line is out, for the reader to go.
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      limits.stdout_to = fifo.string();
      limits.inject = {{"STOP", "fflush:1:1:" + std::to_string(SIGSTOP)}};
      break;
    case BrokenOutput::file_size_limit:
      limits.stdout_to = (root_ / "stdout-file").string();
      limits.file_size = std::strlen(kSavingCount) + 9;
      break;
  }
  const harness::Running run = start({"c", "in", "out"}, limits);
  if (reader >= 0) {
    const bool stopped = wait_until_stopped(run.pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    char line[256] = {};
    const ssize_t n = read(reader, line, sizeof line - 1);
    close(reader);
    kill(run.pid, SIGCONT);
    if (!stopped) kill(run.pid, SIGKILL);
    EXPECT_TRUE(stopped) << "the program did not pause after its first line";
    EXPECT_EQ(std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0), kSavingCount);
  }
  const Result r = finish(run);
  if (*c.err == '\0') {
    EXPECT_TRUE(harness::ended_by(r, SIGPIPE));
  } else {
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(r.err, c.err);
  if (c.before_the_count) {
    EXPECT_EQ(harness::read_file(log), "") << "the count's file was made";
  }
  if (c.how == BrokenOutput::file_size_limit) {
    EXPECT_EQ(harness::read_file(root_ / "stdout-file").substr(0, std::strlen(kSavingCount)), kSavingCount);
  }
  expect_state(expected);
}

INSTANTIATE_TEST_SUITE_P(Fault, BrokenStandardOutput, testing::ValuesIn(kBrokenOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A count file that is a symlink to nothing yet: an output that leads where
// it leads is refused before anything is opened for writing, in both modes
// that use the count, so that the link still leads to nothing (and the
// count still reads as missing) afterwards.

TEST_F(Fault, OutputWhereADanglingCountFileLeadsIsRefused) {
  struct Case {
    const char* name;
    std::vector<Node> before;  // zolt.count among them
    const char* mode;
    std::string output;
  };
  const std::string absolute = path("target").string();
  const Case cases[] = {
      {"c alone onto the target", {symlink("zolt.count", "target")}, "c", "target"},
      {"d alone onto the target", {symlink("zolt.count", "target")}, "d", "target"},
      {"d alone onto the target by another path",
       {directory("sub"), symlink("zolt.count", "target")},
       "d",
       "sub/../target"},
      {"c alone onto a target in a subdirectory",
       {directory("sub"), symlink("zolt.count", "sub/target")},
       "c",
       "sub/target"},
      {"d alone onto the end of a chain of links",
       {directory("sub"), symlink("zolt.count", "sub/a"), symlink("sub/a", "b")},
       "d",
       "sub/b"},
      {"c alone onto an absolute link's target", {symlink("zolt.count", absolute)}, "c", "target"},
      {"c alone through a link of its own to the target",
       {symlink("zolt.count", "target"), symlink("o", "target")},
       "c",
       "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    make(file("in", "x"));
    for (const Node& n : c.before) make(n);
    const auto expected = snapshot();
    const Result r = zolt({c.mode, "in", c.output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zolt: output " + c.output + " is the count file zolt.count\n");
    expect_state(expected);
    const Result after = zolt({"d", "in", "after"});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, "zolt.count: No such file or directory\n");
  }
}

}  // namespace
}  // namespace fault
