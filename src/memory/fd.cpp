// Descriptors.  See fd.h.

#include "fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  // fd_ is cleared before the descriptor is closed, so that even when close() fails the destructor
  // does not close the same number again.
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int open_unnamed(const char* dir, int access, mode_t mode) { return open(dir, O_TMPFILE | access | O_CLOEXEC, mode); }
