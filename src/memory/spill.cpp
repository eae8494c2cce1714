// The spill file: extents of one unnamed file, each block mapped on its own.
// See spill.h.

#include "spill.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "memory.h"

namespace {

constexpr std::size_t kPage = 4096;

// The file's extents: the blocks handed out, by address, and the free ranges
// below the file's end, by offset.  Every extent is whole pages.
struct Extent {
  std::uint64_t offset, length;
};

// The maps' own nodes come from malloc: through operator new, freeing one
// under the lock would ask the spill whether it owns it.
template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(std::size_t n) {
    for (;;) {
      if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
      const std::new_handler handler = std::get_new_handler();
      if (!handler) throw std::bad_alloc();
      handler();
    }
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const MallocAllocator&, const MallocAllocator&) { return true; }
};

template <typename K, typename V>
using Map = std::map<K, V, std::less<K>, MallocAllocator<std::pair<const K, V>>>;

struct Spill {
  int fd = -1;
  std::mutex lock;
  Map<std::uintptr_t, Extent> blocks;
  Map<std::uint64_t, std::uint64_t> free;  // offset -> length
  std::uint64_t end = 0;                   // the file's size
  bool can_reserve = true;                 // fallocate works on this file system
};

Spill g_spill;
// Set once, before the conversion's threads start; read without the lock.
bool g_started = false;

// An extent of length bytes: the first free range that holds it, else more
// file at its end.  Under the lock.
bool take(std::uint64_t length, Extent& e) {
  for (auto it = g_spill.free.begin(); it != g_spill.free.end(); ++it) {
    if (it->second < length) continue;
    e = {it->first, length};
    const std::uint64_t rest = it->second - length;
    g_spill.free.erase(it);
    if (rest) g_spill.free.emplace(e.offset + length, rest);
    return true;
  }
  if (ftruncate(g_spill.fd, static_cast<off_t>(g_spill.end + length)) != 0) return false;
  e = {g_spill.end, length};
  g_spill.end += length;
  return true;
}

// Gives an extent back, its disk space included, merging it with free
// neighbours.  Under the lock.
void give_back(Extent e) {
  if (fallocate(g_spill.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(e.offset),
                static_cast<off_t>(e.length)) != 0) { /* the space stays taken until the run ends */
  }
  auto next = g_spill.free.lower_bound(e.offset);
  if (next != g_spill.free.end() && next->first == e.offset + e.length) {
    e.length += next->second;
    next = g_spill.free.erase(next);
  }
  if (next != g_spill.free.begin()) {
    const auto prev = std::prev(next);
    if (prev->first + prev->second == e.offset) {
      e = {prev->first, prev->second + e.length};
      g_spill.free.erase(prev);
    }
  }
  g_spill.free.emplace(e.offset, e.length);
}

void* spill_allocate(std::size_t size) {
  const std::uint64_t length = (std::uint64_t{size} + kPage - 1) & ~std::uint64_t{kPage - 1};
  const std::lock_guard<std::mutex> held(g_spill.lock);
  Extent e{};
  if (!take(length, e)) return nullptr;
  // Disk space now, so that a full disk fails here rather than as a signal
  // when a page is first written out.
  if (g_spill.can_reserve &&
      fallocate(g_spill.fd, 0, static_cast<off_t>(e.offset), static_cast<off_t>(e.length)) != 0) {
    if (errno == EOPNOTSUPP) {
      g_spill.can_reserve = false;
    } else {
      give_back(e);
      return nullptr;
    }
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_spill.fd, static_cast<off_t>(e.offset));
  if (p == MAP_FAILED) {
    give_back(e);
    return nullptr;
  }
  g_spill.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), e);
  return p;
}

void spill_release(void* p) {
  const std::lock_guard<std::mutex> held(g_spill.lock);
  const auto it = g_spill.blocks.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == g_spill.blocks.end()) return;
  const Extent e = it->second;
  g_spill.blocks.erase(it);
  munmap(p, e.length);
  give_back(e);
}

bool spill_owns(const void* p) {
  if (!g_started) return false;
  const std::lock_guard<std::mutex> held(g_spill.lock);
  return g_spill.blocks.count(reinterpret_cast<std::uintptr_t>(p)) != 0;
}

// A block of operator new's, from the spill or from malloc.
void release_any(void* p) {
  if (spill_owns(p)) {
    spill_release(p);
  } else {
    std::free(p);
  }
}

constexpr BigBlockSource kSpillSource{spill_allocate, spill_release, spill_owns};

int open_unnamed(const std::string& dir) { return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

}  // namespace

std::string spill_directory(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    struct statfs fs {};
    if (dir.empty() || statfs(dir.c_str(), &fs) != 0) continue;
    // Pages of these live in memory whatever is done with them.
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) continue;
    const int fd = open_unnamed(dir);
    if (fd < 0) continue;
    close(fd);
    return dir;
  }
  return "";
}

bool start_spill(const std::string& dir) {
  if (g_started) return true;
  g_spill.fd = open_unnamed(dir);
  if (g_spill.fd < 0) return false;
  g_started = true;
  set_big_block_source(&kSpillSource);
  return true;
}

bool spilling() { return g_started; }

// ---------------------------------------------------------------------------
// operator new for the program: big blocks from the spill while one runs,
// everything else as the standard library does it.  The array and nothrow
// forms, and sized delete, come to these.

void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (g_started && size >= kMappedBytes) {
      if (void* p = spill_allocate(size)) return p;
    }
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept { release_any(p); }
void operator delete(void* p, std::size_t) noexcept { release_any(p); }
