// Files: the input, the output and standard output, opened, checked, read
// and written, and every message about one of them.
//
// Every failure on a file is reported here, once, as "NAME: message" on
// standard error (NAME exactly as given), and the function returns false;
// the caller only passes the failure on.  Nothing is ever written to an
// input, and an output that was refused is left as it was.

#ifndef ZOLT_FILE_IO_H
#define ZOLT_FILE_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "byte_number.h"

// Errors are 0, an errno value, or one of these.
enum FileError : int {
  kChangedSize = -1,         // a file ended before the size it had when opened
  kNotRegular = -2,          // a file that must be a regular one is not
  kChanged = -3,             // a file was written to while it was read
  kStopped = -4,             // a read stopped by its caller: not reported
  kStandardInClosed = -10,   // the name reopens a standard descriptor that
  kStandardOutClosed = -11,  // was closed when the run started
  kStandardErrClosed = -12,
};

// Prints "NAME: message" for err on standard error.
void report_error(const char* name, int err);

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd);
  // Closes now: 0 or the errno value of close().
  int close();

 private:
  int fd_ = -1;
};

// A standard descriptor that is closed would be handed out again by the
// first open(), and the messages meant for it would go into that file.  Each
// closed one gets a placeholder that reads and writes like a closed
// descriptor (EBADF), and that open_input and open_output recognise when a
// name such as /dev/stdin reopens it.  False, with errno set, if one cannot
// be made.
bool occupy_closed_standard_descriptors();

struct Input {
  const char* name = nullptr;
  Fd fd;
  struct stat st {};
  // A regular file whose size can be trusted: its size is `size`, and any
  // part of it can be read by offset.  Otherwise (pipes, devices, the
  // pseudo-files of /proc and /sys, whose sizes are made up) it is read once,
  // from start to end.
  bool sized = false;
  std::uint64_t size = 0;
};

// Opens name for reading.  A directory is refused before anything else is
// opened (EISDIR), and so is a name that reopens a closed standard descriptor.
bool open_input(const char* name, Input& in);

struct Output {
  const char* name = nullptr;
  Fd fd;
  bool regular = false;
  std::uint64_t written = 0;  // the output's length so far
  std::uint64_t size = 0;     // its file's size: less, while a hole at its end has none
};

// Opens name for writing, creating it (mode 0666 less the umask), and empties
// it, after refusing an output that is the input, the same open file as
// standard output, a name that reopens a closed standard descriptor, or, when
// count_file is not null, the count file of that name in the working
// directory (also under a name that would become it once created, through
// any symlinks, the count file's own among them when it leads to nothing
// yet: refused before anything is created).  The other checks are made on
// the opened descriptor, so that a name swapped meanwhile cannot be emptied
// unchecked.  A device may be both input and output: it holds nothing to
// lose.
bool open_output(const char* name, const Input& in, const char* count_file, Output& out);

// Asked by a reader (a plan of memory, memory_fit.h): whether it may come
// to hold `size` bytes, `held` of them held already.  A buffer about to
// move to larger storage asks with held = size, since it holds them all in
// its old storage while the new one is filled.
using MayHold = std::function<bool(std::uint64_t size, std::uint64_t held)>;

// out = all of the input's bytes, read from its start to its end.  A sized
// input that ends early is reported as having changed size.  may_hold, if
// given, is asked each time before out moves to larger storage; when it
// says no, the reading stops there, false is returned and nothing is
// reported.
bool read_whole(Input& in, ByteNumber& out, const MayHold& may_hold = {});

// to[0, n) = the bytes [offset, offset + n) of a sized input, which must lie
// within in.size; a file that ends before is reported as having changed size.
bool read_at(Input& in, std::uint64_t offset, std::size_t n, std::uint8_t* to);

// The first offset >= from (below in.size) that may hold data, or in.size
// when only a hole follows: what lies between is a hole of a sparse file,
// which reads as 00 and is known without reading it.  Where the file system
// does not tell, every offset may hold data.
std::uint64_t next_data(const Input& in, std::uint64_t from);

// Writes the first `prefix` bytes of a sized input, then `tail`, to out.
// Until close_output, a regular output is emptied if the run ends early.  A
// regular output has holes where the input has them, in the prefix.
bool write_output(Output& out, Input& in, std::uint64_t prefix, const ByteNumber& tail);

// Writes count bytes of fill, then tail, after what reached out so far.  A
// regular output has holes in the tail where it is 00 in blocks of the file
// that are holes of the input.
bool append_output(Output& out, const Input& in, std::uint8_t fill, std::uint64_t count, const ByteNumber& tail);

// Closes the output; if that fails, what reached it may be partial, and it
// is emptied.
bool close_output(Output& out);

// digits = the digits '0'..'9' of everything fd holds from its start, a
// regular file of `st` (its fstat before the read), read to its end, the
// other bytes read and dropped: 0, an errno value, or, when the file did
// not stay as `st` found it until the end of the read (another process
// truncated, extended or wrote to it meanwhile), kChangedSize or kChanged.
// A file renamed over it meanwhile counts as a change: the one read loses
// its last name, which changes its status change time.  The digits are
// counted in a first pass and held (in base 10^19) from the second; may_hold,
// if given, is asked for all of them before any is held, and when it says
// no the reading stops there with kStopped.
int read_file_digits(int fd, const struct stat& st, DecimalDigits& digits, const MayHold& may_hold = {});

// Writes all of size bytes to fd: 0 or an errno value.
int write_all(int fd, const void* data, std::size_t size);

// printf to standard output, flushed at once so that a message is seen before
// the long work it announces.  The first failure is kept for
// check_standard_output.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output; if anything written to it failed, reports the
// first failure's reason (the first time it is found) and returns false.
bool check_standard_output();

#endif  // ZOLT_FILE_IO_H
