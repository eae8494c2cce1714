// Big blocks mapped directly, small ones from malloc; out of memory through
// the new-handler.  See memory.h.

#include "memory.h"

#include <gmp.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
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
std::atomic<int> g_in_memory{0};

void* try_allocate(std::size_t size) {
  if (size < kMappedBytes) return std::malloc(size);
  // A source's failure is not made up for from memory (memory.h).
  if (g_source && g_in_memory == 0) return g_source->allocate(size);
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

void set_big_block_source(const BigBlockSource* source) { g_source = source; }

BigBlocksInMemory::BigBlocksInMemory() { ++g_in_memory; }
BigBlocksInMemory::~BigBlocksInMemory() { --g_in_memory; }
bool big_blocks_in_memory() { return g_in_memory != 0; }

void route_allocations() { mp_set_memory_functions(allocate, reallocate, release); }

void keep_to_one_arena() { mallopt(M_ARENA_MAX, 1); }

