// The count file: the decimal value that `c` alone saves and `d` alone reads
// back, in the working directory, as bare digits with nothing after them.

#ifndef ZOLT_COUNT_FILE_H
#define ZOLT_COUNT_FILE_H

#include "byte_number.h"

inline constexpr char kCountFile[] = "zolt.count";

// digits = the characters '0'..'9' of the count file, in order; everything
// else in it (a newline, spaces) is skipped.  Only a regular file (or a
// symlink to one) is read: anything else is refused before it is read, and
// opening it never waits (a FIFO without a writer).  False, reported, if it
// cannot be read, or if it changed while it was read (truncated, extended,
// written to or replaced by another process): digits are then never those
// of a part of the file.
bool read_count_file(DecimalText& digits);

// Replaces the count file with text, atomically: the new content is complete
// and on disk before it takes the count file's name, and on any failure
// (reported) the earlier count file stands as it was.  Where the file system
// allows it the content is first written to a file without a name, so that
// even a run killed outright leaves no temporary behind.
bool save_count_file(const DecimalText& text);

#endif  // ZOLT_COUNT_FILE_H
