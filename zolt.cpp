// zolt: "compresses" a file by counting its number down, and back up.
//
//   zolt cN input output   output = input - N   (refused when N > input)
//   zolt c  input output   output = empty, input's value saved in zolt.count
//   zolt dN input output   output = input + N
//   zolt d  input output   output = input + the count saved in zolt.count
//
// This file is the front end: the command line, files, messages and the exit
// status.  All arithmetic is in byte_number.  Every failure on a file is
// reported as "NAME: system message" on standard error with status 1, and no
// failed run truncates its input or replaces an earlier zolt.count.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "byte_number.h"

namespace {

constexpr char kCountFile[] = "zolt.count";
constexpr int kSuccess = 0;
constexpr int kFailure = 1;

void print_usage() {
  std::puts(
      "\n"
      "\n"
      "Usage: zolt command input output\n"
      "Commands are:\n"
      "  cN - to compress N times (for example c100)\n"
      "  c  - to compress to 0 bytes and save N to file zolt.count\n"
      "  dN - to decompress N times\n"
      "  d  - to decompress and get N from zolt.count");
}

// "NAME: system message", the shape of every file error.
void report(const char* name, int err) { std::fprintf(stderr, "%s: %s\n", name, std::strerror(err)); }

// ---------------------------------------------------------------------------
// What a failed or interrupted run must not leave behind: the count file's
// temporary (removed), and an output written only in part (emptied through
// its descriptor, so that no name is followed).  Both are read by a signal
// handler, hence the plain globals.

char g_temp_count[] = "zolt.count.XXXXXX";
volatile std::sig_atomic_t g_temp_count_exists = 0;
volatile std::sig_atomic_t g_partial_output_fd = -1;

void remove_leftovers() {
  if (g_temp_count_exists) {
    unlink(g_temp_count);
    g_temp_count_exists = 0;
  }
  if (g_partial_output_fd >= 0) {
    if (ftruncate(g_partial_output_fd, 0) != 0) { /* best effort; already failing */
    }
    g_partial_output_fd = -1;
  }
}

void erase_progress();

extern "C" void on_fatal_signal(int sig) {
  remove_leftovers();
  erase_progress();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Several conversion threads may run out at once: the first one ends the run,
// the others wait for it to.
void on_out_of_memory() {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
  remove_leftovers();
  std::fflush(stdout);
  static const char message[] = "zolt: out of memory\n";
  if (write(STDERR_FILENO, message, sizeof message - 1) < 0) { /* nothing left to tell */
  }
  _exit(kFailure);
}

// A signal that was ignored when the run started (under nohup, or in a
// background job of a script) is meant to be ignored: it stays so.
void catch_unless_ignored(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  std::signal(sig, on_fatal_signal);
}

void install_handlers() {
  std::set_new_handler(on_out_of_memory);
  catch_unless_ignored(SIGINT);
  catch_unless_ignored(SIGTERM);
  catch_unless_ignored(SIGHUP);
  // Past a file size limit, write() then fails with EFBIG and is reported,
  // instead of the process being killed half-way through a file.
  std::signal(SIGXFSZ, SIG_IGN);
}

// A standard descriptor that is closed would be handed out again by the first
// open(), and the messages meant for it would be written into that file: into
// the output, say, which then no longer holds the number.  Each closed one is
// taken by /dev/null opened the wrong way round (standard input for writing,
// the others for reading), so that using it still fails as using a closed
// descriptor does, and the run reports it.
bool occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so open() returns fd itself.
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) return false;
  }
  return true;
}

// Signals that would interrupt the creation of the temporary count file
// between its appearing on disk and its being recorded for removal.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// ---------------------------------------------------------------------------
// Progress.  While a long conversion runs, and only when standard error is a
// terminal, one line there shows how far it has got, and is erased when it
// ends.  The line is drawn from a timer signal, so no thread is started for
// it; everything the handler touches is async-signal-safe.

// Conversions of at least this many bytes or digits may take a second.
constexpr std::size_t kProgressSize = 1 << 20;
std::atomic<std::uint32_t> g_progress{0};  // parts per million, from the conversion
std::timespec g_progress_start{};
volatile std::sig_atomic_t g_progress_width = 0;  // characters now on the terminal

