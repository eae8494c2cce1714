// Faults met by the built program, end to end: inputs and outputs that
// cannot be used, a full device, a file-size limit, running out of memory,
// the same file under two names, odd count files, pipes and FIFOs as input,
// closed standard descriptors, and signals during a long conversion.
//
// Whatever happens, nothing is lost: the input is byte-identical afterwards,
// an earlier zolt.count is unchanged unless the run was meant to replace it,
// no temporary zolt.count.* is left behind, and a failure is reported with
// status 1 under the name of the file concerned, or the run ends by the
// signal that interrupted it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

const std::string k0005("\x00\x05", 2);  // the value 262
const std::string kEarlierCount = "4242";

constexpr char kReadingCount[] = "Reading number of times to decompress from zolt.count...\n";
constexpr char kSavingCount[] = "Compressing N times and saving N in zolt.count...\n";

// What the working directory holds before a run.
struct Node {
  enum Kind { file, directory, hard_link, symlink, fifo } kind;
  std::string name;
  std::string content;  // a file's bytes, a link's target
};

Node file(std::string name, std::string content) { return {Node::file, std::move(name), std::move(content)}; }
Node directory(std::string name) { return {Node::directory, std::move(name), ""}; }
Node hard_link(std::string name, std::string target) { return {Node::hard_link, std::move(name), std::move(target)}; }
Node symlink(std::string name, std::string target) { return {Node::symlink, std::move(name), std::move(target)}; }
Node fifo(std::string name) { return {Node::fifo, std::move(name), ""}; }

// A short, readable account of a snapshot entry: long contents by length and hash.
std::string describe(const std::optional<std::string>& entry) {
  if (!entry) return "(absent)";
  if (entry->size() <= 80) return testing::PrintToString(*entry);
  std::uint64_t h = 14695981039346656037u;
  for (const char c : *entry) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return entry->substr(0, 5) + "... (" + std::to_string(entry->size()) + " bytes, hash " + std::to_string(h) + ")";
}

class Fault : public harness::Scratch {
 protected:
  void make(const Node& n) const {
    const fs::path p = path(n.name);
    fs::create_directories(p.parent_path());
    switch (n.kind) {
      case Node::file:
        put(n.name, n.content);
        break;
      case Node::directory:
        fs::create_directory(p);
        break;
      case Node::hard_link:
        fs::create_hard_link(path(n.content), p);
        break;
      case Node::symlink:
        fs::create_symlink(n.content, p);
        break;
      case Node::fifo:
        ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
        break;
    }
  }

  // Everything under the working directory is as in expected: the same
  // names, each with the same kind and content.
  void expect_state(const std::map<std::string, std::string>& expected) const {
    const auto now = snapshot();
    std::set<std::string> names;
    for (const auto& [name, _] : expected) names.insert(name);
    for (const auto& [name, _] : now) names.insert(name);
    for (const std::string& name : names) {
      const auto was = expected.find(name), is = now.find(name);
      EXPECT_EQ(describe(is == now.end() ? std::nullopt : std::optional(is->second)),
                describe(was == expected.end() ? std::nullopt : std::optional(was->second)))
          << name;
    }
  }
};

