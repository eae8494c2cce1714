// The built program, run end to end in a scratch directory: its standard
// output and error, its exit status, and the files before and after.  Shared
// by the command-line tests and the fault-injection tests.

#ifndef ZOLT_TESTS_HARNESS_H
#define ZOLT_TESTS_HARNESS_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The built program.
extern const char* const kBinary;

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

// n pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

// The seconds of the report line vary; everything else is exact.
std::string timeless(const std::string& out);

// How the program is started.
struct Limits {
  std::optional<rlim_t> file_size;        // RLIMIT_FSIZE, bytes
  std::optional<rlim_t> address_space;    // RLIMIT_AS, bytes
  std::optional<rlim_t> data;             // RLIMIT_DATA, bytes
  std::optional<std::string> stdin_data;  // fed through a pipe by a writer process
  // When not 0, stdin_data is fed in pieces of this many bytes (at most
  // the pipe's buffer), each written at once when the pipe is empty: a
  // program that asks for at least a piece at a time reads exactly the
  // pieces, not whatever the writer has written so far.
  std::size_t stdin_piece = 0;
  std::optional<std::string> stdout_to;   // a path instead of the capture
  bool stdout_reader_gone = false;        // instead, a pipe whose reader has closed it
  std::vector<int> closed;                // standard descriptors left closed
  std::vector<int> ignored;               // signals ignored from the start, as nohup does
  std::optional<rlim_t> stack;            // RLIMIT_STACK, bytes
  std::optional<rlim_t> open_files;       // RLIMIT_NOFILE
  std::optional<unsigned> cpus;           // pinned to the first this many CPUs it may run on, as taskset
  int stderr_fd = -1;                     // a descriptor of the caller's as standard error
  // Faults injected into the program's system calls (tests/inject.cpp):
  // its ZOLT_INJECT_* settings, without the prefix ("CHANGE" -> "in:truncate:100").
  std::map<std::string, std::string> inject;
};

struct Result {
  int status = -1;         // the exit status, or -1 when it did not exit
  int signal = 0;          // the signal that ended it, or 0 when it exited
  int wait_status = 0;     // as waitpid gave it
  double cpu_seconds = 0;  // the processor time it used, user and system
  std::string out, err;
};

// Whether r ended by sig itself, as the kernel tells (not by an exit with
// status 128 + sig, which a shell shows the same way).
testing::AssertionResult ended_by(const Result& r, int sig);

// Runs body in a child process that has a mount namespace of its own, its
// mounts private, so that whatever it mounts vanishes with it, and ends the
// child with body's result, its output flushed (kNoMountNamespace when no
// such namespace can be made here, which the caller skips on).  Returns the
// child's wait status.  What body fails with gtest's macros is printed
// there as it happens: body returns non-zero for it (HasFailure()).
constexpr int kNoMountNamespace = 77;
int in_mount_namespace(const std::function<int()>& body);

// A program started and not yet waited for.
struct Running {
  pid_t pid = -1;
  pid_t feeder = -1;  // the writer of its standard input, if any
};

// Writes data into a FIFO from a child process once a reader opens it.  The
// writer is ended and reaped on destruction, should no reader ever come.
class FifoWriter {
 public:
  FifoWriter(const fs::path& fifo, const std::string& data);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  pid_t pid_ = -1;
};

// A pseudo-terminal, to be the program's standard error: everything shown on
// it is collected by a thread until no one holds the terminal's side.
class Terminal {
 public:
  // columns: the width the terminal reports (TIOCGWINSZ), 0 for the default.
  explicit Terminal(unsigned short columns = 0);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The terminal's side, for Limits::stderr_fd.
  int fd() const { return terminal_; }
  // What has been shown so far.
  std::string screen();
  // Everything shown, once every program that had the terminal has ended.
  std::string close();

 private:
  int master_ = -1, terminal_ = -1;
  std::mutex mutex_;
  std::string screen_;
  std::thread reader_;
};

class Scratch : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& content) const;
  std::string get(const std::string& name) const { return read_file(path(name)); }
  bool exists(const std::string& name) const;

  // Names in the working directory, to see that nothing was left behind.
  std::vector<std::string> listing() const;

  // Everything under the working directory, by relative path: "file:" and
  // the content, "dir", "link:" and the target, or "fifo".
  std::map<std::string, std::string> snapshot() const;

  Running start(const std::vector<std::string>& args, const Limits& limits = {}) const;
  Result finish(const Running& run) const;
  Result zolt(const std::vector<std::string>& args, const Limits& limits = {}) const {
    return finish(start(args, limits));
  }
  // What the program has printed on standard output so far.
  std::string output_so_far() const { return read_file(root_ / "stdout"); }

  fs::path root_, dir_;
};

}  // namespace harness

#endif  // ZOLT_TESTS_HARNESS_H
