// The memory budget, read from /proc, the cgroup file system and the
// resource limits.  See memory_budget.h.

#include "memory_budget.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "fd.h"

namespace {

// The whole of a small kernel file, or "" if it cannot be read.  A file
// that is not there (no /proc, no cgroup of that kind) or may not be read
// tells nothing; one that could not be opened for another reason (no
// descriptor left, say) leaves the budget unknown, and the first such is
// kept in `unread`.
std::string slurp(const std::string& path, MemoryBudget::Unread& unread) {
  std::string text;
  const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR && e != EACCES && e != EPERM && unread.error == 0) unread = {path, e};
    return text;
  }
  char chunk[4096];
  // Files under /proc report a size of 0, so the text is gathered chunk by chunk until read()
  // returns nothing more.
  for (ssize_t n; (n = read(fd.get(), chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Takes the digits at the front and ignores what follows them. "4096\n" gives 4096; a word such as
// "max", an empty text, a minus sign or a number past 64 bits gives none.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// Calls f on each line of text, without its newline, until f returns true.
template <typename F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // With no newline left, nl is npos and substr takes the rest, so a last line without a newline
    // is still passed to f.
    const std::string_view line = text.substr(0, nl);
    if (f(line) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The space-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  // The fields are views into line: they hold only as long as its text does. A run of spaces
  // separates like a single one, so no field is empty.
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// Whether the comma-separated list holds item.
bool lists(std::string_view list, std::string_view item) {
  for (;;) {
    const std::size_t comma = list.find(',');
    // Items are compared whole: "cpu,memory" holds "memory" but not "mem".
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// mountinfo writes a space, tab, newline or backslash in a path as \ and
// three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      const auto digit = [&](std::size_t k) { return s[i + k] >= '0' && s[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        // For example \040 is 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own step passes the
        // backslash, so i moves on by the three digits alone.
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// /proc/self/status's "Key:  N kB", in bytes, or 0.
std::uint64_t status_bytes(std::string_view status, std::string_view key) {
  std::uint64_t bytes = 0;
  each_line(status, [&](std::string_view line) {
    // The colon must follow the key at once, so a longer key that starts with the same letters
    // does not match.
    if (line.substr(0, key.size()) != key || line.substr(key.size(), 1) != ":") return false;
    std::string_view rest = trim(line.substr(key.size() + 1));
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == " kB") rest.remove_suffix(3);
    bytes = parse_number(rest).value_or(0) * 1024;
    return true;
  });
  return bytes;
}

std::uint64_t soft_limit(int resource) {
  struct rlimit r {};
  // A limit that cannot be read counts as none.
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return r.rlim_cur;
}

// The least that any memory cgroup above the process (its own included)
// lets it hold, or kUnlimited.
std::uint64_t cgroup_room_now(std::uint64_t own, MemoryBudget::Unread& unread) {
  const std::optional<CgroupMount> mount = find_cgroup_mount(slurp("/proc/self/mountinfo", unread));
  if (!mount) return kUnlimited;
  // The mount is found first because its version decides which line of /proc/self/cgroup names the
  // process's cgroup, and which file names are read below.
  const std::optional<std::string> path = cgroup_path(slurp("/proc/self/cgroup", unread), mount->v2);
  if (!path) return kUnlimited;
  const char* const limit = mount->v2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* const usage = mount->v2 ? "/memory.current" : "/memory.usage_in_bytes";
  std::uint64_t room = kUnlimited;
  for (const std::string& dir : cgroup_directories(*mount, *path)) {
    const CgroupFiles files{slurp(dir + limit, unread), slurp(dir + usage, unread),
                            slurp(dir + "/memory.stat", unread)};
    // A limit on a parent binds its children too, so the smallest room on the way up counts; a
    // directory without a readable limit leaves room as it was.
    if (const auto r = cgroup_room(files, mount->v2, own)) room = std::min(room, *r);
  }
  return room;
}

// The comparison comes before the addition, so the sum stops at kUnlimited instead of wrapping to
// a small number.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }

}  // namespace

std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text) {
  const std::optional<std::uint64_t> v = parse_number(text);
  // Version 2 writes "max" for no limit, which does not parse; version 1 writes a number close to
  // 2^63, so values from 2^62 on are taken as no limit too.
  if (!v || *v >= (std::uint64_t{1} << 62)) return std::nullopt;
  return v;
}

std::uint64_t stat_field(std::string_view text, std::string_view key) {
  std::uint64_t value = 0;
  each_line(text, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    // The whole first field is compared, so "active_file" does not pick up the line of
    // "inactive_file". A key that is absent gives 0.
    if (f.size() != 2 || f[0] != key) return false;
    value = parse_number(f[1]).value_or(0);
    return true;
  });
  return value;
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  // status_bytes gives 0 for a missing key as well, so this check keeps "not told" apart from
  // "nothing available".
  if (meminfo.find("MemAvailable:") == std::string_view::npos) return std::nullopt;
  return status_bytes(meminfo, "MemAvailable");
}

std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo) {
  std::optional<CgroupMount> v1, v2;
  each_line(mountinfo, [&](std::string_view line) {
    // id parent dev root mount-point options [optional...] - type source super-options
    const std::vector<std::string_view> f = fields(line);
    // The number of optional fields varies, so what follows them is counted from the dash. In "36
    // 25 0:31 / /cg rw shared:9 - cgroup cgroup rw,memory", f[3] is the root "/", f[4] the mount
    // point "/cg", dash[1] the type and dash[3] the options.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) return false;
    const std::string_view type = dash[1], super = dash[3];
    if (type == "cgroup" && lists(super, "memory") && !v1) {
      v1 = CgroupMount{unescape(f[4]), unescape(f[3]), false};
    } else if (type == "cgroup2" && !v2) {
      v2 = CgroupMount{unescape(f[4]), unescape(f[3]), true};
    }
    return false;
  });
  // Where both kinds are mounted, a version 1 hierarchy that lists memory is the one that controls
  // it, so it wins whichever line came first.
  return v1 ? v1 : v2;
}

std::optional<std::string> cgroup_path(std::string_view proc_cgroup, bool v2) {
  std::optional<std::string> path;
  each_line(proc_cgroup, [&](std::string_view line) {
    // hierarchy-id:controllers:path; the path may itself hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    // Version 2's line has id 0 and no controllers, as in "0::/a/b"; version 1's names its
    // controllers, as in "4:memory:/a/b".
    const bool match = v2 ? id == "0" && controllers.empty() : lists(controllers, "memory");
    if (match) path = std::string(line.substr(second + 1));
    return match;
  });
  return path;
}

std::vector<std::string> cgroup_directories(const CgroupMount& mount, std::string_view path) {
  std::vector<std::string> dirs;
  std::string_view root = mount.root;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The root must end where a component of path ends: root "/a/b" takes "/a/b/c" but not "/a/bc".
  // A path outside the mount gives no directories, and so no limit.
  if (path.substr(0, root.size()) != root || (path.size() > root.size() && path[root.size()] != '/')) return dirs;
  std::string_view rel = path.substr(root.size());
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  for (;;) {
    dirs.push_back(mount.mount_point + std::string(rel));
    if (rel.empty()) return dirs;
    // rel is empty or starts with a slash here, so rfind finds one. With mount point "/cg", "/a/b"
    // gives "/cg/a/b", "/cg/a" and then "/cg".
    rel = rel.substr(0, rel.rfind('/'));
  }
}

std::optional<std::uint64_t> cgroup_room(const CgroupFiles& files, bool v2, std::uint64_t own) {
  const std::optional<std::uint64_t> limit = parse_cgroup_limit(files.limit);
  if (!limit) return std::nullopt;
  const std::uint64_t usage = parse_number(files.usage).value_or(0);
  const std::uint64_t file =
      v2 ? stat_field(files.stat, "active_file") + stat_field(files.stat, "inactive_file")
         : stat_field(files.stat, "total_active_file") + stat_field(files.stat, "total_inactive_file");
  // File pages can be reclaimed, so they do not count as held. With a limit of 1000, usage 700,
  // file 200 and own 100, held is 500, others 400 and the room 600, the process's own 100
  // included. The min() calls keep the unsigned differences from wrapping, as the figures are read
  // at different moments.
  const std::uint64_t held = usage - std::min(usage, file);
  const std::uint64_t others = held - std::min(held, own);
  return *limit - std::min(*limit, others);
}

MemoryBudget read_memory_budget() {
  MemoryBudget b;
  const std::string status = slurp("/proc/self/status", b.unread);
  // What the process holds that a cgroup counts and cannot take back.
  const std::uint64_t own = status_bytes(status, "RssAnon") + status_bytes(status, "RssShmem");
  b.memory = cgroup_room_now(own, b.unread);
  if (const auto available = parse_mem_available(slurp("/proc/meminfo", b.unread))) {
    // MemAvailable is what could still be had, while the cgroup figure is a total for the process;
    // adding own makes the two comparable.
    b.memory = std::min(b.memory, plus(own, *available));
  }
  b.address_space = soft_limit(RLIMIT_AS);
  b.data = soft_limit(RLIMIT_DATA);
  const std::uint64_t size = status_bytes(status, "VmSize"), data = status_bytes(status, "VmData");
  // Address space outside VmData, which a limit on address space counts beyond the data: VmSize 50
  // MiB with VmData 30 MiB gives 20 MiB.
  b.not_data = size - std::min(size, data);
  b.file_size = soft_limit(RLIMIT_FSIZE);
  return b;
}

std::uint64_t free_space(const char* dir) {
  struct statvfs fs {};
  // A directory that cannot be queried counts as having no space.
  if (statvfs(dir, &fs) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users; it is widened first so
  // that the product is taken in 64 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool memory_backed(const char* path) {
  struct statfs fs {};
  // Files on tmpfs and ramfs take up memory themselves. A path that cannot be queried gives false.
  return statfs(path, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}
