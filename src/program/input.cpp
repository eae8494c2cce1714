// The input: opening, reading it whole or by offset, its holes.

#include "input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>

#include <climits>
#include <new>

#include "messages.h"
#include "system.h"

namespace {

// A large buffer is asked to be backed by transparent huge pages before it is
// first touched.  Filling hundreds of MiB a base page at a time costs one
// fault per 4 KiB, and on a virtual machine a fault costs more still:
// for the modes with a short count, whose real work is a copy in and a copy
// out, those faults cost more than the copies.  Only a hint.
void back_with_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kWorthIt = std::size_t{8} << 20;
  if (size < kWorthIt) return;
  const std::uintptr_t page = page_size();
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads [offset, offset + size) of a sized input, or (offset < 0) all of
// any input, appending it to out, while may_hold (if given) allows; false,
// unreported, when it does not.
bool read_into(Input& in, off_t offset, std::uint64_t size, ByteNumber& out, const MayHold& may_hold) {
  std::uint64_t done = 0;
  bool allowed = true;
  const int err = read_chunks(in.fd.get(), offset, size, done, [&](const char* p, std::size_t n) {
    // Room is kept for a byte more than was read, so that a carry out of
    // the top fits in place: out moves to larger storage (twice as large)
    // before it would be full, and may_hold is asked first.
    if (out.size() + n >= out.capacity()) {
      allowed = !may_hold || may_hold(out.size() + n, out.size() + n);
      if (!allowed) return false;
      out.reserve(std::max(2 * out.capacity(), out.size() + n + 1));
    }
    out.insert(out.end(), p, p + n);
    return true;
  });
  if (!allowed) return false;
  if (err || (in.sized && done < std::min(size, in.size))) {
    report_error(in.name, err ? err : kChangedSize);
    return false;
  }
  return true;
}

}  // namespace

// File systems whose files report a size that is not their content's: the
// kernel makes the content up when it is read (a sysfs attribute says 4096
// bytes and holds 40; most of /proc says 0).
bool sizes_are_made_up(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

char* read_buffer() {
  static char* const buffer = new (std::align_val_t{64}) char[kReadChunk];
  return buffer;
}

bool open_input(const char* name, Input& in) {
  in.name = name;
  in.fd.reset(open(name, O_RDONLY | O_CLOEXEC));
  if (in.fd.get() < 0 || fstat(in.fd.get(), &in.st) != 0) {
    report_error(name, errno);
    return false;
  }
  int err = placeholder_error(in.st);
  if (S_ISDIR(in.st.st_mode)) err = EISDIR;  // found now, before the output is created
  if (err) {
    report_error(name, err);
    return false;
  }
  in.sized = S_ISREG(in.st.st_mode) && in.st.st_size > 0 && !sizes_are_made_up(in.fd.get());
  in.size = in.sized ? static_cast<std::uint64_t>(in.st.st_size) : 0;
  return true;
}

bool read_whole(Input& in, ByteNumber& out, const MayHold& may_hold) {
  out.clear();
  if (in.sized) {
    out.reserve(in.size + 1);  // + 1: a carry out of the top fits in place
    back_with_huge_pages(out.data(), out.capacity());
  }
  // A sized input is read by offset from its start (and to its end, should
  // it have grown); any other from where it stands.
  return read_into(in, in.sized ? 0 : -1, UINT64_MAX, out, may_hold);
}

bool read_at(Input& in, std::uint64_t offset, std::size_t n, std::uint8_t* to) {
  // Storage aligned as the reads' buffer is read into straight; any other
  // through the buffer, for the kernel's copy's sake.
  std::uint64_t done = 0;
  int err = 0;
  if (reinterpret_cast<std::uintptr_t>(to) % 64 == 0) {
    while (done < n && err == 0) {
      const ssize_t got = pread(in.fd.get(), to + done, n - done, static_cast<off_t>(offset + done));
      if (got > 0) done += static_cast<std::uint64_t>(got);
      if (got == 0) break;
      if (got < 0 && errno != EINTR) err = errno;
    }
  } else {
    std::uint8_t* next = to;
    err = read_chunks(in.fd.get(), static_cast<off_t>(offset), n, done, [&](const char* p, std::size_t got) {
      next = std::copy(p, p + got, next);
      return true;
    });
  }
  if (err || done < n) {
    report_error(in.name, err ? err : kChangedSize);
    return false;
  }
  return true;
}

std::uint64_t next_data(const Input& in, std::uint64_t from) {
  const off_t at = lseek(in.fd.get(), static_cast<off_t>(from), SEEK_DATA);
  if (at >= 0) return std::min(static_cast<std::uint64_t>(at), in.size);
  return errno == ENXIO ? in.size : from;  // ENXIO: no data from there to the end
}

void drop_cached(const Input& in, std::uint64_t offset, std::size_t n) {
  posix_fadvise(in.fd.get(), static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}
