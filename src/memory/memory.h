// Where the conversions' big blocks come from.
//
// GMP's integers and the engine's own buffers (the transforms' arrays, the
// trees' slots and powers) get their storage from here, GMP's once
// route_allocations() has run.  Blocks of kMappedBytes and more are mapped
// and unmapped directly (on huge pages where the system allows): from the
// heap, a large block freed by one of the conversion's threads would stay
// with that thread's arena and raise the heap's threshold for mapping, and
// the conversion's peak resident size would grow with what the arenas keep.
// Smaller blocks come from malloc.  Every big block goes through these
// functions, so that one place bounds them or moves them elsewhere (a
// BigBlockSource, below).
//
// Reuse.  A fresh mapping's pages are cleared by the kernel as they are first
// touched, and mapping and unmapping take locks that the threads contend
// for; a conversion frees and asks again for blocks of a few sizes over and
// over.  So while a BlockReuse lives, a released big block stays mapped and
// serves a later allocation of its size or less.  The blocks kept and those
// in use never take more, together, than the most that was in use at once
// since the process started: kept blocks give way (unmapped, oldest first)
// to whatever would need more.  So the peak of memory and of address space
// is the one it would be without reuse.
//
// Out of memory.  When a block cannot be had, the installed new-handler is
// called, on whichever thread asked, until memory turns up; with no handler
// installed the process aborts.  Nothing is thrown: GMP's C frames may be on
// the stack.  A handler that ends the process must be safe to enter from
// several threads at once.

#ifndef ZOLT_MEMORY_H
#define ZOLT_MEMORY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

// What waiting for memory does when no new-handler is installed: abort (for
// storage that GMP's C frames may be under, which nothing may be thrown
// through), or throw std::bad_alloc (operator new and the standard
// library's allocators).
enum class WithoutHandler { kAbort, kThrow };

// The one loop that waits for memory (see "Out of memory" above): returns
// the first result of try_once() that is not null, calling the installed
// new-handler after each try that failed, on the thread that asked, until
// one does not.  try_once may be called any number of times.
template <typename TryOnce>
auto until_memory(TryOnce&& try_once, WithoutHandler without) {
  for (;;) {
    if (auto p = try_once()) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) {
      if (without == WithoutHandler::kThrow) throw std::bad_alloc();
      std::abort();
    }
    handler();
  }
}

// Blocks this large or larger are mapped directly.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

// Makes GMP allocate through the functions below.  Once per process, before
// any GMP integer exists (a block must be released by the allocator that
// made it), and before any other thread starts.  Without it GMP uses its own
// allocator, which prints a message and aborts when memory runs out.  Also
// sets malloc's heap pad to kHeapPad (set_heap_pad), or to 0 under a limit
// of address space or of data (RLIMIT_AS, RLIMIT_DATA): the heap's first
// growth would take the pad too, and under a small limit run out before any
// plan could refuse the run; and its threshold for
// mapping a block on its own to kMappedBytes, for good: every block below
// the big ones comes from a heap, and one freed there serves the next (the
// transforms' buffers of 128 KiB to 1 MiB, mapped for each product, would
// be faulted in afresh each time: a third of a 64 KiB conversion's pages).
// A fixed threshold does not move: left to itself, malloc raises it to the
// size of each mapped block freed (an input held whole grows by doublings,
// each freeing the last), and a conversion after it would put blocks up to
// that size on the heap, whose freed parts stay resident and mapped.  A run
// under a limit lowers it again (map_blocks_on_their_own).
void route_allocations();

// Makes every thread allocate from malloc's main arena from now on.  A
// thread that allocates gets an arena of its own otherwise, and each arena
// reserves 64 MiB of address space (more than the thread will ever use):
// under a limit of address space those reservations, not the blocks, would
// exhaust it.  Before the conversion's threads start.
void keep_to_one_arena();

// From now on malloc maps every block from 128 KiB (its own threshold at
// its start, here fixed) up to kMappedBytes on its own, and gives it back
// whole when it is freed.  For a run under a limit of address space, whose
// threads share one arena (keep_to_one_arena): there the heap grows by as
// much as the order the threads take and free such blocks in leaves unused
// between them, which varies from run to run (d alone of a 10 MB count on
// 15 threads: a peak address space of 73.8 to 80.6 MiB, against 74.8 to
// 74.9 with these blocks mapped), and a run planned to fit a limit could
// run out of it.  Such a run faults their pages in afresh for every block
// instead.  Before the conversion's threads start.
void map_blocks_on_their_own();

