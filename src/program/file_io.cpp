// Files: opening with the refusals, one chunked reader for every read, the
// copy of an input's unchanged front (the messages: messages.cpp).

#include "file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "interrupts.h"

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---------------------------------------------------------------------------
// Closed standard descriptors.

struct Placeholder {
  bool set = false;
  struct stat st {};
};
Placeholder g_placeholders[3];

// The error for a file that is one of the placeholders, or 0.
int placeholder_error(const struct stat& st) {
  for (int fd = 0; fd < 3; ++fd) {
    if (g_placeholders[fd].set && same_file(st, g_placeholders[fd].st)) return kStandardInClosed - fd;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reading.  Every read goes through one aligned buffer on the heap (not the
// stack, which may be small).  Reading straight into a ByteNumber is slower:
// its storage begins a few bytes into a page, and the kernel's copy from the
// page cache runs several times slower when source and destination are not
// equally aligned (256 MiB took 0.19 s read into such storage against 0.047 s
// into an aligned one), while copying on from a buffer that stays in the
// cache is cheap.

constexpr std::size_t kChunk = std::size_t{1} << 17;

char* chunk_buffer() {
  static char* const buffer = new (std::align_val_t{64}) char[kChunk];
  return buffer;
}

// Reads fd from offset (from its current position when offset < 0) until
// limit bytes have come or it ends, handing each chunk to sink, which returns
// false to stop.  done = the bytes read.  0 or the errno value of a read.
template <typename Sink>
int read_chunks(int fd, off_t offset, std::uint64_t limit, std::uint64_t& done, Sink&& sink) {
  char* const chunk = chunk_buffer();
  done = 0;
  while (done < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - done));
    const ssize_t n = offset < 0 ? read(fd, chunk, want) : pread(fd, chunk, want, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (!sink(chunk, static_cast<std::size_t>(n))) break;
  }
  return 0;
}

// A large buffer is asked to be backed by transparent huge pages before it is
// first touched.  Filling hundreds of MiB a base page at a time costs one
// fault per 4 KiB, and on a virtual machine a fault can cost microseconds:
// for the modes with a short count, whose real work is a copy in and a copy
// out, those faults cost more than the copies.  Only a hint.
void back_with_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kWorthIt = std::size_t{8} << 20;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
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

// ---------------------------------------------------------------------------
// The count file as an output.

// Where path leads once its own symlinks are followed (those of its
// directories are left to stat): path itself if it is not a symlink.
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

// Whether two paths name the same entry of the same directory: their last
// components are the same and their directories are one (through any
// symlinks and other paths to it).  Neither need exist.
bool same_entry(const std::string& a, const std::string& b) {
  const std::size_t slash_a = a.rfind('/'), slash_b = b.rfind('/');
  const auto dir = [](const std::string& p, std::size_t slash) {
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
  };
  const auto base = [](const std::string& p, std::size_t slash) {
    return std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1);
  };
  struct stat da {
  }, db{};
  return base(a, slash_a) == base(b, slash_b) && stat(dir(a, slash_a).c_str(), &da) == 0 &&
         stat(dir(b, slash_b).c_str(), &db) == 0 && same_file(da, db);
}

// Whether a name that does not exist yet would become the count file once
// created: through any symlinks it leads to the entry that the count file
// leads to through its own, whether or not that exists (a count file that
// is a dangling symlink would be created through the link, by the output).
bool would_become_count_file(const char* name, const char* count_file) {
  const std::string target = final_target(name);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) return false;  // it exists: checked once opened
  return same_entry(target, final_target(count_file));
}

// ---------------------------------------------------------------------------
// Writing the output.  A regular output keeps the holes of a sized input
// where it holds the input's bytes at the same offsets, as a plain copy
// does: a stretch that is a hole in the input and 00 in the output is passed
// over (the output's position moves on) instead of written, and a hole at
// the end is made by the file's size.  The bytes are the same either way.

constexpr std::size_t kBlock = 4096;  // the tail is looked at in blocks of the file

bool keeps_holes(const Output& out, const Input& in) { return out.regular && in.sized; }

// The first offset >= from (below in.size) that is in a hole, or in.size.
std::uint64_t next_hole(const Input& in, std::uint64_t from) {
  const off_t at = lseek(in.fd.get(), static_cast<off_t>(from), SEEK_HOLE);
  return at >= 0 ? std::min(static_cast<std::uint64_t>(at), in.size) : in.size;
}

bool write_bytes(Output& out, const void* data, std::size_t n) {
  if (const int err = write_all(out.fd.get(), data, n)) {
    report_error(out.name, err);
    return false;
  }
  out.written += n;
  out.size = out.written;
  return true;
}

