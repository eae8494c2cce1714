// Descriptors, and the placeholders of closed standard ones.

#include "descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "messages.h"

namespace {

struct Placeholder {
  bool set = false;
  struct stat st {};
};
Placeholder g_placeholders[3];

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string final_target(const char* path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {  // as many as the kernel follows
    char target[PATH_MAX];
    const ssize_t n = readlink(p.c_str(), target, sizeof target);
    if (n <= 0) break;
    std::string next(target, static_cast<std::size_t>(n));
    if (next[0] != '/') {
      const std::size_t slash = p.rfind('/');
      if (slash != std::string::npos) next.insert(0, p, 0, slash + 1);
    }
    p = std::move(next);
  }
  return p;
}

int sync_entry(const char* path, const struct stat& st) {
  const std::string entry = final_target(path);
  const std::size_t slash = entry.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : entry.substr(0, slash);
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat named {};
  if (d.get() < 0 || fstatat(d.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st)) {
    return 0;
  }
  return fsync(d.get()) == 0 || errno == EINVAL ? 0 : errno;
}

bool occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // An anonymous file of its own (it takes fd, the lowest free), held
    // through an O_PATH descriptor: reading and writing that fail with EBADF,
    // and yet /proc/self/fd/N, which /dev/stdin and its like lead to, reopens
    // the anonymous file, which open_input and open_output then recognise.
    const int anonymous = memfd_create("zolt: closed standard descriptor", MFD_CLOEXEC);
    if (anonymous != fd) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int held = open(path, O_PATH | O_CLOEXEC);
    if (held >= 0 && dup2(held, fd) == fd) {
      ::close(held);
      g_placeholders[fd].set = fstat(fd, &g_placeholders[fd].st) == 0;
      continue;
    }
    // Without /proc nothing can reopen it anyway: /dev/null will do.
    if (held >= 0) ::close(held);
    ::close(fd);
    if (open("/dev/null", O_PATH) != fd) return false;
  }
  return true;
}

int placeholder_error(const struct stat& st) {
  for (int fd = 0; fd < 3; ++fd) {
    if (g_placeholders[fd].set && same_file(st, g_placeholders[fd].st)) return kStandardInClosed - fd;
  }
  return 0;
}
