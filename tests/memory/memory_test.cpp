// Conversions when memory is short, end to end: under a cgroup's memory
// limit the whole-file conversions complete (their big blocks in a file)
// with exactly the bytes of an unlimited run; under an address-space limit
// too small for them they are refused before they start, losing nothing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "harness.h"
#include "file_systems.h"

namespace {

using harness::Limits;
using harness::random_bytes;
using harness::Result;
using harness::timeless;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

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
    dir_ = above + "/zolt-memory-test-" + std::to_string(getpid()) + (parent ? "-inner" : "");
    if (mkdir(dir_.c_str(), 0755) != 0) {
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

class Memory : public harness::Scratch {
 protected:
  // Runs zolt in cgroup (if any), as the test's own child.  spill_dir, if
  // given, receives the directory of the spill file the run made ("" if it
  // made none), seen among its descriptors while it ran.
  Result zolt_in(const Cgroup* cgroup, const std::vector<std::string>& args, const Limits& limits = {},
                 std::string* spill_dir = nullptr) {
    if (cgroup && !cgroup->enter()) {
      ADD_FAILURE() << "cannot enter the cgroup: " << std::strerror(errno);
      return {};
    }
    const harness::Running run = start(args, limits);
    if (cgroup) cgroup->leave();
    if (spill_dir) *spill_dir = watch_spill(run.pid);
    return finish(run);
  }

  // Until pid ends: the directory of an unnamed file it holds open.
  static std::string watch_spill(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string deleted = " (deleted)";
    for (;;) {
      std::error_code gone;
      for (const auto& e : std::filesystem::directory_iterator(fds, gone)) {
        std::error_code closed;  // meanwhile
        const std::string target = std::filesystem::read_symlink(e.path(), closed).string();
        const std::size_t hash = target.rfind("/#");
        if (!closed && hash != std::string::npos && target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
          return target.substr(0, hash);
        }
      }
      // Ended, or a zombie, whose descriptors are gone.
      const std::string state = slurp("/proc/" + std::to_string(pid) + "/stat");
      if (gone || state.empty() || state.find(") Z") != std::string::npos) return "";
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

  std::string spilled_in;
  const Result c = zolt_in(&inner, {"c", "in", "out"}, {}, &spilled_in);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_NE(spilled_in, "") << "c alone did not spill";
  EXPECT_EQ(timeless(c.out), timeless(free_run.out));
  EXPECT_TRUE(get("zolt.count") == count) << "the count differs from an unlimited run's";
  EXPECT_EQ(get("out"), "");

  const Result d = zolt_in(&inner, {"d", "out", "back"}, {}, &spilled_in);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_NE(spilled_in, "") << "d alone did not spill";
  EXPECT_TRUE(get("back") == input) << "the round trip did not give the input back";
  EXPECT_EQ(listing(), (std::vector<std::string>{"back", "in", "out", "zolt.count"}));
}

// A spill whose file system fills up while it runs (its reservations fail
// after a few) ends the run as running out of memory does, never by a
// signal: one line naming the temporary file's place and the reason,
// status 1, the output empty and the earlier count kept.
TEST_F(Memory, SpillWithoutSpaceEndsCleanly) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(40 * kMiB);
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
    limits.inject["RESERVE_FAILS"] = after;
    const Result r = zolt_in(&cgroup, {"c", "in", "out"}, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
    EXPECT_EQ(r.err, "zolt: temporary file in " + place + ": No space left on device\n");
    EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
  }
}

// Under a cgroup too small even for a spilled run, c alone is refused with
// both ways it could have run, before it converts: status 1, the earlier
// count kept, the output empty and no temporary left.
TEST_F(Memory, TooLittleEvenToSpillIsRefused) {
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(32 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();

  put("in", random_bytes(16 << 20, 45));
  put("zolt.count", "12345");
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(&cgroup, {"c", "in", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Compressing N times and saving N in zolt.count...\n");
  const std::regex line(
      "zolt: converting needs about [0-9]+ MiB of memory, or [0-9]+ MiB of memory and [0-9]+ MiB of temporary "
      "space; [0-9]+ MiB of memory and [0-9]+ MiB in .+ are available\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_TRUE(snapshot() == expected) << "files changed or were left behind";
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
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusalCases[] = {
    {"c_alone", {"c", "in", "out"}, false, 16 << 20, 64 * kMiB, "Compressing N times and saving N in zolt.count...\n"},
    {"d_alone",
     {"d", "in", "out"},
     true,
     6 << 20,
     28 * kMiB,  // the program and its libraries need 20
     "Reading number of times to decompress from zolt.count...\n"},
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

}  // namespace
