// The output: opened with its refusals, written as the input's unchanged
// front and a changed end, with the input's holes kept, and made durable
// and closed.
//
// Every failure is reported here, once (messages.h), and the function
// returns false; the caller only passes the failure on.  An output that was
// refused is left as it was.

#ifndef ZOLT_OUTPUT_H
#define ZOLT_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "byte_number.h"
#include "descriptors.h"
#include "input.h"

struct Output {
  const char* name = nullptr;
  Fd fd;
  struct stat st {};  // as opened
  bool regular = false;
  std::uint64_t written = 0;  // the output's length so far
  std::uint64_t size = 0;     // its file's size: less, while a hole at its end has none
};

// Opens name for writing into out, creating it (mode 0666 less the umask),
// and empties it, after refusing an output that is the input, the same open
// file as standard output, a name that reopens a closed standard
// descriptor, or, when count_file is not null, the count file of that name
// in the working directory (also under a name that would become it once
// created, through any symlinks, the count file's own among them when it
// leads to nothing yet: refused before anything is created).  The other
// checks are made on the opened descriptor, so that a name swapped
// meanwhile cannot be emptied unchecked.  A device may be both input and
// output: it holds nothing to lose.
bool open_output(const char* name, const Input& in, const char* count_file, Output& out);

// Writes the first `prefix` bytes of a sized input (prefix <= in.size),
// then `tail`, to out.  Until finish_output, a regular output is emptied if
// the run ends early.  A regular output has holes where the input has them,
// in the prefix.  An input cut short meanwhile is reported as having
// changed size.
bool write_output(Output& out, Input& in, std::uint64_t prefix, const ByteNumber& tail);

// Writes count bytes of fill, then tail, after what reached out so far.  A
// regular output has holes in the tail where it is 00 in blocks of the file
// that are holes of the input.
bool append_output(Output& out, const Input& in, std::uint8_t fill, std::uint64_t count, const ByteNumber& tail);
// Writes p[0, n) after what reached out so far, as append_output's tail:
// for an output written a piece at a time, emptied as write_output's is
// if the run ends early.
bool append_bytes(Output& out, const Input& in, const std::uint8_t* p, std::size_t n);

// Makes what reached the output durable and closes it: a regular file or a
// block device is synced, and a regular file's directory entry too (in the
// directory that the output's name leads to through its symlinks), so that
// the file is on disk under its name before the run reports success.  An
// output that has nothing to sync (a pipe, a terminal, a character device
// such as /dev/null) is only closed.  If a sync or the close fails, what
// reached the output may be partial or lost, and it is emptied.
bool finish_output(Output& out);

#endif  // ZOLT_OUTPUT_H
