// Where a spill's files go, end to end: the first of TMPDIR, /tmp and the
// output's directory that can hold them, and a working directory on a tmpfs,
// whose pages are memory.  See memory_runs.h.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "file_systems.h"
#include "memory_runs.h"

namespace memory_runs {
namespace {

// ---------------------------------------------------------------------------
// Where the spill file goes: the first of TMPDIR, /tmp and the output's
// directory that can hold it.  A TMPDIR that is missing, a tmpfs, full, or
// with room but too little for the file falls through to /tmp; with /tmp a
// tmpfs too (in a mount namespace of the run's own) and the working
// directory one, the file goes beside the output, not to the working
// directory.

bool usable_tmp() { return !file_systems::is_tmpfs("/tmp") && access("/tmp", W_OK) == 0; }

struct PlaceCase {
  const char* name;
  enum Tmpdir { missing, tmpfs, full, small } tmpdir;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

const PlaceCase kPlaceCases[] = {
    {"tmpdir_missing", PlaceCase::missing},
    {"tmpdir_a_tmpfs", PlaceCase::tmpfs},
    {"tmpdir_full", PlaceCase::full},
    {"tmpdir_smaller_than_the_file", PlaceCase::small},  // 32 MiB, the file about 48
};

class SpillPlace : public Memory, public testing::WithParamInterface<PlaceCase> {};

TEST_P(SpillPlace, FallsThroughToTmp) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  if (!usable_tmp()) GTEST_SKIP() << "/tmp cannot hold a spill file here";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  const PlaceCase& k = GetParam();
  std::optional<file_systems::Mounted> mounted;
  std::string tmpdir = path("missing").string();
  if (k.tmpdir != PlaceCase::missing) {
    mounted.emplace(k.tmpdir == PlaceCase::tmpfs ? file_systems::Mounted::tmpfs : file_systems::Mounted::ext4,
                    k.tmpdir == PlaceCase::small ? 32 * kMiB : 64 * kMiB);
    if (!mounted->why_not().empty()) GTEST_SKIP() << mounted->why_not();
    if (k.tmpdir == PlaceCase::full) mounted->fill();
    tmpdir = mounted->dir();
  }
  const ScopedEnv env("TMPDIR", tmpdir.c_str());
  const std::string input = random_bytes(5 << 20, 71);
  put("in", input);
  Seen seen;
  const Result c = zolt_in(&cgroup, {"c", "in", "out"}, {}, &seen);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(seen.spill_dir, "/tmp");
}

INSTANTIATE_TEST_SUITE_P(Memory, SpillPlace, testing::ValuesIn(kPlaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Memory, SpillGoesBesideTheOutputWhenTmpCannotHoldIt) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  // The working directory on an ext2, which cannot reserve a spill's space
  // (but holds the count), beside the output's directory on disk.
  const file_systems::Mounted here(file_systems::Mounted::ext2, 64 * kMiB);
  if (!here.why_not().empty()) GTEST_SKIP() << here.why_not();
  const std::string beside = here.dir() + "/../sub";
  std::filesystem::create_directory(beside);
  if (file_systems::is_tmpfs(beside)) GTEST_SKIP() << beside << " is a tmpfs";
  const std::string input = random_bytes(5 << 20, 73);
  put("in", input);
  ASSERT_EQ(zolt({"c", "in", "out"}).status, 0);
  const std::string count = get("zolt.count");
  harness::write_file(here.dir() + "/in", input);

  // In a child: a mount namespace of its own where /tmp is a tmpfs over
  // everything (the working directory, entered before, stays reachable),
  // TMPDIR unset; then zolt, in the cgroup, with its output in ../sub.
  const int ws = harness::in_mount_namespace([&] {
    // The program too may be under /tmp: opened before it is covered.
    const int program = open(harness::kBinary, O_RDONLY | O_CLOEXEC);
    if (program < 0 || chdir(here.dir().c_str()) != 0) return 78;
    const int out = open("../sub/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("../sub/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return 79;
    if (mount("zolt-test", "/tmp", "tmpfs", 0, "size=64m") != 0) return 80;
    unsetenv("TMPDIR");
    if (!cgroup.enter()) return 81;
    char* const argv[] = {const_cast<char*>(harness::kBinary), const_cast<char*>("c"), const_cast<char*>("in"),
                          const_cast<char*>("../sub/out"), nullptr};
    fexecve(program, argv, environ);
    return 82;
  });
  ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
  if (WEXITSTATUS(ws) == harness::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  const std::string err = harness::read_file(beside + "/stderr");
  ASSERT_EQ(WEXITSTATUS(ws), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(harness::read_file(beside + "/out"), "");
  EXPECT_TRUE(harness::read_file(here.dir() + "/zolt.count") == count) << "another count than an unlimited run's";
}

// ---------------------------------------------------------------------------
// A working directory on a tmpfs, whose pages are memory charged to the
// cgroup of the process that writes them and that cannot go to disk: the
// count's digits written there stay in memory, and space reserved there is
// memory from the moment it is reserved.  Under a cgroup's limit, c alone
// either completes with the count of an unlimited run or is refused with
// the designed line before it converts, the earlier count kept; never a run
// stuck in the kernel's reclaim, which the deadline ends, failing.

struct MemoryBackedCase {
  const char* name;
  std::uint64_t limit;  // the cgroup's
  std::size_t size;     // of the random input
  bool completes;       // else refused
};

void PrintTo(const MemoryBackedCase& c, std::ostream* os) { *os << c.name; }

const MemoryBackedCase kMemoryBackedCases[] = {
    {"in_memory", 64 * kMiB, 5 << 20, true},
    {"spilled", 64 * kMiB, 8 << 20, true},
    // Its count is 38.5 MiB: spilled, the conversion fits in about 40 MiB,
    // and the count's pages, written once it is done, in some 46.
    {"spilled_its_digits_near_the_limit", 64 * kMiB, 16 << 20, true},
    {"too_large_with_its_digits", 44 * kMiB, 16 << 20, false},
};

class MemoryBackedDirectory : public Memory, public testing::WithParamInterface<MemoryBackedCase> {
 protected:
  // zolt in cgroup, as zolt_in starts it; ended by SIGKILL, failing the
  // test, if it has not ended within `seconds`.
  Result zolt_within(const Cgroup& cgroup, const std::vector<std::string>& args, int seconds) {
    if (!cgroup.enter()) {
      ADD_FAILURE() << "cannot enter the cgroup: " << std::strerror(errno);
      return {};
    }
    const harness::Running run = start(args);
    cgroup.leave();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      siginfo_t info{};
      // Seen ended without being reaped: finish() reaps it.
      if (waitid(P_PID, run.pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == run.pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still running after " << seconds << " s: ended";
        kill(run.pid, SIGKILL);
        break;
      }
      usleep(10000);
    }
    return finish(run);
  }
};

TEST_P(MemoryBackedDirectory, CompletesOrIsRefused) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const MemoryBackedCase& k = GetParam();
  const Cgroup cgroup(k.limit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  // The input and the reference run on disk, beside the working directory.
  harness::write_file(root_ / "in", random_bytes(k.size, 97));
  const Result reference = zolt({"c", "../in", "../out"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));

  // In a child whose mount namespace, and the tmpfs over the working
  // directory with it, vanish when it ends; its failures are printed as
  // they happen, and fail the test here.
  const int ws = harness::in_mount_namespace([&] {
    if (mount("zolt-test", path("").c_str(), "tmpfs", 0, "size=256m") != 0) return 78;
    put("zolt.count", "12345");
    harness::write_file(root_ / "out", "earlier output");
    const auto expected = snapshot();
    const Result r = zolt_within(cgroup, {"c", "../in", "../out"}, 120);
    if (k.completes) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(timeless(r.out), timeless(reference.out));
      EXPECT_TRUE(get("zolt.count") == count) << "another count than an unlimited run's";
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
      const std::regex line(
          "zolt: converting needs about [0-9]+ MiB of memory, or [0-9]+ MiB of memory and [0-9]+ MiB of temporary "
          "space; [0-9]+ MiB of memory and [0-9]+ MiB in .+ are available\n");
      EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
      EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
    }
    EXPECT_EQ(harness::read_file(root_ / "out"), "");
    umount(path("").c_str());
    return testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == harness::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_NE(WEXITSTATUS(ws), 78) << "cannot mount a tmpfs";
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the run on the tmpfs failed (above)";
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryBackedDirectory, testing::ValuesIn(kMemoryBackedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_runs
