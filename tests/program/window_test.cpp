// The window at the input's end: a count added or subtracted by reading only
// the end and the run that a carry or borrow goes through.  Checked against
// the digit-by-digit model and the GMP oracle on the whole number, first on
// inputs in memory (with holes, with read sizes small enough that every
// boundary is met in a few bytes), then end to end on real files at the
// built-in sizes, sparse ones included.

#include "window.h"

#include <fcntl.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "byte_number.h"
#include "harness.h"
#include "model.h"
#include "oracle.h"

namespace {

// ---------------------------------------------------------------------------
// Inputs in memory.

struct Range {
  std::uint64_t begin, end;
};

// An input of `total` bytes: `bytes` (when the input is small enough to hold)
// with holes in some of its runs of 00, or for a huge input only its data
// extents, 00 everywhere else.  It counts what the window asks of it, and can
// be told to fail a read.
class MemorySource final : public ByteSource {
 public:
  struct Extent {
    std::uint64_t offset;
    ByteNumber bytes;
  };

  // bytes, with the ranges `holes` (all 00 in bytes) told as holes.
  MemorySource(const ByteNumber& bytes, const std::vector<Range>& holes, bool tells_holes)
      : total_(bytes.size()), tells_holes_(tells_holes) {
    std::uint64_t at = 0;
    for (const Range& h : holes) {
      if (h.begin > at) extents_.push_back({at, ByteNumber(bytes.begin() + at, bytes.begin() + h.begin)});
      at = h.end;
    }
    if (total_ > at) extents_.push_back({at, ByteNumber(bytes.begin() + at, bytes.end())});
  }
  MemorySource(std::uint64_t total, std::vector<Extent> extents) : total_(total), extents_(std::move(extents)) {}

  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* to) override {
    if (offset > total_ || n > total_ - offset) {
      ADD_FAILURE() << "read of [" << offset << ", +" << n << ") past the end " << total_;
      return false;
    }
    if (fail_at_read == reads++) return false;
    largest_read = std::max<std::uint64_t>(largest_read, n);
    std::fill(to, to + n, 0);
    std::uint64_t data = 0;
    for (const Extent& e : extents_) {
      const std::uint64_t lo = std::max(offset, e.offset), hi = std::min(offset + n, e.offset + e.bytes.size());
      if (lo >= hi) continue;
      std::copy(e.bytes.begin() + static_cast<long>(lo - e.offset), e.bytes.begin() + static_cast<long>(hi - e.offset),
                to + (lo - offset));
      data += hi - lo;
    }
    if (offset + n < total_) hole_bytes_scanned += n - data;  // not a read of the window
    bytes_read += n;
    return true;
  }

  std::uint64_t next_data(std::uint64_t from) override {
    ++questions;
    if (!tells_holes_) return from;
    for (const Extent& e : extents_) {
      if (e.offset + e.bytes.size() > from) return std::max(from, e.offset);
    }
    return total_;
  }

  std::uint64_t total() const { return total_; }

  std::uint64_t reads = 0, bytes_read = 0, largest_read = 0, hole_bytes_scanned = 0, questions = 0;
  std::uint64_t fail_at_read = UINT64_MAX;  // the read, counted from 0, that fails

 private:
  std::uint64_t total_;
  bool tells_holes_ = true;
  std::vector<Extent> extents_;
};

// The output that r describes, from the input's bytes.
ByteNumber assemble(const ByteNumber& input, const EndResult& r) {
  ByteNumber out(input.begin(), input.begin() + static_cast<long>(r.kept));
  out.insert(out.end(), r.changed.begin(), r.changed.end());
  out.insert(out.end(), r.run, r.fill);
  out.insert(out.end(), r.tail.begin(), r.tail.end());
  return out;
}

// The sign of value(a) + sign * value(b) - value(sum), by GMP: 0 when sum
// is right.
int excess(const ByteNumber& sum, const ByteNumber& a, int sign, const ByteNumber& b) {
  oracle::Mpz x, y, z;
  oracle::value_of(sum, x.get());
  oracle::value_of(a, y.get());
  oracle::value_of(b, z.get());
  (sign > 0 ? mpz_add : mpz_sub)(y.get(), y.get(), z.get());
  return mpz_cmp(y.get(), x.get());
}

