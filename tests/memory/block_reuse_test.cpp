// Big blocks kept for reuse (memory.h): a block handed out again is never
// one in use, contents survive a reallocation, the blocks kept and in use
// never take more than the most in use at once, nothing stays mapped once
// the last BlockReuse ends, and kept blocks give way before memory is said
// to be out and when a BigBlockSource takes over; malloc's blocks below
// them, on the heap or mapped on their own under a limit; and the wait for
// memory itself.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memory.h"
#include "system.h"

namespace {

std::size_t pages(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// A field of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  ADD_FAILURE() << key << " not in /proc/self/status";
  return 0;
}

// A block the test holds, marked so that a block handed out twice, or moved
// without its contents, shows: a byte a page and the last one, from a seed.
struct Held {
  char* p;
  std::size_t size;
  std::uint8_t seed;
};

char mark(const Held& b, std::size_t at) { return static_cast<char>(b.seed + at / 4096 * 7); }

void write_marks(const Held& b) {
  for (std::size_t at = 0; at < b.size; at += 4096) b.p[at] = mark(b, at);
  b.p[b.size - 1] = mark(b, b.size - 1);
}

// Whether b's marks stand in its first `upto` bytes.
bool marks_hold(const Held& b, std::size_t upto) {
  for (std::size_t at = 0; at < upto; at += 4096)
    if (b.p[at] != mark(b, at)) return false;
  return upto < b.size || b.p[b.size - 1] == mark(b, b.size - 1);
}

// Random allocations, releases and reallocations of big blocks, a few sizes
// over and over as a conversion's are, inside a BlockReuse; a model keeps
// the bytes in use and the most ever in use.  After every step the counts
// agree with it and kept + used stays within that most; every block keeps
// its marks, and a reallocated one its contents.  Once the BlockReuse ends
// nothing is kept and the address space is back where it was (no kept
// block, cut tail or alignment slack left mapped).
TEST(BlockReuse, StaysWithinTheMostUsedAndGivesEverythingBack) {
  const std::size_t sizes[] = {kMiB,     kMiB + 1,        3 * kMiB / 2, 2 * kMiB, 5 * kMiB + 4095,
                               8 * kMiB, 8 * kMiB + 4096, 13 * kMiB,    24 * kMiB};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::size_t space_before = status_bytes("VmSize");
    const BigBlocks start = big_blocks();
    ASSERT_EQ(start.kept, 0u);
    std::size_t used = start.used, most = start.most_used;
    std::vector<Held> held;
    std::set<const char*> handed_out;
    std::size_t again = 0;  // blocks handed out at an address seen before
    {
      const BlockReuse reuse;
      for (int step = 0; step < 600; ++step) {
        const unsigned what = static_cast<unsigned>(rng() % 8);
        if (what < 3 || held.empty()) {
          const std::size_t size = sizes[rng() % std::size(sizes)];
          Held b{static_cast<char*>(allocate(size)), size, static_cast<std::uint8_t>(rng())};
          again += !handed_out.insert(b.p).second;
          write_marks(b);
          held.push_back(b);
          used += pages(size);
        } else if (what < 7) {
          const std::size_t i = rng() % held.size();
          ASSERT_TRUE(marks_hold(held[i], held[i].size)) << "step " << step;
          release(held[i].p, held[i].size);
          used -= pages(held[i].size);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          Held& b = held[rng() % held.size()];
          const std::size_t size = sizes[rng() % std::size(sizes)];
          b.p = static_cast<char*>(reallocate(b.p, b.size, size));
          ASSERT_TRUE(marks_hold(b, std::min(b.size, size))) << "step " << step;
          used = used - pages(b.size) + pages(size);
          b.size = size;
          write_marks(b);
        }
        most = std::max(most, used);
        const BigBlocks now = big_blocks();
        ASSERT_EQ(now.used, used) << "step " << step;
        ASSERT_EQ(now.most_used, most) << "step " << step;
        ASSERT_LE(now.kept + now.used, most) << "step " << step;
      }
      for (const Held& b : held) ASSERT_TRUE(marks_hold(b, b.size));
      for (const Held& b : held) release(b.p, b.size);
      EXPECT_GT(big_blocks().kept, 0u);
    }
    EXPECT_GT(again, 0u) << "no block was reused";
    EXPECT_EQ(big_blocks().kept, 0u);
    EXPECT_EQ(big_blocks().used, start.used);
    // The small blocks and the test's own bookkeeping come and go too: a
    // MiB of slack, below the smallest big block.
    EXPECT_LT(status_bytes("VmSize"), space_before + kMiB);
  }
}

