// The count file: the decimal value that `c` alone saves and `d` alone reads
// back, in the working directory, as bare digits with nothing after them.

#ifndef ZOLT_COUNT_FILE_H
#define ZOLT_COUNT_FILE_H

#include <cstdint>

#include "byte_number.h"
#include "file_io.h"

inline constexpr char kCountFile[] = "zolt.count";

// digits = the characters '0'..'9' of the count file, in order; everything
// else in it (a newline, spaces) is skipped.  Only a regular file (or a
// symlink to one) is read: anything else is refused before it is read, and
// opening it never waits (a FIFO without a writer).  False, reported, if it
// cannot be read, or if it changed while it was read (truncated, extended,
// written to or replaced by another process): digits are then never those
// of a part of the file.  Only the digits are held while it is read (in
// base 10^19), and may_hold (if given) is asked for all of them before any
// is held; when it says no the reading stops and false is returned,
// unreported.
bool read_count_file(DecimalDigits& digits, const MayHold& may_hold = {});

// A new count under way: its file, made before the conversion that gives
// its digits.
struct NewCount {
  Fd fd;
  bool unnamed = false;  // else the named temporary, guarded for removal
  std::uint64_t written = 0;  // the digits written to it so far
};

// Makes the new count's file beside the count file, with room reserved for
// the digits of a number of `bytes` bytes, so that a count that could not be
// saved (a read-only or full directory, a count file that is a directory, no
// descriptor left, a file-size limit) is found before the conversion.  Where
// the file system allows it the file has no name, so that even a run killed
// outright leaves no temporary behind.  False, reported, if it cannot be made.
bool start_count_file(std::uint64_t bytes, NewCount& count);

// Appends digits to the new count, a piece of it at a time: false, reported
// (and the new count's temporary removed), if they cannot be written.
bool write_count_digits(NewCount& count, const char* digits, std::size_t n);

// Replaces the count file with the digits written to count, atomically: the
// new content is complete and on disk before it takes the count file's name,
// and on any failure (reported) the earlier count file stands as it was.
bool save_count_file(NewCount& count);

#endif  // ZOLT_COUNT_FILE_H
