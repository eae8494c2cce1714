// The spill file: extents of one unnamed file, each block mapped on its own,
// its disk space held in whole granules, its blocks' addresses kept where a
// signal handler can read them.  See spill.h.

#include "spill.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

#include "fd.h"
#include "memory.h"
#include "memory_budget.h"
#include "system.h"

namespace {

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
    return static_cast<T*>(until_memory([&] { return std::malloc(n * sizeof(T)); }, WithoutHandler::kThrow));
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const MallocAllocator&, const MallocAllocator&) { return true; }
};

template <typename K, typename V>
using Map = std::map<K, V, std::less<K>, MallocAllocator<std::pair<const K, V>>>;

// The blocks' address ranges again, for spill_maps(), which a signal
// handler calls and which so cannot take the lock: slots of atomic bounds,
// a free one's end 0, in chunks made as the blocks grow in number (and
// never freed), written under the lock.
struct Slot {
  std::atomic<std::uintptr_t> begin{0}, end{0};
};
constexpr std::size_t kSlotsPerChunk = 1024;
constexpr std::size_t kSlotChunks = 1024;  // a million blocks at once: a TiB at the least
std::atomic<Slot*> g_slots[kSlotChunks];

// A block handed out: its extent of the file, and its slot.
struct Mapped {
  Extent extent;
  std::uint32_t slot;
};

struct Spill {
  int fd = -1;
  std::mutex lock;
  std::uint64_t page = 4096;
  // The largest folio the page cache may hold (a huge page): a power of
  // two, a multiple of the page.
  std::uint64_t granule = std::uint64_t{2} << 20;
  Map<std::uintptr_t, Mapped> blocks;
  std::vector<std::uint32_t, MallocAllocator<std::uint32_t>> free_slots;
  std::uint32_t slots = 0;  // made, in use or free
  Map<std::uint64_t, std::uint64_t> free;   // offset -> length
  Map<std::uint64_t, std::uint32_t> users;  // granule -> the blocks that touch it
  std::uint64_t end = 0;                    // the file's size, whole granules
  std::string dir;
};

Spill g_spill;
// Set once, before the conversion's threads start; read without the lock.
bool g_started = false;
std::atomic<int> g_error{0};

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) & ~(to - 1); }

// The huge page's size, which bounds a folio of the page cache.
std::uint64_t folio_bound(std::uint64_t page) {
  std::uint64_t size = std::uint64_t{2} << 20;
  const Fd fd(open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    char text[32] = {};
    if (read(fd.get(), text, sizeof text - 1) > 0) {
      const std::uint64_t v = std::strtoull(text, nullptr, 10);
      if (v >= page && v <= (std::uint64_t{1} << 30) && (v & (v - 1)) == 0) size = v;
    }
  }
  return std::max(size, page);
}

