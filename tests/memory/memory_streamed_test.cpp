// Spilled runs told of little memory without a cgroup, end to end (so also
// under the sanitizers): they stream through a store with exactly the bytes
// of runs in memory, and every failed transfer or reservation of their
// files ends them cleanly.  See memory_runs.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "file_systems.h"
#include "memory_runs.h"

namespace memory_runs {
namespace {

// Both ways, the streamed runs give exactly the bytes of runs in memory.
// Told of 28 MiB free (and the few MiB the run holds), 5 MiB fits in
// memory on no thread (46 MiB on one), spilled on a few.
TEST_F(Streamed, RoundTripAsInMemory) {
  round_trip(random_bytes(5 << 20, 83), nullptr, little_memory(28 * kMiB), false, "a run's in memory");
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
  Limits counted = little_memory(28 * kMiB);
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
  Limits limits = little_memory(28 * kMiB);
  limits.inject["IO_FAILS"] =
      std::string(k.call) + ":" + place + ":" + std::to_string(nth) + ":" + std::to_string(k.err);
  const Result r = zolt_in(nullptr, args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": " + k.reason + "\n");
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, StoreFaults, testing::ValuesIn(kStoreFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_runs
