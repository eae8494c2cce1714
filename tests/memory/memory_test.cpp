// Conversions when memory is short, end to end: under a cgroup's memory
// limit the whole-file conversions complete (their big blocks in a file)
// with exactly the bytes of an unlimited run; under an address-space limit
// too small for them they are refused before they start, losing nothing.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "harness.h"
#include "memory_budget.h"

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

// A memory cgroup of its own below the test's, limited to `limit` bytes.
// While entered, the test process is in it, and so is every child it starts
// then, which stays there once the test leaves it.
class Cgroup {
 public:
  explicit Cgroup(std::uint64_t limit) {
    const auto mount = find_cgroup_mount(slurp("/proc/self/mountinfo"));
    if (!mount) {
      why_not_ = "no memory cgroup hierarchy is mounted";
      return;
    }
    const auto path = cgroup_path(slurp("/proc/self/cgroup"), mount->v2);
    const auto dirs = path ? cgroup_directories(*mount, *path) : std::vector<std::string>{};
    if (dirs.empty()) {
      why_not_ = "this process's cgroup is not under the mounted hierarchy";
      return;
    }
    home_ = dirs.front();
    dir_ = home_ + "/zolt-memory-test-" + std::to_string(getpid());
    if (mkdir(dir_.c_str(), 0755) != 0) {
      why_not_ = "cannot make a cgroup in " + home_ + ": " + std::strerror(errno);
      dir_.clear();
      return;
    }
    const std::string limit_file = dir_ + (mount->v2 ? "/memory.max" : "/memory.limit_in_bytes");
    if (!write_text(limit_file, std::to_string(limit))) {
      why_not_ = "cannot limit the memory of " + dir_ + " (" + std::strerror(errno) + ")";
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
  bool enter() const { return write_text(dir_ + "/cgroup.procs", "0"); }
  void leave() const { write_text(home_ + "/cgroup.procs", "0"); }

 private:
  std::string home_, dir_, why_not_;
};

class Memory : public harness::Scratch {
 protected:
  // Runs zolt in cgroup, as the test's own child.
  Result zolt_in(const Cgroup& cgroup, const std::vector<std::string>& args) {
    if (!cgroup.enter()) {
      ADD_FAILURE() << "cannot enter the cgroup: " << std::strerror(errno);
      return {};
    }
    const harness::Running run = start(args);
    cgroup.leave();
    return finish(run);
  }
};

// 16 MiB of random bytes needs about 180 MiB to convert and its count about
// 150 MiB; under 64 MiB both directions spill, and must give exactly the
// bytes of a run that did not.
TEST_F(Memory, RoundTripUnderCgroupLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "making a cgroup takes root";
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(64 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();

  const std::string input = random_bytes(16 << 20, 41);
  put("in", input);
  const Result free_run = zolt({"c", "in", "out"});
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  const std::string count = get("zolt.count");
  std::filesystem::remove(path("zolt.count"));

  const Result c = zolt_in(cgroup, {"c", "in", "out"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(timeless(c.out), timeless(free_run.out));
  EXPECT_TRUE(get("zolt.count") == count) << "the count differs from an unlimited run's";
  EXPECT_EQ(get("out"), "");

  const Result d = zolt_in(cgroup, {"d", "out", "back"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(get("back") == input) << "the round trip did not give the input back";
  EXPECT_EQ(listing(), (std::vector<std::string>{"back", "in", "out", "zolt.count"}));
}

// Under a cgroup too small even for a spilled run, c alone is refused with
// both ways it could have run, before it converts: status 1, the earlier
// count kept, the output empty and no temporary left.
TEST_F(Memory, TooLittleEvenToSpillIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a cgroup takes root";
  if (harness::kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit the limit";
  const Cgroup cgroup(32 * kMiB);
  if (!cgroup.why_not().empty()) GTEST_SKIP() << cgroup.why_not();

  put("in", random_bytes(16 << 20, 45));
  put("zolt.count", "12345");
  put("out", "earlier output");
  auto expected = snapshot();
  expected["out"] = "file:";
  const Result r = zolt_in(cgroup, {"c", "in", "out"});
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
