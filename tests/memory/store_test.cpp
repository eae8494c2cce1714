// The store on its own: transfers of any offset, length and address give
// back what was written, also when writes that share a block run at once;
// extents hold their disk space while taken and give it back; and a
// transfer or reservation that fails (pwrite, pread and fallocate are
// interposed in this binary) calls the new-handler with the reason kept,
// leaving nothing reserved.

#include "store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "system.h"

// ---------------------------------------------------------------------------
// pwrite, pread and fallocate, interposed: the store's calls (linked into
// this binary) come here.  g_fail_call names the call that fails, with
// g_fail_errno, the next time it is made (once).

namespace {
std::atomic<int> g_fail_call{0};  // 0 none, 1 pwrite, 2 pread, 3 fallocate reserving
std::atomic<int> g_fail_errno{0};

bool failing(int call) {
  int expected = call;
  if (!g_fail_call.compare_exchange_strong(expected, 0)) return false;
  errno = g_fail_errno;
  return true;
}
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto next = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  if (failing(1)) return -1;
  return next(fd, buf, n, offset);
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static const auto next = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread"));
  if (failing(2)) return -1;
  return next(fd, buf, n, offset);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto next = reinterpret_cast<int (*)(int, int, off_t, off_t)>(dlsym(RTLD_NEXT, "fallocate"));
  if (mode == 0 && failing(3)) return -1;
  return next(fd, mode, offset, length);
}

namespace {

namespace fs = std::filesystem;

std::string a_directory() {
  for (const fs::path& dir : {fs::temp_directory_path(), fs::current_path()}) {
    if (auto store = Store::open(dir.string())) return dir.string();
  }
  return "";
}

// The disk space of the store's file, found among this process's
// descriptors (an unnamed file in dir; the newest, if several).
std::uint64_t reserved(const std::string& dir) {
  int fd = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/#", 0) == 0) fd = std::max(fd, std::stoi(e.path().filename().string()));
  }
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void throw_when_out() { throw std::bad_alloc(); }

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = a_directory();
    if (dir_.empty()) GTEST_SKIP() << "no directory here can hold a store";
    store_ = Store::open(dir_);
    ASSERT_TRUE(store_);
    saved_ = std::set_new_handler(throw_when_out);
  }
  void TearDown() override {
    std::set_new_handler(saved_);
    g_fail_call = 0;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::new_handler saved_ = nullptr;
};

// Random transfers over an extent of a few MiB, at every offset and length
// (inside a block, across many, ending on one or not) and from addresses
// congruent with their offset or not, against a copy in memory.
TEST_F(StoreTest, TransfersAnyRangeBothWays) {
  const std::size_t size = 3 * kMiB + 5000;
  const std::uint64_t base = store_->take(size);
  EXPECT_EQ(base % kStoreBlock, 0u);
  std::vector<unsigned char> copy(size, 0), buffer(kMiB + 3 * kStoreBlock);
  std::mt19937_64 random(41);
  // Unwritten, the extent reads as zeros.
  store_->read(base, buffer.data(), 70000);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 70000, [](unsigned char b) { return b == 0; }));
  for (int round = 0; round < 300; ++round) {
    const std::size_t kinds[] = {1,     7,   kStoreBlock - 1, kStoreBlock, kStoreBlock + 1, 3 * kStoreBlock + 17,
                                 65536, kMiB};
    const std::size_t n = random() % 3 == 0 ? kinds[random() % std::size(kinds)] : 1 + random() % 20000;
    const std::size_t at = random() % (size - n);
    // The address: congruent with the offset, or a random skew.
    const std::size_t skew = random() % 2 ? (at % kStoreBlock) : random() % kStoreBlock;
    const auto aligned = reinterpret_cast<std::uintptr_t>(buffer.data());
    unsigned char* p = buffer.data() + (kStoreBlock - aligned % kStoreBlock) % kStoreBlock + skew;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(n) + " at " + std::to_string(at));
    if (random() % 2) {
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(random());
      store_->write(base + at, p, n);
      std::memcpy(copy.data() + at, p, n);
    } else {
      store_->read(base + at, p, n);
      ASSERT_EQ(std::memcmp(p, copy.data() + at, n), 0);
    }
  }
  std::vector<unsigned char> all(size);
  store_->read(base, all.data(), size);
  EXPECT_TRUE(all == copy);
  store_->give(base, size);
}

