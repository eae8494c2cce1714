// What a status 0 promises: the output, and for c alone the count, is on
// disk before the run reports success.  The output is synced and so is the
// directory entry its name leads to; a failure there fails the run under
// the output's name and leaves it empty.  An output with nothing to sync
// (a device, a pipe, a terminal) is no failure.  The count's temporary is
// not saved when its close reports a write that failed.  On a disk that
// loses the writes (as root), the run fails where it used to succeed, and
// what it reports kept is there after a remount.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "file_systems.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const std::string k0005("\x00\x05", 2);  // the value 262
const std::string kEarlierCount = "4242";

// ---------------------------------------------------------------------------
// A sync that fails.  Each mode writes its output through a name in a
// directory of its own, or through a symlink in the working directory that
// leads into that directory (whose entry is the one to sync, not the
// link's); the injected failure hits the output's fsync or its directory's.

struct SyncFault {
  const char* name;
  const char* mode;
  const char* output;  // sub/out, or link (a symlink to sub/real)
  const char* fails;   // "file" or "directory"
  int err;
  const char* reason;
};

void PrintTo(const SyncFault& c, std::ostream* os) { *os << c.name; }

const SyncFault kSyncFaults[] = {
    {"c5_file", "c5", "sub/out", "file", EIO, "Input/output error"},
    {"c5_directory", "c5", "sub/out", "directory", EIO, "Input/output error"},
    {"d5_file_through_a_link", "d5", "link", "file", ENOSPC, "No space left on device"},
    {"d5_directory_through_a_link", "d5", "link", "directory", EIO, "Input/output error"},
    {"d_file", "d", "sub/out", "file", EIO, "Input/output error"},
    {"d_directory_through_a_link", "d", "link", "directory", EDQUOT, "Disk quota exceeded"},
    {"c_file", "c", "sub/out", "file", EIO, "Input/output error"},
    {"c_directory", "c", "link", "directory", EIO, "Input/output error"},
};

const std::map<std::string, const char*> kMessages = {
    {"c5", "Compressing 5 times...\n"},
    {"d5", "Decompressing 5 times...\n"},
    {"d", "Reading number of times to decompress from zolt.count...\n"},
    {"c", "Compressing N times and saving N in zolt.count...\n"},
};

class Durability : public harness::Scratch {};

class SyncFails : public Durability, public testing::WithParamInterface<SyncFault> {};

// Reported under the output's name as given, status 1, no report line, the
// output empty, the earlier count kept; nothing else changed.  Without the
// fault the same run succeeds, so that each sync is seen to be made.
TEST_P(SyncFails, FailsTheRunUnderTheOutputsName) {
  const SyncFault& k = GetParam();
  fs::create_directory(path("sub"));
  fs::create_symlink("sub/real", path("link"));
  const std::string file = k.output == std::string("link") ? "sub/real" : "sub/out";
  put("in", random_bytes(5000, 7));
  put("zolt.count", kEarlierCount);
  put(file, "earlier output");
  auto expected = snapshot();
  expected[file] = "file:";

  const Result fine = zolt({k.mode, "in", k.output});
  ASSERT_EQ(fine.status, 0) << fine.err;
  put("zolt.count", kEarlierCount);
  put(file, "earlier output");

  Limits limits;
  const std::string which = (k.fails == std::string("file") ? path(file) : path("sub")).string();
  limits.inject["CALL_FAILS"] = "fsync:" + which + ":1:" + std::to_string(k.err);
  const Result r = zolt({k.mode, "in", k.output}, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(k.output) + ": " + k.reason + "\n");
  EXPECT_EQ(r.out, kMessages.at(k.mode));
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Durability, SyncFails, testing::ValuesIn(kSyncFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The count's directory is synced once the count has its name: a failure
// there is reported (status 1) after the report line, with the new count in
// place, since it cannot be taken back; the disk may yet give the earlier
// one back.
TEST_F(Durability, CountsDirectorySyncThatFailsIsReported) {
  put("in", k0005);
  put("zolt.count", kEarlierCount);
  fs::create_directory(path("sub"));
  Limits limits;
  limits.inject["CALL_FAILS"] = "fsync:" + dir_.string() + ":1:" + std::to_string(EIO);
  const Result r = zolt({"c", "in", "sub/out"}, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt.count: Input/output error\n");
  EXPECT_EQ(timeless(r.out),
            "Compressing N times and saving N in zolt.count...\nin (2 bytes) -> sub/out (0 bytes) in T seconds\n");
  EXPECT_EQ(get("zolt.count"), "262");
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "sub", "zolt.count"}));
}