// ---------------------------------------------------------------------------
// Random inputs, biased to what makes a carry or borrow leave the window: a
// long run of 00 or FF at the end (or just before a few last bytes), often
// the whole input, lengths at the window's and the reads' boundaries, counts
// from nothing to longer than the window, and holes in the runs of 00.

struct Case {
  ByteNumber input;
  std::vector<Range> holes;
  bool tells_holes = true;
  ByteNumber count;
};

class CaseMaker {
 public:
  CaseMaker(std::uint64_t seed, const WindowSizes& sizes) : rng_(seed), sizes_(sizes) {}

  Case make() {
    Case c;
    const std::size_t f = sizes_.first, m = sizes_.margin, s = sizes_.scan;
    c.count = bytes(pick({0, 0, 1, 1, 2, 3, 8, f - m, f - m + 1, f, f + 1, below(2 * f + 2)}));
    const std::size_t n = c.count.size();
    const std::size_t length = pick({0, 1, 2, n, n + 1, n + m, n + m + 1, f - 1, f, f + 1, f + m, f + m + 1, s, s + 1,
                                     f + s - 1, f + s, f + s + 1, f + 2 * s + 3, below(f + 4 * s)});
    c.input = bytes(length);
    // Up to three runs, the last one ending the input or before a tail of a
    // few bytes, each further one ending a byte or two before the one after
    // it (which makes holes with a lone byte of data between them); a run
    // is often all the room there is.
    std::size_t end = length - std::min<std::size_t>(length, pick({0, 0, 1, 2, below(4)}));
    for (int runs = 1 + static_cast<int>(below(3)); runs > 0 && end > 0; --runs) {
      const std::size_t room = end;
      const std::size_t run = std::min(room, pick({room, room, room - std::min(room, f), room - std::min(room, f) + 1,
                                                   room - std::min(room, f + s), below(room + 1)}));
      std::fill(c.input.begin() + static_cast<long>(end - run), c.input.begin() + static_cast<long>(end),
                rng_() % 2 ? 0x00 : 0xFF);
      end -= std::min(end, run + 1 + below(2));
    }
    c.tells_holes = rng_() % 4 != 0;
    c.holes = holes_in(c.input);
    return c;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  std::size_t pick(std::initializer_list<std::size_t> choices) { return choices.begin()[below(choices.size())]; }

  // Random bytes, all 00, all FF, or mostly 00 and FF.
  ByteNumber bytes(std::size_t n) {
    ByteNumber b(n);
    const unsigned kind = rng_() % 4;
    for (auto& x : b) {
      const auto r = rng_();
      const std::uint8_t run_byte = r % 2 ? 0xFF : 0x00;
      x = kind == 0 ? 0x00 : kind == 1 ? 0xFF : kind == 2 || r % 3 == 0 ? static_cast<std::uint8_t>(r >> 8) : run_byte;
    }
    return b;
  }

  // Some of the runs of 00: whole, a part, or a part split in two.
  std::vector<Range> holes_in(const ByteNumber& b) {
    std::vector<Range> holes;
    for (std::size_t i = 0; i < b.size();) {
      if (b[i] != 0x00) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < b.size() && b[j] == 0x00) ++j;
      if (j - i >= 4 && rng_() % 2) {
        std::uint64_t lo = i, hi = j;
        if (rng_() % 2) {
          lo += below(j - i);
          hi = lo + below(j - lo) + 1;
        }
        if (rng_() % 3 == 0 && hi - lo >= 3) {
          const std::uint64_t cut = lo + 1 + below(hi - lo - 2);
          holes.push_back({lo, cut});
          holes.push_back({cut + 1, hi});
        } else {
          holes.push_back({lo, hi});
        }
      }
      i = j;
    }
    return holes;
  }

  std::mt19937_64 rng_;
  WindowSizes sizes_;
};

struct SizesCase {
  const char* name;
  WindowSizes sizes;
  int cases;
};

