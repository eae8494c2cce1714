// Inputs that are no plain regular files (pipes, FIFOs, files whose size
// is unknown or made up) read to their end, and files that only look alike
// (one inode number on two devices), end to end.  See fault.h.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fault.h"

namespace fault {
namespace {

// ---------------------------------------------------------------------------
// Inputs that are not regular files, or whose size is not known in advance,
// are read to their end like any file: the same run on a copy of the bytes in
// a regular file gives the same output and count.

struct StreamCase {
  const char* name;
  std::vector<std::string> args;  // "IN" stands for the input's name
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kStreamCases[] = {
    {"cN", {"c100", "IN", "out"}},
    {"c_alone", {"c", "IN", "out"}},
    {"dN", {"d100", "IN", "out"}},
    {"d_alone", {"d", "IN", "out"}},
};

class StreamInput : public Fault, public testing::WithParamInterface<StreamCase> {
 protected:
  std::vector<std::string> args_for(const std::string& input) const {
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args) {
      if (a == "IN") a = input;
    }
    return args;
  }
};

TEST_P(StreamInput, IsReadToItsEnd) {
  // Many times a pipe's buffer, so that it arrives in many reads.
  const std::string data = random_bytes(1 << 20, 11);
  put("in", data);
  put("zolt.count", "12345678901234567890");
  const Result reference = zolt(args_for("in"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string out = get("out"), count = get("zolt.count");
  fs::remove(path("in"));

  for (const char* via : {"pipe", "fifo"}) {
    SCOPED_TRACE(via);
    put("zolt.count", "12345678901234567890");
    put("out", "stale");
    const std::string input = std::string(via) == "pipe" ? "/dev/stdin" : "fifo";
    Result r;
    if (input == "/dev/stdin") {
      Limits piped;
      piped.stdin_data = data;
      r = zolt(args_for(input), piped);
    } else {
      const harness::FifoWriter writer(path(input), data);
      r = zolt(args_for(input));
      fs::remove(path(input));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string report = timeless(reference.out);
    report.replace(report.find("in ("), 2, input);
    EXPECT_EQ(timeless(r.out), report);
    EXPECT_TRUE(get("out") == out);
    EXPECT_EQ(get("zolt.count"), count);
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, StreamInput, testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose size is reported as 0 but which has content.
TEST_F(Fault, FileWithUnknownSizeIsReadToItsEnd) {
  struct stat st {};
  ASSERT_EQ(stat("/proc/version", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const std::string content = harness::read_file("/proc/version");
  ASSERT_FALSE(content.empty());
  const Result r = zolt({"c0", "/proc/version", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("out"), content);
  EXPECT_EQ(timeless(r.out), "Compressing 0 times...\n/proc/version (" + std::to_string(content.size()) +
                                 " bytes) -> out (" + std::to_string(content.size()) + " bytes) in T seconds\n");
}

// ---------------------------------------------------------------------------
// A pseudo-file whose size the kernel makes up (sysfs says 4096 bytes for a
// few dozen) is read like a pipe, in every mode: the same run on a copy of
// its bytes in a regular file gives the same output and count.

TEST_F(Fault, PseudoFileWithAMadeUpSizeIsReadToItsEnd) {
  const char* const pseudo = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st {};
  if (stat(pseudo, &st) != 0) GTEST_SKIP() << pseudo << " is not there";
  const std::string content = harness::read_file(pseudo);
  ASSERT_FALSE(content.empty());
  for (const char* mode : {"c0", "c5", "c", "d0", "d5", "d"}) {
    SCOPED_TRACE(mode);
    put("copy", content);
    put("zolt.count", "77");
    const Result reference = zolt({mode, "copy", "out"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string out = get("out"), count = get("zolt.count");
    put("zolt.count", "77");
    const Result r = zolt({mode, pseudo, "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string report = timeless(reference.out);
    report.replace(report.find("copy ("), 4, pseudo);
    EXPECT_EQ(timeless(r.out), report);
    EXPECT_TRUE(get("out") == out);
    EXPECT_EQ(get("zolt.count"), count);
  }
}

// A count file that is a link to such a pseudo-file is read to its end as
// well, not refused as having changed size: d alone gives what it gives
// with a copy of the pseudo-file's digits.  procfs says 0 bytes, sysfs 4096.
TEST_F(Fault, CountFileLinkedToAPseudoFileIsReadToItsEnd) {
  bool any = false;
  for (const char* pseudo : {"/proc/sys/kernel/pid_max", "/sys/devices/system/cpu/possible",
                             "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"}) {
    SCOPED_TRACE(pseudo);
    struct stat st {};
    if (stat(pseudo, &st) != 0) continue;
    any = true;
    put("in", k0005);
    put("zolt.count", harness::read_file(pseudo));
    const Result reference = zolt({"d", "in", "out"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string out = get("out");
    fs::remove(path("zolt.count"));
    fs::create_symlink(pseudo, path("zolt.count"));
    const Result r = zolt({"d", "in", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(timeless(r.out), timeless(reference.out));
    EXPECT_TRUE(get("out") == out);
    fs::remove(path("zolt.count"));
  }
  if (!any) GTEST_SKIP() << "none of the pseudo-files is there";
}

// Two files on two devices may have the same inode number: they are still
// two files, and one may be the output of the other.  Needs root, for two
// fresh tmpfs mounts in a private mount namespace.
TEST_F(Fault, SameInodeOnAnotherDeviceIsAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // In a child: the mounts vanish with its namespace.
  const int ws = harness::in_mount_namespace([&] {
    for (const char* d : {"a", "b"}) {
      fs::create_directory(path(d));
      if (mount("tmpfs", path(d).c_str(), "tmpfs", 0, "size=1m") != 0) return harness::kNoMountNamespace;
    }
    put("a/in", k0005);
    put("b/out", "earlier");
    struct stat in {
    }, out{};
    if (stat(path("a/in").c_str(), &in) != 0 || stat(path("b/out").c_str(), &out) != 0) return 2;
    if (in.st_ino != out.st_ino) return 78;  // nothing to show on this kernel
    const Result r = zolt({"c5", "a/in", "b/out"});
    const bool ok =
        r.status == 0 && r.err.empty() && get("b/out") == std::string("\x00\x00", 2) && get("a/in") == k0005;
    if (!ok) std::fprintf(stderr, "status %d, stderr %s\n", r.status, r.err.c_str());
    umount(path("a").c_str());
    umount(path("b").c_str());
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(ws));
  if (WEXITSTATUS(ws) == harness::kNoMountNamespace) GTEST_SKIP() << "no private mount namespace here";
  if (WEXITSTATUS(ws) == 78) GTEST_SKIP() << "the two first files did not share an inode number";
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

}  // namespace
}  // namespace fault