// ---------------------------------------------------------------------------
// Outputs that have nothing to sync: every mode ends with status 0 and the
// report line, as on a file.

class NothingToSync : public Durability {
 protected:
  void expect_done(const std::string& output) {
    for (const char* mode : {"c5", "d5", "d", "c"}) {
      SCOPED_TRACE(std::string(mode) + " to " + output);
      put("in", k0005);
      put("zolt.count", "7");
      const Result r = zolt({mode, "in", output});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("in (2 bytes) -> " + output), std::string::npos) << r.out;
    }
  }
};

TEST_F(NothingToSync, DevNull) { expect_done("/dev/null"); }

TEST_F(NothingToSync, Terminal) {
  harness::Terminal terminal;
  const std::string link = "/proc/self/fd/" + std::to_string(terminal.fd());
  char name[256] = {};
  ASSERT_GT(readlink(link.c_str(), name, sizeof name - 1), 0);
  expect_done(name);
}

TEST_F(NothingToSync, Fifo) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // A reader for each run: it opens the FIFO when the run does, and reads
  // to the end.
  std::thread reader([&] {
    for (int runs = 0; runs < 4; ++runs) {
      const int fd = open(path("fifo").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buf[256];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  });
  expect_done(path("fifo").string());
  reader.join();
}

// ---------------------------------------------------------------------------
// The count's named temporary (no file without a name here): a close that
// reports a write that failed, as on NFS, fails the run before the count
// is renamed: the earlier count kept, no temporary left.

TEST_F(Durability, NamedTemporarysCloseThatFailsKeepsTheEarlierCount) {
  put("in", k0005);
  put("zolt.count", kEarlierCount);
  Limits limits;
  limits.inject["NO_TMPFILE"] = "1";
  limits.inject["CALL_FAILS"] = "close:count:1:" + std::to_string(EIO);
  const Result r = zolt({"c", "in", "out"}, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt.count: Input/output error\n");
  EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
  EXPECT_EQ(get("zolt.count"), kEarlierCount);
  EXPECT_EQ(get("out"), "");
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out", "zolt.count"}));
}

// ---------------------------------------------------------------------------
// A disk that loses what is written to it: an ext4 (with its journal) whose
// loop device's store, a tmpfs of 50 MiB, fills up.  A 64 MiB output does
// not fit the store: its run fails, reported under its name, where it used
// to succeed and the file was gone after a remount.  A small output fits:
// its run succeeds, and the file is there after a remount, byte for byte.

struct LosingDiskCase {
  const char* name;
  const char* mode;
  std::size_t size;
  bool fits;
};

void PrintTo(const LosingDiskCase& c, std::ostream* os) { *os << c.name; }

const LosingDiskCase kLosingDiskCases[] = {
    {"d5_too_large", "d5", 64 << 20, false},
    {"d_too_large", "d", 64 << 20, false},
    {"d_fits", "d", 1 << 10, true},
};

class LosingDisk : public Durability, public testing::WithParamInterface<LosingDiskCase> {};

TEST_P(LosingDisk, FailsOrKeepsTheOutput) {
  const LosingDiskCase& k = GetParam();
  file_systems::FailingDisk disk(400 * kMiB, 50 * kMiB, true);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  const std::string input = random_bytes(k.size, 11);
  put("in", input);
  put("zolt.count", "5");
  const std::string output = disk.dir() + "/restored";
  const Result r = zolt({k.mode, "in", output});
  if (k.fits) {
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(zolt({k.mode, "in", "reference"}).status, 0);
    ASSERT_TRUE(disk.remount());
    EXPECT_TRUE(harness::read_file(output) == get("reference")) << "the output is not on disk as it was written";
  } else {
    EXPECT_EQ(r.status, 1);
    const bool reason = r.err == output + ": No space left on device\n" || r.err == output + ": Input/output error\n";
    EXPECT_TRUE(reason) << r.err;
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << "a report line: " << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Durability, LosingDisk, testing::ValuesIn(kLosingDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
