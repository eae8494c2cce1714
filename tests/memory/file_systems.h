// File systems for the tests: a small ext4 of its own, loop-mounted (as
// root), that a test can fill up; an ext2, which cannot reserve space (no
// fallocate); a tmpfs, whose pages can never go to disk; and an ext4 whose
// disk fails its writes.

#ifndef ZOLT_TESTS_MEMORY_FILE_SYSTEMS_H
#define ZOLT_TESTS_MEMORY_FILE_SYSTEMS_H

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace file_systems {

inline bool is_tmpfs(const std::string& dir) {
  struct statfs fs {};
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// A scratch directory, removed with what is in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zolt-fs-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file system mounted on a directory of its own for the object's lifetime:
// an ext4 or ext2 image of `bytes` (loop-mounted), or a tmpfs.  why_not() is empty
// when it is mounted.
class Mounted {
 public:
  enum Kind { ext4, ext2, tmpfs };
  Mounted(Kind kind, std::uint64_t bytes) {
    if (geteuid() != 0) {
      why_not_ = "mounting takes root";
      return;
    }
    if (scratch_.path().empty()) {
      why_not_ = "no scratch directory";
      return;
    }
    dir_ = scratch_.path() + "/mnt";
    std::filesystem::create_directory(dir_);
    if (kind == tmpfs) {
      const std::string options = "size=" + std::to_string(bytes);
      if (mount("zolt-test", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      } else {
        mounted_ = true;
      }
      return;
    }
    const std::string image = scratch_.path() + "/image";
    // No blocks kept for root (the tests run as root), quietly.
    const std::string make = "truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs." +
                             (kind == ext2 ? "ext2" : "ext4") + " -q -F -m 0 '" +
                             image + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + dir_ + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      why_not_ = "cannot make and loop-mount an image (mkfs.ext4 or mkfs.ext2, a loop device)";
      return;
    }
    mounted_ = true;
  }
  ~Mounted() {
    if (!mounted_) return;
    for (int tries = 0; umount(dir_.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries) usleep(10000);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& dir() const { return dir_; }

  // Writes a file until the file system is full; its name.
  std::string fill() const {
    const std::string name = dir_ + "/filler";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static char chunk[1 << 16];
    std::memset(chunk, 1, sizeof chunk);
    if (fd >= 0) {
      while (write(fd, chunk, sizeof chunk) > 0) {
      }
      // The last blocks, smaller than a chunk.
      while (write(fd, chunk, 4096) > 0) {
      }
      fsync(fd);
      close(fd);
    }
    return name;
  }

 private:
  ScratchDir scratch_;
  std::string dir_, why_not_;
  bool mounted_ = false;
};

// An ext4 on a disk that fails its writes once `backing` bytes have
// reached it (as root): its image of `bytes` (more) is a sparse file on a
// tmpfs of `backing` bytes, so that the file system has room and reserves
// it, while the loop device under it gets ENOSPC from the full tmpfs, which
// the file system sees as a write that failed.  With a journal or without.
class FailingDisk {
 public:
  FailingDisk(std::uint64_t bytes, std::uint64_t backing, bool journal) : backing_(Mounted::tmpfs, backing) {
    if (!backing_.why_not().empty()) {
      why_not_ = backing_.why_not();
      return;
    }
    image_ = backing_.dir() + "/image";
    dir_ = scratch_.path() + "/mnt";
    std::filesystem::create_directory(dir_);
    const std::string make = "truncate -s " + std::to_string(bytes) + " '" + image_ + "' && mkfs.ext4 -q -F -m 0 " +
                             (journal ? "" : "-O ^has_journal ") + "'" + image_ + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || !mount()) {
      why_not_ = "cannot make and loop-mount an image (mkfs.ext4, a loop device)";
      return;
    }
  }
  ~FailingDisk() { unmount(); }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& dir() const { return dir_; }

  // Unmounts it and mounts it again: what the disk did not keep is gone.
  bool remount() { return unmount() && mount(); }

 private:
  bool mount() {
    const std::string command = "mount -o loop '" + image_ + "' '" + dir_ + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
    return mounted_;
  }
  // The loop device goes with it (mount -o loop sets it to), not at once.
  bool unmount() {
    if (!mounted_) return true;
    for (int tries = 0; umount(dir_.c_str()) != 0; ++tries) {
      if (errno != EBUSY || tries == 100) return false;
      usleep(20000);
    }
    mounted_ = false;
    return true;
  }

  Mounted backing_;
  ScratchDir scratch_;
  std::string image_, dir_, why_not_;
  bool mounted_ = false;
};

}  // namespace file_systems

#endif  // ZOLT_TESTS_MEMORY_FILE_SYSTEMS_H