const SizesCase kSizesCases[] = {
    {"the smallest margin, reads of 8", {16, 1, 8}, 4000},
    {"reads that do not divide the window", {7, 3, 5}, 4000},
    {"reads longer than the window", {4, 2, 64}, 3000},
    {"the built-in sizes", {}, 40},
};

TEST(Window, GivesTheWholeNumbersSumAndDifference) {
  for (const SizesCase& sc : kSizesCases) {
    for (int seed = 0; seed < sc.cases; ++seed) {
      SCOPED_TRACE(std::string(sc.name) + ", seed " + std::to_string(seed));
      CaseMaker maker(static_cast<std::uint64_t>(seed) * 7919 + sc.sizes.scan, sc.sizes);
      const Case c = maker.make();
      SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes, count of " + std::to_string(c.count.size()) +
                   ", " + std::to_string(c.holes.size()) + " holes");
      // Adding a count kept, a count taken (which an input held whole and
      // no longer than it is added into), and subtracting.
      for (const int way : {0, 1, 2}) {
        const bool add = way < 2;
        SCOPED_TRACE(way == 0 ? "adding" : way == 1 ? "adding a count taken" : "subtracting");
        MemorySource source(c.input, c.holes, c.tells_holes);
        Window w;
        w.total = c.input.size();
        ASSERT_TRUE(read_first_window(source, w, sc.sizes));
        EndResult r;
        ByteNumber expect = c.input;
        if (way == 0) {
          ASSERT_TRUE(add_at_end(source, w, c.count, r, sc.sizes));
          model::number_add(expect, c.count);
        } else if (way == 1) {
          ByteNumber taken = c.count;
          ASSERT_TRUE(add_at_end(source, w, std::move(taken), r, sc.sizes));
          EXPECT_TRUE(taken.empty());
          model::number_add(expect, c.count);
        } else {
          const Subtraction got = subtract_at_end(source, w, c.count, r, sc.sizes);
          if (!model::number_subtract(expect, c.count)) {
            ASSERT_EQ(got, Subtraction::refused);
            EXPECT_LE(c.input.size(), c.count.size());
            EXPECT_TRUE(r.tail == c.input);
            EXPECT_LT(excess(ByteNumber(), c.input, -1, c.count), 0);
            continue;
          }
          ASSERT_EQ(got, Subtraction::done);
        }
        const ByteNumber out = assemble(c.input, r);
        ASSERT_EQ(out.size(), expect.size());
        ASSERT_TRUE(out == expect);
        EXPECT_EQ(excess(out, c.input, add ? 1 : -1, c.count), 0);
        EXPECT_LE(r.changed.size(), 1u);
        EXPECT_LE(r.kept + r.changed.size(), c.input.size());
        // Reads are bounded by the buffers, and a hole costs one read at most.
        EXPECT_LE(source.largest_read,
                  std::max(sc.sizes.scan, std::max(sc.sizes.first, c.count.size() + sc.sizes.margin)));
        if (c.tells_holes) {
          EXPECT_LE(source.hole_bytes_scanned, c.holes.size() * sc.sizes.scan);
        }
      }
    }
  }
}

// A lone byte of data between two holes, at every distance from the window
// and with holes below it of lengths around the reads': the search back
// must stop at it wherever its questions and reads fall.
TEST(Window, StopsAtALoneByteBetweenHoles) {
  const WindowSizes sizes{16, 1, 8};
  const ByteNumber count = {0x00};
  for (const std::size_t below : {1, 7, 8, 9, 15, 16, 17, 40}) {
    for (std::size_t distance = 0; distance < 80; ++distance) {
      SCOPED_TRACE(std::to_string(below) + " bytes of hole below, " + std::to_string(distance) + " above");
      ByteNumber input(1 + below + 1 + distance + sizes.first, 0x00);
      input[0] = 0x01;
      input[1 + below] = 0x02;
      const std::vector<Range> holes = {{1, 1 + below}, {2 + below, input.size()}};
      MemorySource source(input, holes, true);
      Window w;
      w.total = input.size();
      ASSERT_TRUE(read_first_window(source, w, sizes));
      EndResult r;
      ASSERT_EQ(subtract_at_end(source, w, count, r, sizes), Subtraction::done);
      ByteNumber expect = input;
      ASSERT_TRUE(model::number_subtract(expect, count));
      EXPECT_TRUE(assemble(input, r) == expect);
    }
  }
}

