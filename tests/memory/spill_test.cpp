// The spill file on its own: where it can go, the disk space it holds for
// its blocks (and gives back), and a reservation that fails, which must fail
// the allocation and never leave a page without its block.
//
// A process has one spill, started once: each case that starts one runs in
// a child of its own (a death test that must end with status 0), and checks
// with CHECK, which reports on standard error and ends the child with 1.

#include "spill.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "file_systems.h"
#include "memory.h"
#include "system.h"

// ---------------------------------------------------------------------------
// fallocate, interposed: the spill's calls (linked into this binary) come
// here.  g_fail_reservations makes each reservation (mode 0) fail with that
// errno value, after reserving the first half of its range for real, as a
// file system that runs out part of the way does.

namespace {
std::atomic<int> g_fail_reservations{0};
std::atomic<int> g_reservations{0};
}  // namespace

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto next = reinterpret_cast<int (*)(int, int, off_t, off_t)>(dlsym(RTLD_NEXT, "fallocate"));
  if (mode == 0) {
    ++g_reservations;
    if (const int err = g_fail_reservations.load()) {
      const off_t half = length / 2 / 4096 * 4096;
      if (half > 0 && next(fd, 0, offset, half) != 0) return -1;
      errno = err;
      return -1;
    }
  }
  return next(fd, mode, offset, length);
}

namespace {

namespace fs = std::filesystem;
using file_systems::Mounted;

// What a file's own bookkeeping may hold on disk beyond its data (the
// blocks of its extent tree, once it has had many extents).
constexpr std::uint64_t kFileSystemOwn = 256 * 1024;

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);       \
      std::_Exit(1);                                                                     \
    }                                                                                    \
  } while (0)

void check_between(const char* what, int line, std::uint64_t low, std::uint64_t value, std::uint64_t high) {
  if (value >= low && value <= high) return;
  std::fprintf(stderr, "%s:%d: %s = %llu, not in [%llu, %llu]\n", __FILE__, line, what,
               static_cast<unsigned long long>(value), static_cast<unsigned long long>(low),
               static_cast<unsigned long long>(high));
  std::_Exit(1);
}
#define CHECK_BETWEEN(low, value, high) check_between(#value, __LINE__, low, value, high)

// The largest folio the page cache may hold, as the kernel says.
std::uint64_t granule() {
  std::uint64_t size = 2 * kMiB;
  if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v >= 4096) size = v;
    std::fclose(f);
  }
  return size;
}

