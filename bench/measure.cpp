// Runs one command once and prints what it cost, for the benchmark driver:
//
//   zolt_bench_measure [--cpus LIST] [--cwd DIR] [--stdout FILE] [--address-space BYTES]
//                      [--preload LIB] -- PROGRAM ARG...
//
// prints "WALL_SECONDS USER_SECONDS SYSTEM_SECONDS MAXRSS_KIB MINOR_FAULTS STATUS": MINOR_FAULTS
// the pages the command touched first (ru_minflt), its start-up included.
//
// The driver is a Python process, and a child forked from it starts with the
// parent's resident set as its own peak: the kernel carries the peak of the
// image an exec replaces into the child's maximum.  This launcher is small,
// so the floor it leaves under every figure is small and the same for all.
//
// --cpus pins the command to a CPU list, as `taskset -c LIST` does (with no
// extra exec in the timed span).  --stdout sends standard output to FILE
// (created or emptied) instead of /dev/null.  --address-space sets the
// command's RLIMIT_AS; --preload preloads LIB into it (LD_PRELOAD), such as
// the peak logger zolt_bench_peak.  Standard input is /dev/null.
// The wall time runs from just before the fork to the reaping of the child.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: zolt_bench_measure [--cpus LIST] [--cwd DIR] [--stdout FILE] [--address-space BYTES] "
               "[--preload LIB] -- PROGRAM ARG...\n");
  std::exit(2);
}

// "0", "0,1", "0-3,8": the CPUs as taskset -c takes them.
bool parse_cpus(const char* text, cpu_set_t& set) {
  CPU_ZERO(&set);
  const char* p = text;
  while (*p) {
    char* end;
    const long first = std::strtol(p, &end, 10);
    if (end == p || first < 0) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first) return false;
      p = end;
    }
    if (last >= CPU_SETSIZE) return false;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    if (*p == ',') ++p;
    else if (*p) return false;
  }
  return CPU_COUNT(&set) > 0;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// In the child: a failure here is reported and ends the child with 127.
[[noreturn]] void child_fail(const char* what) {
  std::fprintf(stderr, "zolt_bench_measure: %s: %s\n", what, std::strerror(errno));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* cpus = nullptr;
  const char* cwd = nullptr;
  const char* out = "/dev/null";
  const char* address_space = nullptr;
  const char* preload = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--cpus") == 0) cpus = argv[++i];
    else if (std::strcmp(argv[i], "--cwd") == 0) cwd = argv[++i];
    else if (std::strcmp(argv[i], "--stdout") == 0) out = argv[++i];
    else if (std::strcmp(argv[i], "--address-space") == 0) address_space = argv[++i];
    else if (std::strcmp(argv[i], "--preload") == 0) preload = argv[++i];
    else usage();
  }
  if (i >= argc) usage();
  char** command = argv + i;

  cpu_set_t set;
  if (cpus && !parse_cpus(cpus, set)) usage();

  const double start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("zolt_bench_measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (cpus && sched_setaffinity(0, sizeof set, &set) != 0) child_fail("sched_setaffinity");
    if (cwd && chdir(cwd) != 0) child_fail(cwd);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in_fd < 0 || out_fd < 0) child_fail(out);
    if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0) child_fail("dup2");
    close(in_fd);
    close(out_fd);
    if (address_space) {
      const rlim_t limit = std::strtoull(address_space, nullptr, 10);
      const rlimit r{limit, limit};
      if (setrlimit(RLIMIT_AS, &r) != 0) child_fail("setrlimit");
    }
    if (preload && setenv("LD_PRELOAD", preload, 1) != 0) child_fail("setenv");
    execvp(command[0], command);
    child_fail(command[0]);
  }
  int status = 0;
  rusage usage_of_child{};
  while (wait4(pid, &status, 0, &usage_of_child) < 0) {
    if (errno != EINTR) {
      std::perror("zolt_bench_measure: wait4");
      return 2;
    }
  }
  const double wall = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %.6f %.6f %ld %ld %d\n", wall, seconds(usage_of_child.ru_utime),
              seconds(usage_of_child.ru_stime), usage_of_child.ru_maxrss, usage_of_child.ru_minflt, code);
  return 0;
}
