// Preloaded into a measured program (zolt_bench_measure --preload): when the
// program ends by returning from main or calling exit, appends its peak
// virtual size and peak resident set, and its virtual size and private
// writable part (what RLIMIT_DATA counts) as it ends, in KiB, to the file
// that ZOLT_BENCH_PEAK_LOG names, as "VMPEAK VMHWM VMSIZE VMDATA".  The
// kernel keeps no peak of a process's address space once it has ended, and
// ru_maxrss is only the resident one; the part that is not data (code,
// read-only and shared mappings) is much the same all through a run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long field(const char* status, const char* key) {
  const char* p = std::strstr(status, key);
  return p ? std::strtol(p + std::strlen(key), nullptr, 10) : -1;
}

__attribute__((destructor)) void log_peaks() {
  const char* log = std::getenv("ZOLT_BENCH_PEAK_LOG");
  if (!log || !*log) return;
  char status[8192];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return;
  status[n] = '\0';
  char line[96];
  const int len = std::snprintf(line, sizeof line, "%ld %ld %ld %ld\n", field(status, "VmPeak:"),
                                field(status, "VmHWM:"), field(status, "VmSize:"), field(status, "VmData:"));
  const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return;
  if (write(out, line, static_cast<std::size_t>(len)) < 0) { /* the measurement is lost; the driver says so */
  }
  close(out);
}

}  // namespace
