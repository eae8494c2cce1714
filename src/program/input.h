// The input: opened with its refusals, read whole, or by offset where its
// size can be trusted, and its holes found; and the chunked reader that
// every read of a file goes through.
//
// Every failure is reported here, once (messages.h), and the function
// returns false; the caller only passes the failure on.  Nothing is ever
// written to an input.

#ifndef ZOLT_INPUT_H
#define ZOLT_INPUT_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "byte_number.h"
#include "descriptors.h"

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

// Whether fd's file system makes up the sizes of its files (the kernel's
// pseudo-files of /proc and /sys and their like, whose content it makes
// when it is read): such a file is read once, from start to end.
bool sizes_are_made_up(int fd);

// Opens name for reading into in.  A directory is refused before anything
// else is opened (EISDIR), and so is a name that reopens a closed standard
// descriptor.
bool open_input(const char* name, Input& in);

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

// The input's pages [offset, offset + n) no longer kept in the page cache
// (once read, by a run that reads each part once): they would be charged
// to the run's memory cgroup until its limit made the kernel reclaim them,
// on whichever thread faults a page in then.  Advice only: nothing fails.
void drop_cached(const Input& in, std::uint64_t offset, std::size_t n);

// The first offset >= from (below in.size) that may hold data, or in.size
// when only a hole follows: what lies between is a hole of a sparse file,
// which reads as 00 and is known without reading it.  Where the file system
// does not tell, every offset may hold data.
std::uint64_t next_data(const Input& in, std::uint64_t from);

// ---------------------------------------------------------------------------
// The chunked reader.  Every read goes through one aligned buffer on the
// heap (not the stack, which may be small), used by nothing but reads.
// Reading straight into a ByteNumber is slower: its storage begins a few
// bytes into a page, and the kernel's copy from the page cache runs several
// times slower when source and destination are not equally aligned, while
// copying on from a buffer that stays in the cache is cheap.

constexpr std::size_t kReadChunk = std::size_t{1} << 17;

// The reads' buffer: kReadChunk bytes, aligned to 64, made on first use.
char* read_buffer();

// Reads fd from offset (from its current position when offset < 0) until
// limit bytes have come or it ends, handing each chunk to sink(p, n), which
// returns false to stop.  done = the bytes read.  0 or the errno value of a
// read.  A sink must not read a file itself: the chunk is in read_buffer().
template <typename Sink>
int read_chunks(int fd, off_t offset, std::uint64_t limit, std::uint64_t& done, Sink&& sink) {
  char* const chunk = read_buffer();
  done = 0;
  while (done < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit - done));
    const ssize_t n = offset < 0 ? read(fd, chunk, want) : pread(fd, chunk, want, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (!sink(chunk, static_cast<std::size_t>(n))) break;
  }
  return 0;
}

#endif  // ZOLT_INPUT_H
