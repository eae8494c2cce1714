// Conversions when memory is short, end to end: under a cgroup's memory
// limit the whole-file conversions complete (their big blocks in a file,
// their trees streamed through a store) with exactly the bytes of an
// unlimited run, as they do told of little memory without a cgroup, and a
// fault of those files ends them cleanly; under an address-space limit too
// small for them they are refused before they start, losing nothing.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "harness.h"
#include "file_systems.h"
#include "memory_plan.h"
#include "system.h"

namespace {

using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> parts;
  std::stringstream s(line);
  for (std::string part; std::getline(s, part, by);) parts.push_back(part);
  return parts;
}

// The directory of this process's memory cgroup, and whether the hierarchy
// is v2, read here with nothing of the program's: a fault in its parsers
// must fail the tests that use a cgroup, not skip them.  "" if there is none.
std::string memory_cgroup_home(bool& v2) {
  std::string v1_mount, v1_root, v2_mount, v2_root;
  std::istringstream mounts(slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const std::vector<std::string> f = split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || f.end() - dash < 4) continue;
    const std::vector<std::string> options = split(dash[3], ',');
    if (dash[1] == "cgroup" && std::count(options.begin(), options.end(), "memory") && v1_mount.empty()) {
      v1_mount = f[4], v1_root = f[3];
    } else if (dash[1] == "cgroup2" && v2_mount.empty()) {
      v2_mount = f[4], v2_root = f[3];
    }
  }
  v2 = v1_mount.empty();
  const std::string mount = v2 ? v2_mount : v1_mount, root = v2 ? v2_root : v1_root;
  if (mount.empty()) return "";
  std::istringstream groups(slurp("/proc/self/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::vector<std::string> controllers = split(line.substr(a + 1, b - a - 1), ',');
    const bool match = v2 ? line.compare(0, b + 1, "0::") == 0
                          : std::count(controllers.begin(), controllers.end(), "memory") > 0;
    if (!match) continue;
    std::string path = line.substr(b + 1);
    if (root != "/") path = path.substr(root.size());
    return mount + (path == "/" ? "" : path);
  }
  return "";
}

// A memory cgroup of its own below the test's (or below another of these),
// limited to `limit` bytes, or not limited itself when limit is 0.  While
// entered, the test process is in it, and so is every child it starts then,
// which stays there once the test leaves it.
class Cgroup {
 public:
  explicit Cgroup(std::uint64_t limit, const Cgroup* parent = nullptr) {
    if (geteuid() != 0) {
      why_not_ = "making a cgroup takes root";
      return;
    }
    home_ = memory_cgroup_home(v2_);
    if (home_.empty()) {
      why_not_ = "no memory cgroup hierarchy is mounted";
      return;
    }
    const std::string above = parent ? parent->dir_ : home_;
    // A name of its own: a test ended by its timeout (or a crash) leaves its
    // cgroup behind, and process ids come round again.
    std::random_device random;
    int made = -1;
    for (int tries = 0; tries < 100 && made != 0; ++tries) {
      dir_ = above + "/zolt-memory-test-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000) +
             (parent ? "-inner" : "");
      made = mkdir(dir_.c_str(), 0755);
      if (made != 0 && errno != EEXIST) break;
    }
    if (made != 0) {
      const std::string why = "cannot make a cgroup in " + above + ": " + std::strerror(errno);
      dir_.clear();
      if (errno == EROFS) {
        why_not_ = why;  // a container's read-only cgroups
      } else {
        ADD_FAILURE() << why;
      }
      return;
    }
    if (v2_ && parent) write_text(above + "/cgroup.subtree_control", "+memory");
    const std::string limit_file = dir_ + (v2_ ? "/memory.max" : "/memory.limit_in_bytes");
    if (limit && !write_text(limit_file, std::to_string(limit))) {
      ADD_FAILURE() << "cannot limit the memory of " << dir_ << " (" << std::strerror(errno) << ")";
    }
  }
  ~Cgroup() {
    if (dir_.empty()) return;
    leave();
    // The children left in it have been waited for; it empties at once.
    for (int tries = 0; rmdir(dir_.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries) usleep(10000);
  }
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // Empty when it can be used, else why not.
  const std::string& why_not() const { return why_not_; }
  bool usable() const { return why_not_.empty() && !dir_.empty(); }
  bool enter() const { return write_text(dir_ + "/cgroup.procs", "0"); }
  void leave() const { write_text(home_ + "/cgroup.procs", "0"); }

 private:
  bool v2_ = false;
  std::string home_, dir_, why_not_;
};

// An environment variable set (or unset, for nullptr) for the object's
// lifetime; the runs started meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a run was seen to hold while it ran.
struct Seen {
  std::string spill_dir;  // the directory of its spill file, "" if none
  int threads = 0;        // the most threads it had at once
  int files = 0;          // the most such files it had open at once (a spill's file, its store's)
};

// A run that has not ended in this many seconds is ended, and fails its test
// (the sanitizers make a streamed run several times slower).
constexpr int kDeadline = harness::kSanitized ? 300 : 120;

class Memory : public harness::Scratch {
 protected:
  // Runs zolt in cgroup (if any), as the test's own child, and watches it
  // until it ends (into seen, if given); one still running after kDeadline
  // seconds is ended by SIGKILL, failing the test.
  Result zolt_in(const Cgroup* cgroup, const std::vector<std::string>& args, const Limits& limits = {},
                 Seen* seen = nullptr) {
    if (cgroup && !cgroup->enter()) {
      ADD_FAILURE() << "cannot enter the cgroup: " << std::strerror(errno);
      return {};
    }
    const harness::Running run = start(args, limits);
    if (cgroup) cgroup->leave();
    const Seen watched = watch(run.pid, dir_.string());
    if (seen) *seen = watched;
    return finish(run);
  }

