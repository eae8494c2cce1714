// What the process may still use: memory before a limit ends it or makes
// allocations fail, address space, and the free space of a file system.
//
// Memory is limited, whichever is smallest, by the memory cgroup the process
// is in and every cgroup above it (v2's memory.max, v1's
// memory.limit_in_bytes, each less what that cgroup already holds that
// cannot be given back and is not the process's own: its usage less its file
// pages, which the kernel can write out or drop) and by the machine's
// MemAvailable.  The resource limits bound address space, not memory:
// RLIMIT_AS all of it, mapped files included; RLIMIT_DATA its private
// writable part (the heap, anonymous mappings, thread stacks: since Linux
// 4.7 mappings count, shared ones such as a mapped file's do not); and
// RLIMIT_FSIZE bounds the size of any one file.  The functions that take
// text parse what the kernel's files hold, so that they can be tried on any
// contents.

#ifndef ZOLT_MEMORY_BUDGET_H
#define ZOLT_MEMORY_BUDGET_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// No limit.
constexpr std::uint64_t kUnlimited = UINT64_MAX;

struct MemoryBudget {
  // Bytes the process may hold resident in all (what it holds now included)
  // before a cgroup kills it or memory runs out; kUnlimited if nothing says.
  std::uint64_t memory = kUnlimited;
  // Address space of every kind (RLIMIT_AS).
  std::uint64_t address_space = kUnlimited;
  // Private writable address space (RLIMIT_DATA), and the part of the
  // address space the process holds now that it does not count (code,
  // read-only and shared mappings, the main stack).
  std::uint64_t data = kUnlimited;
  std::uint64_t not_data = 0;
  // The most bytes one file may hold (RLIMIT_FSIZE).
  std::uint64_t file_size = kUnlimited;
  // Bytes of what is to be converted that the process holds already, in
  // memory of its own: a spill started now holds them too, in both memory
  // and private address space, until they have moved to its file.
  std::uint64_t held = 0;
  // Bytes of the result that stay in memory once written: a file on a
  // file system whose pages live in memory (memory_backed), charged to the
  // process's cgroup as it is written and never given back to it.
  std::uint64_t kept = 0;
  // A kernel file that the budget is read from and that exists but could
  // not be opened (no descriptor left, say): its path and errno (0 if
  // none).  The budget is then not known, and must not be planned with.
  struct Unread {
    std::string path;
    int error = 0;
  } unread;
};

// The budget as the kernel tells it now.
MemoryBudget read_memory_budget();

// Bytes a user may still write under dir's file system (statvfs), or 0 if it
// cannot be told.
std::uint64_t free_space(const char* dir);

// Whether the file system of path keeps its files' pages in memory
// whatever is done with them (tmpfs, ramfs): what is written there is
// memory, and so is space reserved there.
bool memory_backed(const char* path);

// ---------------------------------------------------------------------------
// The parts, on the kernel files' contents.

// A cgroup limit file: "max" (v2) or a byte count.  v1 says "no limit" with
// a count near 2^63 (the largest page count in bytes); any count from 2^62
// up is taken as none.  nullopt for no limit or text that is neither.
std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text);

// The value of key in a file of "key value" lines (memory.stat), or 0.
std::uint64_t stat_field(std::string_view text, std::string_view key);

// MemAvailable of /proc/meminfo, in bytes; nullopt if absent.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

// Where the memory controller is mounted, from /proc/self/mountinfo: its
// mount point and the cgroup path its root stands for.  v1's "memory"
// hierarchy is preferred to a v2 one, which holds the controller only when
// no v1 hierarchy does.
struct CgroupMount {
  std::string mount_point;
  std::string root;
  bool v2 = false;
};
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo);

// The process's cgroup path in that hierarchy, from /proc/self/cgroup: the
// line whose controllers include "memory" (v1), or the "0::" line (v2).
std::optional<std::string> cgroup_path(std::string_view proc_cgroup, bool v2);

// The directories of the process's cgroup and of each cgroup above it, the
// process's own first, up to and including the mount point.  Empty if the
// path is not under the mount's root.
std::vector<std::string> cgroup_directories(const CgroupMount& mount, std::string_view path);

// What one cgroup directory lets the process hold in all: its limit less
// what it holds that cannot be given back (its usage not counting file
// pages) and that is not the process's own resident anonymous memory, `own`
// (which that usage includes); nullopt if it has no limit.  Never more than
// the limit.
struct CgroupFiles {
  std::string limit, usage, stat;  // the contents of its three files
};
std::optional<std::uint64_t> cgroup_room(const CgroupFiles& files, bool v2, std::uint64_t own);

#endif  // ZOLT_MEMORY_BUDGET_H