// Appends the decimal digits of v at p; returns the end.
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

extern "C" void on_progress_tick(int) {
  const int saved_errno = errno;
  std::timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long tenths =
      (now.tv_sec - g_progress_start.tv_sec) * 10 + (now.tv_nsec - g_progress_start.tv_nsec) / 100000000;
  char line[64] = "\rzolt: converting, ";
  char* p = line + std::strlen(line);
  p = put_decimal(p, static_cast<long>(g_progress.load() / 10000));
  std::memcpy(p, "%, ", 3);
  p = put_decimal(p + 3, tenths / 10);
  *p++ = '.';
  p = put_decimal(p, tenths % 10);
  std::memcpy(p, " s", 2);
  p += 2;
  if (write(STDERR_FILENO, line, static_cast<std::size_t>(p - line)) > 0)
    g_progress_width = static_cast<int>(p - line - 1);
  errno = saved_errno;
}

void erase_progress() {
  const int width = g_progress_width;
  if (width == 0) return;
  char blank[64];
  blank[0] = '\r';
  std::memset(blank + 1, ' ', static_cast<std::size_t>(width));
  blank[width + 1] = '\r';
  if (write(STDERR_FILENO, blank, static_cast<std::size_t>(width) + 2) < 0) { /* the terminal is gone */
  }
  g_progress_width = 0;
}

