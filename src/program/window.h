// A count added to or subtracted from a long input by reading only its end
// and the run that the carry or borrow goes through: the modes with a short
// count (cN, dN, d) cost about a copy of the file, in constant memory.
//
// With the input's bytes P followed by S, its last k bytes, the input's
// value is value(P) * 256^k + value(S).  When S + N or S - N still has k
// bytes, the result is P followed by them.  Otherwise one unit of 256^k goes
// to P or comes from it, and P + 1 or P - 1 differ from P only in P's last
// run: a carry turns a run of FF at P's end into 00 and the byte before the
// run one up, a borrow turns a run of 00 into FF and the byte before it one
// down, and when the run is all of P the length changes by one
// (FF FF + 1 = 00 00 00, 00 00 - 1 = FF).  So every result is
//
//     the input's first bytes, unchanged;
//     at most one changed byte;
//     a run of one byte (00 or FF);
//     the window: k bytes, or the whole result when k is the input's length,
//
// and only the window, the count and a fixed buffer are ever in memory.

#ifndef ZOLT_WINDOW_H
#define ZOLT_WINDOW_H

#include <cstddef>
#include <cstdint>

#include "byte_number.h"

// The input, as the window reads it.  A read that fails is reported by the
// source, which then returns false.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // to[0, n) = the input's bytes [offset, offset + n), all below its length.
  virtual bool read(std::uint64_t offset, std::size_t n, std::uint8_t* to) = 0;
  // The first offset >= from that may hold data, or the input's length when
  // only a hole follows: everything between is a hole, which holds only 00.
  // A source that knows of no holes returns from.
  virtual std::uint64_t next_data(std::uint64_t from) = 0;
};

// The input's last bytes.
struct Window {
  ByteNumber bytes;
  std::uint64_t total = 0;  // the input's length
  bool whole() const { return bytes.size() == total; }
};

// How much is read at a time; results never depend on it.
struct WindowSizes {
  // The window read before the count is known: one read of it costs little
  // next to starting the program.
  std::size_t first = std::size_t{1} << 16;
  // The window's length beyond the count's, at least 1: with k longer than
  // the count, a carry or borrow out of the window is exactly one unit.
  std::size_t margin = 64;
  // Each read of the search for the run's start, backwards from the window,
  // and the largest buffer it takes.
  std::size_t scan = std::size_t{1} << 17;
};

// The output, in order: the input's first `kept` bytes, `changed`, `run`
// bytes of `fill`, then `tail`.
struct EndResult {
  std::uint64_t kept = 0;
  ByteNumber changed;  // at most one byte
  std::uint8_t fill = 0;
  std::uint64_t run = 0;
  ByteNumber tail;
};

// w = the last min(w.total, sizes.first) bytes of an input of w.total bytes.
bool read_first_window(ByteSource& in, Window& w, const WindowSizes& sizes = {});

// out = input + count, with w the input's end (taken: its bytes become
// out.tail); false when a read failed.
bool add_at_end(ByteSource& in, Window& w, const ByteNumber& count, EndResult& out, const WindowSizes& sizes = {});
// The same for a count not needed afterwards (d alone's, as long as the
// file it makes): an input held whole and no longer than the count is
// added into the count, which becomes out.tail, rather than the count
// copied into the input's bytes; count is left empty.
bool add_at_end(ByteSource& in, Window& w, ByteNumber&& count, EndResult& out, const WindowSizes& sizes = {});

enum class Subtraction { done, refused, failed };

// out = input - count, with w as above.  Refused when count is more than the
// input's value: out.tail is then the whole input, unchanged (it is no longer
// than count), and the rest of out empty.
Subtraction subtract_at_end(ByteSource& in, Window& w, const ByteNumber& count, EndResult& out,
                            const WindowSizes& sizes = {});

#endif  // ZOLT_WINDOW_H
