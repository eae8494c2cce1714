// The progress line, drawn by a thread that a timerfd wakes.

#include "progress.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "system.h"

namespace {

std::atomic<std::uint32_t> g_share{0};  // parts per million, from the conversion
std::timespec g_start{};

// Between the drawing thread and erase_progress, which a signal handler may
// call on any other thread at any moment: a line is drawn only while
// g_stopped is false, and erase_progress, once it has set it, waits for a
// draw under way (g_drawing) to end before it blanks the line.  Both are
// sequentially consistent, so that a draw's check and a stop's wait cannot
// both miss the other.
std::atomic<bool> g_stopped{true};
std::atomic<bool> g_drawing{false};
std::atomic<int> g_width{0};  // characters of the line now on the terminal

constexpr int kLine = 64;  // the buffer of a line, its leading '\r' included

// The characters a line may take: one fewer than the terminal's width, so
// that the cursor never reaches the last column (where a terminal wraps, and
// the next '\r' would return to a new row, leaving the old one standing).
int usable_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kLine - 1;
  return std::min(static_cast<int>(size.ws_col) - 1, kLine - 1);
}

// line = '\r' and the first of these forms that fits in columns, or nothing
// after the '\r' when none does:
//   zolt: converting, 42%, 12.3 s
//   zolt: 42%, 12.3 s
//   42%, 12.3 s
//   42%
// Returns the characters after the '\r'.
int compose(char* line, int columns) {
  std::timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long tenths = (now.tv_sec - g_start.tv_sec) * 10 + (now.tv_nsec - g_start.tv_nsec) / 100000000;
  char percent[8], seconds[32];
  const int p = std::snprintf(percent, sizeof percent, "%u%%", static_cast<unsigned>(g_share.load() / 10000));
  const int s = std::snprintf(seconds, sizeof seconds, ", %ld.%ld s", tenths / 10, tenths % 10);
  struct Form {
    std::string_view prefix;
    bool time;
  };
  constexpr Form kForms[] = {{"zolt: converting, ", true}, {"zolt: ", true}, {"", true}, {"", false}};
  line[0] = '\r';
  for (const Form& f : kForms) {
    const int n = static_cast<int>(f.prefix.size()) + p + (f.time ? s : 0);
    if (n > columns) continue;
    char* at = std::copy(f.prefix.begin(), f.prefix.end(), line + 1);
    at = std::copy(percent, percent + p, at);
    if (f.time) std::copy(seconds, seconds + s, at);
    return n;
  }
  return 0;
}

// Draws the line once, unless stopped; false once stopped.
bool draw() {
  g_drawing = true;
  const bool go = !g_stopped;
  if (go) {
    char line[kLine];
    const int columns = usable_columns();
    int n = compose(line, columns);
    // A shorter line than the one on the terminal (it was narrowed) is
    // followed by blanks over the rest of that one.
    const int width = std::min(std::max(n, g_width.load()), columns);
    std::memset(line + 1 + n, ' ', static_cast<std::size_t>(width - n));
    n = width;
    if (n > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(n) + 1) > 0) g_width = n;
  }
  g_drawing = false;
  return go;
}

extern "C" void* draw_on_ticks(void* timer) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(timer));
  for (;;) {
    std::uint64_t expirations = 0;
    const ssize_t n = read(fd, &expirations, sizeof expirations);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof expirations || !draw()) return nullptr;
  }
}

// A thread of a small stack that takes no signal.
bool start_drawing(int timer, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);  // the new thread starts with this mask
  const bool started =
      pthread_create(&thread, &attr, draw_on_ticks, reinterpret_cast<void*>(static_cast<std::intptr_t>(timer))) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

ProgressLine::ProgressLine(std::size_t size) {
  if (size < kProgressSize || !isatty(STDERR_FILENO)) return;
  g_share = 0;
  clock_gettime(CLOCK_MONOTONIC, &g_start);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer_ < 0) return;  // no timer, no line
  g_stopped = false;
  const itimerspec every{{0, 250000000}, {1, 0}};
  active_ = timerfd_settime(timer_, 0, &every, nullptr) == 0 && start_drawing(timer_, thread_);
  if (active_) return;
  g_stopped = true;
  close(timer_);
  timer_ = -1;
}

ProgressLine::~ProgressLine() {
  if (!active_) return;
  g_stopped = true;
  // The thread is woken at once, finds the line stopped and ends.
  const itimerspec now{{0, 0}, {0, 1}};
  timerfd_settime(timer_, 0, &now, nullptr);
  pthread_join(thread_, nullptr);
  close(timer_);
  erase_progress();
}

ConversionControl ProgressLine::control(ConversionControl c) const {
  if (active_) c.progress = &g_share;
  return c;
}

void erase_progress() {
  g_stopped = true;
  // A draw under way ends first; a terminal that takes nothing (stopped
  // output) is not waited for beyond a second.
  for (int ms = 0; g_drawing && ms < 1000; ++ms) poll(nullptr, 0, 1);
  const int width = g_width.exchange(0);
  if (width <= 0) return;
  char blank[kLine + 1];
  blank[0] = '\r';
  std::memset(blank + 1, ' ', static_cast<std::size_t>(width));
  blank[width + 1] = '\r';
  ignore_result(write(STDERR_FILENO, blank, static_cast<std::size_t>(width) + 2));  // the terminal may be gone
}
