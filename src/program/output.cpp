// The output: opened with its refusals, the input's unchanged front copied
// into it with its holes, the changed end written after it, synced and
// closed.

#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "count_file.h"
#include "interrupts.h"
#include "messages.h"
#include "system.h"

namespace {

// A regular output keeps the holes of a sized input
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
// inside the kernel where the two files allow it, else through the reads'
// buffer; a failure of the kernel's copy is retried through it, which tells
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


// The run of one byte that append_output writes comes from a buffer of its
// own, filled once per call: the reads' buffer (input.h) is refilled by any
// read, and a read between the fill and the writes would change the run.
constexpr std::size_t kFillChunk = std::size_t{1} << 17;

char* fill_buffer() {
  static char* const buffer = new (std::align_val_t{64}) char[kFillChunk];
  return buffer;
}

}  // namespace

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
  struct stat& st = out.st;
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
  // The run comes from the fill buffer, filled once.  It is never a hole:
  // it replaces a run of the other byte, or of 00 that a borrow turns to FF.
  char* const chunk = count > 0 ? fill_buffer() : nullptr;
  if (chunk) std::memset(chunk, fill, static_cast<std::size_t>(std::min<std::uint64_t>(count, kFillChunk)));
  for (std::uint64_t left = count; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFillChunk));
    if (!write_bytes(out, chunk, n)) return false;
    left -= n;
  }
  return write_keeping_holes(out, in, tail.data(), tail.size()) && settle_size(out);
}

bool append_bytes(Output& out, const Input& in, const std::uint8_t* p, std::size_t n) {
  // The first piece may be the output's first bytes: emptied if the run
  // ends early, as write_output's are.
  if (out.regular) guard_output(out.fd.get());
  return write_keeping_holes(out, in, p, n) && settle_size(out);
}

bool finish_output(Output& out) {
  int err = 0;
  // Guarded still: a signal while the data goes to disk empties it.  A file
  // system that cannot sync (EINVAL) has nothing to sync.
  if ((out.regular || S_ISBLK(out.st.st_mode)) && fsync(out.fd.get()) != 0 && errno != EINVAL) err = errno;
  // A second descriptor, to empty the file through if the sync, the close
  // (which can report that what was written did not all reach the file) or
  // the directory's sync fails: no name is followed again.
  Fd spare(out.regular && out.written > 0 ? fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  release_output();
  if (const int close_err = out.fd.close(); !err) err = close_err;
  if (!err && out.regular) err = sync_entry(out.name, out.st);
  if (err == 0) return true;
  report_error(out.name, err);
  if (spare.get() >= 0) ignore_result(ftruncate(spare.get(), 0));  // its failure is reported already
  return false;
}

