// The memory budget's reading of the kernel's files, on contents written
// out here.

#include "memory_budget.h"

#include <gtest/gtest.h>

#include "system.h"

namespace {

struct LimitCase {
  const char* text;
  std::optional<std::uint64_t> limit;
};

const LimitCase kLimitCases[] = {
    // v2
    {"max\n", std::nullopt},
    {"134217728\n", 134217728},
    {"0\n", 0},
    // v1: no limit is the largest page count in bytes, near 2^63
    {"9223372036854771712\n", std::nullopt},
    {"4611686018427387904\n", std::nullopt},  // 2^62: taken as none too
    {"4611686018427387903\n", 4611686018427387903},
    {"67108864", 67108864},  // no newline
    // not a limit
    {"", std::nullopt},
    {"garbage\n", std::nullopt},
    {"-1\n", std::nullopt},
};

TEST(CgroupLimit, Parses) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cgroup_limit(c.text), c.limit);
  }
}

TEST(CgroupRoom, IsTheLimitLessWhatCannotBeGivenBack) {
  // v1's memory.stat counts the hierarchy under total_*; v2's counts it
  // under the plain names.
  const std::string v1_stat = "cache 1000\nactive_file 7\ntotal_inactive_file 3000\ntotal_active_file 1000\n";
  const std::string v2_stat = "anon 5000\nfile 4000\nactive_file 1000\ninactive_file 3000\n";
  EXPECT_EQ(cgroup_room({"100000\n", "9000\n", v1_stat}, false, 0), 100000 - 5000);
  EXPECT_EQ(cgroup_room({"100000\n", "9000\n", v2_stat}, true, 0), 100000 - 5000);
  EXPECT_EQ(cgroup_room({"max\n", "9000\n", v2_stat}, true, 0), std::nullopt);
  EXPECT_EQ(cgroup_room({"9223372036854771712\n", "9000\n", v1_stat}, false, 0), std::nullopt);
  // Over its limit already (usage may pass it briefly): no room, not a
  // wrapped-around one.
  EXPECT_EQ(cgroup_room({"1000\n", "9000\n", ""}, true, 0), 0u);
  // More file pages than usage (the files are read at different moments).
  EXPECT_EQ(cgroup_room({"100000\n", "2000\n", v2_stat}, true, 0), 100000u);
  // What the process holds itself is its to keep: the room is in all,
  // never more than the limit (a process alone in its cgroup, holding all
  // that cannot be given back, or more than was charged there).
  EXPECT_EQ(cgroup_room({"100000\n", "9000\n", v2_stat}, true, 3000), 100000 - 2000);
  EXPECT_EQ(cgroup_room({"100000\n", "9000\n", v2_stat}, true, 5000), 100000u);
  EXPECT_EQ(cgroup_room({"100000\n", "9000\n", v1_stat}, false, 7000), 100000u);
}

TEST(MemAvailable, IsInBytes) {
  EXPECT_EQ(parse_mem_available("MemTotal:       24680000 kB\nMemFree:        1000 kB\n"
                                "MemAvailable:   23115000 kB\nBuffers: 1 kB\n"),
            std::uint64_t{23115000} * 1024);
  EXPECT_EQ(parse_mem_available("MemTotal:       24680000 kB\n"), std::nullopt);
}

const char kMountinfo[] =
    "23 1 253:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 /outer /sys/fs/cgroup/mem\\040ory rw,relatime shared:5 - cgroup cgroup rw,cpuacct,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupMount, PrefersV1MemoryHierarchy) {
  const auto m = find_cgroup_mount(kMountinfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mount_point, "/sys/fs/cgroup/mem ory");  // \040 is a space
  EXPECT_EQ(m->root, "/outer");
  EXPECT_FALSE(m->v2);
}

TEST(CgroupMount, FallsBackToV2) {
  const auto m = find_cgroup_mount("29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mount_point, "/sys/fs/cgroup");
  EXPECT_TRUE(m->v2);
  EXPECT_FALSE(find_cgroup_mount("23 1 253:0 / / rw,relatime - ext4 /dev/vda rw\n"));
}

TEST(CgroupPath, FindsTheMemoryLine) {
  const char proc_cgroup[] =
      "9:name=systemd:/\n"
      "4:cpuacct,memory:/process_api/91d4:odd\n"  // a path may hold colons
      "1:cpu:/\n"
      "0::/user.slice/session-1.scope\n";
  EXPECT_EQ(cgroup_path(proc_cgroup, false), "/process_api/91d4:odd");
  EXPECT_EQ(cgroup_path(proc_cgroup, true), "/user.slice/session-1.scope");
  EXPECT_EQ(cgroup_path("1:cpu:/\n", false), std::nullopt);
}

TEST(CgroupDirectories, WalkUpToTheMountPoint) {
  const CgroupMount root{"/sys/fs/cgroup/memory", "/", false};
  EXPECT_EQ(
      cgroup_directories(root, "/a/b"),
      (std::vector<std::string>{"/sys/fs/cgroup/memory/a/b", "/sys/fs/cgroup/memory/a", "/sys/fs/cgroup/memory"}));
  EXPECT_EQ(cgroup_directories(root, "/"), (std::vector<std::string>{"/sys/fs/cgroup/memory"}));
  // A mount of a cgroup below the root (in a container): paths are under it.
  const CgroupMount inner{"/sys/fs/cgroup", "/docker/abc", true};
  EXPECT_EQ(cgroup_directories(inner, "/docker/abc/job"),
            (std::vector<std::string>{"/sys/fs/cgroup/job", "/sys/fs/cgroup"}));
  EXPECT_EQ(cgroup_directories(inner, "/docker/abc"), (std::vector<std::string>{"/sys/fs/cgroup"}));
  // Outside the mount's root, or a name that only starts like it.
  EXPECT_TRUE(cgroup_directories(inner, "/docker/abcdef").empty());
  EXPECT_TRUE(cgroup_directories(inner, "/").empty());
}

TEST(StatField, ReadsOneKey) {
  EXPECT_EQ(stat_field("cache 10\ntotal_cache 20\n", "total_cache"), 20u);
  EXPECT_EQ(stat_field("cache 10\ntotal_cache 20\n", "cache"), 10u);
  EXPECT_EQ(stat_field("cache 10\n", "rss"), 0u);
}

}  // namespace
