// The count file: its name rules, reading its digits, and replacing it
// atomically.

#include "count_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input.h"
#include "interrupts.h"
#include "memory_budget.h"
#include "messages.h"

namespace {

// The named temporary, where one is needed: in static storage, for the
// signal handlers.
char g_temporary[] = "zolt.count.XXXXXX";

constexpr char kTemplate[] = "zolt.count.XXXXXX";
static_assert(sizeof kTemplate == sizeof g_temporary);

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
// at once (a link cannot replace a name).  0 or an errno value.  With the
// ending signals held (commit_count_file): the temporary name lives only
// between the link and the rename, and only SIGKILL can come between.
int name_unnamed(int fd) {
  if (link_in(fd, kCountFile)) return 0;
  if (errno != EEXIST) return errno;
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

// Takes room bytes of the file system for fd now, so that a full file system
// or a file-size limit shows before the work: 0 or an errno value.  The
// file's size stays as it is (the digits make it), so that the limit, which
// the kernel checks only against a new size, is checked here.  A file system
// that cannot reserve space is left to fail, if it must, when written.  On
// one whose pages are memory the room would be memory taken, and charged to
// the run's cgroup, through the whole conversion (the plan counts the
// digits from their writing on): its free space is compared instead.
int reserve(int fd, std::uint64_t room) {
  if (room == 0) return 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && room > limit.rlim_cur) return EFBIG;
  if (memory_backed(".")) {
    // A tmpfs of a given size says what it has left; a ramfs has no size.
    struct statvfs fs {};
    const bool sized = fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0;
    return sized && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < room ? ENOSPC : 0;
  }
  while (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(room)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether two paths name the same entry of the same directory: their last
// components are the same and their directories are one (through any
// symlinks and other paths to it).  Neither need exist.
bool same_entry(const std::string& a, const std::string& b) {
  const std::size_t slash_a = a.rfind('/'), slash_b = b.rfind('/');
  const auto dir = [](const std::string& p, std::size_t slash) {
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
  };
  const auto base = [](const std::string& p, std::size_t slash) {
    return std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1);
  };
  struct stat da {
  }, db{};
  return base(a, slash_a) == base(b, slash_b) && stat(dir(a, slash_a).c_str(), &da) == 0 &&
         stat(dir(b, slash_b).c_str(), &db) == 0 && same_file(da, db);
}

// How a read of the count's digits ended: err is 0, an errno value, or
// kChangedSize or kChanged (messages.h); stopped, that may_hold said no
// before any digit was held, which is no failure to report.
struct DigitsRead {
  int err = 0;
  bool stopped = false;
};

bool other(const char* p, std::size_t i) { return static_cast<unsigned char>(p[i] - '0') > 9; }

// The digits of p[0, n), by a comparison the compiler makes many bytes at a
// time (a call or a lookup a byte costs more than the read).  Mostly every
// byte is one, and that is found without counting.
std::size_t count_digits(const char* p, std::size_t n) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= other(p, i);
  if (!any) return n;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) kept += !other(p, i);
  return kept;
}

// Appends the digits of p[0, n) to digits, a run at a time: false, none of
// the run that does not fit appended, when they are more than its room.
bool append_digits(DecimalDigits& digits, const char* p, std::size_t n) {
  if (count_digits(p, n) == n) return digits.append(p, n);
  for (std::size_t i = 0; i < n;) {
    while (i < n && other(p, i)) ++i;
    const std::size_t from = i;
    while (i < n && !other(p, i)) ++i;
    if (!digits.append(p + from, i - from)) return false;
  }
  return true;
}

// digits = the digits of fd, a file whose size is made up (input.h's
// sizes_are_made_up: /proc, /sys), read once from its start to its end, as
// the input is read: a second reading may say something else, and neither
// its size nor its times tell a change.  The digits are kept as text as
// they come, may_hold (if given) asked each time before the text moves to
// larger storage, and then held in base 10^19; when it says no the reading
// stops there, stopped.
DigitsRead read_made_up_digits(int fd, DecimalDigits& digits, const MayHold& may_hold) {
  std::string text;
  bool allowed = true;
  std::uint64_t seen = 0;
  const int err = read_chunks(fd, -1, UINT64_MAX, seen, [&](const char* p, std::size_t n) {
    const std::size_t size = text.size() + count_digits(p, n);
    if (size > text.capacity()) {
      allowed = !may_hold || may_hold(size, text.size());
      if (!allowed) return false;
      text.reserve(std::max(2 * text.capacity(), size));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!other(p, i)) text.push_back(p[i]);
    }
    return true;
  });
  if (!allowed) return {0, true};
  if (err) return {err};
  digits = DecimalDigits(text.size());
  digits.append(text.data(), text.size());
  return {0};
}