// Adds a free range, merged with its free neighbours.  Under the lock.
void add_free(Extent e) {
  if (e.length == 0) return;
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

// An extent of length bytes: the first free range that holds it, else the
// file's end (its last free range and more file), the file growing by whole
// granules.  Under the lock.
bool take(std::uint64_t length, Extent& e) {
  for (auto it = g_spill.free.begin(); it != g_spill.free.end(); ++it) {
    if (it->second < length) continue;
    e = {it->first, length};
    const std::uint64_t rest = it->second - length;
    g_spill.free.erase(it);
    if (rest) g_spill.free.emplace(e.offset + length, rest);
    return true;
  }
  std::uint64_t start = g_spill.end;
  if (!g_spill.free.empty()) {
    const auto last = std::prev(g_spill.free.end());
    if (last->first + last->second == g_spill.end) start = last->first;
  }
  const std::uint64_t end = round_up(start + length, g_spill.granule);
  if (ftruncate(g_spill.fd, static_cast<off_t>(end)) != 0) {
    g_error = errno;
    return false;
  }
  if (start < g_spill.end) g_spill.free.erase(start);
  e = {start, length};
  g_spill.end = end;
  add_free({start + length, end - start - length});
  return true;
}

// The granules an extent touches.
std::uint64_t first_granule(const Extent& e) { return e.offset / g_spill.granule; }
std::uint64_t last_granule(const Extent& e) { return (e.offset + e.length - 1) / g_spill.granule; }

bool held(std::uint64_t g) { return g_spill.users.count(g) != 0; }

// Calls f(offset, length) on each maximal run of the granules first..last
// that no block holds, as long as f returns true; false if it stopped.
template <typename F>
bool each_unheld_run(std::uint64_t first, std::uint64_t last, F&& f) {
  for (std::uint64_t g = first; g <= last;) {
    if (held(g)) {
      ++g;
      continue;
    }
    const std::uint64_t run = g;
    while (g <= last && !held(g)) ++g;
    if (!f(run * g_spill.granule, (g - run) * g_spill.granule)) return false;
  }
  return true;
}

void punch(std::uint64_t offset, std::uint64_t length) {
  // On failure the space stays taken until the run ends.
  ignore_result(fallocate(g_spill.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                          static_cast<off_t>(length)));
}

// Disk space for every granule the extent touches that no block holds yet,
// so that no page of it, nor of any folio it shares, is ever without a
// block; then the extent holds them.  Under the lock.
bool reserve(const Extent& e) {
  const std::uint64_t first = first_granule(e), last = last_granule(e);
  std::uint64_t failed_end = 0;  // the end of the run that could not be reserved
  const bool all = each_unheld_run(first, last, [&](std::uint64_t offset, std::uint64_t length) {
    if (fallocate(g_spill.fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) return true;
    g_error = errno;
    failed_end = offset + length;
    return false;
  });
  if (all) {
    for (std::uint64_t g = first; g <= last; ++g) ++g_spill.users[g];
    return true;
  }
  // What was reserved, and whatever part of the failed run was, goes back.
  each_unheld_run(first, failed_end / g_spill.granule - 1, [](std::uint64_t offset, std::uint64_t length) {
    punch(offset, length);
    return true;
  });
  return false;
}

// The extent no longer holds its granules; those that no block holds now
// give their space back.  Under the lock.
void unreserve(const Extent& e) {
  const std::uint64_t first = first_granule(e), last = last_granule(e);
  for (std::uint64_t g = first; g <= last; ++g) {
    const auto it = g_spill.users.find(g);
    if (--it->second == 0) g_spill.users.erase(it);
  }
  each_unheld_run(first, last, [](std::uint64_t offset, std::uint64_t length) {
    punch(offset, length);
    return true;
  });
}

Slot& slot_at(std::uint32_t i) { return g_slots[i / kSlotsPerChunk].load()[i % kSlotsPerChunk]; }

// Records the block [p, p + length) in a slot, its number in i: false if
// none is left (or no chunk of them could be made).  Under the lock.
bool record(std::uintptr_t p, std::uint64_t length, std::uint32_t& i) {
  if (!g_spill.free_slots.empty()) {
    i = g_spill.free_slots.back();
    g_spill.free_slots.pop_back();
  } else {
    if (g_spill.slots == kSlotsPerChunk * kSlotChunks) return false;
    i = g_spill.slots;
    if (i % kSlotsPerChunk == 0) {
      // Room to list every slot made as free, so that a release (in
      // operator delete, which may not throw) never allocates.
      g_spill.free_slots.reserve(i + kSlotsPerChunk);
      Slot* const chunk = new (std::nothrow) Slot[kSlotsPerChunk];
      if (!chunk) return false;
      g_slots[i / kSlotsPerChunk] = chunk;
    }
    ++g_spill.slots;
  }
  Slot& s = slot_at(i);
  s.begin = p;
  s.end = p + length;  // after its start: a reader that sees the end sees the start
  return true;
}

// Before the block of slot i is unmapped.  Under the lock.
void forget(std::uint32_t i) {
  slot_at(i).end = 0;
  g_spill.free_slots.push_back(i);
}

void* spill_allocate(std::size_t size) {
  const std::uint64_t length = round_up(size, g_spill.page);
  const std::lock_guard<std::mutex> held_lock(g_spill.lock);
  Extent e{};
  if (!take(length, e)) return nullptr;
  if (!reserve(e)) {
    add_free(e);
    return nullptr;
  }
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, g_spill.fd, static_cast<off_t>(e.offset));
  std::uint32_t slot = 0;
  if (p != MAP_FAILED && !record(reinterpret_cast<std::uintptr_t>(p), length, slot)) {
    munmap(p, length);
    p = MAP_FAILED;
  }
  if (p == MAP_FAILED) {
    unreserve(e);
    add_free(e);
    return nullptr;
  }
  g_spill.blocks.emplace(reinterpret_cast<std::uintptr_t>(p), Mapped{e, slot});
  return p;
}

void spill_release(void* p) {
  const std::lock_guard<std::mutex> held_lock(g_spill.lock);
  const auto it = g_spill.blocks.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == g_spill.blocks.end()) return;
  const Extent e = it->second.extent;
  forget(it->second.slot);
  g_spill.blocks.erase(it);
  munmap(p, e.length);
  unreserve(e);
  add_free(e);
}