// Passes n bytes of a regular output over, to be a hole.
bool pass_over(Output& out, std::uint64_t n) {
  if (n == 0) return true;
  if (lseek(out.fd.get(), static_cast<off_t>(n), SEEK_CUR) < 0) {
    report_error(out.name, errno);
    return false;
  }
  out.written += n;
  return true;
}

// Gives a hole passed over at the output's end its size.
bool settle_size(Output& out) {
  if (out.size == out.written) return true;
  if (ftruncate(out.fd.get(), static_cast<off_t>(out.written)) != 0) {
    report_error(out.name, errno);
    return false;
  }
  out.size = out.written;
  return true;
}

// Copies the input's bytes [from, to) to the output, whose position is from:
// inside the kernel where the two files allow it, else through the buffer;
// a failure of the kernel's copy is retried through the buffer, which tells
// which of the two files it was on.
bool copy_stretch(Output& out, Input& in, std::uint64_t from, std::uint64_t to) {
  auto done = static_cast<off_t>(from);
  while (static_cast<std::uint64_t>(done) < to) {
    const ssize_t n = copy_file_range(in.fd.get(), &done, out.fd.get(), nullptr,
                                      static_cast<std::size_t>(to - static_cast<std::uint64_t>(done)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  out.written = out.size = static_cast<std::uint64_t>(done);
  if (out.written == to) return true;
  bool written = true;
  std::uint64_t copied = 0;
  const std::uint64_t left = to - out.written;
  const int read_err = read_chunks(in.fd.get(), done, left, copied, [&](const char* p, std::size_t n) {
    written = write_bytes(out, p, n);
    return written;
  });
  if (!written) return false;
  if (read_err || copied < left) {
    report_error(in.name, read_err ? read_err : kChangedSize);
    return false;
  }
  return true;
}

// Writes p[0, n) after what reached the output, passing over as holes its
// blocks (or their parts at its ends) of 00 that lie in holes of the input
// at the same offsets.
bool write_keeping_holes(Output& out, const Input& in, const std::uint8_t* p, std::size_t n) {
  if (!keeps_holes(out, in)) return write_bytes(out, p, n);
  static const std::array<std::uint8_t, kBlock> zeros{};
  const std::uint64_t base = out.written;
  std::uint64_t no_data_below = 0;  // the input's last answer: a hole up to here
  std::size_t pending = 0;          // p[0, pending) has reached the output
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t at = base + i;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, kBlock - at % kBlock));
    if (at + len <= in.size && std::memcmp(p + i, zeros.data(), len) == 0) {
      if (no_data_below < at + len) no_data_below = next_data(in, at);
      if (no_data_below >= at + len) {
        if (!write_bytes(out, p + pending, i - pending) || !pass_over(out, len)) return false;
        pending = i + len;
      }
    }
    i += len;
  }
  return write_bytes(out, p + pending, n - pending);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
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

bool open_output(const char* name, const Input& in, const char* count_file, Output& out) {
  out.name = name;
  const auto refuse = [&](const char* what) {
    std::fprintf(stderr, "zolt: output %s is %s\n", name, what);
    return false;
  };
  const std::string same_as_input = std::string("the same file as input ") + in.name;
  const std::string is_count_file = count_file ? std::string("the count file ") + count_file : std::string();
  if (count_file && would_become_count_file(name, count_file)) return refuse(is_count_file.c_str());
  // Not emptied yet: that waits until the opened file has passed the checks.
  out.fd.reset(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  struct stat st {};
  if (out.fd.get() < 0 || fstat(out.fd.get(), &st) != 0) {
    report_error(name, errno);
    return false;
  }
  out.regular = S_ISREG(st.st_mode);
  // A device such as /dev/null may be both input and output; a terminal may
  // be both output and standard output.
  struct stat other {};
  if (out.regular && same_file(st, in.st)) return refuse(same_as_input.c_str());
  if ((out.regular || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && fstat(STDOUT_FILENO, &other) == 0 &&
      same_file(st, other) && !placeholder_error(other)) {
    return refuse("the same file as standard output");
  }
  if (count_file && stat(count_file, &other) == 0 && same_file(st, other)) return refuse(is_count_file.c_str());
  if (const int err = placeholder_error(st)) {
    report_error(name, err);
    return false;
  }
  if (out.regular && st.st_size > 0 && ftruncate(out.fd.get(), 0) != 0) {
    report_error(name, errno);
    return false;
  }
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
  // Storage aligned as the chunk buffer is read into straight; any other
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

bool write_output(Output& out, Input& in, std::uint64_t prefix, const ByteNumber& tail) {
  if (out.regular) guard_output(out.fd.get());
  const bool holes = keeps_holes(out, in);
  for (std::uint64_t at = 0; at < prefix;) {
    const std::uint64_t data = holes ? std::min(next_data(in, at), prefix) : at;
    if (!pass_over(out, data - at)) return false;
    if (data == prefix) break;
    std::uint64_t end = holes ? std::min(next_hole(in, data), prefix) : prefix;
    if (end <= data) end = prefix;  // the file changed meanwhile: the reads will tell
    if (!copy_stretch(out, in, data, end)) return false;
    at = end;
  }
  // A file cut short meanwhile ends in what looks like a hole: its size tells.
  struct stat st {};
  if (holes && fstat(in.fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < in.size) {
    report_error(in.name, kChangedSize);
    return false;
  }
  return write_bytes(out, tail.data(), tail.size()) && settle_size(out);
}

bool append_output(Output& out, const Input& in, std::uint8_t fill, std::uint64_t count, const ByteNumber& tail) {
  // The run comes from the chunk buffer, filled once.  It is never a hole:
  // it replaces a run of the other byte, or of 00 that a borrow turns to FF.
  char* const chunk = count > 0 ? chunk_buffer() : nullptr;
  if (chunk) std::memset(chunk, fill, static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunk)));
  for (std::uint64_t left = count; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    if (!write_bytes(out, chunk, n)) return false;
    left -= n;
  }
  return write_keeping_holes(out, in, tail.data(), tail.size()) && settle_size(out);
}

bool close_output(Output& out) {
  // A second descriptor, to empty the file through if closing reports that
  // what was written did not all reach it: no name is followed again.
  Fd spare(out.regular && out.written > 0 ? fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  release_output();
  const int err = out.fd.close();
  if (err == 0) return true;
  report_error(out.name, err);
  if (spare.get() >= 0 && ftruncate(spare.get(), 0) != 0) { /* reported already */
  }
  return false;
}

int read_file_digits(int fd, const struct stat& st, DecimalDigits& digits, const MayHold& may_hold) {
  const auto other = [](const char* p, std::size_t i) { return static_cast<unsigned char>(p[i] - '0') > 9; };
  // The digits of p[0, n), by a comparison the compiler makes many bytes
  // at a time (a call or a lookup a byte took more than the read: a second
  // for a count of 160 MB).  Mostly every byte is one, and that is found
  // without counting.
  const auto count_digits = [&](const char* p, std::size_t n) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= other(p, i);
    if (!any) return n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) kept += !other(p, i);
    return kept;
  };
  // Room for all of them at once: a first pass counts them (a count of one
  // digit among a gigabyte of anything else needs room for one), and the
  // words are made for exactly that many; reading the file twice from the
  // page cache costs less than growing by doublings, which copied and
  // faulted in twice the text (0.4 s of a 160 MB count, before the
  // conversion could start).  A file that changes between the passes is
  // caught below as any change.
  std::uint64_t room = 0, seen = 0;
  int err = read_chunks(fd, 0, UINT64_MAX, seen, [&](const char* p, std::size_t n) {
    room += count_digits(p, n);
    return true;
  });
  if (err) return err;
  if (may_hold && room > 0 && !may_hold(room, 0)) return kStopped;
  digits = DecimalDigits(room);
  std::uint64_t done = 0;
  // More digits than the first pass counted stop the reading: the file
  // changed between the passes.
  bool more = false;
  err = read_chunks(fd, -1, UINT64_MAX, done, [&](const char* p, std::size_t n) {
    if (count_digits(p, n) == n) return !(more = !digits.append(p, n));
    // The digits, a run at a time.
    for (std::size_t i = 0; i < n && !more;) {
      while (i < n && other(p, i)) ++i;
      const std::size_t from = i;
      while (i < n && !other(p, i)) ++i;
      more = !digits.append(p + from, i - from);
    }
    return !more;
  });
  if (err) return err;
  // What was read is the whole file only if the file is still as it was
  // before: the same size as the bytes read, neither written to nor had its
  // times reset since (a write changes the modification time, and resetting
  // that time changes the status change time), and as many digits as the
  // first pass found.
  struct stat after {};
  if (fstat(fd, &after) != 0) return errno;
  if (after.st_size != st.st_size || (!more && static_cast<off_t>(done) != st.st_size)) return kChangedSize;
  if (more || digits.size() != digits.room()) return kChanged;
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!same_time(after.st_mtim, st.st_mtim) || !same_time(after.st_ctim, st.st_ctim)) return kChanged;
  return 0;
}
