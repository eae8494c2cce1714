// The count file: the decimal value that `c` alone saves and `d` alone reads
// back, in the working directory, as bare digits with nothing after them.

#ifndef ZOLT_COUNT_FILE_H
#define ZOLT_COUNT_FILE_H

#include <cstdint>

#include "byte_number.h"
#include "descriptors.h"
#include "input.h"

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
// unreported.  A file whose size is made up (of /proc or /sys) is read once
// to its end, as the input is, with no such check, its digits held as text
// while it is read, may_hold asked as the text grows.
bool read_count_file(DecimalDigits& digits, const MayHold& may_hold = {});

// Whether name, which does not exist yet, would become the count file
// count_file (a name in the working directory) once created: through any
// symlinks it leads to the entry that the count file leads to through its
// own, whether or not that exists (a count file that is a dangling symlink
// would be created through the link, by the output).  False for a name that
// exists: that is checked once it is opened.
bool would_become_count_file(const char* name, const char* count_file);

// The most digits that the count of a file of `bytes` bytes has.
std::uint64_t most_count_digits(std::uint64_t bytes);

// A new count under way: its file, made before the conversion that gives
// its digits.
struct NewCount {
  Fd fd;
  struct stat st {};  // its file's
  bool unnamed = false;  // else the named temporary, guarded for removal
  std::uint64_t written = 0;  // the digits written to it so far
};

// Makes the new count's file beside the count file, with room reserved for
// the digits of a number of `bytes` bytes, so that a count that could not be
// saved (a read-only or full directory, a count file that is a directory, no
// descriptor left, a file-size limit) is found before the conversion.  On
// a file system whose pages live in memory (a tmpfs) the room is not taken,
// since it would be memory held through the conversion: its free space is
// looked at instead.  Where
// the file system allows it the file has no name, so that even a run killed
// outright leaves no temporary behind.  False, reported, if it cannot be made.
bool start_count_file(std::uint64_t bytes, NewCount& count);

// Appends digits to the new count, a piece of it at a time: false, reported
// (and the new count's temporary removed), if they cannot be written.
bool write_count_digits(NewCount& count, const char* digits, std::size_t n);

// Makes the digits written to the new count complete on disk: all of saving
// it that can fail before it replaces the count file.  False, reported, if
// it cannot; the temporary is then removed.
bool finish_count_file(NewCount& count);

// Gives the finished count the count file's name, replacing the earlier one
// atomically, and syncs the directory, so that the new name is on disk: the
// last step of a run, taken once everything else that could fail it has
// passed.  From here on the ending signals are held until the process exits
// (which discards them): a signal would end a run whose count has been
// replaced with a status that says it failed.  False, reported, if the name
// cannot be given (the earlier count file then stands as it was), or if the
// directory cannot be synced once it is: the new count is then in place,
// but the disk may yet lose it and give back the earlier one.
bool commit_count_file(NewCount& count);

#endif  // ZOLT_COUNT_FILE_H
