/*
 * Drives the built program as a child process and gathers what it left behind. The test process
 * prepares a temporary directory, forks an optional process that feeds standard input, then forks
 * a second child that applies redirections, signal dispositions and resource limits before it
 * executes the program. Output goes to files beside the working directory, which are read back
 * after the program has been reaped. Starting and finishing are separate steps, so a test can act
 * on a program while it runs. Fork children here leave through _exit, so they never run the test
 * process's exit handlers.
 */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace harness {

const char* const kBinary = ZOLT_BINARY;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    // The unsigned product wraps modulo 2^32, and the byte comes from bits 16 to 23 because the
    // low bits of such a generator repeat quickly. Seed 1 becomes 0x41C67EA6, so the first byte is
    // 0xC6.
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 16);
  }
  return s;
}

std::string timeless(const std::string& out) {
  // Exactly two decimals and the line's end must match: " in 0.42 seconds\n" becomes " in T
  // seconds\n", while a time printed with three decimals stays as it is and shows up in a
  // comparison.
  static const std::regex seconds(" in [0-9]+\\.[0-9][0-9] seconds\n");
  return std::regex_replace(out, seconds, " in T seconds\n");
}

namespace {

// Writes all of data to fd and ends the process; a reader that goes away
// early ends it too.  With a piece (not 0), in pieces of that many bytes,
// each written when the pipe fd writes to is empty, in one write, which a
// reader sees whole: the pipe's buffer is made to hold a piece, and the
// pipe holds nothing else then.
[[noreturn]] void write_and_exit(int fd, const std::string& data, std::size_t piece = 0) {
  // With the signal ignored, a vanished reader makes write fail, and the loop below leaves with
  // status 1.
  signal(SIGPIPE, SIG_IGN);
  if (piece && fcntl(fd, F_GETPIPE_SZ) < static_cast<int>(piece) && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(piece)) < 0) {
    _exit(1);
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // Ten bytes with a piece of 4 go out as 4, 4 and 2.
    const ssize_t n = write(fd, p, piece ? std::min(piece, left) : left);
    if (n <= 0) _exit(1);
    p += n;
    left -= static_cast<std::size_t>(n);
    // Starts at 1 to force a first query; after that queued holds the bytes still unread, polled
    // until the reader has drained them. Without a piece the loop is skipped.
    for (int queued = piece ? 1 : 0; queued > 0;) {
      if (ioctl(fd, FIONREAD, &queued) != 0) _exit(1);
      if (queued > 0) usleep(100);
    }
  }
  _exit(0);
}

}  // namespace

FifoWriter::FifoWriter(const fs::path& fifo, const std::string& data) {
  if (mkfifo(fifo.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << fifo;
  pid_ = fork();
  // Opening a FIFO for writing blocks until it has a reader, so it happens in the child and the
  // constructor returns at once.
  if (pid_ == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);  // waits for the reader
    if (fd < 0) _exit(1);
    write_and_exit(fd, data);
  }
}

FifoWriter::~FifoWriter() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Terminal::Terminal(unsigned short columns) {
  // O_NOCTTY keeps the pair from becoming the test process's controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return;
  }
  terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  if (terminal_ < 0) ADD_FAILURE() << "cannot open " << ptsname(master_);
  if (columns > 0) {
    const winsize size{24, columns, 0, 0};
    if (ioctl(terminal_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << "TIOCSWINSZ";
  }
  reader_ = std::thread([this] {
    char buf[4096];
    // Ends (EIO) once no one holds the terminal's side.
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
      const std::lock_guard<std::mutex> lock(mutex_);
      screen_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

Terminal::~Terminal() { close(); }

std::string Terminal::screen() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return screen_;
}

// The order matters: dropping this process's hold on the terminal's side lets the reader thread's
// read end, and the master may be closed only after the join, since the thread reads from it. The
// join blocks while a started program still holds the terminal. A second call, such as the
// destructor's, finds nothing left to close and returns the same text.
std::string Terminal::close() {
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  return screen();
}

void Scratch::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "zolt-cli-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  // A level below root_, so that the captured stdout and stderr never appear in listing() or
  // snapshot().
  dir_ = root_ / "work";
  fs::create_directory(dir_);
}

void Scratch::TearDown() { fs::remove_all(root_); }

void Scratch::put(const std::string& name, const std::string& content) const { write_file(path(name), content); }

// Looks at the name itself, so a dangling symbolic link counts as existing.
bool Scratch::exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }

std::vector<std::string> Scratch::listing() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> Scratch::snapshot() const {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    const std::string name = fs::relative(e.path(), dir_).string();
    // The status of the entry, not of a link's target; otherwise a link to a file would be
    // recorded as that file.
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st)) {
      state[name] = "link:" + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(st)) {
      state[name] = "file:" + read_file(e.path());
    } else if (fs::is_directory(st)) {
      state[name] = "dir";
    } else {
      state[name] = "fifo";
    }
  }
  return state;
}

