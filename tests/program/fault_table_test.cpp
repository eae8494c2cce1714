// Faults met by the built program, end to end, as a table of runs whose whole
// effect is the status, the two streams and the files: inputs and outputs
// that cannot be used, a full device, a file-size limit, the same file under
// two names, odd count files, closed standard descriptors.  The fixture and
// what every case checks are in fault.h.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"

namespace fault {
namespace {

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

}  // namespace
}  // namespace fault