// Shows the progress line for as long as it lives, if the conversion is
// large and standard error is a terminal: first after a second, then four
// times a second.
class ProgressLine {
 public:
  explicit ProgressLine(std::size_t size) {
    if (size < kProgressSize || !isatty(STDERR_FILENO)) return;
    g_progress = 0;
    clock_gettime(CLOCK_MONOTONIC, &g_progress_start);
    struct sigaction tick {};
    tick.sa_handler = on_progress_tick;
    tick.sa_flags = SA_RESTART;
    sigemptyset(&tick.sa_mask);
    sigaction(SIGALRM, &tick, nullptr);
    const itimerval every{{0, 250000}, {1, 0}};
    active_ = setitimer(ITIMER_REAL, &every, nullptr) == 0;
  }
  ~ProgressLine() {
    if (!active_) return;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::signal(SIGALRM, SIG_IGN);  // a tick already on its way
    erase_progress();
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  ConversionControl control() const {
    ConversionControl c;
    if (active_) c.progress = &g_progress;
    return c;
  }

 private:
  bool active_ = false;
};

// ---------------------------------------------------------------------------
// Plain descriptor I/O.  Each returns 0 or an errno value.

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, so that the result can be checked.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A large buffer is asked to be backed by transparent huge pages before it is
// first touched.  Filling hundreds of MiB a base page at a time costs one
// fault per 4 KiB, and on a virtual machine a fault can cost microseconds:
// for the modes with a short count, whose real work is a copy in and a copy
// out, those faults cost more than the copies.  Only a hint; where huge
// pages are off or unavailable nothing changes.
void back_with_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kWorthIt = std::size_t{8} << 20;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Appends everything up to end of file to out.  For a regular file, room
// for its known size is reserved at once, and one byte more, so that a carry
// out of the top fits in place; a file that grew meanwhile is read to its
// end all the same.
//
// The bytes pass through a small aligned buffer instead of being read
// straight into out.  out's storage begins a few bytes into a page (after
// the allocator's header), and the kernel's copy from the page cache runs
// several times slower when source and destination are not equally aligned:
// 256 MiB took 0.19 s read into such storage against 0.047 s into an aligned
// one, while copying on from a buffer that stays in the cache is cheap.  It
// also spares filling out with zeros only to overwrite them.
template <typename Bytes>
int read_to_end(int fd, const struct stat& st, Bytes& out) {
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(out.size() + static_cast<std::size_t>(st.st_size) + 1);
    back_with_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  }
  alignas(64) char chunk[1 << 17];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// What read_at and copy_prefix return when a regular file ends before the
// size it had when it was opened: it is being changed under the run.
constexpr int kShrank = -1;
constexpr char kShrankMessage[] = "changed size while it was read";

// out = the size bytes of fd at offset; 0, an errno value or kShrank.
int read_at(int fd, std::uint64_t offset, std::size_t size, ByteNumber& out) {
  out.clear();
  out.reserve(size + 1);  // + 1: a carry out of the top fits in place
  back_with_huge_pages(out.data(), out.capacity());
  alignas(64) char chunk[1 << 17];
  while (out.size() < size) {
    const ssize_t n = pread(fd, chunk, std::min(sizeof chunk, size - out.size()),
                            static_cast<off_t>(offset + out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kShrank;
    out.insert(out.end(), chunk, chunk + n);
  }
  return 0;
}

// Copies the first size bytes of in to out, at out's position: inside the
// kernel where the two files allow it (as a plain copy does), else through a
// buffer.  A failure in the kernel's copy is retried through the buffer,
// which tells which of the two files it was on.
struct CopyFailure {
  int err;  // 0, an errno value or kShrank
  bool on_input;
};

CopyFailure copy_prefix(int in, int out, std::uint64_t size) {
  off_t done = 0;
  bool in_kernel = true;
  alignas(64) char chunk[1 << 17];
  while (static_cast<std::uint64_t>(done) < size) {
    const std::uint64_t left = size - static_cast<std::uint64_t>(done);
    if (in_kernel) {
      const ssize_t n = copy_file_range(in, &done, out, nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) in_kernel = false;
      continue;
    }
    const ssize_t n = pread(in, chunk, std::min<std::uint64_t>(sizeof chunk, left), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, true};
    }
    if (n == 0) return {kShrank, true};
    if (const int err = write_all(out, chunk, static_cast<std::size_t>(n))) return {err, false};
    done += n;
  }
  return {0, false};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether path is the count file in the working directory: the same file if
// it exists (existing is path's status), else the same name in the same
// directory, which creating the output would make it.
bool names_count_file(const char* path, const struct stat* existing) {
  struct stat count {};
  if (existing) return stat(kCountFile, &count) == 0 && same_file(*existing, count);
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  if (p.substr(slash == std::string_view::npos ? 0 : slash + 1) != kCountFile) return false;
  const std::string dir = slash == std::string_view::npos ? "." : std::string(p.substr(0, slash + 1));
  struct stat d {
  }, here{};
  return stat(dir.c_str(), &d) == 0 && stat(".", &here) == 0 && same_file(d, here);
}

// ---------------------------------------------------------------------------
// One run.

struct Command {
  char mode;               // 'c' or 'd'
  const char* count_text;  // the rest of the command word; null when it is empty
  const char* input;
  const char* output;
};

// How a mode ended.  A failure has been reported on standard error already;
// a refusal still gets the report line, but not a success status.
enum class Outcome { done, refused, failed };

class Run {
 public:
  explicit Run(const Command& command) : cmd_(command) {}
  int execute();

 private:
  bool open_files();
  bool read_input();
  Outcome compress_to_count_file();
  Outcome count_up_or_down();
  bool read_count(ByteNumber& count);
  bool read_tail(std::size_t k);
  bool read_count_file(DecimalText& digits);
  bool save_count(const DecimalText& text);
  Outcome write_output(std::uint64_t prefix, const ByteNumber& result);
  void report_input(int err);

  const Command cmd_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Fd in_, out_;
  struct stat in_stat_ {};
  bool out_regular_ = false;
  ByteNumber number_;  // the input, or its last bytes; then the result
  long in_size_ = 0, out_size_ = 0;
};

int Run::execute() {
  if (!open_files()) return kFailure;
  const Outcome outcome = cmd_.mode == 'c' && !cmd_.count_text ? compress_to_count_file() : count_up_or_down();
  if (outcome == Outcome::failed) {
    remove_leftovers();
    return kFailure;
  }
  g_partial_output_fd = -1;  // written; the descriptor is about to go
  if (const int err = out_.close()) {
    report(cmd_.output, err);
    // What reached the file may be partial: leave none of it.
    if (out_regular_ && out_size_ > 0 && truncate(cmd_.output, 0) != 0) { /* reported already */
    }
    return kFailure;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  std::printf("%s (%ld bytes) -> %s (%ld bytes) in %1.2f seconds\n", cmd_.input, in_size_, cmd_.output,
              out_size_, elapsed.count());
  return outcome == Outcome::done ? kSuccess : kFailure;
}

bool Run::open_files() {
  in_.reset(open(cmd_.input, O_RDONLY | O_CLOEXEC));
  if (in_.get() < 0 || fstat(in_.get(), &in_stat_) != 0) {
    report(cmd_.input, errno);
    return false;
  }
  if (S_ISDIR(in_stat_.st_mode)) {  // found now, before the output is created
    report(cmd_.input, EISDIR);
    return false;
  }
  // Refuse an output that is the input, or in the modes that use it the count
  // file, before anything is opened for writing: emptying it would lose it.
  // (A device such as /dev/null may be both; it holds nothing to lose.)
  struct stat st {};
  const bool exists = stat(cmd_.output, &st) == 0;
  if (exists && S_ISREG(st.st_mode) && same_file(st, in_stat_)) {
    std::fprintf(stderr, "zolt: output %s is the same file as input %s\n", cmd_.output, cmd_.input);
    return false;
  }
  if (!cmd_.count_text && names_count_file(cmd_.output, exists ? &st : nullptr)) {
    std::fprintf(stderr, "zolt: output %s is the count file %s\n", cmd_.output, kCountFile);
    return false;
  }
  out_.reset(open(cmd_.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out_.get() < 0 || fstat(out_.get(), &st) != 0) {
    report(cmd_.output, errno);
    return false;
  }
  out_regular_ = S_ISREG(st.st_mode);
  return true;
}

void Run::report_input(int err) {
  if (err == kShrank) {
    std::fprintf(stderr, "%s: %s\n", cmd_.input, kShrankMessage);
  } else {
    report(cmd_.input, err);
  }
}

bool Run::read_input() {
  if (const int err = read_to_end(in_.get(), in_stat_, number_)) {
    report(cmd_.input, err);
    return false;
  }
  in_size_ = static_cast<long>(number_.size());
  return true;
}

// number_ = the last k bytes of the input, a regular file.
bool Run::read_tail(std::size_t k) {
  if (const int err = read_at(in_.get(), static_cast<std::uint64_t>(in_size_) - k, k, number_)) {
    report_input(err);
    return false;
  }
  return true;
}

// Writes the input's first prefix bytes, then result.
Outcome Run::write_output(std::uint64_t prefix, const ByteNumber& result) {
  if (out_regular_) g_partial_output_fd = out_.get();
  if (prefix > 0) {
    const CopyFailure copy = copy_prefix(in_.get(), out_.get(), prefix);
    if (copy.err) {
      if (copy.on_input) {
        report_input(copy.err);
      } else {
        report(cmd_.output, copy.err);
      }
      return Outcome::failed;
    }
  }
  if (const int err = write_all(out_.get(), result.data(), result.size())) {
    report(cmd_.output, err);
    return Outcome::failed;
  }
  out_size_ = static_cast<long>(prefix + result.size());
  return Outcome::done;
}

// The mode's message goes out before the long work, so that it is seen.
void announce(const char* format, const char* text) {
  std::printf(format, text);
  std::fflush(stdout);
}

Outcome Run::compress_to_count_file() {
  if (!read_input()) return Outcome::failed;
  announce("Compressing N times and saving N in %s...\n", kCountFile);
  DecimalText text;
  {
    const ProgressLine progress(number_.size());
    number_to_decimal(number_, text, progress.control());
  }
  return save_count(text) ? Outcome::done : Outcome::failed;  // the output stays empty
}

// count = the count of the mode, after its message.
bool Run::read_count(ByteNumber& count) {
  if (cmd_.mode == 'c') {
    announce("Compressing %s times...\n", cmd_.count_text);
    decimal_to_number(cmd_.count_text, count);
  } else if (cmd_.count_text) {
    announce("Decompressing %s times...\n", cmd_.count_text);
    decimal_to_number(cmd_.count_text, count);
  } else {
    announce("Reading number of times to decompress from %s...\n", kCountFile);
    DecimalText digits;
    if (!read_count_file(digits)) return false;
    const ProgressLine progress(digits.size());
    decimal_to_number(digits, count, progress.control());
  }
  return true;
}

// cN subtracts the count, dN and d alone add it.  Of a regular file only the
// end is read: with the input's bytes P followed by S (its last k bytes),
// its value is value(P) * 256^k + value(S), so when S - N or S + N still has
// k bytes, the result is P followed by those k bytes, and P is copied from
// file to file as it is.  When the borrow or carry reaches into P instead
// (a run of 00 or FF, or a count as long as S), k doubles, up to the whole.
Outcome Run::count_up_or_down() {
  constexpr std::size_t kFirstTail = 1 << 16;
  // (A file that says it is empty, as those in /proc do, is read to its end.)
  const bool sized = S_ISREG(in_stat_.st_mode) && in_stat_.st_size > 0;
  std::size_t k = 0;
  if (sized) {
    in_size_ = static_cast<long>(in_stat_.st_size);
    k = std::min(static_cast<std::size_t>(in_size_), kFirstTail);
    if (!read_tail(k)) return Outcome::failed;
  } else {
    if (!read_input()) return Outcome::failed;
    k = number_.size();
  }
  const auto total = static_cast<std::size_t>(in_size_);

  ByteNumber count;
  if (!read_count(count)) return Outcome::failed;
  if (k < total && k < count.size() + 64) {
    k = std::min(total, count.size() + 64);
    if (!read_tail(k)) return Outcome::failed;
  }
  for (;;) {
    const bool whole = k == total;
    if (cmd_.mode == 'd') {
      number_add(number_, count);
    } else if (whole && number_.size() <= count.size()) {
      // Only the whole input can be refused, and only one that is no longer
      // than the count; it is kept for its value in the message.
      ByteNumber result = number_;
      if (!number_subtract(result, count)) {
        DecimalText most;
        number_to_decimal(number_, most);
        std::printf("Can only compress %s times\n", most.c_str());
        return Outcome::refused;  // the output stays empty
      }
      number_.swap(result);
    } else {
      number_subtract(number_, count);  // a refusal leaves it empty: k grows
    }
    if (whole || number_.size() == k) break;
    k = std::min(total, 2 * k);
    if (!read_tail(k)) return Outcome::failed;
  }
  return write_output(total - k, number_);
}

// digits = the characters '0'..'9' of zolt.count, in order; the rest (a
// newline, spaces) is skipped.
bool Run::read_count_file(DecimalText& digits) {
  Fd fd(open(kCountFile, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    report(kCountFile, errno);
    return false;
  }
  if (const int err = read_to_end(fd.get(), st, digits)) {
    report(kCountFile, err);
    return false;
  }
  std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
  return true;
}

// Replaces zolt.count with text, atomically: the text goes to a temporary
// file beside it, which is renamed over zolt.count only once it is complete
// and on disk.  On any failure the earlier zolt.count stands as it was.
bool Run::save_count(const DecimalText& text) {
  Fd fd;
  {
    SignalsHeld held;
    fd.reset(mkstemp(g_temp_count));
    if (fd.get() < 0) {
      report(kCountFile, errno);
      return false;
    }
    g_temp_count_exists = 1;
  }
  const mode_t mask = umask(0);
  umask(mask);
  int err = fchmod(fd.get(), 0666 & ~mask) == 0 ? 0 : errno;
  if (!err) err = write_all(fd.get(), text.data(), text.size());
  if (!err && fsync(fd.get()) != 0 && errno != EINVAL) err = errno;
  if (const int close_err = fd.close(); !err) err = close_err;
  if (!err && rename(g_temp_count, kCountFile) != 0) err = errno;
  if (err) {
    report(kCountFile, err);
    remove_leftovers();
    return false;
  }
  g_temp_count_exists = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!occupy_closed_standard_descriptors()) {
    report("/dev/null", errno);
    return kFailure;
  }
  if (argc != 4 || (argv[1][0] != 'c' && argv[1][0] != 'd')) {
    print_usage();
    return kFailure;
  }
  install_handlers();
  byte_number_setup();
  const Command command{argv[1][0], argv[1][1] ? argv[1] + 1 : nullptr, argv[2], argv[3]};
  int status = Run(command).execute();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report("zolt: standard output", errno ? errno : EIO);
    status = kFailure;
  }
  return status;
}
