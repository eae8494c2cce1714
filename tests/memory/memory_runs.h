// What the memory tests' end-to-end runs share (memory_*_test.cpp): the
// memory cgroups they run in (as root), the environment and CPUs they
// inherit, a run watched until it ends (its threads, its spill's file and
// its store's), the machine told of little memory, and the round trip of
// c alone and d alone checked against runs without the limit.

#ifndef ZOLT_TESTS_MEMORY_MEMORY_RUNS_H
#define ZOLT_TESTS_MEMORY_MEMORY_RUNS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "system.h"

namespace memory_runs {

using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

inline bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> parts;
  std::stringstream s(line);
  for (std::string part; std::getline(s, part, by);) parts.push_back(part);
  return parts;
}

// The directory of this process's memory cgroup, and whether the hierarchy
// is v2, read here with nothing of the program's: a fault in its parsers
// must fail the tests that use a cgroup, not skip them.  "" if there is none.
inline std::string memory_cgroup_home(bool& v2) {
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
    const bool match =
        v2 ? line.compare(0, b + 1, "0::") == 0 : std::count(controllers.begin(), controllers.end(), "memory") > 0;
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

  // c alone and then d alone on input, each run in cgroup (if any) under
  // limits, against c alone without either: the count is that run's (the
  // run `reference` names, for the message), d alone gives the input back,
  // and each streamed through a store beside its spill's file, which with
  // spill_mapped it was seen to map.
  void round_trip(const std::string& input, const Cgroup* cgroup, const Limits& limits, bool spill_mapped,
                  const char* reference) {
    put("in", input);
    const Result free_run = zolt({"c", "in", "out"});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    const std::string count = get("zolt.count");
    std::filesystem::remove(path("zolt.count"));

    Seen seen;
    const Result c = zolt_in(cgroup, {"c", "in", "out"}, limits, &seen);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    if (spill_mapped) {
      EXPECT_NE(seen.spill_dir, "") << "c alone did not spill";
    }
    EXPECT_GE(seen.files, 2) << "c alone did not stream through a store beside its spill's file";
    EXPECT_EQ(timeless(c.out), timeless(free_run.out));
    EXPECT_TRUE(get("zolt.count") == count) << "the count differs from " << reference;
    EXPECT_EQ(get("out"), "");

    const Result d = zolt_in(cgroup, {"d", "out", "back"}, limits, &seen);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    if (spill_mapped) {
      EXPECT_NE(seen.spill_dir, "") << "d alone did not spill";
    }
    EXPECT_GE(seen.files, 2) << "d alone did not stream through a store beside its spill's file";
    EXPECT_TRUE(get("back") == input) << "the round trip did not give the input back";
    EXPECT_EQ(listing(), (std::vector<std::string>{"back", "in", "out", "zolt.count"}));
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

}  // namespace memory_runs

#endif  // ZOLT_TESTS_MEMORY_MEMORY_RUNS_H
