// The count file: reading its digits, and replacing it atomically.

#include "count_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "interrupts.h"

namespace {

// The named temporary, where one is needed: in static storage, for the
// signal handlers.
char g_temporary[] = "zolt.count.XXXXXX";

constexpr char kTemplate[] = "zolt.count.XXXXXX";
static_assert(sizeof kTemplate == sizeof g_temporary);

// A file without a name in the working directory, or -1 where the file system
// cannot make one.
int open_unnamed() { return open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); }

// A new named temporary beside the count file, guarded for removal.
int open_named() {
  const SignalsHeld held;  // between its appearing and its guard
  std::memcpy(g_temporary, kTemplate, sizeof kTemplate);
  const int fd = mkstemp(g_temporary);
  if (fd < 0) return -1;
  guard_temporary(g_temporary);
  // mkstemp makes it private; a count file is as readable as any other file
  // the user makes.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Links the unnamed file fd in under name: through /proc, or where that is
// not mounted, by the descriptor itself (which takes privilege).
bool link_in(int fd, const char* name) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
  return errno == ENOENT && linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
}

// Gives the complete unnamed file fd the count file's name: directly when
// there is none yet, else through a temporary name that is renamed over it
// at once (a link cannot replace a name).  0 or an errno value.
int name_unnamed(int fd) {
  if (link_in(fd, kCountFile)) return 0;
  if (errno != EEXIST) return errno;
  // The temporary name lives only between these two calls, with the ending
  // signals held off: only SIGKILL can come between.
  const SignalsHeld held;
  for (int tries = 0;; ++tries) {
    unsigned suffix = 0;
    if (getrandom(&suffix, sizeof suffix, 0) != sizeof suffix) suffix = static_cast<unsigned>(getpid()) + tries;
    std::snprintf(g_temporary, sizeof g_temporary, "zolt.count.%06x", suffix & 0xFFFFFF);
    if (link_in(fd, g_temporary)) break;
    if (errno != EEXIST || tries == 100) return errno;
  }
  guard_temporary(g_temporary);
  if (rename(g_temporary, kCountFile) != 0) return errno;
  release_temporary();
  return 0;
}

}  // namespace

bool read_count_file(DecimalText& digits) {
  Fd fd(open(kCountFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    report_error(kCountFile, errno);
    return false;
  }
  int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : kNotRegular;
  if (!err) err = read_file_text(fd.get(), st, digits);
  if (err) {
    report_error(kCountFile, err);
    return false;
  }
  std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
  return true;
}

bool save_count_file(const DecimalText& text) {
  Fd fd(open_unnamed());
  const bool unnamed = fd.get() >= 0;
  if (!unnamed) fd.reset(open_named());
  int err = fd.get() >= 0 ? 0 : errno;
  if (!err) err = write_all(fd.get(), text.data(), text.size());
  // EINVAL: a file system that cannot sync, such as a pipe's.
  if (!err && fsync(fd.get()) != 0 && errno != EINVAL) err = errno;
  if (!err && unnamed) err = name_unnamed(fd.get());
  if (const int close_err = fd.get() >= 0 ? fd.close() : 0; !err) err = close_err;
  if (!err && !unnamed && rename(g_temporary, kCountFile) != 0) err = errno;
  if (err) {
    report_error(kCountFile, err);
    clean_up();
    return false;
  }
  release_temporary();
  return true;
}