// A borrow through a hole of a terabyte (01, then the hole, then 00 00 03):
// the same parts as through a hole of a megabyte, the run longer by the
// difference, and the hole passed in a few dozen questions and reads.
TEST(Window, PassesAHugeHoleUnread) {
  const ByteNumber end = {0x00, 0x00, 0x03}, count = {0x04};
  const WindowSizes sizes;
  struct Run {
    EndResult r;
    std::uint64_t bytes_read = 0, questions = 0;
  };
  const auto borrow_through = [&](std::uint64_t total) {
    MemorySource source(total, {{0, {0x01}}, {total - end.size(), end}});
    Window w;
    w.total = total;
    Run run;
    EXPECT_TRUE(read_first_window(source, w, sizes));
    EXPECT_EQ(subtract_at_end(source, w, count, run.r, sizes), Subtraction::done);
    run.bytes_read = source.bytes_read;
    run.questions = source.questions;
    return run;
  };
  const std::uint64_t mib = std::uint64_t{1} << 20, tib = std::uint64_t{1} << 40;
  const Run small = borrow_through(mib), huge = borrow_through(tib);

  ByteNumber input(mib, 0x00);
  input[0] = 0x01;
  std::copy(end.begin(), end.end(), input.end() - 3);
  ByteNumber expect = input;
  ASSERT_TRUE(model::number_subtract(expect, count));
  EXPECT_TRUE(assemble(input, small.r) == expect);

  EXPECT_EQ(huge.r.kept, small.r.kept);
  EXPECT_TRUE(huge.r.changed == small.r.changed);
  EXPECT_EQ(huge.r.fill, small.r.fill);
  EXPECT_EQ(huge.r.run - small.r.run, tib - mib);
  EXPECT_TRUE(huge.r.tail == small.r.tail);
  EXPECT_LE(huge.bytes_read, sizes.first + sizes.scan);
  EXPECT_LE(huge.questions, 64u);
}