// The spill's file, found among this process's descriptors (it has no name
// but its directory's), or -1.
int spill_descriptor(const std::string& dir) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/#", 0) == 0) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// The disk space the file holds.
std::uint64_t reserved(int fd) {
  struct stat st {};
  CHECK(fstat(fd, &st) == 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The first of the usual places where a spill can go, or "".
std::string a_spill_directory() {
  const auto places = spill_places({fs::temp_directory_path().string(), fs::current_path().string()});
  return places.empty() ? "" : places[0].dir;
}

// Out of memory throws here, so that a failed allocation can be seen.
void throw_when_out() { throw std::bad_alloc(); }

bool allocation_fails(std::size_t size) {
  try {
    void* p = allocate(size);
    release(p, size);
    return false;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

// Starts the spill in dir (in the child) and returns its file.
int start_in(const std::string& dir) {
  std::set_new_handler(throw_when_out);
  CHECK(start_spill(dir));
  CHECK(spilling());
  const int fd = spill_descriptor(dir);
  CHECK(fd >= 0);
  CHECK(reserved(fd) == 0);
  return fd;
}

class Spill : public testing::Test {
 protected:
  void SetUp() override {
    // Forked, not run again from the start: a file system mounted before the
    // child stays the parent's to unmount.  The parent has no other thread.
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ = a_spill_directory();
    if (dir_.empty()) GTEST_SKIP() << "no directory here can hold a spill file";
  }
  std::string dir_;
};

// Blocks hold the space of whole granules around them, shared between
// neighbours, and a released block's space goes back.
TEST_F(Spill, HoldsWholeGranulesAndGivesThemBack) {
  EXPECT_EXIT(
      {
        const int fd = start_in(dir_);
        const std::uint64_t g = granule();
        struct Block {
          std::size_t size;
          char* p;
        };
        std::vector<Block> blocks;
        std::uint64_t live = 0;
        // Sizes that end inside a granule, and one of many granules.
        for (const std::size_t size : {3 * kMiB + 12288, kMiB, kMiB + 1, 5 * kMiB - 4096, 9 * kMiB + 100}) {
          blocks.push_back({size, static_cast<char*>(allocate(size))});
          live += size;
          std::memset(blocks.back().p, 0x5A, size);
          // At least every byte of every block, at most whole granules
          // around each (and the file system's own few blocks).
          CHECK_BETWEEN(live, reserved(fd), live + blocks.size() * 2 * g + kFileSystemOwn);
        }
        // Released from the middle out: what is still held stays whole.
        for (const std::size_t i : {1, 3, 0, 4}) {
          for (std::size_t k = 0; k < blocks[i].size; k += 4096) CHECK(blocks[i].p[k] == 0x5A);
          release(blocks[i].p, blocks[i].size);
          live -= blocks[i].size;
          CHECK_BETWEEN(live, reserved(fd), live + 2 * g + kFileSystemOwn);
        }
        release(blocks[2].p, blocks[2].size);
        CHECK_BETWEEN(0, reserved(fd), kFileSystemOwn);
        // operator new's big blocks come from the spill too.
        std::vector<char>* v = new std::vector<char>(4 * kMiB, 'x');
        CHECK(reserved(fd) >= 4 * kMiB);
        delete v;
        CHECK_BETWEEN(0, reserved(fd), kFileSystemOwn);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A reservation that fails (here half-way through its range) fails the
// allocation, through the new-handler, with its reason kept; nothing of it
// stays reserved, and the spill works again once space comes back.  Neither
// allocate nor operator new makes up for it from memory.
TEST_F(Spill, FailedReservationFailsTheAllocation) {
  EXPECT_EXIT(
      {
        const int fd = start_in(dir_);
        void* kept = allocate(3 * kMiB);
        const std::uint64_t before = reserved(fd);
        CHECK(spill_error() == 0);
        g_fail_reservations = ENOSPC;
        const int calls = g_reservations;
        CHECK(allocation_fails(8 * kMiB + 4096));
        CHECK(g_reservations > calls);
        CHECK(spill_error() == ENOSPC);
        CHECK(std::string(spill_directory()) == dir_);
        bool threw = false;
        try {
          char* volatile big = new char[6 * kMiB];  // volatile: not elided
          delete[] big;
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        CHECK(threw);
        CHECK(reserved(fd) == before);
        g_fail_reservations = EDQUOT;
        CHECK(allocation_fails(2 * kMiB));
        CHECK(spill_error() == EDQUOT);
        CHECK(reserved(fd) == before);
        g_fail_reservations = 0;
        void* p = allocate(8 * kMiB + 4096);
        std::memset(p, 1, 8 * kMiB + 4096);
        CHECK(reserved(fd) >= before + 8 * kMiB);
        release(p, 8 * kMiB + 4096);
        release(kept, 3 * kMiB);
        CHECK_BETWEEN(0, reserved(fd), kFileSystemOwn);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// On a file system filled up after a block was handed out, every page of
// the block can still be read and written (a page whose folio reaches past
// the block's reservation would end the process with SIGBUS), and a new
// block fails to be allocated instead.
TEST_F(Spill, FullFileSystemFailsAllocationsNotPages) {
  const Mounted small(Mounted::ext4, 64 * kMiB);
  if (!small.why_not().empty()) GTEST_SKIP() << small.why_not();
  EXPECT_EXIT(
      {
        start_in(small.dir());
        // Ends neither on a granule nor on a page; the next block's first
        // granule is the one this one ends in.
        const std::size_t size = 9 * kMiB + 100 * 4096 + 7;
        auto* p = static_cast<volatile char*>(allocate(size));
        auto* q = static_cast<volatile char*>(allocate(3 * kMiB));
        release(const_cast<char*>(q), 3 * kMiB);  // a hole beside p's end
        small.fill();
        unsigned sum = 0;
        for (std::size_t k = 0; k < size; k += 4096) sum += p[k];
        for (std::size_t k = 0; k < size; k += 4096) p[k] = static_cast<char>(k >> 12);
        p[size - 1] = 1;
        for (std::size_t k = 0; k < size; k += 4096) CHECK(p[k] == static_cast<char>(k >> 12));
        CHECK(sum == 0);
        CHECK(allocation_fails(4 * kMiB));
        CHECK(spill_error() == ENOSPC);
        release(const_cast<char*>(p), size);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// A disk that fails under the spill.  A signal handler tells a fault of the
// spill's pages (SIGBUS) from any other by spill_maps, and the end of a run
// asks spill_write_back_error whether a page was lost.

// spill_maps knows the blocks' bytes and nothing else: not the byte past a
// block's end, not memory of the heap or the stack, not a block released.
TEST_F(Spill, MapsItsBlocksAndNothingElse) {
  EXPECT_EXIT(
      {
        start_in(dir_);
        const int on_stack = 0;
        CHECK(!spill_maps(&on_stack));
        const std::size_t size = 3 * kMiB + 4096;
        std::vector<char*> blocks;
        for (int i = 0; i < 3; ++i) blocks.push_back(static_cast<char*>(allocate(size)));
        for (char* p : blocks) {
          CHECK(spill_maps(p) && spill_maps(p + size / 2) && spill_maps(p + size - 1));
          CHECK(!spill_maps(p + size) || std::count(blocks.begin(), blocks.end(), p + size) == 1);
        }
        auto* heap = static_cast<char*>(std::malloc(64));
        CHECK(!spill_maps(heap));
        std::free(heap);
        release(blocks[1], size);
        CHECK(!spill_maps(blocks[1]) && !spill_maps(blocks[1] + size - 1));
        CHECK(spill_maps(blocks[0]) && spill_maps(blocks[2] + size - 1));
        // Its slot serves the next block.
        char* again = static_cast<char*>(allocate(kMiB));
        CHECK(spill_maps(again) && spill_maps(blocks[0]) && spill_maps(blocks[2]));
        release(again, kMiB);
        release(blocks[0], size);
        release(blocks[2], size);
        CHECK(!spill_maps(blocks[0]) && !spill_maps(blocks[2]));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Pages written into a block on a disk that fails once 8 MiB have reached
// it: written back (a sync through a descriptor of its own, which learns
// of the failure itself), they fail, and spill_write_back_error tells it
// with the disk's reason, again when asked again.  Before they are written
// it tells none.  Not after: the kernel may write a dirty page back
// whenever it likes, and does when memory or another file's write-back
// asks its flusher to (a sync, a cgroup's reclaim in a test beside this
// one), so from the first byte written a failure may already be there.
TEST_F(Spill, WriteBackThatFailsIsTold) {
  file_systems::FailingDisk disk(256 * kMiB, 8 * kMiB, false);
  if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
  EXPECT_EXIT(
      {
        const int fd = start_in(disk.dir());
        const std::size_t size = 32 * kMiB;
        auto* p = static_cast<char*>(allocate(size));
        CHECK(spill_write_back_error() == 0);
        // Opened before any page is dirty: whoever writes them back, this
        // descriptor has not yet been told.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const int other = open(self, O_RDWR | O_CLOEXEC);
        CHECK(other >= 0);
        std::memset(p, 0x5A, size);
        CHECK(fdatasync(other) != 0);
        const int err = spill_write_back_error();
        CHECK(err == ENOSPC || err == EIO);
        CHECK(spill_write_back_error() == err);
        close(other);
        release(p, size);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Threads allocating and releasing at once (for the sanitizers): each block
// keeps what was written into it, and all the space goes back.
TEST_F(Spill, ManyThreadsAtOnce) {
  EXPECT_EXIT(
      {
        const int fd = start_in(dir_);
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 4; ++t) {
          threads.emplace_back([t, &bad] {
            std::mt19937 random(t);
            std::vector<std::pair<char*, std::size_t>> held;
            for (int i = 0; i < 60; ++i) {
              if (held.size() < 3 && random() % 3 != 0) {
                const std::size_t size = kMiB + random() % (4 * kMiB);
                char* p = static_cast<char*>(allocate(size));
                std::memset(p, static_cast<int>(size & 0x7F), size);
                held.emplace_back(p, size);
              } else if (!held.empty()) {
                const auto [p, size] = held.back();
                held.pop_back();
                for (std::size_t k = 0; k < size; k += 4093) bad = bad || p[k] != static_cast<char>(size & 0x7F);
                release(p, size);
              }
            }
            for (const auto& [p, size] : held) release(p, size);
          });
        }
        for (auto& t : threads) t.join();
        CHECK(!bad);
        CHECK_BETWEEN(0, reserved(fd), kFileSystemOwn);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Only places where a spill can hold its pages on disk are offered, in the
// order given: not a tmpfs, a missing directory, a file, nor a full file
// system (which cannot reserve a block).
TEST(SpillPlaces, AreTheUsableOnesInOrder) {
  const std::string usable = a_spill_directory();
  if (usable.empty()) GTEST_SKIP() << "no directory here can hold a spill file";
  const file_systems::ScratchDir scratch;
  const std::string other = scratch.path();
  if (file_systems::is_tmpfs(other)) GTEST_SKIP() << other << " is a tmpfs";
  const std::string file = other + "/file";
  std::fclose(std::fopen(file.c_str(), "w"));

  std::vector<std::string> dirs = {"", "/nonexistent-zolt-dir", file, usable, other};
  const Mounted tmpfs(Mounted::tmpfs, 64 * kMiB);
  if (tmpfs.why_not().empty()) dirs.insert(dirs.begin() + 1, tmpfs.dir());
  if (file_systems::is_tmpfs("/dev/shm")) dirs.insert(dirs.begin() + 1, "/dev/shm");
  const Mounted full(Mounted::ext4, 32 * kMiB);
  if (full.why_not().empty()) {
    full.fill();
    dirs.insert(dirs.begin() + 2, full.dir());
  }
  const std::vector<SpillPlace> places = spill_places(dirs);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].dir, usable);
  EXPECT_EQ(places[1].dir, other);
  EXPECT_GT(places[0].room, 0u);
  // The tmpfs alone, or the full one alone: nothing.
  if (tmpfs.why_not().empty()) {
    EXPECT_TRUE(spill_places({tmpfs.dir()}).empty());
  }
  if (full.why_not().empty()) {
    EXPECT_TRUE(spill_places({full.dir()}).empty());
  }
}

}  // namespace