// Threads write ranges that share their first and last blocks with their
// neighbours', all at once, round after round: after each round every
// range holds its own thread's bytes of that round.
TEST_F(StoreTest, WritesSharingBlocksRunAtOnce) {
  constexpr unsigned kThreads = 8;
  constexpr int kRounds = 60;
  constexpr std::size_t kPiece = 3 * kStoreBlock + 1000;  // every boundary inside a block
  const std::uint64_t base = store_->take(kThreads * kPiece);
  std::barrier start(kThreads + 1), done(kThreads + 1);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char> bytes(kPiece);
      for (int round = 0; round < kRounds; ++round) {
        std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(t * 31 + round));
        start.arrive_and_wait();
        store_->write(base + t * kPiece, bytes.data(), kPiece);
        done.arrive_and_wait();
      }
    });
  }
  std::vector<unsigned char> all(kThreads * kPiece);
  bool kept = true;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    store_->read(base, all.data(), all.size());
    for (unsigned t = 0; t < kThreads && kept; ++t)
      for (std::size_t i = 0; i < kPiece && kept; ++i) {
        if (all[t * kPiece + i] == static_cast<unsigned char>(t * 31 + round)) continue;
        ADD_FAILURE() << "round " << round << ": piece " << t << " byte " << i << " lost its write";
        kept = false;
      }
  }
  for (auto& thread : threads) thread.join();
}

// Extents hold their blocks while taken (whole blocks, reserved before they
// are written) and give them back; the space of one given is taken again
// first.
TEST_F(StoreTest, HoldsItsSpaceAndGivesItBack) {
  const std::uint64_t before = reserved(dir_);
  const std::uint64_t a = store_->take(2 * kMiB), b = store_->take(kMiB + 1);
  EXPECT_GE(reserved(dir_), before + 3 * kMiB + kStoreBlock);
  EXPECT_EQ(store_->peak(), 3 * kMiB + kStoreBlock);
  store_->give(a, 2 * kMiB);
  EXPECT_LE(reserved(dir_), before + kMiB + kStoreBlock + 256 * 1024);
  const std::uint64_t c = store_->take(kMiB);
  EXPECT_EQ(c, a) << "the free range first";
  store_->give(c, kMiB);
  store_->give(b, kMiB + 1);
  EXPECT_LE(reserved(dir_), before + 256 * 1024);
}

// A failed transfer or reservation calls the new-handler (which throws
// here), with its reason and place kept; a failed reservation leaves no
// space taken, and the store works again after.
TEST_F(StoreTest, FailuresCallTheHandler) {
  const std::uint64_t at = store_->take(kMiB);
  std::vector<unsigned char> bytes(100000, 7);
  struct Case {
    int call, err;
  };
  for (const Case k : {Case{1, EIO}, Case{2, EIO}, Case{1, ENOSPC}}) {
    g_fail_errno = k.err;
    g_fail_call = k.call;
    EXPECT_THROW(k.call == 1 ? store_->write(at + 100, bytes.data(), bytes.size())
                             : store_->read(at + 100, bytes.data(), bytes.size()),
                 std::bad_alloc);
    EXPECT_NE(store_error(), 0);
    EXPECT_EQ(std::string(store_directory()), dir_);
  }
  const std::uint64_t before = reserved(dir_);
  g_fail_errno = ENOSPC;
  g_fail_call = 3;
  EXPECT_THROW(store_->take(4 * kMiB), std::bad_alloc);
  EXPECT_EQ(reserved(dir_), before) << "a failed reservation kept space";
  const std::uint64_t again = store_->take(4 * kMiB);
  store_->write(again, bytes.data(), bytes.size());
  std::vector<unsigned char> back(bytes.size());
  store_->read(again, back.data(), back.size());
  EXPECT_TRUE(back == bytes);
  store_->give(again, 4 * kMiB);
  store_->give(at, kMiB);
}

}  // namespace
