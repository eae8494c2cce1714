// Spilled runs and their files, end to end: told of little memory without a
// cgroup (so also under the sanitizers), they stream through a store with
// exactly the bytes of runs in memory, and every failed transfer or
// reservation of their files ends them cleanly, as a disk that fails under
// the spill's mapped file does.  See memory_runs.h.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "file_systems.h"
#include "memory_runs.h"

namespace memory_runs {
namespace {

constexpr std::uint64_t kLittle = 49 * kMiB / 2;

// Both ways, the streamed runs give exactly the bytes of runs in memory.
// Told of kLittle free (and the few MiB the run holds), 5 MiB fits in
// memory on no thread (its count about 36 MiB on one to four, the file 46
// on one: memory_figures.h), spilled on a few (24.4 MiB on one).  Not
// more: a sanitized run holds some 10 MiB of its own beside it, which the
// budget counts.
TEST_F(Streamed, RoundTripAsInMemory) {
  round_trip(random_bytes(5 << 20, 83), nullptr, little_memory(kLittle), false, "a run's in memory");
}

// A transfer of the store's that fails, or a reservation of the store's or
// the spill's, at the first call, midway or at the last, ends the run as a
// full disk does: one line naming the temporary files' place and the
// reason, status 1, the output empty and the earlier count kept, no file
// left; never another result.  The calls are counted in a run without the
// fault first (on two CPUs, where a 5 MiB run makes some hundreds of writes
// and reads and a few dozen reservations), from its start:
// the store's own probe (a reservation, a write and a read) among them.
struct StoreFault {
  const char* name;
  bool d;            // d alone (else c alone)
  const char* call;  // pread, pwrite or fallocate
  double at;         // the failing call, as a share of the run's calls (0: the first after the probe)
  int err;
  const char* reason;
};

void PrintTo(const StoreFault& c, std::ostream* os) { *os << c.name; }

const StoreFault kStoreFaults[] = {
    {"first_write_fails", false, "pwrite", 0, ENOSPC, "No space left on device"},
    {"write_fails_midway", false, "pwrite", 0.5, ENOSPC, "No space left on device"},
    {"last_write_fails", false, "pwrite", 1, EIO, "Input/output error"},
    {"read_fails_midway", false, "pread", 0.5, EIO, "Input/output error"},
    {"last_read_fails", false, "pread", 1, EIO, "Input/output error"},
    {"reservation_fails_midway", false, "fallocate", 0.5, ENOSPC, "No space left on device"},
    {"write_fails_midway_back", true, "pwrite", 0.5, ENOSPC, "No space left on device"},
    {"last_read_fails_back", true, "pread", 1, EIO, "Input/output error"},
    {"last_reservation_fails_back", true, "fallocate", 1, EDQUOT, "Disk quota exceeded"},
    // A read's question whether a write-back of the file failed, answered yes.
    {"write_back_lost_midway", false, "sync_file_range", 0.5, EIO, "Input/output error"},
};

class StoreFaults : public Streamed, public testing::WithParamInterface<StoreFault> {};

TEST_P(StoreFaults, EndTheRunCleanly) {
  const StoreFault& k = GetParam();
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  const FewerCpus cpus(2);
  const std::string input = random_bytes(5 << 20, 89);
  put("in", input);
  if (k.d) {
    ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);
    put("in", "\x01");
  }
  const std::vector<std::string> args = {k.d ? "d" : "c", "in", "out"};

  // The calls, in a run without the fault.
  const std::string log = (root_ / "calls").string();
  Limits counted = little_memory(kLittle);
  counted.inject["IO_FAILS"] = "pwrite:" + place + ":0:0";
  counted.inject["IO_LOG"] = log;
  const std::string count_before = k.d ? get("zolt.count") : "";
  const Result clean = zolt_in(nullptr, args, counted);
  ASSERT_EQ(clean.status, 0) << clean.err;
  long calls = 0;
  {
    std::istringstream lines(harness::read_file(log));
    for (std::string name; lines >> name >> calls && name != k.call;) {
    }
  }
  ASSERT_GT(calls, 3) << k.call;