  // Until pid ends: its threads; the directory of the unnamed file it maps
  // shared, its spill's (not any unnamed file it holds open: while it looks
  // for a place it opens one in each directory that it tries, and closes it
  // at once, and it holds the count's new file unnamed in the working
  // directory; only the spill file's pages are ever mapped); and the most
  // unnamed files of a MiB or more it holds open at once outside its
  // working directory `here` (a spill's file, its store's), which a place's
  // probe, of one block, is not.
  static Seen watch(pid_t pid, const std::string& here) {
    Seen seen;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string deleted = " (deleted)";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadline);
    for (;;) {
      const std::string status = slurp(proc + "/status");
      // Ended, or a zombie, whose descriptors and threads are gone.
      if (status.empty() || status.find("State:\tZ") != std::string::npos) return seen;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "still running after " << kDeadline << " s: ended";
        kill(pid, SIGKILL);
        return seen;
      }
      const std::size_t at = status.find("Threads:");
      if (at != std::string::npos) seen.threads = std::max(seen.threads, std::atoi(status.c_str() + at + 8));
      std::error_code gone;
      int files = 0;
      for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", gone)) {
        std::error_code closed;  // meanwhile
        const std::string target = std::filesystem::read_symlink(e.path(), closed).string();
        const std::size_t hash = target.rfind("/#");
        struct stat st {};
        if (!closed && hash != std::string::npos && target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0 &&
            target.substr(0, hash) != here && stat(e.path().c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) >= kMiB) {
          ++files;
        }
      }
      seen.files = std::max(seen.files, files);
      // address perms offset dev inode path; a shared mapping's perms end in s.
      std::istringstream maps(slurp(proc + "/maps"));
      for (std::string line; seen.spill_dir.empty() && std::getline(maps, line);) {
        const std::vector<std::string> f = split(line, ' ');
        const std::size_t hash = line.rfind("/#");
        if (f.size() < 2 || f[1].size() != 4 || f[1][3] != 's' || hash == std::string::npos ||
            line.size() < deleted.size() || line.compare(line.size() - deleted.size(), deleted.size(), deleted) != 0) {
          continue;
        }
        const std::size_t path = line.find('/');
        seen.spill_dir = line.substr(path, hash - path);
      }
      usleep(1000);
    }
  }
};

// 8 MiB of random bytes needs about 100 MiB to convert and its count about
// 90 MiB; under 48 MiB both directions spill, and must give exactly the
// bytes of a run that did not.  The limit is the parent's: zolt runs in a
// cgroup of its own below, which has none, and must find it above.
TEST_F(Memory, RoundTripUnderAParentCgroupsLimit) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup limited(48 * kMiB);
  if (!limited.why_not().empty()) GTEST_SKIP() << limited.why_not();
  const Cgroup inner(0, &limited);
  ASSERT_TRUE(inner.usable());

  const std::string input = random_bytes(8 << 20, 41);
  put("in", input);
  const Result free_run = zolt({"c", "in", "out"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));

  Seen seen;
  const Result c = zolt_in(&inner, {"c", "in", "out"}, {}, &seen);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_NE(seen.spill_dir, "") << "c alone did not spill";
  EXPECT_GE(seen.files, 2) << "c alone did not stream through a store beside its spill's file";
  EXPECT_EQ(timeless(c.out), timeless(free_run.out));
  EXPECT_TRUE(get("zolt.count") == count) << "the count differs from an unlimited run's";
  EXPECT_EQ(get("out"), "");

  const Result d = zolt_in(&inner, {"d", "out", "back"}, {}, &seen);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_NE(seen.spill_dir, "") << "d alone did not spill";
  EXPECT_GE(seen.files, 2) << "d alone did not stream through a store beside its spill's file";
  EXPECT_TRUE(get("back") == input) << "the round trip did not give the input back";
  EXPECT_EQ(listing(), (std::vector<std::string>{"back", "in", "out", "zolt.count"}));
}

