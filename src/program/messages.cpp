// The messages: a file's error, the report lines on standard output and
// the check that they reached it, and the whole write of a buffer.  See
// file_io.h.

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace {

// Failures of standard output are handled in two steps: say returns nothing and only records the
// first error here, and check_standard_output later reports it and fails the caller. The value is
// never cleared, so one failed line makes every later check return false.
int g_stdout_error = 0;  // the first failure to write standard output

void note_stdout_failure() {
  // Zero means no failure, so one that left errno at 0 is stored as EIO.
  if (g_stdout_error == 0) g_stdout_error = errno ? errno : EIO;
}

}  // namespace

void report_error(const char* name, int err) {
  const char* message = nullptr;
  switch (err) {
    case kChangedSize:
      message = "changed size while it was read";
      break;
    case kNotRegular:
      message = "not a regular file";
      break;
    case kChanged:
      message = "changed while it was read";
      break;
    case kStandardInClosed:
      message = "standard input is closed";
      break;
    case kStandardOutClosed:
      message = "standard output is closed";
      break;
    case kStandardErrClosed:
      message = "standard error is closed";
      break;
    default:
      message = std::strerror(err);
  }
  std::fprintf(stderr, "%s: %s\n", name, message);
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      // Nothing was taken, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be short: if 60 of 100 bytes go, the next pass offers the last 40.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // Clears any stale errno, which note_stdout_failure would otherwise record as the reason.
  errno = 0;
  if (std::vprintf(format, args) < 0) note_stdout_failure();
  va_end(args);
  errno = 0;
  if (std::fflush(stdout) != 0) note_stdout_failure();
}

bool check_standard_output() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_stdout_failure();
  if (g_stdout_error == 0) return true;
  static bool reported = false;
  if (!reported) report_error("zolt: standard output", g_stdout_error);
  reported = true;
  return false;
}
