// Big blocks mapped directly and kept for reuse, small ones from malloc; out
// of memory waited out through until_memory.  See memory.h.

#include "memory.h"

#include <gmp.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "system.h"

namespace {

const BigBlockSource* g_source = nullptr;
std::atomic<int> g_in_memory{0};

std::size_t whole_pages(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

// ---------------------------------------------------------------------------
// The mapped blocks: what is in use and what is kept, under one lock.  The
// invariant: kept + used <= most_used, every figure in whole pages.  A block
// released adds to kept what it takes from used; one handed out from kept
// takes no more than it was; only a fresh mapping can break it, and kept
// blocks are unmapped first until it holds (most_used having grown with
// used).

constexpr std::size_t kMostKept = 64;

struct Mapping {
  char* p;
  std::size_t bytes;
};

struct Mappings {
  std::mutex lock;
  unsigned reusers = 0;  // BlockReuse objects alive
  std::size_t used = 0, kept = 0, most_used = 0;
  Mapping list[kMostKept];  // the kept blocks, oldest first
  std::size_t count = 0;
};

Mappings g_mappings;

// Mappings to unmap once the lock is let go: declared before the lock's
// guard, so that its destructor runs after the guard's.
class Unmaps {
 public:
  Unmaps() = default;
  Unmaps(const Unmaps&) = delete;
  Unmaps& operator=(const Unmaps&) = delete;
  ~Unmaps() {
    for (std::size_t i = 0; i < count_; ++i) munmap(list_[i].p, list_[i].bytes);
  }
  void add(char* p, std::size_t bytes) { list_[count_++] = {p, bytes}; }
  bool empty() const { return count_ == 0; }

 private:
  Mapping list_[kMostKept + 1];  // every kept block, and one block's tail
  std::size_t count_ = 0;
};

// Under the lock: takes kept block i out of the list.
Mapping take_kept(std::size_t i) {
  Mappings& m = g_mappings;
  const Mapping b = m.list[i];
  std::copy(m.list + i + 1, m.list + m.count, m.list + i);
  --m.count;
  m.kept -= b.bytes;
  return b;
}

// Under the lock: the oldest kept blocks go until the invariant holds.
void restore_invariant(Unmaps& unmaps) {
  Mappings& m = g_mappings;
  while (m.count > 0 && m.kept + m.used > m.most_used) {
    const Mapping b = take_kept(0);
    unmaps.add(b.p, b.bytes);
  }
}

// Under the lock: used grows by `grow` pages' bytes (and most_used with it)
// and shrinks by `shrink`.
void resize_used(std::size_t shrink, std::size_t grow, Unmaps& unmaps) {
  Mappings& m = g_mappings;
  m.used = m.used - shrink + grow;
  m.most_used = std::max(m.most_used, m.used);
  restore_invariant(unmaps);
}

// Unmaps every kept block; whether there was one.
bool drop_kept() {
  Unmaps unmaps;
  const std::lock_guard<std::mutex> held(g_mappings.lock);
  while (g_mappings.count > 0) {
    const Mapping b = take_kept(0);
    unmaps.add(b.p, b.bytes);
  }
  return !unmaps.empty();
}

// What a fresh mapping can start from: a kept block too small for it,
// whose pages move to the new mapping's start (null if none).
struct Start {
  char* p = nullptr;
  std::size_t bytes = 0;
};

// A kept block for `bytes` (whole pages): the smallest that holds them, its
// tail beyond them unmapped; or else, as `start`, the largest kept block
// below them.  One much larger is cut only when a fresh mapping would have
// to unmap kept blocks anyway: else it stays for a larger request.  Null if
// none holds them.
char* reuse(std::size_t bytes, Start& start) {
  Mappings& m = g_mappings;
  Unmaps unmaps;
  const std::lock_guard<std::mutex> held(m.lock);
  m.used += bytes;
  m.most_used = std::max(m.most_used, m.used);
  std::size_t best = m.count, below = m.count;
  for (std::size_t i = 0; i < m.count; ++i) {
    const std::size_t b = m.list[i].bytes;
    if (b >= bytes && (best == m.count || b < m.list[best].bytes)) best = i;
    if (b < bytes && (below == m.count || b > m.list[below].bytes)) below = i;
  }
  const bool close = best < m.count && m.list[best].bytes - bytes <= bytes / 4;
  if (best < m.count && (close || m.kept + m.used > m.most_used)) {
    const Mapping b = take_kept(best);
    if (b.bytes > bytes) unmaps.add(b.p + bytes, b.bytes - bytes);
    return b.p;
  }
  if (below < m.count) {
    const Mapping b = take_kept(below);
    start = {b.p, b.bytes};
  }
  restore_invariant(unmaps);
  return nullptr;
}

// A fresh mapping of `bytes` whole pages, from kAlignedBytes on starting on
// a huge page's boundary (the kernel aligns only multiples of a huge page),
// so that all of it but its tail can be huge pages.  The mapping takes a
// huge page more while it is made: below kAlignedBytes that would show in
// the peak of address space, for little.
constexpr std::size_t kHugePage = std::size_t{2} << 20, kAlignedBytes = std::size_t{16} << 20;

char* map_aligned(std::size_t bytes) {
  std::size_t slack = bytes >= kAlignedBytes ? kHugePage - whole_pages(1) : 0;
  void* m = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED && slack) {
    // Under a limit of address space the slack may be what does not fit.
    slack = 0;
    m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (m == MAP_FAILED) return nullptr;
  char* p = static_cast<char*>(m);
  if (slack) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    char* aligned = p + ((kHugePage - at % kHugePage) % kHugePage);
    if (aligned > p) munmap(p, static_cast<std::size_t>(aligned - p));
    if (aligned + bytes < p + bytes + slack) munmap(aligned + bytes, static_cast<std::size_t>(p + slack - aligned));
    p = aligned;
  }
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void* map_fresh(std::size_t bytes, Start start) {
  for (;;) {
    if (char* p = map_aligned(bytes)) {
      // The start, grown to the whole of the new mapping in its place: its
      // pages, resident already, are the first ones, the rest fresh, one
      // mapping as a fresh one is (both on a huge page's boundary: whole
      // huge pages move as they are).
      if (!start.p) return p;
      void* q = mremap(start.p, start.bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, p);
      if (q != MAP_FAILED) return q;
      // A move that fails may have unmapped its target already: both go,
      // and the mapping is made afresh.
      munmap(p, bytes);
      munmap(start.p, start.bytes);
      start = {};
      continue;
    }
    // What is kept goes, the start first, before memory is said to be out.
    if (start.p) {
      munmap(start.p, start.bytes);
      start = {};
    } else if (!drop_kept()) {
      return nullptr;
    }
  }
}

void* try_map(std::size_t size) {
  const std::size_t bytes = whole_pages(size);
  Start start;
  if (char* p = reuse(bytes, start)) return p;
  void* p = map_fresh(bytes, start);
  if (!p) {
    Unmaps unmaps;
    const std::lock_guard<std::mutex> held(g_mappings.lock);
    resize_used(bytes, 0, unmaps);
  }
  return p;
}

void unmap(void* p, std::size_t size) {
  Mappings& m = g_mappings;
  const std::size_t bytes = whole_pages(size);
  Unmaps unmaps;
  const std::lock_guard<std::mutex> held(m.lock);
  resize_used(bytes, 0, unmaps);
  if (m.reusers == 0 || (g_source && g_in_memory == 0)) {
    unmaps.add(static_cast<char*>(p), bytes);
    return;
  }
  if (m.count == kMostKept) {
    const Mapping b = take_kept(0);
    unmaps.add(b.p, b.bytes);
  }
  m.list[m.count++] = {static_cast<char*>(p), bytes};
  m.kept += bytes;
}

void* try_allocate(std::size_t size) {
  if (size < kMappedBytes) return std::malloc(size);
  // A source's failure is not made up for from memory (memory.h).
  if (g_source && g_in_memory == 0) return g_source->allocate(size);
  return try_map(size);
}

}  // namespace

void* allocate(std::size_t size) {
  return until_memory([&] { return try_allocate(size); }, WithoutHandler::kAbort);
}

void release(void* p, std::size_t size) {
  if (size >= kMappedBytes) {
    if (g_source && g_source->owns(p)) return g_source->release(p);
    unmap(p, size);
  } else {
    std::free(p);
  }
}

void* reallocate(void* p, std::size_t old_size, std::size_t size) {
  const bool was_mapped = old_size >= kMappedBytes, mapped = size >= kMappedBytes;
  if (was_mapped != mapped || (g_source && mapped)) {
    void* q = allocate(size);
    std::memcpy(q, p, std::min(old_size, size));
    release(p, old_size);
    return q;
  }
  if (mapped) {
    {
      Unmaps unmaps;
      const std::lock_guard<std::mutex> held(g_mappings.lock);
      resize_used(whole_pages(old_size), whole_pages(size), unmaps);
    }
    // Kept blocks give way first; only when none is left is memory waited for.
    const auto try_remap = [&]() -> void* {
      for (;;) {
        void* q = mremap(p, old_size, size, MREMAP_MAYMOVE);
        if (q != MAP_FAILED) return q;
        if (!drop_kept()) return nullptr;
      }
    };
    return until_memory(try_remap, WithoutHandler::kAbort);
  }
  return until_memory([&] { return std::realloc(p, size); }, WithoutHandler::kAbort);
}

void set_big_block_source(const BigBlockSource* source) {
  drop_kept();
  g_source = source;
}

BlockReuse::BlockReuse() {
  const std::lock_guard<std::mutex> held(g_mappings.lock);
  ++g_mappings.reusers;
}

BlockReuse::~BlockReuse() {
  bool last;
  {
    const std::lock_guard<std::mutex> held(g_mappings.lock);
    last = --g_mappings.reusers == 0;
  }
  if (last) drop_kept();
}

BigBlocks big_blocks() {
  const std::lock_guard<std::mutex> held(g_mappings.lock);
  return {g_mappings.used, g_mappings.kept, g_mappings.most_used};
}

BigBlocksInMemory::BigBlocksInMemory() { ++g_in_memory; }
BigBlocksInMemory::~BigBlocksInMemory() {
  // What was kept from memory goes once blocks come from the source again.
  if (--g_in_memory == 0 && g_source) drop_kept();
}
bool big_blocks_in_memory() { return g_in_memory != 0; }

void route_allocations() {
  mp_set_memory_functions(allocate, reallocate, release);
  // Not under a limit of address space or of data: the heap's first growth
  // would take the pad too, and under a small limit run out before any plan
  // could refuse the run.
  rlimit as{}, data{};
  const bool limited = getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_DATA, &data) != 0 ||
                       as.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY;
  set_heap_pad(limited ? 0 : kHeapPad);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBytes));  // below it, try_allocate's malloc
}

void keep_to_one_arena() { mallopt(M_ARENA_MAX, 1); }

void map_blocks_on_their_own() {
  constexpr int kMallocStart = 128 << 10;  // malloc's own threshold at its start
  mallopt(M_MMAP_THRESHOLD, kMallocStart);
}

// Below the big blocks a conversion takes and frees blocks of many sizes on
// every thread.  Left to itself, malloc raises its thresholds as mapped
// blocks are freed, and each free that leaves an arena's top past the trim
// threshold hands those pages back, for the next block to fault in again,
// cleared by the kernel.  Fixed thresholds and a pad at each top keep them.
void set_heap_pad(std::size_t bytes) { mallopt(M_TOP_PAD, static_cast<int>(bytes)); }