// Where a block comes from, case by case: a released block serves the next
// allocation of its size, or of a little less (its tail cut); a much
// smaller one is mapped afresh while that fits within the most used, and a
// larger one starts from the largest kept block below it (its pages moved,
// not cleared); outside a BlockReuse nothing is kept.
TEST(BlockReuse, ServesTheSizesItCan) {
  // Room under the most used for a fresh mapping beside what is kept.
  release(allocate(64 * kMiB), 64 * kMiB);
  {
    const BlockReuse reuse;
    void* a = allocate(4 * kMiB);
    release(a, 4 * kMiB);
    EXPECT_EQ(big_blocks().kept, 4 * kMiB);
    void* b = allocate(4 * kMiB);
    EXPECT_EQ(b, a) << "the same size";
    release(b, 4 * kMiB);
    void* c = allocate(7 * kMiB / 2);
    EXPECT_EQ(c, a) << "a little less";
    EXPECT_EQ(big_blocks().kept, 0u);
    Held d{static_cast<char*>(allocate(16 * kMiB)), 16 * kMiB, 42};
    write_marks(d);
    release(c, 7 * kMiB / 2);
    release(d.p, d.size);
    void* e = allocate(kMiB);
    EXPECT_NE(e, c) << "much less";
    EXPECT_NE(e, d.p) << "much less";
    EXPECT_EQ(big_blocks().kept, 16 * kMiB + 7 * kMiB / 2);
    release(e, kMiB);
    d.p = static_cast<char*>(allocate(20 * kMiB));
    EXPECT_TRUE(marks_hold(d, d.size)) << "more: the start is the 16 MiB block";
    release(d.p, 20 * kMiB);
  }
  EXPECT_EQ(big_blocks().kept, 0u);
  void* f = allocate(4 * kMiB);
  release(f, 4 * kMiB);
  EXPECT_EQ(big_blocks().kept, 0u) << "outside a BlockReuse";
}

// At the bound exactly: a fresh mapping that brings what is kept and in use
// to the most ever used, and no more, leaves the kept block alone (it is
// neither cut for it nor dropped), and the block then serves its own size.
// X and Z make a new most of their own, whatever the tests before left; X
// is released (kept), Z shrunk by 2 MiB, and a 2 MiB block (too much
// smaller than X to be cut from it) is mapped afresh.
TEST(BlockReuse, KeepsABlockAtTheMostUsedExactly) {
  const BlockReuse reuse;
  const BigBlocks before = big_blocks();
  ASSERT_EQ(before.kept, 0u);
  const std::size_t x = pages(before.most_used - before.used + 8 * kMiB), z = 4 * kMiB;
  void* px = allocate(x);
  void* pz = allocate(z);
  const std::size_t most = big_blocks().most_used;
  ASSERT_EQ(most, big_blocks().used);
  release(px, x);
  pz = reallocate(pz, z, z - 2 * kMiB);
  void* py = allocate(2 * kMiB);
  const BigBlocks at = big_blocks();
  EXPECT_EQ(at.most_used, most);
  EXPECT_EQ(at.kept + at.used, at.most_used);
  EXPECT_NE(py, px) << "cut from the kept block";
  EXPECT_EQ(at.kept, x) << "kept + used == most used: the kept block was dropped";
  void* again = allocate(x);
  EXPECT_EQ(again, px);
  release(again, x);
  release(py, 2 * kMiB);
  release(pz, z - 2 * kMiB);
}

// In a child: runs f, whose status is the child's.
template <typename F>
int in_child(F f) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Kept blocks are given back before memory is said to be out: under an
// address-space limit that holds the kept blocks and little more, a larger
// block is had without the new-handler, though the most used would allow
// keeping them beside it.
TEST(BlockReuse, KeptBlocksGoBeforeMemoryIsOut) {
  const int status = in_child([] {
    std::set_new_handler([] { _exit(3); });
    release(allocate(128 * kMiB), 128 * kMiB);
    const BlockReuse reuse;
    void* a = allocate(24 * kMiB);
    void* b = allocate(24 * kMiB);
    release(a, 24 * kMiB);
    release(b, 24 * kMiB);
    if (big_blocks().kept != 48 * kMiB) return 4;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = status_bytes("VmSize") + 10 * kMiB;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 5;
    void* c = allocate(40 * kMiB);
    static_cast<char*>(c)[40 * kMiB - 1] = 1;
    release(c, 40 * kMiB);
    return 0;
  });
  EXPECT_EQ(status, 0) << "3: the new-handler was called";
}

// A BigBlockSource from malloc that tracks its blocks: g_owned holds those
// it has given and not had back.  (Each test runs in a child of its own.)
std::set<void*> g_owned;
const BigBlockSource kTrackingSource{[](std::size_t size) {
                                       void* p = std::malloc(size);
                                       g_owned.insert(p);
                                       return p;
                                     },
                                     [](void* p) {
                                       g_owned.erase(p);
                                       std::free(p);
                                     },
                                     [](const void* p) { return g_owned.count(const_cast<void*>(p)) != 0; }};

