// Faults injected into the program's own system calls, for the end-to-end
// tests: a shared library that the harness preloads (LD_PRELOAD) into the
// program, steered by environment variables.  Each replaced call goes on to
// the real one unless its fault is asked for.
//
//   ZOLT_INJECT_CHANGE=PATH:HOW:ARG
//                                 after the first read of the file PATH
//                                 that returns data, the file is changed
//                                 (once), HOW being
//                                   truncate  to ARG bytes, fewer or more
//                                   append    the text ARG at its end
//                                   rewrite   the text ARG over its start
//                                   replace   the file ARG renamed over PATH
//   ZOLT_INJECT_NO_COPY_RANGE=1   copy_file_range fails with EXDEV, as it
//                                 does between unlike file systems
//   ZOLT_INJECT_SLOW_WRITES=MS    writes to descriptors above 2 write at most
//                                 64 KiB, after sleeping MS milliseconds
//   ZOLT_INJECT_NO_TMPFILE=1      open with O_TMPFILE fails with EOPNOTSUPP,
//                                 as on a file system that cannot make a
//                                 file without a name
//   ZOLT_INJECT_SYNC_LOG=PATH     fsync and fdatasync, link and linkat,
//                                 rename and renameat append a line to PATH:
//                                 "sync INODE", "link INODE NAME", "rename
//                                 INODE NAME" (INODE the file's, NAME the new)
//   ZOLT_INJECT_ALTSTACK_LOG=PATH at the first sigaction that installs a handler
//                                 to run on the alternate stack, appends to
//                                 PATH "altstack SIZE", that stack's size,
//                                 or "altstack none" when there is none
//   ZOLT_INJECT_READ_LOG=PATH     at exit, appends to PATH "read BYTES": the
//                                 bytes that read, pread and copy_file_range
//                                 took from descriptors above 2
//   ZOLT_INJECT_TIMER_LOG=PATH    each timerfd_settime that arms a repeating
//                                 timer appends a line to PATH; its first
//                                 expiry is brought forward to 1 ms, and it
//                                 repeats every 10 ms at most
//   ZOLT_INJECT_RESERVE_FAILS=DIR:N  fallocate reserving space (mode 0) in
//                                 a file of directory DIR works N times,
//                                 then fails with ENOSPC, as on a file
//                                 system that another process fills
//   ZOLT_INJECT_IO_FAILS=CALL:DIR:N:ERRNO
//                                 the Nth call of CALL (pread, pwrite,
//                                 fallocate reserving, or sync_file_range,
//                                 which then reports a write-back that
//                                 failed) on a file without a name in
//                                 directory DIR (a spill's, a store's)
//                                 fails with the errno value ERRNO, as a
//                                 disk that fails or fills does; the calls
//                                 after it work.  N = 0: none fails
//   ZOLT_INJECT_NO_DIRECT=1       open with O_DIRECT fails with EINVAL, as
//                                 on a file system whose files cannot
//                                 bypass the page cache
//   ZOLT_INJECT_WRITE_BACK=DIR    after each pwrite to a file without a name
//                                 in directory DIR, the bytes written are
//                                 written back at once, as the kernel's
//                                 flusher may do at any time: through a
//                                 descriptor of the shim's own, so that the
//                                 program's is not told of a write-back
//                                 that fails
//   ZOLT_INJECT_IO_LOG=PATH       at exit, appends to PATH "pread N",
//                                 "pwrite N", "fallocate N" and
//                                 "sync_file_range N": the calls of each
//                                 (fallocate reserving, mode 0) on files
//                                 without a name in IO_FAILS's DIR
//   ZOLT_INJECT_MEMINFO=PATH      the program reads the file PATH where it
//                                 opens /proc/meminfo: a machine with the
//                                 MemAvailable written there
//   ZOLT_INJECT_STOP=CALL:WHICH:N:SIG
//                                 once the Nth call of CALL (fallocate,
//                                 write, ftruncate, fsync, fflush, close,
//                                 linkat, rename) on WHICH has returned, the
//                                 program sends itself the signal numbered
//                                 SIG (SIGSTOP pauses it there).  WHICH is
//                                 "count", the new count's file (one without
//                                 a name in the working directory, or one
//                                 whose name there begins with zolt.count);
//                                 a descriptor's number (fflush: its
//                                 stream's); a path, the file it names; or
//                                 "*", any (the only choice for linkat and
//                                 rename)
//   ZOLT_INJECT_STOP_LOG=PATH     appends "stopped" to PATH when it does
//   ZOLT_INJECT_CALL_FAILS=CALL:WHICH:N:ERRNO
//                                 the Nth call of CALL (fsync, close) on
//                                 WHICH (as for STOP) fails with the errno
//                                 value ERRNO: fsync without syncing, as a
//                                 disk that loses the writes; close after
//                                 closing the descriptor, as NFS reports a
//                                 write that failed

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The file that fd reads is the one that path names.
bool reads_file(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void write_text(const std::string& path, const std::string& text, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  if (fd < 0 || syscall(SYS_write, fd, text.data(), text.size()) != static_cast<long>(text.size())) std::abort();
  close(fd);
}

// After a read of fd that returned data: the change asked for, once, if fd
// reads its file.
void change_once(int fd) {
  static const char* change_setting = setting("ZOLT_INJECT_CHANGE");
  static bool done = false;
  if (!change_setting || done) return;
  const std::string s(change_setting);
  const std::size_t a = s.find(':'), b = s.find(':', a + 1);
  if (b == std::string::npos) std::abort();
  const std::string path = s.substr(0, a), how = s.substr(a + 1, b - a - 1), arg = s.substr(b + 1);
  if (!reads_file(fd, path)) return;
  done = true;
  if (how == "truncate") {
    if (truncate(path.c_str(), std::strtoll(arg.c_str(), nullptr, 10)) != 0) std::abort();
  } else if (how == "append") {
    write_text(path, arg, O_APPEND);
  } else if (how == "rewrite") {
    write_text(path, arg, 0);
  } else if (how == "replace") {
    if (syscall(SYS_rename, arg.c_str(), path.c_str()) != 0) std::abort();
  } else {
    std::abort();
  }
}

void log_line(const char* setting_name, const std::string& line) {
  const char* log = setting(setting_name);
  if (!log) return;
  const int fd = static_cast<int>(syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return;
  syscall(SYS_write, fd, line.data(), line.size());
  syscall(SYS_close, fd);
}

std::string inode_of(int dir, const char* path, int flags) {
  struct stat st {};
  return fstatat(dir, path, &st, flags) == 0 ? std::to_string(st.st_ino) : "?";
}

void log_sync(int fd) {
  struct stat st {};
  if (setting("ZOLT_INJECT_SYNC_LOG") && fstat(fd, &st) == 0) {
    log_line("ZOLT_INJECT_SYNC_LOG", "sync " + std::to_string(st.st_ino) + "\n");
  }
}

// For link and rename: the file at (dir, from) is given the name to.
void log_naming(const char* what, int dir, const char* from, const char* to, int flags) {
  if (setting("ZOLT_INJECT_SYNC_LOG")) {
    log_line("ZOLT_INJECT_SYNC_LOG", std::string(what) + " " + inode_of(dir, from, flags) + " " + to + "\n");
  }
}

std::atomic<unsigned long long> g_bytes_read{0};

void count_read(int fd, ssize_t got) {
  if (fd > 2 && got > 0) g_bytes_read += static_cast<unsigned long long>(got);
}

__attribute__((destructor)) void log_bytes_read() {
  log_line("ZOLT_INJECT_READ_LOG", "read " + std::to_string(g_bytes_read.load()) + "\n");
}

// A setting of the form CALL:WHICH:N:NUMBER, that of STOP, CALL_FAILS and
// IO_FAILS (WHICH its DIR; NUMBER a signal's or an errno value).
struct CallSetting {
  std::string call, which;
  long nth = 0;
  int number = 0;
};

// The setting called name, read, or null when it is not there.
const CallSetting* call_setting(const char* name) {
  const char* value = setting(name);
  if (!value) return nullptr;
  const std::string s(value);
  const std::size_t a = s.find(':'), c = s.rfind(':'), b = s.rfind(':', c - 1);
  if (a == std::string::npos || b <= a || c <= b) std::abort();
  return new CallSetting{s.substr(0, a), s.substr(a + 1, b - a - 1), std::strtol(s.c_str() + b + 1, nullptr, 10),
                  static_cast<int>(std::strtol(s.c_str() + c + 1, nullptr, 10))};
}

const CallSetting* stop_setting() {
  static const CallSetting* const stop = call_setting("ZOLT_INJECT_STOP");
  return stop;
}

// Whether fd is a file of the new count: in the working directory, without
// a name ("DIR/#INODE (deleted)") or under one that begins with zolt.count.
bool is_count(int fd) {
  char link[64], target[4096], cwd[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0 || !getcwd(cwd, sizeof cwd)) return false;
  const std::string path(target, static_cast<std::size_t>(n)), dir = std::string(cwd) + "/";
  if (path.rfind(dir, 0) != 0) return false;
  const std::string name = path.substr(dir.size());
  const std::string deleted = " (deleted)";
  return name.rfind("zolt.count", 0) == 0 ||
         (name[0] == '#' && name.size() > deleted.size() &&
          name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0 &&
          name.find('/') == std::string::npos);
}

bool is_which(const std::string& which, int fd) {
  if (which == "*") return true;
  if (which == "count") return is_count(fd);
  if (which.find_first_not_of("0123456789") == std::string::npos) return fd == std::atoi(which.c_str());
  return reads_file(fd, which);
}

std::atomic<long> g_stop_calls{0};

// Called before a call of `call` on fd: whether the stop comes once it has
// returned.
bool stop_due(const char* call, int fd) {
  const CallSetting* stop = stop_setting();
  return stop && stop->call == call && is_which(stop->which, fd) && ++g_stop_calls == stop->nth;
}

// The stop, after the call, its errno kept for the caller.
void stop_now() {
  const int err = errno;
  log_line("ZOLT_INJECT_STOP_LOG", "stopped\n");
  kill(getpid(), stop_setting()->number);
  errno = err;
}

std::atomic<long> g_failing_calls{0};

// Called before a call of `call` on fd: whether it is the one CALL_FAILS
// asks to fail, errno set to its value if so.
bool call_fails(const char* call, int fd) {
  static const CallSetting* const fault = call_setting("ZOLT_INJECT_CALL_FAILS");
  if (!fault || fault->call != call || !is_which(fault->which, fd) || ++g_failing_calls != fault->nth) return false;
  errno = fault->number;
  return true;
}

// Whether fd is a file without a name ("DIR/#INODE (deleted)") in dir.
bool unnamed_in(int fd, const std::string& dir) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(n)), deleted = " (deleted)";
  return path.rfind(dir + "/#", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos &&
         path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0;
}

// ZOLT_INJECT_IO_FAILS, read once.
const CallSetting* io_fault() {
  static const CallSetting* const fault = call_setting("ZOLT_INJECT_IO_FAILS");
  return fault;
}

// The calls on files without a name in IO_FAILS's DIR: pread, pwrite,
// fallocate reserving, sync_file_range.
constexpr const char* kIoCalls[] = {"pread", "pwrite", "fallocate", "sync_file_range"};
std::atomic<long> g_io_calls[4];

__attribute__((destructor)) void log_io_calls() {
  std::string text;
  for (int i = 0; i < 4; ++i) text += std::string(kIoCalls[i]) + " " + std::to_string(g_io_calls[i].load()) + "\n";
  log_line("ZOLT_INJECT_IO_LOG", text);
}

// Counts a call (an index of kIoCalls) on fd, and tells whether it is the
// one that fails, errno set if so.
bool io_fails(int which, int fd) {
  const char* const* names = kIoCalls;
  const CallSetting* fault = io_fault();
  if (!fault || !unnamed_in(fd, fault->which)) return false;
  const long n = ++g_io_calls[which];
  if (fault->call != names[which] || fault->nth == 0 || n != fault->nth) return false;
  errno = fault->number;
  return true;
}

// ZOLT_INJECT_WRITE_BACK: the n bytes just written at offset of fd.
void write_back_now(int fd, off_t offset, size_t n) {
  static const char* const dir = setting("ZOLT_INJECT_WRITE_BACK");
  static const auto sync_range = real<int (*)(int, off_t, off_t, unsigned)>("sync_file_range");
  if (!dir || n == 0 || !unnamed_in(fd, dir)) return;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int own = static_cast<int>(syscall(SYS_openat, AT_FDCWD, self, O_RDWR | O_CLOEXEC));
  if (own < 0) std::abort();
  // Its failure is the disk's, for the program to find.
  sync_range(own, offset, static_cast<off_t>(n),
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  syscall(SYS_close, own);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE && setting("ZOLT_INJECT_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_DIRECT) && setting("ZOLT_INJECT_NO_DIRECT")) {
    errno = EINVAL;
    return -1;
  }
  if (const char* meminfo = setting("ZOLT_INJECT_MEMINFO"); meminfo && std::strcmp(path, "/proc/meminfo") == 0) {
    path = meminfo;
  }
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open(path, flags, mode);
}

int sigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  static const auto next = real<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  static bool checked = false;
  if (!checked && action && (action->sa_flags & SA_ONSTACK) && setting("ZOLT_INJECT_ALTSTACK_LOG")) {
    checked = true;
    stack_t stack{};
    const bool set = sigaltstack(nullptr, &stack) == 0 && !(stack.ss_flags & SS_DISABLE);
    log_line("ZOLT_INJECT_ALTSTACK_LOG", set ? "altstack " + std::to_string(stack.ss_size) + "\n" : "altstack none\n");
  }
  return next(sig, action, old);
}

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  log_sync(fd);
  if (call_fails("fsync", fd)) return -1;
  const bool stop = stop_due("fsync", fd);
  const int r = next(fd);
  if (stop) stop_now();
  return r;
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  log_sync(fd);
  return next(fd);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  // AT_EMPTY_PATH links the descriptor from_dir itself.
  log_naming("link", from_dir, from, to,
             (flags & AT_SYMLINK_FOLLOW ? 0 : AT_SYMLINK_NOFOLLOW) | (flags & AT_EMPTY_PATH));
  const bool stop = stop_due("linkat", -1);
  const int r = next(from_dir, from, to_dir, to, flags);
  if (stop) stop_now();
  return r;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  log_naming("rename", from_dir, from, to, AT_SYMLINK_NOFOLLOW);
  const bool stop = stop_due("rename", -1);
  const int r = next(from_dir, from, to_dir, to);
  if (stop) stop_now();
  return r;
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  log_naming("rename", AT_FDCWD, from, to, AT_SYMLINK_NOFOLLOW);
  const bool stop = stop_due("rename", -1);
  const int r = next(from, to);
  if (stop) stop_now();
  return r;
}