// A read that fails, wherever it falls (the window, its widening, the
// search for the run's start), fails the whole operation.
TEST(Window, AFailedReadFailsTheRun) {
  const WindowSizes sizes{16, 1, 8};
  ByteNumber input(100, 0x00);
  input[0] = 0x07;
  const ByteNumber long_count(20, 0xFF);  // longer than the first window, which widens
  for (std::uint64_t fail_at = 0; fail_at < 4; ++fail_at) {
    SCOPED_TRACE("read " + std::to_string(fail_at) + " fails");
    for (const bool add : {true, false}) {
      ByteNumber bytes = input;
      if (add) std::replace(bytes.begin() + 1, bytes.end(), 0x00, 0xFF);  // a carry through FF
      MemorySource source(bytes, {}, false);
      source.fail_at_read = fail_at;
      Window w;
      w.total = bytes.size();
      EndResult r;
      const bool read = read_first_window(source, w, sizes);
      EXPECT_EQ(read, fail_at != 0);
      if (!read) continue;
      if (add) {
        EXPECT_FALSE(add_at_end(source, w, long_count, r, sizes));
      } else {
        EXPECT_EQ(subtract_at_end(source, w, long_count, r, sizes), Subtraction::failed);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// End to end, on files.

using harness::Result;
using harness::Scratch;

constexpr std::size_t kFirst = std::size_t{1} << 16;  // the built-in sizes
constexpr std::size_t kScan = std::size_t{1} << 17;
constexpr std::size_t kMargin = 64;

// A file's layout: pieces of data and holes, in order.
struct Piece {
  enum Kind { data, hole } kind;
  std::string bytes;   // data
  std::uint64_t size;  // hole
};

Piece data(std::string bytes) { return {Piece::data, std::move(bytes), 0}; }
Piece fill(std::size_t n, char c) { return {Piece::data, std::string(n, c), 0}; }
Piece hole(std::uint64_t n) { return {Piece::hole, "", n}; }

struct FileCase {
  const char* name;
  std::vector<Piece> pieces;
};

std::vector<FileCase> file_cases() {
  const std::string head = harness::random_bytes(1000, 41);
  return {
      // Runs that end the file, around the first window's length, the
      // count's margin and the search's reads.
      {"00 x first window - 1", {data(head), fill(kFirst - 1, '\0')}},
      {"00 x first window", {data(head), fill(kFirst, '\0')}},
      {"00 x first window + 1", {data(head), fill(kFirst + 1, '\0')}},
      {"00 x first window + margin", {data(head), fill(kFirst + kMargin, '\0')}},
      {"00 x window + a read - 1", {data(head), fill(kFirst + kScan - 1, '\0')}},
      {"00 x window + a read", {data(head), fill(kFirst + kScan, '\0')}},
      {"00 x window + a read + 1", {data(head), fill(kFirst + kScan + 1, '\0')}},
      {"all 00, two reads and more", {fill(kFirst + 2 * kScan + 3, '\0')}},
      {"FF x first window", {data(head), fill(kFirst, '\xff')}},
      {"FF x window + a read + 1", {data(head), fill(kFirst + kScan + 1, '\xff')}},
      {"all FF, two reads and more", {fill(kFirst + 2 * kScan + 3, '\xff')}},
      {"00 then FF at the end", {data(head), fill(3 * kScan, '\0'), fill(kFirst + 5, '\xff')}},
      // Sparse files: holes are 00, and a borrow passes them unread.
      {"a hole only", {hole(8 * kScan)}},
      {"01, holes and zeros written as data", {data("\x01"), hole(5 * kScan), fill(4096, '\0'), hole(3 * kScan)}},
      {"data, a hole in the middle, data, a hole at the end",
       {data(harness::random_bytes(kScan, 43)), hole(3 * kScan), data("\x10\x00\x20"), hole(2 * kScan)}},
      {"a hole, then FF at the end", {hole(2 * kScan + 7), fill(kFirst + 100, '\xff')}},
      {"a hole, then a few bytes", {hole(3 * kScan), data(std::string("\x00\x01", 2))}},
      // Holes far longer than anything the program reads at a time.
      {"01, a hole of 16 MiB, 05", {data("\x01"), hole(16 << 20), data("\x05")}},
      {"a hole of 16 MiB only", {hole(16 << 20)}},
  };
}

// Every count short next to the file: one byte, three bytes, a 20-digit one
// (also from the count file).
const char* const kCommands[] = {"c1", "c100", "c12345678901234567890", "d1", "d100", "d12345678901234567890", "d"};
const char kSavedCount[] = "12345678901234567890";

class WindowFiles : public Scratch {
 protected:
  // What command gives on input, computed on the whole number.
  static std::string expected_output(const std::string& input, const std::string& command) {
    ByteNumber expect(input.begin(), input.end()), count;
    decimal_to_number(command.size() > 1 ? command.substr(1) : kSavedCount, count);
    if (command[0] == 'c') {
      EXPECT_TRUE(number_subtract(expect, count));
    } else {
      number_add(expect, count);
    }
    return std::string(expect.begin(), expect.end());
  }

  // Writes the file, holes made by extending it with ftruncate.
  void make(const std::string& name, const std::vector<Piece>& pieces) const {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    off_t at = 0;
    for (const Piece& p : pieces) {
      if (p.kind == Piece::hole) {
        at += static_cast<off_t>(p.size);
        ASSERT_EQ(ftruncate(fd, at), 0);
      } else {
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), at), static_cast<ssize_t>(p.bytes.size()));
        at += static_cast<off_t>(p.bytes.size());
      }
    }
    ASSERT_EQ(close(fd), 0);
  }
};

TEST_F(WindowFiles, GiveTheWholeNumbersSumAndDifference) {
  put("zolt.count", kSavedCount);
  for (const FileCase& fc : file_cases()) {
    SCOPED_TRACE(fc.name);
    make("in", fc.pieces);
    const std::string input = get("in");
    for (const char* command : kCommands) {
      SCOPED_TRACE(command);
      const Result r = zolt({command, "in", "out"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string expect = expected_output(input, command);
      const std::string out = get("out");
      ASSERT_EQ(out.size(), expect.size());
      EXPECT_TRUE(out == expect);
      EXPECT_NE(harness::timeless(r.out).find("in (" + std::to_string(input.size()) + " bytes) -> out (" +
                                              std::to_string(out.size()) + " bytes)"),
                std::string::npos)
          << r.out;
    }
  }
}

// The holes of a sparse input are neither read nor written: a borrow passes
// them by asking where data is, the unchanged front is copied a stretch of
// data at a time, and the output has holes where the input has them.  The
// bytes read (counted by the injection shim) are the input's data, the
// window and a read or two of the search back, however long the holes; the
// output of a sum (whose carry stops at a hole's 00) takes no more blocks
// than the input, but for the last ones that it changes.
TEST_F(WindowFiles, NeitherReadNorWriteTheHoles) {
  put("zolt.count", kSavedCount);
  for (const FileCase& fc : file_cases()) {
    std::uint64_t data_bytes = 0;
    bool sparse = false;
    for (const Piece& p : fc.pieces) {
      data_bytes += p.bytes.size();
      sparse = sparse || p.kind == Piece::hole;
    }
    if (!sparse) continue;
    SCOPED_TRACE(fc.name);
    make("in", fc.pieces);
    struct stat in {};
    ASSERT_EQ(stat(path("in").c_str(), &in), 0);
    if (static_cast<std::uint64_t>(in.st_blocks) * 512 >= static_cast<std::uint64_t>(in.st_size)) {
      GTEST_SKIP() << "the file system here makes no holes";
    }
    const std::string input = get("in");
    for (const char* command : kCommands) {
      for (const bool buffered : {false, true}) {
        SCOPED_TRACE(std::string(command) + (buffered ? ", copied through the buffer" : ""));
        std::filesystem::remove(path("../read-log"));
        harness::Limits counted;
        counted.inject = {{"READ_LOG", path("../read-log").string()}};
        if (buffered) counted.inject["NO_COPY_RANGE"] = "1";
        const Result r = zolt({command, "in", "out"}, counted);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(get("out") == expected_output(input, command));
        const std::string log = harness::read_file(path("../read-log"));
        ASSERT_EQ(log.rfind("read ", 0), 0u) << log;
        EXPECT_LE(std::stoull(log.substr(5)), data_bytes + kFirst + 2 * kScan) << "of " << in.st_size << " bytes";
        if (command[0] != 'd') continue;  // a borrow through a hole writes FF over it
        struct stat out {};
        ASSERT_EQ(stat(path("out").c_str(), &out), 0);
        EXPECT_LE(out.st_blocks, in.st_blocks + 16) << "blocks of 512 bytes; the input's size " << in.st_size;
      }
    }
  }
}

// Only an input no longer than the count can be refused: a count of exactly
// its value leaves nothing, one more is refused (status 1) with that value.
TEST_F(WindowFiles, RefuseOnlyMoreThanTheWholeValue) {
  const std::string input = std::string(30000, '\0') + harness::random_bytes(20000, 47);
  put("in", input);
  oracle::Mpz v;
  oracle::value_of(ByteNumber(input.begin(), input.end()), v.get());
  const std::string value = oracle::decimal_of(v.get());
  mpz_add_ui(v.get(), v.get(), 1);
  const std::string more = oracle::decimal_of(v.get());

  Result r = zolt({"c" + value, "in", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("out"), "");
  EXPECT_EQ(harness::timeless(r.out),
            "Compressing " + value + " times...\nin (50000 bytes) -> out (0 bytes) in T seconds\n");

  r = zolt({"c" + more, "in", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(get("out"), "");
  EXPECT_EQ(harness::timeless(r.out), "Compressing " + more + " times...\nCan only compress " + value +
                                          " times\nin (50000 bytes) -> out (0 bytes) in T seconds\n");
}

}  // namespace