// From now on malloc keeps `bytes` at the top of each arena when it gives
// memory back, and takes as much more when an arena grows; its thresholds
// for mapping a block on its own and for giving memory back stay where they
// are.  That is up to `bytes` resident (and mapped) per arena beyond what is
// in use: route_allocations() sets kHeapPad, and a run whose limits leave no
// room for it sets 0.  Any thread.
constexpr std::size_t kHeapPad = std::size_t{4} << 20;
void set_heap_pad(std::size_t bytes);

// size bytes (size > 0), aligned as malloc aligns; never null.
void* allocate(std::size_t size);
// Releases a block from allocate() or reallocate() of this size.
void release(void* p, std::size_t size);
// The block p of old_size bytes, resized to size bytes, contents kept up to
// the smaller of the two; never null.
void* reallocate(void* p, std::size_t old_size, std::size_t size);

// Somewhere else for big blocks to come from (a file, say), used when the
// memory is known to be too small for them.  allocate returns null when it
// has no room, which is out of memory as above: the block is not mapped
// from memory instead, where it would only get the process killed.  owns
// tells its blocks from the others.  All three may be called from any
// thread.
struct BigBlockSource {
  void* (*allocate)(std::size_t size);
  void (*release)(void* p);
  bool (*owns)(const void* p);
};
// From now on, blocks of kMappedBytes or more come from source first.  On
// the main thread, before the conversion's threads start; source stays valid.
void set_big_block_source(const BigBlockSource* source);

// While one of these lives, on any thread, released big blocks are kept for
// reuse (see "Reuse" above); when the last one goes, the kept blocks are
// unmapped.  For the span of a conversion's work, not the whole run: what
// is kept would otherwise sit beside storage that does not come from here.
class BlockReuse {
 public:
  BlockReuse();
  ~BlockReuse();
  BlockReuse(const BlockReuse&) = delete;
  BlockReuse& operator=(const BlockReuse&) = delete;
};

// The big blocks, in bytes (each a whole number of pages): those in use,
// those kept for reuse, and the most ever in use at once.  Those of a
// BigBlockSource are not counted.
struct BigBlocks {
  std::size_t used = 0, kept = 0, most_used = 0;
};
BigBlocks big_blocks();

// While one of these lives (on any thread), big blocks come from memory
// even where a source is set: for a conversion that keeps in memory only
// what its own plan holds and moves the rest through a store (store.h),
// whose blocks would only be written out and read back from the source's
// file.  A block goes back to whichever gave it, either way; those from
// memory are kept for reuse under a BlockReuse as without a source, and
// unmapped when the last of these goes.
class BigBlocksInMemory {
 public:
  BigBlocksInMemory();
  ~BigBlocksInMemory();
  BigBlocksInMemory(const BigBlocksInMemory&) = delete;
  BigBlocksInMemory& operator=(const BigBlocksInMemory&) = delete;
};
bool big_blocks_in_memory();

// n values of T (a trivially copyable type) in a block from allocate(),
// released when the Block goes; moved, never copied.  The values start unset
// (and, when the block is mapped, not yet resident).  data() is aligned to
// kBlockAlignment bytes, a cache line, for whole-line and aligned vector
// access; the block takes that many bytes more than the values.  An empty
// Block (made with n == 0, by default, or moved from) holds no block, and
// its data() is null.
constexpr std::size_t kBlockAlignment = 64;

template <typename T>
class Block {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "a Block's values are bytes: nothing to construct or destroy");

 public:
  Block() = default;
  explicit Block(std::size_t n) : size_(n) {
    if (n == 0) return;
    bytes_ = n * sizeof(T) + kBlockAlignment;
    block_ = allocate(bytes_);
    const auto at = (reinterpret_cast<std::uintptr_t>(block_) + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    data_ = reinterpret_cast<T*>(at);
  }
  ~Block() { reset(); }
  Block(Block&& other) noexcept { swap(other); }
  // Takes other's block; other gets this one's, released when it goes.
  Block& operator=(Block&& other) noexcept {
    swap(other);
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Takes p, a block of max(n, 1) * sizeof(T) bytes from allocate(), as the
  // n values (p need not be aligned beyond malloc's alignment).
  static Block adopt(T* p, std::size_t n) {
    Block b;
    b.size_ = n;
    b.bytes_ = std::max<std::size_t>(n, 1) * sizeof(T);
    b.block_ = p;
    b.data_ = p;
    return b;
  }

  // Releases the block now; the Block is empty after.
  void reset() {
    if (block_) release(block_, bytes_);
    block_ = nullptr;
    data_ = nullptr;
    size_ = bytes_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void swap(Block& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    std::swap(block_, other.block_);
    std::swap(data_, other.data_);
  }

  std::size_t size_ = 0, bytes_ = 0;
  void* block_ = nullptr;
  T* data_ = nullptr;
};

#endif  // ZOLT_MEMORY_H