ssize_t read(int fd, void* buf, size_t n) {
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t got = next(fd, buf, n);
  count_read(fd, got);
  if (got > 0) change_once(fd);
  return got;
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (io_fails(0, fd)) return -1;
  const ssize_t got = next(fd, buf, n, offset);
  count_read(fd, got);
  if (got > 0) change_once(fd);
  return got;
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) { return pread(fd, buf, n, offset); }

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (io_fails(1, fd)) return -1;
  const ssize_t r = next(fd, buf, n, offset);
  if (r > 0) write_back_now(fd, offset, static_cast<size_t>(r));
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) { return pwrite(fd, buf, n, offset); }

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  static const char* slow = setting("ZOLT_INJECT_SLOW_WRITES");
  if (slow && fd > 2) {
    const long ms = std::strtol(slow, nullptr, 10);
    const timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
    if (n > (1 << 16)) n = 1 << 16;
  }
  const bool stop = stop_due("write", fd);
  const ssize_t r = next(fd, buf, n);
  if (stop) stop_now();
  return r;
}

int ftruncate(int fd, off_t length) {
  static const auto next = real<int (*)(int, off_t)>("ftruncate");
  const bool stop = stop_due("ftruncate", fd);
  const int r = next(fd, length);
  if (stop) stop_now();
  return r;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int close(int fd) {
  static const auto next = real<int (*)(int)>("close");
  const bool fails = call_fails("close", fd);
  const int err = errno;
  const bool stop = stop_due("close", fd);
  int r = next(fd);
  if (fails) {
    errno = err;
    r = -1;
  }
  if (stop) stop_now();
  return r;
}

int sync_file_range(int fd, off_t offset, off_t n, unsigned flags) {
  static const auto next = real<int (*)(int, off_t, off_t, unsigned)>("sync_file_range");
  if (io_fails(3, fd)) return -1;
  return next(fd, offset, n, flags);
}

int fflush(FILE* stream) {
  static const auto next = real<int (*)(FILE*)>("fflush");
  const bool stop = stream && stop_due("fflush", fileno(stream));
  const int r = next(stream);
  if (stop) stop_now();
  return r;
}

ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t n, unsigned flags) {
  static const auto next = real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (setting("ZOLT_INJECT_NO_COPY_RANGE")) {
    errno = EXDEV;
    return -1;
  }
  const ssize_t got = next(in, in_off, out, out_off, n, flags);
  count_read(in, got);
  return got;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
  static const auto next = real<int (*)(int, int, const struct itimerspec*, struct itimerspec*)>("timerfd_settime");
  const char* log = setting("ZOLT_INJECT_TIMER_LOG");
  if (!log || (value->it_interval.tv_sec == 0 && value->it_interval.tv_nsec == 0)) return next(fd, flags, value, old);
  const int log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd >= 0) {
    static const char line[] = "armed\n";
    syscall(SYS_write, log_fd, line, sizeof line - 1);
    close(log_fd);
  }
  struct itimerspec soon = *value;
  soon.it_value = {0, 1000000};
  if (soon.it_interval.tv_sec > 0 || soon.it_interval.tv_nsec > 10000000) soon.it_interval = {0, 10000000};
  return next(fd, flags & ~TFD_TIMER_ABSTIME, &soon, old);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto next = real<int (*)(int, int, off_t, off_t)>("fallocate");
  static const char* reserve_setting = setting("ZOLT_INJECT_RESERVE_FAILS");
  static const char* const colon = reserve_setting ? std::strrchr(reserve_setting, ':') : nullptr;
  static const std::string dir = reserve_setting ? std::string(reserve_setting, colon ? colon : reserve_setting) : "";
  static std::atomic<long> left{colon ? std::strtol(colon + 1, nullptr, 10) : 0};
  if (mode == 0 && io_fails(2, fd)) return -1;
  if (reserve_setting && mode == 0) {
    // The file's directory: its name, or an unnamed file's "DIR/#INODE (deleted)".
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos &&
        left.fetch_sub(1) <= 0) {
      errno = ENOSPC;
      return -1;
    }
  }
  const bool stop = stop_due("fallocate", fd);
  const int r = next(fd, mode, offset, length);
  if (stop) stop_now();
  return r;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) { return fallocate(fd, mode, offset, length); }

}  // extern "C"
