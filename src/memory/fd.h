// Descriptors: one that closes itself, and a file without a name, made
// once here for every layer that needs one (the spill, the store, the
// count file).

#ifndef ZOLT_FD_H
#define ZOLT_FD_H

#include <sys/types.h>

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  // Closes the one held (if any) and holds fd.
  void reset(int fd);
  // Closes now: 0 or the errno value of close().  None is held after.
  int close();
  // Gives the descriptor up, unclosed: it, or -1.
  int release();

 private:
  int fd_ = -1;
};

// A new file without a name (O_TMPFILE) in directory dir, open for access
// (O_WRONLY or O_RDWR; close-on-exec) with permissions mode: it is gone
// once its last descriptor closes, however the run ends, unless it is
// linked in under a name.  The descriptor, or -1 (errno set) where it
// cannot be made.
int open_unnamed(const char* dir, int access, mode_t mode);

#endif  // ZOLT_FD_H