// A spill whose file system fills up while it runs (its reservations fail
// after a few) ends the run as running out of memory does, never by a
// signal: one line naming the temporary file's place and the reason,
// status 1, the output empty and the earlier count kept.
TEST_F(Memory, SpillWithoutSpaceEndsCleanly) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  const std::string input = random_bytes(5 << 20, 53);
  for (const char* after : {"1", "4", "12"}) {
    SCOPED_TRACE(std::string("reservations that work: ") + after);
    put("in", input);
    put("zolt.count", "12345");
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    Limits limits;
    limits.inject["RESERVE_FAILS"] = place + ":" + after;
    const Result r = zolt_in(&cgroup, {"c", "in", "out"}, limits);
    EXPECT_EQ(r.status, 1);
    // While the input is read into the file, or once the conversion runs.
    if (!r.out.empty()) {
      EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
    }
    EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": No space left on device\n");
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
  }
}

// The CPUs of this process, cut to at most n while the object lives; the
// runs started meanwhile inherit them.
class FewerCpus {
 public:
  explicit FewerCpus(unsigned n) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    unsigned kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &fewer), ++kept;
    }
    count_ = kept;
    sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~FewerCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  FewerCpus(const FewerCpus&) = delete;
  FewerCpus& operator=(const FewerCpus&) = delete;
  unsigned count() const { return count_; }

 private:
  cpu_set_t saved_;
  unsigned count_ = 0;
};

// ---------------------------------------------------------------------------
// A spill that streams, without a cgroup: the plan is told of a machine
// with little memory (its MemAvailable read from a file of the test's, in
// place of /proc/meminfo), which makes it spill and stream as it would
// under a limit, while the process itself has all the memory it takes: so
// these run under the sanitizers too.

class Streamed : public Memory {
 protected:
  // Limits under which /proc/meminfo says that `available` bytes are free,
  // and the spill goes to dir (TMPDIR, for the run).
  Limits little_memory(std::uint64_t available) {
    const std::string meminfo = (root_ / "meminfo").string();
    harness::write_file(meminfo, "MemTotal: 100000000 kB\nMemAvailable: " + std::to_string(available / 1024) + " kB\n");
    Limits limits;
    limits.inject["MEMINFO"] = meminfo;
    return limits;
  }
};