// A BigBlockSource (the spill) takes over from memory: what was kept is
// unmapped when it is set, and a block from memory released afterwards is
// unmapped, not kept, while new blocks come from the source.
TEST(BlockReuse, ASourceTakesOver) {
  const int status = in_child([] {
    const BlockReuse reuse;
    const std::size_t used = big_blocks().used;
    void* kept = allocate(4 * kMiB);
    void* mapped = allocate(4 * kMiB);
    release(kept, 4 * kMiB);
    if (big_blocks().kept != 4 * kMiB) return 3;
    set_big_block_source(&kTrackingSource);
    if (big_blocks().kept != 0) return 4;
    release(mapped, 4 * kMiB);
    if (big_blocks().kept != 0 || big_blocks().used != used) return 5;
    void* from_source = allocate(4 * kMiB);
    if (g_owned.count(from_source) != 1) return 6;
    release(from_source, 4 * kMiB);
    return g_owned.empty() ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

// Under a source, while big blocks come from memory (BigBlocksInMemory: a
// spilled run's tree that streams through a store), those released are
// kept for reuse as without a source; a source's block released meanwhile
// goes back to the source, and the kept ones are unmapped when the last
// BigBlocksInMemory goes, the source taking over again.
TEST(BlockReuse, BlocksFromMemoryUnderASource) {
  const int status = in_child([] {
    set_big_block_source(&kTrackingSource);
    const BlockReuse reuse;
    void* from_source = allocate(4 * kMiB);
    if (g_owned.count(from_source) != 1) return 3;
    {
      const BigBlocksInMemory in_memory;
      void* a = allocate(4 * kMiB);
      if (g_owned.count(a) != 0) return 4;
      release(a, 4 * kMiB);
      if (big_blocks().kept != 4 * kMiB) return 5;
      void* b = allocate(4 * kMiB);
      if (b != a || big_blocks().kept != 0) return 6;
      release(from_source, 4 * kMiB);
      if (!g_owned.empty()) return 7;
      release(b, 4 * kMiB);
      if (big_blocks().kept != 4 * kMiB) return 8;
    }
    if (big_blocks().kept != 0) return 9;
    void* again = allocate(4 * kMiB);
    if (g_owned.count(again) != 1) return 10;
    release(again, 4 * kMiB);
    return g_owned.empty() ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

// malloc's blocks below the big ones, in a process that has used little of
// its heap: once route_allocations has fixed its threshold a block of 512
// KiB comes from the heap (where a freed one serves the next); in a run
// under a limit, once it has asked for them mapped on their own
// (map_blocks_on_their_own), it is mapped, and given back whole when freed,
// while one of 64 KiB still comes from the heap.  mallinfo2 counts the
// blocks mapped on their own.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }  // an allocation the compiler keeps

TEST(MallocBlocks, OnTheHeapOrUnderALimitMappedOnTheirOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator is not malloc's";
#endif
  for (const bool limited : {false, true}) {
    const int status = in_child([limited] {
      const auto mapped = [] { return mallinfo2().hblks; };
      route_allocations();
      if (limited) {
        keep_to_one_arena();
        map_blocks_on_their_own();
      }
      const std::size_t before = mapped();
      void* const large = std::malloc(512 << 10);
      escape(large);
      if (mapped() != before + (limited ? 1 : 0)) return 3;
      void* const small = std::malloc(64 << 10);
      escape(small);
      if (mapped() != before + (limited ? 1 : 0)) return 4;
      std::free(large);
      if (mapped() != before) return 5;
      std::free(small);
      return 0;
    });
    EXPECT_EQ(status, 0) << (limited ? "under a limit" : "unlimited")
                         << " (3: the 512 KiB block where it should not be; 4: the 64 KiB one mapped; 5: a mapped "
                            "block not given back)";
  }
}

}  // namespace

namespace {

// The one wait for memory (memory.h's until_memory): the new-handler is
// called after every failed try and the first block that comes is returned;
// with no handler, one failed try ends in what the caller asked for, an
// exception or an abort, never a hang and never a null block.
int g_handler_calls = 0;
void counting_handler() { ++g_handler_calls; }

TEST(UntilMemory, TriesUntilTheHandlerHasMadeRoom) {
  static int block;
  for (const int failures : {0, 1, 5}) {
    g_handler_calls = 0;
    int tries = 0;
    const std::new_handler saved = std::set_new_handler(counting_handler);
    int* const p = until_memory([&]() -> int* { return tries++ < failures ? nullptr : &block; },
                                WithoutHandler::kAbort);
    std::set_new_handler(saved);
    EXPECT_EQ(p, &block) << failures << " failures";
    EXPECT_EQ(tries, failures + 1) << failures << " failures";
    EXPECT_EQ(g_handler_calls, failures) << failures << " failures";
  }
}

TEST(UntilMemory, WithoutAHandlerThrowsOrAbortsAsAsked) {
  const std::new_handler saved = std::set_new_handler(nullptr);
  int tries = 0;
  const auto never = [&]() -> void* {
    ++tries;
    return nullptr;
  };
  EXPECT_THROW(until_memory(never, WithoutHandler::kThrow), std::bad_alloc);
  EXPECT_EQ(tries, 1);
  EXPECT_DEATH(until_memory(never, WithoutHandler::kAbort), "");
  std::set_new_handler(saved);
}

}  // namespace