bool spill_owns(const void* p) {
  if (!g_started) return false;
  const std::lock_guard<std::mutex> held_lock(g_spill.lock);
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

// Whether a spill file can be made in dir and its space reserved there.
bool usable(const std::string& dir) {
  // Pages of a tmpfs or ramfs live in memory whatever is done with them.
  if (dir.empty() || memory_backed(dir.c_str())) return false;
  const Fd fd(open_unnamed(dir.c_str(), O_RDWR, 0600));
  return fd.get() >= 0 && fallocate(fd.get(), 0, 0, 4096) == 0;
}

}  // namespace

std::vector<SpillPlace> spill_places(const std::vector<std::string>& dirs) {
  std::vector<SpillPlace> places;
  for (const std::string& dir : dirs) {
    if (usable(dir)) places.push_back({dir, free_space(dir.c_str())});
  }
  return places;
}

bool start_spill(const std::string& dir) {
  if (g_started) return true;
  g_spill.fd = open_unnamed(dir.c_str(), O_RDWR, 0600);
  if (g_spill.fd < 0) return false;
  g_spill.dir = dir;
  g_spill.page = page_size();
  g_spill.granule = folio_bound(g_spill.page);
  g_started = true;
  set_big_block_source(&kSpillSource);
  return true;
}

bool spilling() { return g_started; }

int spill_error() { return g_error; }

const char* spill_directory() { return g_spill.dir.c_str(); }

bool spill_maps(const void* address) {
  if (!g_started) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const std::atomic<Slot*>& chunk : g_slots) {
    const Slot* slots = chunk.load();
    if (!slots) break;  // made in order
    for (std::size_t i = 0; i < kSlotsPerChunk; ++i) {
      const std::uintptr_t end = slots[i].end;
      if (end != 0 && a >= slots[i].begin && a < end) return true;
    }
  }
  return false;
}

int spill_write_back_error() {
  // The kernel tells a descriptor of a write-back that failed since it last
  // asked: the first answer is kept for the others.
  static std::atomic<int> failed{0};
  if (!g_started || failed != 0) return failed;
  int err = 0;
  while (sync_file_range(g_spill.fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (err == 0) return 0;
  int none = 0;
  failed.compare_exchange_strong(none, err);
  return failed;
}

// ---------------------------------------------------------------------------
// operator new for the program: big blocks from the spill while one runs,
// everything else as the standard library does it.  The array and nothrow
// forms are here too (the standard library's would come to these, but a
// sanitizer's runtime has its own).

void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  const bool big = g_started && size >= kMappedBytes && !big_blocks_in_memory();
  return until_memory([&] { return big ? spill_allocate(size) : std::malloc(size); }, WithoutHandler::kThrow);
}

void operator delete(void* p) noexcept { release_any(p); }
void operator delete(void* p, std::size_t size) noexcept {
  if (size < kMappedBytes) {
    std::free(p);
  } else {
    release_any(p);
  }
}

void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t size) noexcept { operator delete(p, size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
