// The built program, run end to end in a scratch directory: exact standard
// output and error, exit status, and every file before and after.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature.
// OutOfMemoryEndsCleanly consults the flag.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested under its own #if because a preprocessor without __has_feature could
// not parse the call, even to the right of a defined() check.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Binary mode keeps the bytes as they are. A file that cannot be opened yields the empty string,
// so a caller that must tell a missing file from an empty one has to ask exists() first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file or replaces its content, writing by the string's length, so NUL bytes go
// through. The parent directory must already exist.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// What one run of the program gets beyond its arguments. A member left unset leaves that aspect of
// the child as it was inherited, or for stdout_to, captured.
struct Limits {
  std::optional<rlim_t> file_size;     // RLIMIT_FSIZE, bytes
  std::optional<rlim_t> address_space; // RLIMIT_AS, bytes
  std::optional<std::string> stdin_pipe;  // fed through a pipe
  std::optional<std::string> stdout_to;   // a path instead of the capture
};

struct Result {
  // Stays -1 when the pipe could not be set up and no child was started. 120, 121 and 122 come
  // from the child's own setup in zolt(): chdir, opening the captures, and exec.
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

// Gives each test a fresh directory with the program's working directory one level below it. The
// captured streams lie in root_, beside dir_, so listing() shows just what the test and the
// program put there.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string, and
    // tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "zolt-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "work";
    fs::create_directory(dir_);
  }
  // Removing root_ takes the captured streams and the working directory with it.
  void TearDown() override { fs::remove_all(root_); }

  fs::path path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& content) const { write_file(path(name), content); }
  std::string get(const std::string& name) const { return read_file(path(name)); }
  // symlink_status looks at the name itself without following it, so a dangling symbolic link
  // counts as present.
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }

  // Names in the working directory, to see that nothing was left behind.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the program once in dir_ and waits for it. Its streams go to files instead of pipes, so
  // the parent can simply wait and read afterwards, with no risk of the child blocking on a full
  // pipe. Each run truncates the captures of the one before.
  Result zolt(const std::vector<std::string>& args, const Limits& limits = {}) const {
    const fs::path out_file = root_ / "stdout", err_file = root_ / "stderr";
    int in_pipe[2] = {-1, -1};
    if (limits.stdin_pipe) {
      if (pipe(in_pipe) != 0) return {};
      // Small enough for the pipe's buffer: written before the child runs.
      if (write(in_pipe[1], limits.stdin_pipe->data(), limits.stdin_pipe->size()) < 0) return {};
      // Closed before the fork so that no copy of the write end is left: while the child held one
      // itself, its read of standard input would never reach the end.
      close(in_pipe[1]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // From here on the child leaves through _exit, not exit, so it neither flushes stdio buffers
      // copied from the test process nor runs that process's exit handlers. The chdir lets
      // arguments such as "in" name files in dir_.
      if (chdir(dir_.c_str()) != 0) _exit(120);
      const std::string out_path = limits.stdout_to.value_or(out_file.string());
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(121);
      dup2(out, 1);
      dup2(err, 2);
      if (limits.stdin_pipe) dup2(in_pipe[0], 0);
      // Fixes the permissions of files the program creates, whatever umask the tests were started
      // with: 0666 becomes 0644, which CountFileIsReplacedWithUsualPermissions relies on.
      umask(022);
      // An ignored signal stays ignored across exec. Had the test process inherited SIG_IGN, an
      // oversized write would just fail with an error, and the tests could not tell whether the
      // program copes with the signal.
      signal(SIGXFSZ, SIG_DFL);  // the program must look after it itself
      if (limits.file_size) {
        // Soft and hard limit are both set, so an unprivileged program cannot raise its own limit
        // again. The limit counts for each file separately, the captured streams included.
        const rlimit r{*limits.file_size, *limits.file_size};
        setrlimit(RLIMIT_FSIZE, &r);
      }
      if (limits.address_space) {
        const rlimit r{*limits.address_space, *limits.address_space};
        setrlimit(RLIMIT_AS, &r);
      }
      // execv wants pointers to non-const char but does not modify the strings, hence the casts.
      // The first entry is argv[0], so args holds just what a user would type after the program's
      // name.
      std::vector<char*> argv{const_cast<char*>(ZOLT_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ZOLT_BINARY, argv.data());
      // Reached only if execv fails, since on success it does not return.
      _exit(122);
    }
    if (limits.stdin_pipe) close(in_pipe[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    Result r;
    // The shell's convention: a run killed by SIGABRT (6), say, gives 134, which cannot pass for
    // the expected 0 or 1.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    // With standard output sent elsewhere the capture was not written in this run, and could still
    // hold the text of an earlier one.
    r.out = limits.stdout_to ? "" : read_file(out_file);
    r.err = read_file(err_file);
    return r;
  }

  fs::path root_, dir_;
};

// The seconds of the report line vary; everything else is exact.
std::string timeless(const std::string& out) {
  // Demands exactly two decimals and the end of the line. A time in another format is left
  // standing and fails the comparison.
  static const std::regex seconds(" in [0-9]+\\.[0-9][0-9] seconds\n");
  return std::regex_replace(out, seconds, " in T seconds\n");
}

// Expected on standard output, not standard error, together with status 1.
const std::string kUsage =
    "\n"
    "\n"
    "Usage: zolt command input output\n"
    "Commands are:\n"
    "  cN - to compress N times (for example c100)\n"
    "  c  - to compress to 0 bytes and save N to file zolt.count\n"
    "  dN - to decompress N times\n"
    "  d  - to decompress and get N from zolt.count\n";

// Each byte plus one is a digit in base 256, first byte highest: (0+1)*256 + (5+1) = 262, and the
// empty file is 0. Compressing N times subtracts N: 262 - 5 = 257 is 00 00, and 262 - 6 = 256 is
// the single byte FF. The length is given because the string starts with a NUL.
const std::string k0005("\x00\x05", 2);  // the value 262

struct GoldenCase {
  const char* name;
  // The count's characters are not checked for being digits; each contributes its code minus 48.
  // "ompress" thus gives 63, 61, 64, 66, 53, 67, 67 in decimal places, together 69812037, exactly
  // the value of the bytes 03 28 3E 44 in that case, so the output is empty.
  std::vector<std::string> args;
  // File names relative to the working directory. A name with a slash, such as "dir/x", is also
  // how a case gets a directory called "dir".
  std::map<std::string, std::string> before;
  int status;
  std::string out, err;
  // Only the names listed here are checked, so a case that cares about its input surviving has to
  // list it again.
  std::map<std::string, std::optional<std::string>> after;  // nullopt: absent
};

// Runs whose whole effect is the files before and after, the two streams and
// the status.  Every input is in the working directory.
const GoldenCase kGoldenCases[] = {
    // The worked example on 00 05, whose value is 262.
    {"c5", {"c5", "in", "out"}, {{"in", k0005}}, 0,
     "Compressing 5 times...\nin (2 bytes) -> out (2 bytes) in T seconds\n", "",
     {{"out", std::string("\x00\x00", 2)}, {"in", k0005}}},
    {"c6", {"c6", "in", "out"}, {{"in", k0005}}, 0,
     "Compressing 6 times...\nin (2 bytes) -> out (1 bytes) in T seconds\n", "", {{"out", "\xff"}}},
    {"c262", {"c262", "in", "out"}, {{"in", k0005}}, 0,
     "Compressing 262 times...\nin (2 bytes) -> out (0 bytes) in T seconds\n", "", {{"out", ""}}},
    {"c263 is refused", {"c263", "in", "out"}, {{"in", k0005}, {"out", "old"}}, 1,
     "Compressing 263 times...\nCan only compress 262 times\nin (2 bytes) -> out (0 bytes) in T seconds\n",
     "", {{"out", ""}, {"in", k0005}}},
    {"d7", {"d7", "in", "out"}, {{"in", k0005}}, 0,
     "Decompressing 7 times...\nin (2 bytes) -> out (2 bytes) in T seconds\n", "",
     {{"out", std::string("\x00\x0c", 2)}}},
    {"c alone", {"c", "in", "out"}, {{"in", k0005}, {"zolt.count", "999"}}, 0,
     "Compressing N times and saving N in zolt.count...\nin (2 bytes) -> out (0 bytes) in T seconds\n", "",
     {{"out", ""}, {"zolt.count", "262"}}},
    {"d alone", {"d", "in", "out"}, {{"in", ""}, {"zolt.count", "262"}}, 0,
     "Reading number of times to decompress from zolt.count...\nin (0 bytes) -> out (2 bytes) in T seconds\n",
     "", {{"out", k0005}, {"zolt.count", "262"}}},
    // Counts of zero, tiny inputs, counts as typed.
    {"c alone, empty input", {"c", "in", "out"}, {{"in", ""}, {"zolt.count", "5"}}, 0,
     "Compressing N times and saving N in zolt.count...\nin (0 bytes) -> out (0 bytes) in T seconds\n", "",
     {{"out", ""}, {"zolt.count", ""}}},
    {"c0", {"c0", "in", "out"}, {{"in", "abc"}}, 0,
     "Compressing 0 times...\nin (3 bytes) -> out (3 bytes) in T seconds\n", "", {{"out", "abc"}}},
    {"d0", {"d0", "in", "out"}, {{"in", "abc"}}, 0,
     "Decompressing 0 times...\nin (3 bytes) -> out (3 bytes) in T seconds\n", "", {{"out", "abc"}}},
    {"c1 on 00", {"c1", "in", "out"}, {{"in", std::string(1, '\0')}}, 0,
     "Compressing 1 times...\nin (1 bytes) -> out (0 bytes) in T seconds\n", "", {{"out", ""}}},
    {"c1 on FF", {"c1", "in", "out"}, {{"in", "\xff"}}, 0,
     "Compressing 1 times...\nin (1 bytes) -> out (1 bytes) in T seconds\n", "", {{"out", "\xfe"}}},
    {"c1 on 00 00", {"c1", "in", "out"}, {{"in", std::string(2, '\0')}}, 0,
     "Compressing 1 times...\nin (2 bytes) -> out (1 bytes) in T seconds\n", "", {{"out", "\xff"}}},
    {"c2 on 00 is refused", {"c2", "in", "out"}, {{"in", std::string(1, '\0')}}, 1,
     "Compressing 2 times...\nCan only compress 1 times\nin (1 bytes) -> out (0 bytes) in T seconds\n", "",
     {{"out", ""}}},
    {"c5 on empty is refused", {"c5", "in", "out"}, {{"in", ""}}, 1,
     "Compressing 5 times...\nCan only compress  times\nin (0 bytes) -> out (0 bytes) in T seconds\n", "",
     {{"out", ""}}},
    {"c007", {"c007", "in", "out"}, {{"in", "\x10"}}, 0,
     "Compressing 007 times...\nin (1 bytes) -> out (1 bytes) in T seconds\n", "", {{"out", "\x09"}}},
    {"compress takes 'ompress' as its count", {"compress", "in", "out"}, {{"in", "\x03\x28\x3e\x44"}}, 0,
     "Compressing ompress times...\nin (4 bytes) -> out (0 bytes) in T seconds\n", "", {{"out", ""}}},
    {"d alone skips the count file's newline", {"d", "in", "out"}, {{"in", "\x01"}, {"zolt.count", "1 2\n"}}, 0,
     "Reading number of times to decompress from zolt.count...\nin (1 bytes) -> out (1 bytes) in T seconds\n",
     "", {{"out", "\x0d"}}},
    {"d alone, empty count", {"d", "in", "out"}, {{"in", "xy"}, {"zolt.count", ""}}, 0,
     "Reading number of times to decompress from zolt.count...\nin (2 bytes) -> out (2 bytes) in T seconds\n",
     "", {{"out", "xy"}}},
    {"d alone, count without digits", {"d", "in", "out"}, {{"in", "xy"}, {"zolt.count", "none\n"}}, 0,
     "Reading number of times to decompress from zolt.count...\nin (2 bytes) -> out (2 bytes) in T seconds\n",
     "", {{"out", "xy"}}},
    // The command line: no file is touched.
    {"two arguments", {"c5", "in"}, {{"in", "x"}}, 1, kUsage, "", {{"in", "x"}}},
    {"four arguments", {"c5", "in", "out", "more"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"no arguments", {}, {}, 1, kUsage, "", {}},
    {"upper-case C", {"C5", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"upper-case D", {"D", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"empty command word", {"", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    {"other letter", {"x5", "in", "out"}, {{"in", "x"}}, 1, kUsage, "", {{"out", std::nullopt}}},
    // Files that cannot be used.
    {"missing input", {"c5", "nope", "out"}, {}, 1, "", "nope: No such file or directory\n",
     {{"out", std::nullopt}}},
    {"directory as input", {"c5", "dir", "out"}, {{"dir/x", "x"}}, 1, "", "dir: Is a directory\n",
     {{"out", std::nullopt}}},
    {"output in a missing directory", {"c5", "in", "nowhere/out"}, {{"in", "x"}}, 1, "",
     "nowhere/out: No such file or directory\n", {{"in", "x"}}},
    {"directory as output", {"d5", "in", "dir"}, {{"in", "x"}, {"dir/x", "x"}}, 1, "", "dir: Is a directory\n",
     {{"in", "x"}}},
    {"d alone without a count file", {"d", "in", "out"}, {{"in", "x"}}, 1,
     "Reading number of times to decompress from zolt.count...\n", "zolt.count: No such file or directory\n",
     {{"out", ""}, {"in", "x"}}},
    {"d alone with a directory as count file", {"d", "in", "out"}, {{"in", "x"}, {"zolt.count/x", ""}}, 1,
     "Reading number of times to decompress from zolt.count...\n", "zolt.count: Is a directory\n",
     {{"out", ""}}},
    {"c alone onto a directory as count file", {"c", "in", "out"}, {{"in", "x"}, {"zolt.count/x", ""}}, 1,
     "Compressing N times and saving N in zolt.count...\n", "zolt.count: Is a directory\n",
     {{"out", ""}, {"zolt.count/x", ""}}},
    // The same file as input and output, and the count file as output.
    {"input as output", {"c5", "in", "in"}, {{"in", k0005}}, 1, "",
     "zolt: output in is the same file as input in\n", {{"in", k0005}}},
    {"input as output by another path", {"d5", "in", "./sub/../in"}, {{"in", k0005}, {"sub/x", ""}}, 1, "",
     "zolt: output ./sub/../in is the same file as input in\n", {{"in", k0005}}},
    {"count file as output of d", {"d", "in", "zolt.count"}, {{"in", "x"}, {"zolt.count", "12"}}, 1, "",
     "zolt: output zolt.count is the count file zolt.count\n", {{"zolt.count", "12"}, {"in", "x"}}},
    {"count file as output of c", {"c", "in", "./zolt.count"}, {{"in", "x"}, {"zolt.count", "12"}}, 1, "",
     "zolt: output ./zolt.count is the count file zolt.count\n", {{"zolt.count", "12"}}},
    {"count file as output of cN is a file like any other", {"c1", "in", "zolt.count"},
     {{"in", "\x05"}, {"zolt.count", "12"}}, 0,
     "Compressing 1 times...\nin (1 bytes) -> zolt.count (1 bytes) in T seconds\n", "",
     {{"zolt.count", "\x04"}}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public Scratch, public testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, Run) {
  const GoldenCase& c = GetParam();
  for (const auto& [name, content] : c.before) {
    // Makes the directories for names like "zolt.count/x"; for a plain name the parent is the
    // working directory, and nothing happens.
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
      // Needed before the comparison, because get() returns "" for a missing file too and an
      // expected empty file would seem to be there.
      ASSERT_TRUE(exists(name));
      // PrintToString escapes unprintable bytes, so a mismatch in binary content can be read in
      // the failure message.
      EXPECT_EQ(testing::PrintToString(get(name)), testing::PrintToString(*content));
    }
  }
  // A leftover would carry the count file's name plus a dot and a suffix. The finished
  // "zolt.count" has no second dot and passes.
  for (const auto& name : listing()) EXPECT_EQ(name.find("zolt.count."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Cli, Golden, testing::ValuesIn(kGoldenCases), [](const auto& info) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores in parameter names and requires them
  // to be unique. Two cases whose names differ just in punctuation would therefore collide.
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// ---------------------------------------------------------------------------
// Round trips through every mode.

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    // A linear congruential generator with unsigned wraparound: the same seed gives the same bytes
    // on each call, so a test can regenerate its input instead of keeping a copy.
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the lowest bits of such a generator repeat after very short periods.
    ch = static_cast<char>(seed >> 16);
  }
  return s;
}

// The runs build on each other: "c" leaves the count in zolt.count, and the "d" after it reads it
// from there. The 5000 zero bytes are the smallest value of that length, so subtracting shortens
// them to 4999 bytes and adding has to grow them back.
TEST_F(Scratch, RoundTripsGiveBackEveryByte) {
  const std::string inputs[] = {random_bytes(100000, 7), std::string(5000, '\0'), std::string(5000, '\xff'),
                                std::string(1, '\0')};
  for (const std::string& input : inputs) {
    put("in", input);
    ASSERT_EQ(zolt({"c", "in", "zero"}).status, 0);
    EXPECT_EQ(get("zero"), "");
    ASSERT_EQ(zolt({"d", "zero", "back"}).status, 0);
    // Compared as a bool, so that a failure does not print 100000 bytes.
    EXPECT_TRUE(get("back") == input);
    // The count lies between 2^63 and 2^64, beyond a signed 64-bit integer. The smallest value of
    // nine bytes is about 1.85e19, so an input of more than 8 bytes can be compressed this often.
    // The single zero byte has value 1 and is refused.
    ASSERT_EQ(zolt({"c12345678901234567890", "in", "less"}).status, input.size() > 8 ? 0 : 1);
    if (input.size() > 8) {
      ASSERT_EQ(zolt({"d12345678901234567890", "less", "back"}).status, 0);
      EXPECT_TRUE(get("back") == input);
    }
  }
}

TEST_F(Scratch, CountFileIsReplacedWithUsualPermissions) {
  put("in", "abc");
  put("zolt.count", "old");
  // Permissions a new file would not get under umask 022. Writing into the old file would keep
  // 0600, so the check for 0644 below shows that it was replaced.
  chmod(path("zolt.count").c_str(), 0600);
  ASSERT_EQ(zolt({"c", "in", "out"}).status, 0);
  EXPECT_EQ(get("zolt.count"), "6447972");  // (0x61+1)*65536 + (0x62+1)*256 + 0x63+1
  struct stat st {};
  ASSERT_EQ(stat(path("zolt.count").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // as a newly created file under umask 022
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
}

TEST_F(Scratch, InputFromAPipeIsReadToItsEnd) {
  Limits piped;
  piped.stdin_pipe = std::string("\x00\x05", 2);
  // A pipe has no size to ask for beforehand; the report must still say 2 bytes. The result equals
  // that of the golden case c6.
  const Result r = zolt({"c6", "/dev/stdin", "out"}, piped);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(timeless(r.out), "Compressing 6 times...\n/dev/stdin (2 bytes) -> out (1 bytes) in T seconds\n");
  EXPECT_EQ(get("out"), "\xff");
}

// Long conversions draw a progress line, but only on a terminal.
TEST_F(Scratch, StandardErrorStaysEmptyWhenNotATerminal) {
  // 3 MiB, to make the conversions long. zolt() sends standard error to a regular file, so it is
  // not a terminal here.
  const std::string input = random_bytes(3 << 20, 11);
  put("in", input);
  const Result c = zolt({"c", "in", "zero"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  const Result d = zolt({"d", "zero", "back"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(get("back") == input);
}

TEST_F(Scratch, SameFileThroughLinksIsRefused) {
  put("in", k0005);
  // A hard link is a second name for the same file, with no link to resolve: comparing paths, even
  // resolved ones, would not reveal it.
  ASSERT_EQ(link(path("in").c_str(), path("hard").c_str()), 0);
  // The target is relative to the link's own directory, so it means the "in" beside it.
  fs::create_symlink("in", path("soft"));
  for (const char* output : {"hard", "soft"}) {
    for (const char* mode : {"c5", "d5", "c", "d"}) {
      SCOPED_TRACE(std::string(mode) + " onto " + output);
      // Set anew for each run, so that a changed count is blamed on the mode that changed it.
      put("zolt.count", "1");
      const Result r = zolt({mode, "in", output});
      EXPECT_EQ(r.status, 1);
      // The refusal comes before the first progress message, and, as the checks below show, before
      // the input is truncated or the count touched.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zolt: output " + std::string(output) + " is the same file as input in\n");
      EXPECT_EQ(get("in"), k0005);
      EXPECT_EQ(get("zolt.count"), "1");
    }
  }
  fs::create_symlink("zolt.count", path("count-link"));
  const Result r = zolt({"d", "in", "count-link"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt: output count-link is the count file zolt.count\n");
  EXPECT_EQ(get("zolt.count"), "1");
}

// ---------------------------------------------------------------------------
// Failed writes: reported under the file's name, status 1, nothing lost.

TEST_F(Scratch, OutputOnAFullDevice) {
  put("in", k0005);
  for (const char* mode : {"c5", "d5"}) {
    // /dev/full can be opened like a file but fails writes with ENOSPC. Both modes leave two bytes
    // to write (values 257 and 267); an empty result would not provoke the error.
    const Result r = zolt({mode, "in", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
    EXPECT_EQ(r.out.find(" -> "), std::string::npos);  // no report line for a failed run
    EXPECT_EQ(get("in"), k0005);
  }
}

TEST_F(Scratch, StandardOutputOnAFullDevice) {
  put("in", k0005);
  Limits full;
  // Here the output file itself can be written and only the messages fail; that alone must turn
  // the status to 1.
  full.stdout_to = "/dev/full";
  const Result r = zolt({"d5", "in", "out"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt: standard output: No space left on device\n");
}

TEST_F(Scratch, OutputOverTheFileSizeLimitIsEmptied) {
  put("in", random_bytes(20000, 3));
  Limits small;
  // The result of c5 is still about 20000 bytes, well past 4096. Status 1 also shows that SIGXFSZ
  // did not end the program, which would give 128 plus its number.
  small.file_size = 4096;
  const Result r = zolt({"c5", "in", "out"}, small);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "out: File too large\n");
  EXPECT_EQ(get("out"), "");  // never a partial file that looks finished
  EXPECT_TRUE(get("in") == random_bytes(20000, 3));
}

TEST_F(Scratch, CountFileOverTheFileSizeLimitKeepsTheEarlierCount) {
  // 20000 bytes times log10(256), about 2.41, gives the digits. The output of "c" is empty, so the
  // count is the one file to hit the limit.
  put("in", random_bytes(20000, 4));  // about 48000 digits
  put("zolt.count", "4242");
  Limits small;
  small.file_size = 4096;
  const Result r = zolt({"c", "in", "out"}, small);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt.count: File too large\n");
  EXPECT_EQ(get("zolt.count"), "4242");
  // "out" remains as an empty file, but no partly written count is left under another name.
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
}

TEST_F(Scratch, OutOfMemoryEndsCleanly) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  put("in", random_bytes(24 << 20, 5));
  put("zolt.count", "4242");
  struct Case {
    const char* mode;
    rlim_t limit;
  };
  // While reading the input, and while converting it to decimal.
  for (const Case& c : {Case{"c100", 30u << 20}, Case{"c", 80u << 20}}) {
    SCOPED_TRACE(c.mode);
    Limits tight;
    tight.address_space = c.limit;
    const Result r = zolt({c.mode, "in", "out"}, tight);
    // An uncaught std::bad_alloc would abort and give 134, a kill by the system 137; 1 means that
    // the program reported the failure itself.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zolt: out of memory\n");
    EXPECT_EQ(get("zolt.count"), "4242");
    EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
  }
}

}  // namespace