// Both ways, the streamed runs give exactly the bytes of runs in memory.
// Told of 28 MiB free (and the few MiB the run holds), 5 MiB fits in
// memory on no thread (46 MiB on one), spilled on a few.
TEST_F(Streamed, RoundTripAsInMemory) {
  const std::string input = random_bytes(5 << 20, 83);
  put("in", input);
  const Result free_run = zolt({"c", "in", "out"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));

  Seen seen;
  const Result c = zolt_in(nullptr, {"c", "in", "out"}, little_memory(28 * kMiB), &seen);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_GE(seen.files, 2) << "c alone did not stream through a store beside its spill's file";
  EXPECT_EQ(timeless(c.out), timeless(free_run.out));
  EXPECT_TRUE(get("zolt.count") == count) << "the count differs from a run's in memory";

  const Result d = zolt_in(nullptr, {"d", "out", "back"}, little_memory(28 * kMiB), &seen);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_GE(seen.files, 2) << "d alone did not stream through a store beside its spill's file";
  EXPECT_TRUE(get("back") == input) << "the round trip did not give the input back";
  EXPECT_EQ(listing(), (std::vector<std::string>{"back", "in", "out", "zolt.count"}));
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
  limits.inject["IO_FAILS"] = std::string(k.call) + ":" + place + ":" + std::to_string(nth) + ":" + std::to_string(k.err);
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
// run (the shim fails the first sync_file_range on the spill's file), fails
// a run that would have succeeded.
TEST_F(Streamed, SpillWriteBackThatFailedFailsTheRun) {
  const std::string place = root_.string();
  if (file_systems::is_tmpfs(place)) GTEST_SKIP() << place << " is a tmpfs";
  const ScopedEnv tmpdir("TMPDIR", place.c_str());
  put("in", random_bytes(5 << 20, 97));
  ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);
  for (const bool d : {false, true}) {
    SCOPED_TRACE(d ? "d alone" : "c alone");
    if (!d) put("zolt.count", "12345");
    put("out", "earlier output");
    auto expected = snapshot();
    expected["out"] = "file:";
    Limits limits = little_memory(28 * kMiB);
    limits.inject["IO_FAILS"] = "sync_file_range:" + place + ":1:" + std::to_string(EIO);
    const Result r = zolt_in(nullptr, {d ? "d" : "c", d ? "empty" : "in", "out"}, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": Input/output error\n");
    EXPECT_EQ(r.out.find(" -> "), std::string::npos) << "a report line: " << r.out;
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
    if (!d) {
      ASSERT_EQ(zolt({"c", "in", "empty"}).status, 0);  // the count for d
    }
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

// Under a cgroup too small even for a spilled run, c alone is refused with
// both ways it could have run, and with what there is (never more memory
// than the limit), before it converts: status 1, the earlier count kept,
// the output empty and no temporary left.  An input larger than the limit
// is refused before it is read whole (reading it would end the run first),
// from a pipe once what was read has grown too large; a file-size limit
// too small for the spill file refuses the run, and says so.
struct CgroupRefusal {
  const char* name;
  std::uint64_t limit;  // the cgroup's
  enum Input { random_file, sparse_file, pipe } input;
  std::size_t size;
  bool file_size;  // RLIMIT_FSIZE just below the spill file's figure
};

void PrintTo(const CgroupRefusal& c, std::ostream* os) { *os << c.name; }

const CgroupRefusal kCgroupRefusals[] = {
    {"too_little_even_to_spill", 24 * kMiB, CgroupRefusal::random_file, 16 << 20, false},
    {"input_larger_than_the_limit", 32 * kMiB, CgroupRefusal::sparse_file, 48 << 20, false},
    {"pipe_larger_than_the_limit", 32 * kMiB, CgroupRefusal::pipe, 48 << 20, false},
    {"spill_file_past_the_file_size_limit", 28 * kMiB, CgroupRefusal::random_file, 5 << 20, true},
};

class Refused : public Memory, public testing::WithParamInterface<CgroupRefusal> {};

TEST_P(Refused, BeforeConverting) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const CgroupRefusal& k = GetParam();
  const Cgroup cgroup(k.limit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();

  Limits limits;
  std::vector<std::string> args = {"c", "in", "out"};
  if (k.input == CgroupRefusal::pipe) {
    limits.stdin_data = random_bytes(k.size, 45);
    args[1] = "/dev/stdin";
  } else if (k.input == CgroupRefusal::sparse_file) {
    put("in", "");
    std::filesystem::resize_file(path("in"), k.size);
  } else {
    put("in", random_bytes(k.size, 45));
  }
  std::uint64_t file_size = 0;
  if (k.file_size) {
    const Conversion c = Conversion::to_decimal;
    file_size = std::min(conversion_peak(c, k.size, 1), conversion_peak(c, k.size, 2)) - kMiB;
    limits.file_size = file_size;
  }
  put("zolt.count", "12345");
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(&cgroup, args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
  const std::regex line(
      "zolt: converting needs about [0-9]+ MiB of memory, or [0-9]+ MiB of memory and [0-9]+ MiB of temporary "
      "space; ([0-9]+) MiB of memory and [0-9]+ MiB in .+ are available(, and the file-size limit allows ([0-9]+) "
      "MiB)?\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  EXPECT_LE(std::stoull(m[1]), k.limit / kMiB) << "more memory available than the cgroup allows";
  if (k.file_size) {
    ASSERT_TRUE(m[3].matched) << r.err;
    EXPECT_EQ(std::stoull(m[3]), file_size / kMiB);
  } else {
    EXPECT_FALSE(m[2].matched) << r.err;
  }
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, Refused, testing::ValuesIn(kCgroupRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// cN, dN and d alone hold an input that has no size (a pipe, a device)
// whole.  Under a cgroup too small for it the run is refused while the
// input grows, never killed: the mode's message, one line that says what
// holding it needs and what there is, status 1, the output emptied and the
// earlier count kept; an input that never ends (/dev/zero) the same.  One
// that fits completes with the bytes of a run on a file.
struct HeldCase {
  const char* name;
  const char* mode;  // the command word
  const char* message;
  enum Input { pipe, zero } input;
  std::size_t size;  // of the pipe
  bool fits;
  bool all_ff = false;  // the pipe's bytes, else random
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const HeldCase kHeldCases[] = {
    {"cN_pipe_larger_than_the_limit", "c5", "Compressing 5 times...\n", HeldCase::pipe, 48 << 20, false},
    {"dN_pipe_larger_than_the_limit", "d5", "Decompressing 5 times...\n", HeldCase::pipe, 48 << 20, false},
    {"d_alone_pipe_larger_than_the_limit", "d", "Reading number of times to decompress from zolt.count...\n",
     HeldCase::pipe, 48 << 20, false},
    {"cN_dev_zero", "c5", "Compressing 5 times...\n", HeldCase::zero, 0, false},
    {"dN_dev_zero", "d5", "Decompressing 5 times...\n", HeldCase::zero, 0, false},
    {"d_alone_dev_zero", "d", "Reading number of times to decompress from zolt.count...\n", HeldCase::zero, 0, false},
    {"cN_pipe_that_fits", "c5", "Compressing 5 times...\n", HeldCase::pipe, 8 << 20, true},
    {"dN_pipe_that_fits", "d5", "Decompressing 5 times...\n", HeldCase::pipe, 8 << 20, true},
    {"d_alone_pipe_that_fits", "d", "Reading number of times to decompress from zolt.count...\n", HeldCase::pipe,
     8 << 20, true},
    // A carry out of the top of a pipe that filled its buffer exactly (its
    // reads come 64 KiB at a time) is made in place: moving the input to a
    // larger buffer then would hold it twice.
    {"dN_carry_out_of_a_full_buffer", "d1", "Decompressing 1 times...\n", HeldCase::pipe, 16 << 20, true, true},
};

class HeldWhole : public Memory, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldWhole, IsRefusedAsItGrowsOrCompletes) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const HeldCase& k = GetParam();
  constexpr std::uint64_t kLimit = 32 * kMiB;
  const Cgroup cgroup(kLimit);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  Limits limits;
  std::vector<std::string> args = {k.mode, "/dev/zero", "out"};
  if (k.input == HeldCase::pipe) {
    limits.stdin_data = k.all_ff ? std::string(k.size, '\xff') : random_bytes(k.size, 83);
    args[1] = "/dev/stdin";
  }
  put("zolt.count", "12345");
  if (k.fits) {
    put("in", *limits.stdin_data);
    const Result reference = zolt({k.mode, "in", "expected"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::filesystem::remove(path("in"));
    const Result r = zolt_in(&cgroup, args, limits);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), k.message);
    EXPECT_TRUE(get("out") == get("expected")) << "another result than a run on a file";
    EXPECT_EQ(get("zolt.count"), "12345");
    return;
  }
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(&cgroup, args, limits);
  EXPECT_EQ(r.status, 1) << "signal " << r.signal;
  EXPECT_EQ(r.out, k.message);
  const std::regex line("zolt: holding input " + args[1] +
                        " needs at least ([0-9]+) MiB of memory; ([0-9]+) MiB are available\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  EXPECT_GT(std::stoull(m[1]), std::stoull(m[2]));
  EXPECT_LE(std::stoull(m[2]), kLimit / kMiB) << "more memory available than the cgroup allows";
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, HeldWhole, testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The held input's check at its boundary, by its exact figure: a pipe read
// in whole chunks of 128 KiB (fed a chunk at a time) moves its buffer to
// twice its size each time a chunk would fill it, at 16 MiB + 128 KiB to
// 32 MiB + 256 bytes, and next when the last chunk (64 KiB) of 32 MiB +
// 64 KiB comes: holding it then needs 8 MiB beside both buffers' 32 MiB +
// 64 KiB, 72.125 MiB, said as 73 (the size before that chunk would say
// 72).  32 MiB, whose buffer never moves past 16 MiB + 128 KiB, completes.
// The memory there is what the run holds (the input, a few MiB besides)
// and the 28 MiB a machine is told it has free: the check before, of
// 40.25 MiB, passes and the last fails while the few MiB are less than 12.
// The sanitizers' quarantine keeps the earlier buffers too, as held.
TEST_F(Streamed, HeldInputIsRefusedByItsExactNeed) {
  for (const std::size_t size : {std::size_t{32} << 20, (std::size_t{32} << 20) + (64 << 10)}) {
    SCOPED_TRACE(size);
    Limits limits = little_memory(28 * kMiB);
    limits.stdin_data = random_bytes(size, 107);
    limits.stdin_piece = 128 << 10;  // input.h's kReadChunk
    const Result r = zolt_in(nullptr, {"c5", "/dev/stdin", "out"}, limits);
    if (size == std::size_t{32} << 20) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    if (harness::kSanitized) GTEST_SKIP() << "the sanitizers hold more than the few MiB";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Compressing 5 times...\n");
    const std::regex line("zolt: holding input /dev/stdin needs at least ([0-9]+) MiB of memory; [0-9]+ MiB are available\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ(m[1], "73");
  }
}

// d alone on a pipe holds all of it while it converts the count: the plan
// for the count leaves that out of what it may use.  30 MB held and a count
// of 20 million digits (about 40 MiB to convert, each alone within the
// limit) under 64 MiB, which both together exceed: the run spills, or
// would be killed, and gives the bytes of a run on a file.
TEST_F(Memory, DAloneHoldsAPipeBesideItsCount) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(64 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  std::string digits = random_bytes(20200000, 89);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '9';
  put("zolt.count", digits);
  const std::string input = random_bytes(30000000, 97);
  put("in", input);
  const Result reference = zolt({"d", "in", "expected"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  std::filesystem::remove(path("in"));
  Limits limits;
  limits.stdin_data = input;
  Seen seen;
  const Result r = zolt_in(&cgroup, {"d", "/dev/stdin", "out"}, limits, &seen);
  ASSERT_EQ(r.status, 0) << r.err << " (signal " << r.signal << ")";
  EXPECT_EQ(r.err, "");
  EXPECT_NE(seen.spill_dir, "") << "the count was converted in memory beside the input";
  EXPECT_TRUE(get("out") == get("expected")) << "another result than a run on a file";
  EXPECT_TRUE(get("zolt.count") == digits);
}

// With a file-size limit just as large as the plan's figure for the spill
// file, the spilled run completes: the file never grows past the figure.
TEST_F(Memory, SpillFileFitsTheFileSizeLimitItWasPlannedFor) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(28 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();
  const std::string input = random_bytes(5 << 20, 67);
  put("in", input);
  const Result free_run = zolt({"c", "in", "out"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));
  Limits limits;
  limits.file_size = conversion_peak(Conversion::to_decimal, input.size(), 1);
  Seen seen;
  const Result r = zolt_in(&cgroup, {"c", "in", "out"}, limits, &seen);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(seen.spill_dir, "");
  EXPECT_TRUE(get("zolt.count") == count);
}

// Under an address-space limit a file cannot help (its mappings count too):
// the conversion is refused once the mode's message is out, with one line
// that says what it needs, status 1, the earlier count kept, the output
// empty and nothing else left.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  bool count_is_input;  // d alone: the count file is what is converted
  std::size_t size;     // bytes of input, or digits of count
  std::uint64_t limit;  // RLIMIT_AS
  const char* message;
  bool sparse = false;  // the input one hole (larger than the limit, say)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"c_alone", {"c", "in", "out"}, false, 16 << 20, 64 * kMiB, "Compressing N times and saving N in zolt.count...\n"},
    {"d_alone",
     {"d", "in", "out"},
     true,
     6 << 20,
     24 * kMiB,  // the conversion needs about 27 on one thread
     "Reading number of times to decompress from zolt.count...\n"},
    // Refused before it is read whole, which would run out first.
    {"c_alone_input_larger_than_the_limit",
     {"c", "in", "out"},
     false,
     160 << 20,
     128 * kMiB,
     "Compressing N times and saving N in zolt.count...\n",
     true},
};

class AddressSpace : public Memory, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AddressSpace, TooSmallIsRefusedBeforeConverting) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
  const RefusalCase& k = GetParam();
  if (k.count_is_input) {
    std::string digits = random_bytes(k.size, 43);
    for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
    digits[0] = '9';
    put("in", "\x01");
    put("zolt.count", digits);
  } else if (k.sparse) {
    put("in", "");
    std::filesystem::resize_file(path("in"), k.size);
    put("zolt.count", "12345");
  } else {
    put("in", random_bytes(k.size, 47));
    put("zolt.count", "12345");
  }
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";

  Limits limits;
  limits.address_space = k.limit;
  const Result r = zolt(k.args, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, k.message);
  const std::regex line("zolt: converting needs about [0-9]+ MiB of address space; the limit allows " +
                        std::to_string(k.limit / kMiB) + " MiB\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

INSTANTIATE_TEST_SUITE_P(Memory, AddressSpace, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A count file is planned for by its digits, not its size: 48 MiB of NUL
// bytes around a 5 adds 5, under an address-space limit (40 MiB) that a
// count of 48 MiB of digits could never fit; and a count whose digits do
// not fit is refused while it is read, with its digits so far planned for.
TEST_F(Memory, CountFileIsPlannedByItsDigits) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  put("in", "\x01");
  put("zolt.count", std::string(24 << 20, '\0') + "5" + std::string(24 << 20, '\0'));
  Limits limits;
  limits.address_space = 40 * kMiB;
  const Result few = zolt({"d", "in", "out"}, limits);
  ASSERT_EQ(few.status, 0) << few.err;
  EXPECT_EQ(get("out"), "\x06");

  std::string digits = random_bytes(24 << 20, 79);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  put("zolt.count", std::string(1 << 20, '\n') + digits);
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result many = zolt({"d", "in", "out"}, limits);
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(many.out, "Reading number of times to decompress from zolt.count...\n");
  EXPECT_TRUE(std::regex_match(many.err, std::regex("zolt: converting needs about [0-9]+ MiB of address space; "
                                                    "the limit allows 40 MiB\n")))
      << many.err;
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
}

// ---------------------------------------------------------------------------
// At the edges of the plan.  Under a limit of address space (RLIMIT_AS) or
// of private address space (RLIMIT_DATA) at each step of the plan's own
// figures (just at what it says each thread count needs, just below the
// least, and for address space 32 MiB above the most), a run is refused
// with the designed line or completes with the bytes of an unlimited run:
// never out of memory, which is what a figure below the truth gives.  Under
// an address-space limit it runs on no more threads than the limit holds by
// those figures.  On at most 3 CPUs, so that the steps are few.

struct StepCase {
  const char* name;
  Conversion conversion;
  bool data;         // RLIMIT_DATA, else RLIMIT_AS
  std::size_t size;  // of the random input (d alone converts its count)
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const StepCase kStepCases[] = {
    // Large enough for a limit to leave room for an arena of malloc's at
    // each thread's start, which later leaves none for the big blocks.
    {"c_alone_under_address_space", Conversion::to_decimal, false, 16 << 20},
    {"d_alone_under_address_space", Conversion::from_decimal, false, (4 << 20) + 4096},
    {"c_alone_under_data", Conversion::to_decimal, true, (4 << 20) + 4096},
    {"d_alone_under_data", Conversion::from_decimal, true, (4 << 20) + 4096},
};

class Steps : public Memory, public testing::WithParamInterface<StepCase> {};

TEST_P(Steps, EveryLimitIsRefusedOrEnough) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  const StepCase& k = GetParam();
  const FewerCpus cpus(3);
  const bool c = k.conversion == Conversion::to_decimal;
  const std::string input = random_bytes(k.size, 61);
  put("in", input);
  const Result counted = zolt({"c", "in", "empty"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  const std::string count = get("zolt.count");
  const std::vector<std::string> args = c ? std::vector<std::string>{"c", "in", "empty"}
                                          : std::vector<std::string>{"d", "empty", "out"};
  const std::uint64_t size = c ? input.size() : count.size();
  const Result reference = c ? counted : zolt(args);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = c ? count : get("out");

  // The plan's figure for t threads (fewer threads do not always need
  // less); RLIMIT_DATA counts all of it but the program's code and
  // read-only data, so its steps lie lower, somewhere within a few MiB: for
  // it the limits run in steps of 5 MiB across them, through the band
  // where the run is spilled (its big blocks, mapped shared, are not data).
  const auto space = [&](unsigned t) { return conversion_address_space(k.conversion, size, t); };
  std::uint64_t least = space(1), most = space(1);
  for (unsigned t = 2; t <= cpus.count(); ++t) least = std::min(least, space(t)), most = std::max(most, space(t));
  std::vector<std::uint64_t> limits = {least - kMiB};
  for (unsigned t = 1; t <= cpus.count(); ++t) {
    if (t == 1 || space(t) != space(t - 1)) limits.push_back(space(t));
  }
  // And one above them all, where a thread's start still finds room for an
  // arena of malloc's own (64 MiB each, which the figures do not hold).
  limits.push_back(most + 32 * kMiB);
  if (k.data) {
    // From below a spilled run's figure (16 MiB and more) up.
    limits.clear();
    for (std::uint64_t l = 12 * kMiB; l <= most + 4 * kMiB; l += 5 * kMiB) limits.push_back(l);
  }
  // The most threads whose figure a limit of address space holds.
  const auto planned_threads = [&](std::uint64_t limit) {
    unsigned t = cpus.count();
    while (t > 1 && space(t) > limit) --t;
    return t;
  };
  const std::regex refusal(k.data ? "zolt: converting needs a data segment of about [0-9]+ MiB; the limit allows [0-9]+ MiB\n"
                                  : "zolt: converting needs about [0-9]+ MiB of address space; the limit allows [0-9]+ MiB\n");
  int completed = 0, refused = 0;
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit) + " (" + std::to_string(limit / kMiB) + " MiB)");
    std::filesystem::remove(path("out"));
    if (c) std::filesystem::remove(path("zolt.count"));
    if (!c) put("zolt.count", count);
    Limits l;
    (k.data ? l.data : l.address_space) = limit;
    Seen seen;
    const Result r = zolt_in(nullptr, args, l, &seen);
    if (r.status == 1 && std::regex_match(r.err, refusal)) {
      ++refused;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ++completed;
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE((c ? get("zolt.count") : get("out")) == expected) << "another result than an unlimited run's";
    if (!k.data) {
      EXPECT_LE(seen.threads, static_cast<int>(planned_threads(limit))) << "more threads than the limit holds";
    }
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Memory, Steps, testing::ValuesIn(kStepCases),
                         [](const auto& info) { return std::string(info.param.name); });

// d alone on a pipe holds all of it beside the count's conversion, in a
// buffer that grew by doublings.  Under address-space limits in steps of
// 2 MiB from what the conversion alone needs to well above both together,
// each run is refused with the designed line or completes with
// the bytes of an unlimited run, never out of memory: the plan leaves the
// held input out of what the conversion may use, and the conversion holds
// no more than it was measured to beside it.
TEST_F(Memory, DAloneOnAPipeIsRefusedOrEnoughUnderEveryLimit) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
  // On every CPU: the more threads, the more a conversion's blocks below
  // malloc's threshold for mapping would leave on the heap.
  const FewerCpus cpus(CPU_SETSIZE);
  std::string digits = random_bytes(10100000, 101);
  for (char& ch : digits) ch = static_cast<char>('0' + static_cast<unsigned char>(ch) % 10);
  digits[0] = '9';
  put("zolt.count", digits);
  Limits piped;
  piped.stdin_data = random_bytes(30000000, 103);
  const std::vector<std::string> args = {"d", "/dev/stdin", "out"};
  const Result reference = zolt(args, piped);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string expected = get("out");
  std::uint64_t least = conversion_address_space(Conversion::from_decimal, digits.size(), 1);
  for (unsigned t = 2; t <= cpus.count(); ++t) {
    least = std::min(least, conversion_address_space(Conversion::from_decimal, digits.size(), t));
  }
  const std::regex refusal("zolt: converting needs about [0-9]+ MiB of address space; the limit allows [0-9]+ MiB\n");
  int completed = 0, refused = 0;
  for (std::uint64_t limit = least; limit <= least + piped.stdin_data->size() + 24 * kMiB; limit += 2 * kMiB) {
    SCOPED_TRACE("limit " + std::to_string(limit / kMiB) + " MiB");
    std::filesystem::remove(path("out"));
    Limits l = piped;
    l.address_space = limit;
    const Result r = zolt(args, l);
    if (r.status == 1 && std::regex_match(r.err, refusal)) {
      ++refused;
      EXPECT_EQ(r.out, "Reading number of times to decompress from zolt.count...\n");
      continue;
    }
    // Reading the pipe itself may run out under the lowest limits, before
    // anything is planned: that is the designed end, before the message.
    if (r.status == 1 && r.out.empty() && r.err == "zolt: out of memory\n") continue;
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ++completed;
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE(get("out") == expected) << "another result than an unlimited run's";
  }
  EXPECT_GT(completed, 0);
  EXPECT_GT(refused, 0);
}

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
  const pid_t child = fork();
  if (child == 0) {
    // The program too may be under /tmp: opened before it is covered.
    const int program = open(harness::kBinary, O_RDONLY | O_CLOEXEC);
    if (program < 0 || chdir(here.dir().c_str()) != 0) _exit(78);
    const int out = open("../sub/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("../sub/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(79);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("zolt-test", "/tmp", "tmpfs", 0, "size=64m") != 0) _exit(80);
    unsetenv("TMPDIR");
    if (!cgroup.enter()) _exit(81);
    char* const argv[] = {const_cast<char*>(harness::kBinary), const_cast<char*>("c"), const_cast<char*>("in"),
                          const_cast<char*>("../sub/out"), nullptr};
    fexecve(program, argv, environ);
    _exit(82);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
  if (WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no private mount namespace here";
  const std::string err = harness::read_file(beside + "/stderr");
  ASSERT_EQ(WEXITSTATUS(ws), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(harness::read_file(beside + "/out"), "");
  EXPECT_TRUE(harness::read_file(here.dir() + "/zolt.count") == count) << "another count than an unlimited run's";
}

}  // namespace

namespace {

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
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("zolt-test", path("").c_str(), "tmpfs", 0, "size=256m") != 0) _exit(78);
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
    std::fflush(stdout);
    umount(path("").c_str());
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_NE(WEXITSTATUS(ws), 78) << "cannot mount a tmpfs";
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "the run on the tmpfs failed (above)";
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryBackedDirectory, testing::ValuesIn(kMemoryBackedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