// If the pipe or the program's fork fails, the returned pid is -1, which finish() turns into a
// default Result. Setup failures in the child show as exit statuses 120 to 123.
Running Scratch::start(const std::vector<std::string>& args, const Limits& limits) const {
  const fs::path out_file = root_ / "stdout", err_file = root_ / "stderr";
  fs::remove(out_file);  // nothing of an earlier run is read back as this one's
  fs::remove(err_file);
  Running run;
  int in_pipe[2] = {-1, -1};
  if (limits.stdin_data) {
    if (pipe(in_pipe) != 0) return run;
    run.feeder = fork();
    if (run.feeder == 0) {
      // While the feeder held a read end itself, its writes could not fail once the program was
      // gone.
      close(in_pipe[0]);
      write_and_exit(in_pipe[1], *limits.stdin_data, limits.stdin_piece);
    }
    // A write end left open here would keep the program from ever seeing end of file.
    close(in_pipe[1]);
  }
  run.pid = fork();
  if (run.pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(120);
    // Opened after the chdir, so a relative stdout_to is taken from the working directory.
    const std::string out_path = limits.stdout_to.value_or(out_file.string());
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(121);
    dup2(out, 1);
    if (limits.stdout_reader_gone) {
      int gone[2];
      if (pipe(gone) != 0) _exit(123);
      close(gone[0]);
      dup2(gone[1], 1);
    }
    dup2(limits.stderr_fd >= 0 ? limits.stderr_fd : err, 2);
    if (limits.stdin_data) dup2(in_pipe[0], 0);
    // Only the three standard descriptors reach the program.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Comes after the redirections, which would otherwise fill these descriptors again.
    for (const int fd : limits.closed) close(fd);
    umask(022);
    signal(SIGXFSZ, SIG_DFL);  // the program must look after it itself
    signal(SIGPIPE, SIG_DFL);
    // Ignored signals stay ignored across execv. This follows the resets above, so a test can have
    // SIGPIPE or SIGXFSZ ignored too.
    for (const int sig : limits.ignored) signal(sig, SIG_IGN);
    if (limits.file_size) {
      // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit.
      const rlimit r{*limits.file_size, *limits.file_size};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    if (limits.address_space) {
      const rlimit r{*limits.address_space, *limits.address_space};
      setrlimit(RLIMIT_AS, &r);
    }
    if (limits.data) {
      const rlimit r{*limits.data, *limits.data};
      setrlimit(RLIMIT_DATA, &r);
    }
    if (limits.stack) {
      const rlimit r{*limits.stack, *limits.stack};
      setrlimit(RLIMIT_STACK, &r);
    }
    if (limits.open_files) {
      const rlimit r{*limits.open_files, *limits.open_files};
      setrlimit(RLIMIT_NOFILE, &r);
    }
    if (limits.cpus) {
      cpu_set_t usable, kept;
      CPU_ZERO(&kept);
      sched_getaffinity(0, sizeof usable, &usable);
      unsigned n = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && n < *limits.cpus; ++cpu) {
        // Takes the lowest-numbered usable CPUs: with 2, 3 and 6 usable and cpus at 2, it keeps 2
        // and 3.
        if (CPU_ISSET(cpu, &usable)) CPU_SET(cpu, &kept), ++n;
      }
      sched_setaffinity(0, sizeof kept, &kept);
    }
    const rlimit no_core{0, 0};  // a signal that dumps core leaves no file in the directory
    setrlimit(RLIMIT_CORE, &no_core);
    if (!limits.inject.empty()) {
      setenv("LD_PRELOAD", ZOLT_INJECT, 1);
      // The sanitizers' runtime wants to come first; the injected calls go
      // on to it all the same.
      const char* asan = getenv("ASAN_OPTIONS");
      // Appended to the caller's options, so those stay in force.
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      for (const auto& [name, value] : limits.inject) setenv(("ZOLT_INJECT_" + name).c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(ZOLT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZOLT_BINARY, argv.data());
    _exit(122);
  }
  if (limits.stdin_data) close(in_pipe[0]);
  return run;
}

Result Scratch::finish(const Running& run) const {
  Result r;
  // Waiting for pid -1 would reap whichever child ended first.
  if (run.pid <= 0) return r;
  int ws = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, so the feeder's processor time is not mixed in.
  wait4(run.pid, &ws, 0, &usage);
  if (run.feeder > 0) {
    kill(run.feeder, SIGKILL);  // a program that stopped reading early leaves it waiting
    waitpid(run.feeder, nullptr, 0);
  }
  r.wait_status = ws;
  // Exit status 3 gives status 3 and signal 0; death by SIGKILL gives -1 and 9.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  r.out = read_file(root_ / "stdout");
  r.err = read_file(root_ / "stderr");
  return r;
}

int in_mount_namespace(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // Without MS_PRIVATE, mounts made under a shared mount would propagate back to the namespace
    // this one was copied from.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(kNoMountNamespace);
    }
    const int status = body();
    // _exit does not flush stdio, so messages printed by body would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  // The caller gets a raw wait status to decode with WEXITSTATUS: a body returning 1 arrives as
  // 256 on Linux. A failed fork or wait gives -1.
  int ws = -1;
  if (child < 0 || waitpid(child, &ws, 0) != child) return -1;
  return ws;
}

testing::AssertionResult ended_by(const Result& r, int sig) {
  // Judged from the raw wait status, so an exit with 137 does not pass for SIGKILL.
  if (WIFSIGNALED(r.wait_status) && WTERMSIG(r.wait_status) == sig) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "expected the end by signal " << sig << " (" << strsignal(sig) << "), got ";
  if (WIFEXITED(r.wait_status)) {
    failure << "exit status " << WEXITSTATUS(r.wait_status);
  } else if (WIFSIGNALED(r.wait_status)) {
    failure << "signal " << WTERMSIG(r.wait_status) << " (" << strsignal(WTERMSIG(r.wait_status)) << ")";
  } else {
    failure << "wait status " << r.wait_status;
  }
  return failure << "; stderr: " << testing::PrintToString(r.err);
}

}  // namespace harness
