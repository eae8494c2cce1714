// The progress line.  Everything the timer's handler touches is
// async-signal-safe: an atomic share, plain globals and write().

#include "progress.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

std::atomic<std::uint32_t> g_share{0};  // parts per million, from the conversion
std::timespec g_start{};
volatile std::sig_atomic_t g_width = 0;  // characters of the line now on the terminal

// Appends the decimal digits of v >= 0 at p; returns the end.
char* put_decimal(char* p, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

extern "C" void on_tick(int) {
  const int saved_errno = errno;
  std::timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long tenths = (now.tv_sec - g_start.tv_sec) * 10 + (now.tv_nsec - g_start.tv_nsec) / 100000000;
  char line[64] = "\rzolt: converting, ";
  char* p = line + std::strlen(line);
  p = put_decimal(p, static_cast<long>(g_share.load() / 10000));
  std::memcpy(p, "%, ", 3);
  p = put_decimal(p + 3, tenths / 10);
  *p++ = '.';
  p = put_decimal(p, tenths % 10);
  std::memcpy(p, " s", 2);
  p += 2;
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(p - line)) > 0) g_width = static_cast<int>(p - line - 1);
  errno = saved_errno;
}

}  // namespace

ProgressLine::ProgressLine(std::size_t size) {
  if (size < kProgressSize || !isatty(STDERR_FILENO)) return;
  g_share = 0;
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  struct sigaction tick {};
  tick.sa_handler = on_tick;
  tick.sa_flags = SA_RESTART;
  sigemptyset(&tick.sa_mask);
  if (sigaction(SIGALRM, &tick, &saved_) != 0) return;  // no handler, no timer
  const itimerval every{{0, 250000}, {1, 0}};
  active_ = setitimer(ITIMER_REAL, &every, nullptr) == 0;
  if (!active_) sigaction(SIGALRM, &saved_, nullptr);
}

ProgressLine::~ProgressLine() {
  if (!active_) return;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  // A tick already on its way is discarded by ignoring it, before the
  // earlier action (which would end the run) comes back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGALRM, &ignore, nullptr);
  sigaction(SIGALRM, &saved_, nullptr);
  erase_progress();
}

ConversionControl ProgressLine::control(ConversionControl c) const {
  if (active_) c.progress = &g_share;
  return c;
}

void erase_progress() {
  const int width = g_width;
  if (width == 0) return;
  char blank[64];
  blank[0] = '\r';
  std::memset(blank + 1, ' ', static_cast<std::size_t>(width));
  blank[width + 1] = '\r';
  if (write(STDERR_FILENO, blank, static_cast<std::size_t>(width) + 2) < 0) { /* the terminal is gone */
  }
  g_width = 0;
}