  if (!k.d) put("zolt.count", "12345");
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const long nth = std::max(2L, std::lround(k.at * static_cast<double>(calls)));
  SCOPED_TRACE(std::string(k.call) + " " + std::to_string(nth) + " of " + std::to_string(calls));
  Limits limits = little_memory(kLittle);
  limits.inject["IO_FAILS"] =
      std::string(k.call) + ":" + place + ":" + std::to_string(nth) + ":" + std::to_string(k.err);
  const Result r = zolt_in(nullptr, args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": " + k.reason + "\n");
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, StoreFaults, testing::ValuesIn(kStoreFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A disk that fails under the spill's mapped file.  Its pages have no call
// to fail: a page that cannot be written back or read again faults the
// thread that touches it (SIGBUS), and one written back in vain may read
// back as anything.  Either way the run ends as a spill without space
// does: one line naming the place and the reason, status 1, never a
// signal, the output empty and the earlier count kept.

// The kernel's report of a write-back that failed, asked at the end of a
// run (the shim fails the last sync_file_range on a file without a name in
// the place, the spill's, after its store's reads and its store's last
// question have been answered no), fails a run that would have succeeded.
TEST_F(Streamed, SpillWriteBackThatFailedFailsTheRun) {
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  put("in", random_bytes(5 << 20, 97));
  ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);
  for (const bool d : {false, true}) {
    SCOPED_TRACE(d ? "d alone" : "c alone");
    const std::vector<std::string> args = {d ? "d" : "c", d ? "empty" : "in", "out"};
    const std::string log = (root_ / "calls").string();
    std::filesystem::remove(log);
    Limits counted = little_memory(kLittle);
    counted.inject["IO_FAILS"] = "sync_file_range:" + place + ":0:0";
    counted.inject["IO_LOG"] = log;
    const std::string count = get("zolt.count");
    ASSERT_EQ(zolt_in(nullptr, args, counted).status, 0);
    put("zolt.count", count);
    long calls = 0;
    {
      std::istringstream lines(harness::read_file(log));
      for (std::string name; lines >> name >> calls && name != "sync_file_range";) {
      }
    }
    ASSERT_GT(calls, 2);

    if (!d) put("zolt.count", "12345");
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    Limits limits = little_memory(kLittle);
    limits.inject["IO_FAILS"] = "sync_file_range:" + place + ":" + std::to_string(calls) + ":" + std::to_string(EIO);
    const Result r = zolt_in(nullptr, args, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": Input/output error\n");
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << "a report line: " << r.out;
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
    if (!d) {
      ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);  // the count for d
    }
  }
}

// A store whose file cannot bypass the page cache (the shim fails
// O_DIRECT), on an ext4 (no journal) whose loop device's store is a tmpfs
// of 8 MiB, every byte it writes written back at once (the shim, as the
// kernel's flusher may): each pwrite succeeds, the disk takes the first few
// MiB and fails the rest, whose pages stay in memory for now, so that a run
// that did not ask would read its bytes back and succeed on a disk that
// lost them.  c alone and d alone end as a full disk does: one line naming
// the place and the disk's reason, status 1, never a signal, the output
// empty and the earlier count kept.  A disk of its own for each run.
TEST_F(Streamed, StoreWriteBackThatFailsEndsTheRun) {
  put("in", random_bytes(5 << 20, 107));
  ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);
  const std::string count = get("zolt.count");
  for (const bool d : {false, true}) {
    SCOPED_TRACE(d ? "d alone" : "c alone");
    file_systems::FailingDisk disk(256 * kMiB, 8 * kMiB, false);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const ScopedEnv tmpdir("TMPDIR", disk.dir().c_str());
    put("zolt.count", d ? count : std::string("12345"));
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    Limits limits = little_memory(kLittle);
    limits.inject["NO_DIRECT"] = "1";
    limits.inject["WRITE_BACK"] = disk.dir();
    const Result r = zolt_in(nullptr, {d ? "d" : "c", d ? "empty" : "in", "out"}, limits);
    EXPECT_FALSE(WIFSIGNALED(r.wait_status)) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    const std::string place = "zolt: temporary file in " + disk.dir() + ": ";
    EXPECT_TRUE(r.err == place + "No space left on device\n" || r.err == place + "Input/output error\n") << r.err;
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << "a report line: " << r.out;
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
  }
}

// TMPDIR on an ext4 (no journal) whose loop device's store is a tmpfs of
// 16 MiB: c alone on 32 MiB under cgroups of 45 to 55 MiB spills more than
// the store holds, and its threads fault on the spill's pages (they used to
// die of SIGBUS, 135, with nothing said); d alone of a count of that size
// too.  A disk of its own for each run: a full one would fail the first
// write of all, before anything is spilled.
TEST_F(Memory, SpillOnAFailingDiskEndsCleanly) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const std::string input = random_bytes(32 << 20, 101);
  std::string digits(77 << 20, '0');
  std::mt19937 random(103);
  for (char& c : digits) c = static_cast<char>('0' + random() % 10);
  digits[0] = '7';
  struct Row {
    bool d;
    std::uint64_t limit;
  };
  for (const Row row : {Row{false, 45 * kMiB}, Row{false, 50 * kMiB}, Row{false, 55 * kMiB}, Row{true, 50 * kMiB}}) {
    SCOPED_TRACE(std::string(row.d ? "d alone" : "c alone") + " under " + std::to_string(row.limit / kMiB) + " MiB");
    file_systems::FailingDisk disk(400 * kMiB, 16 * kMiB, false);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const Cgroup cgroup(row.limit);
    if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
    const ScopedEnv tmpdir("TMPDIR", disk.dir().c_str());
    put("in", row.d ? std::string("\x01") : input);
    put("zolt.count", row.d ? digits : std::string("12345"));
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    const Result r = zolt_in(&cgroup, {row.d ? "d" : "c", "in", "out"});
    EXPECT_FALSE(WIFSIGNALED(r.wait_status)) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    const std::string place = "zolt: temporary file in " + disk.dir() + ": ";
    EXPECT_TRUE(r.err == place + "No space left on device\n" || r.err == place + "Input/output error\n") << r.err;
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
  }
}

}  // namespace
}  // namespace memory_runs
