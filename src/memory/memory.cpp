// Big blocks mapped directly, small ones from malloc; out of memory through
// the new-handler.  See memory.h.

#include "memory.h"

#include <gmp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Called when a block cannot be had: the new-handler frees memory or ends the
// process; with none, the process ends here.
void wait_for_memory() {
  std::new_handler handler = std::get_new_handler();
  if (!handler) std::abort();
  handler();
}

const BigBlockSource* g_source = nullptr;

void* try_allocate(std::size_t size) {
  if (size < kMappedBytes) return std::malloc(size);
  // A source's failure is not made up for from memory (memory.h).
  if (g_source) return g_source->allocate(size);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

}  // namespace

void* allocate(std::size_t size) {
  for (;;) {
    if (void* p = try_allocate(size)) return p;
    wait_for_memory();
  }
}

void release(void* p, std::size_t size) {
  if (size >= kMappedBytes) {
    if (g_source && g_source->owns(p)) return g_source->release(p);
    munmap(p, size);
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
  for (;;) {
    void* q = mapped ? mremap(p, old_size, size, MREMAP_MAYMOVE) : std::realloc(p, size);
    if (q != MAP_FAILED && q != nullptr) return q;
    wait_for_memory();
  }
}

namespace {

// FLINT releases a block without its size: each of its blocks carries the
// size in a header of kHeader bytes, which keeps malloc's alignment.
constexpr std::size_t kHeader = 16;

void* with_header(void* block, std::size_t size) {
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

std::size_t size_before(void* p) {
  std::size_t size;
  std::memcpy(&size, static_cast<char*>(p) - kHeader, sizeof size);
  return size;
}

void* flint_allocate(std::size_t size) { return with_header(allocate(size + kHeader), size); }

void* flint_allocate_zeroed(std::size_t count, std::size_t each) {
  const std::size_t size = count * each;  // FLINT's counts are far below overflow
  void* p = flint_allocate(size);
  std::memset(p, 0, size);
  return p;
}

void flint_release(void* p) {
  if (p) release(static_cast<char*>(p) - kHeader, size_before(p) + kHeader);
}

void* flint_reallocate(void* p, std::size_t size) {
  if (!p) return flint_allocate(size);
  const std::size_t old = size_before(p);
  return with_header(reallocate(static_cast<char*>(p) - kHeader, old + kHeader, size + kHeader), size);
}

}  // namespace

void set_big_block_source(const BigBlockSource* source) { g_source = source; }

namespace {
bool g_routed = false;  // set once, before any other thread starts
}  // namespace

void route_allocations() {
  mp_set_memory_functions(allocate, reallocate, release);
  g_routed = true;
}

void route_flint_allocations(SetFlintMemoryFunctions set) {
  if (g_routed) set(flint_allocate, flint_allocate_zeroed, flint_reallocate, flint_release);
}
