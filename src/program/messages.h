// Messages: every failure on a file, reported once as "NAME: message" on
// standard error (NAME exactly as given), and what the run says on standard
// output.

#ifndef ZOLT_MESSAGES_H
#define ZOLT_MESSAGES_H

// A failure on a file: 0 (none), an errno value, or one of these.
enum FileError : int {
  kChangedSize = -1,         // a file ended before the size it had when opened
  kNotRegular = -2,          // a file that must be a regular one is not
  kChanged = -3,             // a file was written to while it was read
  kStandardInClosed = -10,   // the name reopens a standard descriptor that
  kStandardOutClosed = -11,  // was closed when the run started
  kStandardErrClosed = -12,
};

// Prints "NAME: message" for err (a FileError other than 0, or an errno
// value) on standard error.
void report_error(const char* name, int err);

// printf to standard output, flushed at once so that a message is seen before
// the long work it announces.  The first failure is kept for
// check_standard_output.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output; if anything written to it failed, reports the
// first failure's reason (the first time it is found) and returns false.
bool check_standard_output();

#endif  // ZOLT_MESSAGES_H