// digits = the digits '0'..'9' of everything fd holds from its start, a
// regular file of `st` (its fstat before the read), read to its end, the
// other bytes read and dropped; err tells, when the file did not stay as
// `st` found it until the end of the read (another process truncated,
// extended or wrote to it meanwhile), kChangedSize or kChanged.  A file
// renamed over it meanwhile counts as a change: the one read loses its last
// name, which changes its status change time.  The digits are counted in a
// first pass and held (in base 10^19) from the second; may_hold, if given,
// is asked for all of them before any is held, and when it says no the
// reading stops there, stopped.
DigitsRead read_file_digits(int fd, const struct stat& st, DecimalDigits& digits, const MayHold& may_hold) {
  // Room for all of them at once: a first pass counts them (a count of one
  // digit among a gigabyte of anything else needs room for one), and the
  // words are made for exactly that many; reading the file twice from the
  // page cache costs less than growing by doublings, which copy and fault
  // in twice the text, all before the conversion can start.  A file that
  // changes between the passes is caught below as any change.
  std::uint64_t room = 0, seen = 0;
  int err = read_chunks(fd, 0, UINT64_MAX, seen, [&](const char* p, std::size_t n) {
    room += count_digits(p, n);
    return true;
  });
  if (err) return {err};
  if (may_hold && room > 0 && !may_hold(room, 0)) return {0, true};
  digits = DecimalDigits(room);
  std::uint64_t done = 0;
  // More digits than the first pass counted stop the reading: the file
  // changed between the passes.
  bool more = false;
  err = read_chunks(fd, -1, UINT64_MAX, done, [&](const char* p, std::size_t n) {
    more = !append_digits(digits, p, n);
    return !more;
  });
  if (err) return {err};
  // What was read is the whole file only if the file is still as it was
  // before: the same size as the bytes read, neither written to nor had its
  // times reset since (a write changes the modification time, and resetting
  // that time changes the status change time), and as many digits as the
  // first pass found.
  struct stat after {};
  if (fstat(fd, &after) != 0) return {errno};
  if (after.st_size != st.st_size || (!more && static_cast<off_t>(done) != st.st_size)) return {kChangedSize};
  if (more || digits.size() != digits.room()) return {kChanged};
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!same_time(after.st_mtim, st.st_mtim) || !same_time(after.st_ctim, st.st_ctim)) return {kChanged};
  return {0};
}

}  // namespace

bool would_become_count_file(const char* name, const char* count_file) {
  const std::string target = final_target(name);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) return false;  // it exists: checked once opened
  return same_entry(target, final_target(count_file));
}

// Below 256^bytes * 256/255, so at most bytes * log10(256) + 1 digits, and
// one more for the rounding of the product.
std::uint64_t most_count_digits(std::uint64_t bytes) {
  return bytes == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(bytes) * 2.4082399653118496) + 2;
}

bool read_count_file(DecimalDigits& digits, const MayHold& may_hold) {
  Fd fd(open(kCountFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    report_error(kCountFile, errno);
    return false;
  }
  DigitsRead read{S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : kNotRegular};
  if (!read.err) {
    read = sizes_are_made_up(fd.get()) ? read_made_up_digits(fd.get(), digits, may_hold)
                                       : read_file_digits(fd.get(), st, digits, may_hold);
  }
  if (read.stopped) return false;
  if (read.err) {
    report_error(kCountFile, read.err);
    return false;
  }
  return true;
}

bool start_count_file(std::uint64_t bytes, NewCount& count) {
  // A directory of that name would refuse the rename only at the end.
  struct stat st {};
  if (lstat(kCountFile, &st) == 0 && S_ISDIR(st.st_mode)) {
    report_error(kCountFile, EISDIR);
    return false;
  }
  // A file without a name in the working directory, where the file system
  // can make one.
  count.fd.reset(open_unnamed(".", O_WRONLY, 0666));
  count.unnamed = count.fd.get() >= 0;
  if (!count.unnamed) count.fd.reset(open_named());
  int err = count.fd.get() >= 0 ? 0 : errno;
  if (!err && fstat(count.fd.get(), &count.st) != 0) err = errno;
  if (!err) err = reserve(count.fd.get(), most_count_digits(bytes));
  if (err) {
    report_error(kCountFile, err);
    clean_up();
    return false;
  }
  return true;
}

bool write_count_digits(NewCount& count, const char* digits, std::size_t n) {
  if (const int err = write_all(count.fd.get(), digits, n)) {
    report_error(kCountFile, err);
    clean_up();
    return false;
  }
  count.written += n;
  return true;
}

bool finish_count_file(NewCount& count) {
  const int fd = count.fd.get();
  int err = 0;
  // What was reserved beyond the digits (a block at most) goes back, where
  // the file system gives back blocks past the end of a file cut to its size.
  if (ftruncate(fd, static_cast<off_t>(count.written)) != 0) err = errno;
  // EINVAL: a file system that cannot sync, such as a pipe's.
  if (!err && fsync(fd) != 0 && errno != EINVAL) err = errno;
  // A named temporary is closed now, since a close can report a write that
  // failed; an unnamed file is named through its descriptor, and closed
  // once it is named, its digits on disk already.
  if (!count.unnamed) {
    if (const int close_err = count.fd.close(); !err) err = close_err;
  }
  if (err) {
    report_error(kCountFile, err);
    clean_up();
    return false;
  }
  return true;
}

bool commit_count_file(NewCount& count) {
  hold_ending_signals();
  int err = 0;
  if (count.unnamed) {
    err = name_unnamed(count.fd.get());
  } else if (rename(g_temporary, kCountFile) != 0) {
    err = errno;
  }
  if (err) {
    report_error(kCountFile, err);
    clean_up();
    return false;
  }
  release_temporary();
  if (const int sync_err = sync_entry(kCountFile, count.st)) {
    report_error(kCountFile, sync_err);
    return false;
  }
  return true;
}