// The name of a table entry, as gtest accepts it.
std::string test_name(const std::string& s) {
  std::string name;
  for (const char ch : s) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// ---------------------------------------------------------------------------
// Runs whose whole effect is the status, the two streams and the files.

struct FaultCase {
  std::string name;
  std::vector<Node> before;
  std::vector<std::string> args;
  Limits limits;
  int status;
  std::string out, err;  // exact, with the report line's seconds as T
  // The files that the run creates or changes, with their content
  // afterwards; everything else must be as it was.
  std::map<std::string, std::string> changed;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<FaultCase> fault_cases() {
  const std::string big = random_bytes(20000, 3);  // about 48000 digits
  Limits small_files;
  small_files.file_size = 4096;
  Limits full_stdout;
  full_stdout.stdout_to = "/dev/full";
  Limits stdout_closed;
  stdout_closed.closed = {0, 1};
  Limits all_closed;
  all_closed.closed = {0, 1, 2};
  Limits stdin_closed;
  stdin_closed.closed = {0};
  Limits only_stdout_closed;
  only_stdout_closed.closed = {1};
  Limits stdout_to_g;
  stdout_to_g.stdout_to = "g";                             // in the working directory
  const std::string long_input = random_bytes(200000, 5);  // longer than the end that is read
  Limits shrinking;
  shrinking.inject = {{"CHANGE", "in:truncate:1000"}};
  Limits named;  // the count in a named temporary: no file without a name
  named.inject = {{"NO_TMPFILE", "1"}};
  Limits named_small_files = small_files;
  named_small_files.inject = named.inject;
  Limits buffered_small_files = small_files;
  buffered_small_files.inject = {{"NO_COPY_RANGE", "1"}};
  const Node in = file("in", k0005), count = file("zolt.count", kEarlierCount);

  std::vector<FaultCase> cases = {
      // An input that cannot be read: nothing is opened for writing.
      {"missing input", {count}, {"c5", "nope", "out"}, {}, 1, "", "nope: No such file or directory\n", {}},
      {"missing input keeps an earlier output",
       {count, file("out", "earlier")},
       {"c", "nope", "out"},
       {},
       1,
       "",
       "nope: No such file or directory\n",
       {}},
      {"directory as input",
       {count, file("dir/x", "x"), file("out", "earlier")},
       {"d", "dir", "out"},
       {},
       1,
       "",
       "dir: Is a directory\n",
       {}},

      // An output that cannot be opened: nothing else is touched.
      {"output in a missing directory",
       {in, count},
       {"c5", "in", "nowhere/out"},
       {},
       1,
       "",
       "nowhere/out: No such file or directory\n",
       {}},
      {"directory as output",
       {in, count, file("dir/x", "x")},
       {"d5", "in", "dir"},
       {},
       1,
       "",
       "dir: Is a directory\n",
       {}},
      {"directory as output of c alone",
       {in, count, directory("dir")},
       {"c", "in", "dir"},
       {},
       1,
       "",
       "dir: Is a directory\n",
       {}},

      // Writes that fail: reported, with the count and the input untouched.
      {"c5 onto a full device",
       {in, count},
       {"c5", "in", "/dev/full"},
       {},
       1,
       "Compressing 5 times...\n",
       "/dev/full: No space left on device\n",
       {}},
      {"d5 onto a full device",
       {in, count},
       {"d5", "in", "/dev/full"},
       {},
       1,
       "Decompressing 5 times...\n",
       "/dev/full: No space left on device\n",
       {}},
      {"d alone onto a full device",
       {in, file("zolt.count", "7")},
       {"d", "in", "/dev/full"},
       {},
       1,
       kReadingCount,
       "/dev/full: No space left on device\n",
       {}},
      // The front of a long input is copied, inside the kernel or through a
      // buffer; a failed write is the output's.
      {"c5 of a long input onto a full device",
       {file("in", long_input), count},
       {"c5", "in", "/dev/full"},
       {},
       1,
       "Compressing 5 times...\n",
       "/dev/full: No space left on device\n",
       {}},
      {"c5 of a long input over the file-size limit, copied through the buffer",
       {file("in", long_input), count},
       {"c5", "in", "out"},
       buffered_small_files,
       1,
       "Compressing 5 times...\n",
       "out: File too large\n",
       {{"out", ""}}},
      // Standard output that cannot take the mode's message ends the run
      // there, before the work: the output stays empty.
      {"standard output on a full device",
       {in},
       {"d5", "in", "out"},
       full_stdout,
       1,
       "",
       "zolt: standard output: No space left on device\n",
       {{"out", ""}}},
      // Past a file-size limit, the output is emptied: never a partial file
      // that looks finished.
      {"output of cN over the file-size limit",
       {file("in", big), count},
       {"c5", "in", "out"},
       small_files,
       1,
       "Compressing 5 times...\n",
       "out: File too large\n",
       {{"out", ""}}},
      {"output of d alone over the file-size limit",
       {file("in", big), file("zolt.count", "12")},
       {"d", "in", "out"},
       small_files,
       1,
       kReadingCount,
       "out: File too large\n",
       {{"out", ""}}},
      {"count file over the file-size limit",
       {file("in", big), count},
       {"c", "in", "out"},
       small_files,
       1,
       kSavingCount,
       "zolt.count: File too large\n",
       {{"out", ""}}},
      // The same where the count cannot be made without a name.
      {"count file over the file-size limit, in a named temporary",
       {file("in", big), count},
       {"c", "in", "out"},
       named_small_files,
       1,
       kSavingCount,
       "zolt.count: File too large\n",
       {{"out", ""}}},

      // The count file of d alone.
      {"d alone without a count file",
       {in},
       {"d", "in", "out"},
       {},
       1,
       kReadingCount,
       "zolt.count: No such file or directory\n",
       {{"out", ""}}},
      {"d alone with a directory as count file",
       {in, file("zolt.count/x", "")},
       {"d", "in", "out"},
       {},
       1,
       kReadingCount,
       "zolt.count: Is a directory\n",
       {{"out", ""}}},
      {"d alone with an empty count file",
       {file("in", "xy"), file("zolt.count", "")},
       {"d", "in", "out"},
       {},
       0,
       std::string(kReadingCount) + "in (2 bytes) -> out (2 bytes) in T seconds\n",
       "",
       {{"out", "xy"}}},
      {"d alone with a count file without digits",
       {file("in", "xy"), file("zolt.count", "none\n")},
       {"d", "in", "out"},
       {},
       0,
       std::string(kReadingCount) + "in (2 bytes) -> out (2 bytes) in T seconds\n",
       "",
       {{"out", "xy"}}},
      {"c alone onto a directory as count file",
       {in, file("zolt.count/x", "")},
       {"c", "in", "out"},
       {},
       1,
       kSavingCount,
       "zolt.count: Is a directory\n",
       {{"out", ""}}},
      {"c alone onto a directory as count file, in a named temporary",
       {in, file("zolt.count/x", "")},
       {"c", "in", "out"},
       named,
       1,
       kSavingCount,
       "zolt.count: Is a directory\n",
       {{"out", ""}}},
      // Only a regular file is read as the count: a FIFO without a writer
      // would wait forever, and a device could be endless.
      {"d alone with a FIFO as count file",
       {in, fifo("zolt.count")},
       {"d", "in", "out"},
       {},
       1,
       kReadingCount,
       "zolt.count: not a regular file\n",
       {{"out", ""}}},
      {"d alone with a count file linked to an endless device",
       {in, symlink("zolt.count", "/dev/zero")},
       {"d", "in", "out"},
       {},
       1,
       kReadingCount,
       "zolt.count: not a regular file\n",
       {{"out", ""}}},
      {"d alone with a count file linked to a regular file",
       {file("in", "xy"), file("saved", "7\n"), symlink("zolt.count", "saved")},
       {"d", "in", "out"},
       {},
       0,
       std::string(kReadingCount) + "in (2 bytes) -> out (2 bytes) in T seconds\n",
       "",
       {{"out", "x\x80"}}},

      // An input that shrinks while it is read: never a result of contents
      // that the file did not hold.
      {"c alone on an input that shrinks",
       {file("in", random_bytes(1 << 20, 7)), count},
       {"c", "in", "out"},
       shrinking,
       1,
       "",
       "in: changed size while it was read\n",
       {{"out", ""}, {"in", random_bytes(1 << 20, 7).substr(0, 1000)}}},
      {"c5 on an input that shrinks",
       {file("in", random_bytes(1 << 20, 7)), count},
       {"c5", "in", "out"},
       shrinking,
       1,
       "Compressing 5 times...\n",
       "in: changed size while it was read\n",
       {{"out", ""}, {"in", random_bytes(1 << 20, 7).substr(0, 1000)}}},
      {"d alone on an input that shrinks",
       {file("in", random_bytes(1 << 20, 7)), file("zolt.count", "9")},
       {"d", "in", "out"},
       shrinking,
       1,
       kReadingCount,
       "in: changed size while it was read\n",
       {{"out", ""}, {"in", random_bytes(1 << 20, 7).substr(0, 1000)}}},

      // Closed standard descriptors: the files opened in their place get
      // none of the messages, and writing the messages fails as it would on
      // the closed descriptor.
      {"standard input and output closed",
       {in},
       {"d5", "in", "out"},
       stdout_closed,
       1,
       "",
       "zolt: standard output: Bad file descriptor\n",
       {{"out", ""}}},
      {"all standard descriptors closed, c alone",
       {in, count},
       {"c", "in", "out"},
       all_closed,
       1,
       "",
       "",
       {{"out", ""}}},
      {"all standard descriptors closed, d alone without a count file",
       {in},
       {"d", "in", "out"},
       all_closed,
       1,
       "",
       "",
       {{"out", ""}}},
      // The reason given is the failure of standard output itself, found
      // with the mode's message, before the count file is read.
      {"standard output closed, d alone without a count file",
       {in},
       {"d", "in", "out"},
       only_stdout_closed,
       1,
       "",
       "zolt: standard output: Bad file descriptor\n",
       {{"out", ""}}},
      // A name that reopens a closed standard descriptor is not a file of
      // the user's: it is refused, not read as empty or written into nothing.
      {"standard input closed, /dev/stdin as input",
       {},
       {"d5", "/dev/stdin", "b"},
       stdin_closed,
       1,
       "",
       "/dev/stdin: standard input is closed\n",
       {}},
      {"standard output closed, /dev/stdout as output",
       {in},
       {"c5", "in", "/dev/stdout"},
       only_stdout_closed,
       1,
       "",
       "/dev/stdout: standard output is closed\n",
       {}},

      // The file standard output writes to is not also the output: the
      // number and the messages would be written over each other.
      {"standard output's file as output by name",
       {in},
       {"c5", "in", "g"},
       stdout_to_g,
       1,
       "",
       "zolt: output g is the same file as standard output\n",
       {{"g", ""}}},
      {"standard output's file as output through /dev/stdout",
       {in},
       {"c5", "in", "/dev/stdout"},
       stdout_to_g,
       1,
       "",
       "zolt: output /dev/stdout is the same file as standard output\n",
       {{"g", ""}}},

      // The count file as the output of the modes that use it.
      {"count file as output of d alone",
       {file("in", "x"), count},
       {"d", "in", "zolt.count"},
       {},
       1,
       "",
       "zolt: output zolt.count is the count file zolt.count\n",
       {}},
      {"count file by another path as output of c alone",
       {file("in", "x"), count},
       {"c", "in", "./zolt.count"},
       {},
       1,
       "",
       "zolt: output ./zolt.count is the count file zolt.count\n",
       {}},
      {"count file by symlink as output of d alone",
       {file("in", "x"), count, symlink("count-link", "zolt.count")},
       {"d", "in", "count-link"},
       {},
       1,
       "",
       "zolt: output count-link is the count file zolt.count\n",
       {}},
      // Creating the output would make it the count file.
      {"count file not there yet as output of d alone",
       {file("in", "x")},
       {"d", "in", "zolt.count"},
       {},
       1,
       "",
       "zolt: output zolt.count is the count file zolt.count\n",
       {}},
      {"symlink to the count file not there yet as output of d alone",
       {file("in", "x"), symlink("o", "zolt.count")},
       {"d", "in", "o"},
       {},
       1,
       "",
       "zolt: output o is the count file zolt.count\n",
       {}},
      {"two symlinks to the count file not there yet as output of c alone",
       {file("in", "x"), directory("sub"), symlink("o", "sub/p"), symlink("sub/p", "../zolt.count")},
       {"c", "in", "o"},
       {},
       1,
       "",
       "zolt: output o is the count file zolt.count\n",
       {}},
      {"count file not there yet as output of c alone",
       {file("in", "x"), directory("sub")},
       {"c", "in", "sub/../zolt.count"},
       {},
       1,
       "",
       "zolt: output sub/../zolt.count is the count file zolt.count\n",
       {}},
      // A device holds nothing to lose: it may be both input and output.
      {"a device as input and output",
       {count},
       {"c0", "/dev/null", "/dev/null"},
       {},
       0,
       "Compressing 0 times...\n/dev/null (0 bytes) -> /dev/null (0 bytes) in T seconds\n",
       "",
       {}},
  };

  // The input as the output, under each kind of second name, in every mode.
  const std::pair<const char*, const char*> second_names[] = {
      {"by name", "in"}, {"by another path", "./sub/../in"}, {"by hard link", "hard"}, {"by symlink", "soft"}};
  for (const auto& [how, output] : second_names) {
    for (const char* mode : {"c5", "d5", "c", "d"}) {
      cases.push_back({std::string(mode) + " with the input as output " + how,
                       {in, file("zolt.count", "1"), directory("sub"), hard_link("hard", "in"), symlink("soft", "in")},
                       {mode, "in", output},
                       {},
                       1,
                       "",
                       "zolt: output " + std::string(output) + " is the same file as input in\n",
                       {}});
    }
  }
  return cases;
}

class FaultRun : public Fault, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRun, LosesNothing) {
  const FaultCase& c = GetParam();
  for (const Node& n : c.before) make(n);
  auto expected = snapshot();
  const Result r = zolt(c.args, c.limits);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(timeless(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  for (const auto& [name, content] : c.changed) expected[name] = "file:" + content;
  expect_state(expected);
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultRun, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Inputs that are not regular files, or whose size is not known in advance,
// are read to their end like any file: the same run on a copy of the bytes in
// a regular file gives the same output and count.

struct StreamCase {
  const char* name;
  std::vector<std::string> args;  // "IN" stands for the input's name
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreamCases[] = {
    {"cN", {"c100", "IN", "out"}},
    {"c_alone", {"c", "IN", "out"}},
    {"dN", {"d100", "IN", "out"}},
    {"d_alone", {"d", "IN", "out"}},
};

class StreamInput : public Fault, public testing::WithParamInterface<StreamCase> {
 protected:
  std::vector<std::string> args_for(const std::string& input) const {
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
      if (a == "IN") a = input;
    }
    return args;
  }
};

TEST_P(StreamInput, IsReadToItsEnd) {
  // Many times a pipe's buffer, so that it arrives in many reads.
  const std::string data = random_bytes(1 << 20, 11);
  put("in", data);
  put("zolt.count", "12345678901234567890");
  const Result reference = zolt(args_for("in"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string out = get("out"), count = get("zolt.count");
  fs::remove(path("in"));

  for (const char* via : {"pipe", "fifo"}) {
    SCOPED_TRACE(via);
    put("zolt.count", "12345678901234567890");
    put("out", "stale");
    const std::string input = std::string(via) == "pipe" ? "/dev/stdin" : "fifo";
    Result r;
    if (input == "/dev/stdin") {
      Limits piped;
      piped.stdin_data = data;
      r = zolt(args_for(input), piped);
    } else {
      const harness::FifoWriter writer(path(input), data);
      r = zolt(args_for(input));
      fs::remove(path(input));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string report = timeless(reference.out);
    report.replace(report.find("in ("), 2, input);
    EXPECT_EQ(timeless(r.out), report);
    EXPECT_TRUE(get("out") == out);
    EXPECT_EQ(get("zolt.count"), count);
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, StreamInput, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose size is reported as 0 but which has content.
TEST_F(Fault, FileWithUnknownSizeIsReadToItsEnd) {
  struct stat st {};
  ASSERT_EQ(stat("/proc/version", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const std::string content = harness::read_file("/proc/version");
  ASSERT_FALSE(content.empty());
  const Result r = zolt({"c0", "/proc/version", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("out"), content);
  EXPECT_EQ(timeless(r.out), "Compressing 0 times...\n/proc/version (" + std::to_string(content.size()) +
                                 " bytes) -> out (" + std::to_string(content.size()) + " bytes) in T seconds\n");
}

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

}  // namespace

namespace {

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
// A pseudo-file whose size the kernel makes up (sysfs says 4096 bytes for a
// few dozen) is read like a pipe, in every mode: the same run on a copy of
// its bytes in a regular file gives the same output and count.

TEST_F(Fault, PseudoFileWithAMadeUpSizeIsReadToItsEnd) {
  const char* const pseudo = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st {};
  if (stat(pseudo, &st) != 0) GTEST_SKIP() << pseudo << " is not there";
  const std::string content = harness::read_file(pseudo);
  ASSERT_FALSE(content.empty());
  for (const char* mode : {"c0", "c5", "c", "d0", "d5", "d"}) {
    SCOPED_TRACE(mode);
    put("copy", content);
    put("zolt.count", "77");
    const Result reference = zolt({mode, "copy", "out"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string out = get("out"), count = get("zolt.count");
    put("zolt.count", "77");
    const Result r = zolt({mode, pseudo, "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string report = timeless(reference.out);
    report.replace(report.find("copy ("), 4, pseudo);
    EXPECT_EQ(timeless(r.out), report);
    EXPECT_TRUE(get("out") == out);
    EXPECT_EQ(get("zolt.count"), count);
  }
}

// A count file that is a link to such a pseudo-file is read to its end as
// well, not refused as having changed size: d alone gives what it gives
// with a copy of the pseudo-file's digits.  procfs says 0 bytes, sysfs 4096.
TEST_F(Fault, CountFileLinkedToAPseudoFileIsReadToItsEnd) {
  bool any = false;
  for (const char* pseudo : {"/proc/sys/kernel/pid_max", "/sys/devices/system/cpu/possible",
                             "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"}) {
    SCOPED_TRACE(pseudo);
    struct stat st {};
    if (stat(pseudo, &st) != 0) continue;
    any = true;
    put("in", k0005);
    put("zolt.count", harness::read_file(pseudo));
    const Result reference = zolt({"d", "in", "out"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string out = get("out");
    fs::remove(path("zolt.count"));
    fs::create_symlink(pseudo, path("zolt.count"));
    const Result r = zolt({"d", "in", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE(get("out") == out);
    fs::remove(path("zolt.count"));
  }
  if (!any) GTEST_SKIP() << "none of the pseudo-files is there";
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
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    run_and_check(reference);
    std::fflush(stdout);
    umount(path("").c_str());
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the run in its own mount namespace failed (above)";
}

INSTANTIATE_TEST_SUITE_P(Fault, FailsBeforeConverting, testing::ValuesIn(kEarlyFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Two files on two devices may have the same inode number: they are still
// two files, and one may be the output of the other.  Needs root, for two
// fresh tmpfs mounts in a private mount namespace.
TEST_F(Fault, SameInodeOnAnotherDeviceIsAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const pid_t child = fork();
  if (child == 0) {
    // In a child: the mounts vanish with its namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    for (const char* d : {"a", "b"}) {
      fs::create_directory(path(d));
      if (mount("tmpfs", path(d).c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    }
    put("a/in", k0005);
    put("b/out", "earlier");
    struct stat in {
    }, out{};
    if (stat(path("a/in").c_str(), &in) != 0 || stat(path("b/out").c_str(), &out) != 0) _exit(2);
    if (in.st_ino != out.st_ino) _exit(78);  // nothing to show on this kernel
    const Result r = zolt({"c5", "a/in", "b/out"});
    const bool ok =
        r.status == 0 && r.err.empty() && get("b/out") == std::string("\x00\x00", 2) && get("a/in") == k0005;
    if (!ok) std::fprintf(stderr, "status %d, stderr %s\n", r.status, r.err.c_str());
    umount(path("a").c_str());
    umount(path("b").c_str());
    _exit(ok ? 0 : 1);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no private mount namespace here";
  if (WEXITSTATUS(ws) == 78) GTEST_SKIP() << "the two first files did not share an inode number";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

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
