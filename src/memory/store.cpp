// The store: extents of a file without a name, reserved when taken, moved
// with pread and pwrite.  See store.h.

#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "fd.h"

namespace {

constexpr std::uint64_t kBlock = kStoreBlock;
// A transfer that is not congruent goes through a bounce buffer of this
// many bytes at a time.
constexpr std::size_t kBounce = std::size_t{1} << 20;

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// Adds [start, start + length) to the free ranges, merged with its
// neighbours.
void add_free(std::map<std::uint64_t, std::uint64_t>& free, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return;
  std::uint64_t end = start + length;
  auto next = free.lower_bound(start);
  if (next != free.end() && next->first == end) {
    end += next->second;
    next = free.erase(next);
  }
  if (next != free.begin()) {
    const auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      free.erase(prev);
    }
  }
  free.emplace(start, end - start);
}

std::atomic<int> g_error{0};
std::mutex g_error_lock;
std::string g_error_dir;

// Keeps the first failure, for store_error().
void keep_error(int err, const std::string& dir) {
  const std::lock_guard<std::mutex> held(g_error_lock);
  if (g_error == 0) {
    g_error_dir = dir;
    g_error = err;
  }
}

// A range of the file past any page it can have, for asking of its
// write-backs without waiting for one.
constexpr off_t kPastEveryPage = std::numeric_limits<off_t>::max() - 1;

// A block-aligned buffer from malloc (never a big block of memory.h, which
// may be a spill's mapped file), freed when it goes.
class Aligned {
 public:
  explicit Aligned(std::size_t bytes) {
    void* p = nullptr;
    while (posix_memalign(&p, kBlock, bytes) != 0) {
      const std::new_handler handler = std::get_new_handler();
      if (!handler) std::abort();
      handler();
    }
    p_ = static_cast<unsigned char*>(p);
  }
  ~Aligned() { std::free(p_); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  unsigned char* get() const { return p_; }

 private:
  unsigned char* p_ = nullptr;
};

// Whether direct transfers work on fd: one block written and read back.
bool direct_works(int fd) {
  if (fallocate(fd, 0, 0, kBlock) != 0) return false;
  const Aligned block(kBlock);
  std::memset(block.get(), 0x5A, kBlock);
  bool works = pwrite(fd, block.get(), kBlock, 0) == static_cast<ssize_t>(kBlock);
  std::memset(block.get(), 0, kBlock);
  works = works && pread(fd, block.get(), kBlock, 0) == static_cast<ssize_t>(kBlock) && block.get()[kBlock - 1] == 0x5A;
  return ftruncate(fd, 0) == 0 && works;
}

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& dir) {
  const int fd = open_unnamed(dir.c_str(), O_RDWR, 0600);
  if (fd < 0) return nullptr;
  std::unique_ptr<Store> store(new Store);
  store->fd_.reset(fd);
  store->dir_ = dir;
  // The same file again, for transfers past the page cache.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  Fd direct(::open(self, O_RDWR | O_DIRECT | O_CLOEXEC));
  if (direct.get() >= 0 && direct_works(direct.get())) {
    store->fd_.reset(direct.release());
    store->direct_ = true;
  }
  return store;
}

Store::~Store() {
  if (fd_.get() < 0) return;
  if (const int err = write_back_error(true)) keep_error(err, dir_);
}

void Store::fail(int err) const {
  if (err == 0) err = EIO;
  keep_error(err, dir_);
  const std::new_handler handler = std::get_new_handler();
  if (!handler) std::abort();
  handler();
}

std::uint64_t Store::take(std::uint64_t bytes) {
  const std::uint64_t length = round_up(std::max<std::uint64_t>(bytes, 1), kBlock);
  for (;;) {
    int err = 0;
    {
      const std::lock_guard<std::mutex> held(lock_);
      std::uint64_t offset = end_;
      const auto fit = std::find_if(free_.begin(), free_.end(), [&](const auto& f) { return f.second >= length; });
      if (fit != free_.end()) {
        offset = fit->first;
        const std::uint64_t rest = fit->second - length;
        free_.erase(fit);
        if (rest) free_.emplace(offset + length, rest);
      } else if (!free_.empty() && std::prev(free_.end())->first + std::prev(free_.end())->second == end_) {
        // The last free range and more file.
        offset = std::prev(free_.end())->first;
        free_.erase(std::prev(free_.end()));
      }
      const std::uint64_t old_end = end_;
      end_ = std::max(end_, offset + length);
      if (fallocate(fd_.get(), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0) {
        held_ += length;
        peak_ = std::max(peak_, held_);
        return offset;
      }
      err = errno;
      // Whatever part of it was reserved goes back, and the range with it.
      if (fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0) { /* the space stays taken until the run ends */
      }
      end_ = old_end;
      if (offset < end_) add_free(free_, offset, std::min(length, end_ - offset));
    }
    fail(err);
  }
}

void Store::give(std::uint64_t offset, std::uint64_t bytes) {
  const std::uint64_t length = round_up(std::max<std::uint64_t>(bytes, 1), kBlock);
  if (fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) != 0) { /* the space stays taken until the run ends */
  }
  const std::lock_guard<std::mutex> held(lock_);
  held_ -= std::min(held_, length);
  add_free(free_, offset, length);
}

std::uint64_t Store::size() const {
  const std::lock_guard<std::mutex> held(lock_);
  return end_;
}

std::uint64_t Store::peak() const {
  const std::lock_guard<std::mutex> held(lock_);
  return peak_;
}

// The whole of [offset, offset + bytes) with pread or pwrite; a call that
// fails is reported (fail) and, should the handler return, made again.
void Store::whole(bool writing, std::uint64_t offset, unsigned char* at, std::size_t bytes) const {
  while (bytes > 0) {
    const ssize_t n = writing ? pwrite(fd_.get(), at, bytes, static_cast<off_t>(offset))
                              : pread(fd_.get(), at, bytes, static_cast<off_t>(offset));
    if (n > 0) {
      at += n;
      offset += static_cast<std::uint64_t>(n);
      bytes -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Nothing moved: an error, or a read past the file's end, which no
      // taken extent reaches.
      fail(n < 0 ? errno : EIO);
    }
  }
}

// Bytes [from, from + bytes) of the block at `block` (a multiple of
// kBlock), to or from `at`: the block read whole, and for a write merged
// and written back under the block's lock.
void Store::edge(bool writing, std::uint64_t block, std::size_t from, unsigned char* at, std::size_t bytes) const {
  alignas(kStoreBlock) unsigned char buffer[kStoreBlock];
  if (!writing) {
    whole(false, block, buffer, kBlock);
    std::memcpy(at, buffer + from, bytes);
    return;
  }
  const std::lock_guard<std::mutex> held(edge_locks_[(block / kBlock) % kEdgeLocks]);
  whole(false, block, buffer, kBlock);
  std::memcpy(buffer + from, at, bytes);
  whole(true, block, buffer, kBlock);
}

void Store::transfer(bool writing, std::uint64_t offset, unsigned char* at, std::size_t bytes) const {
  if (!direct_) {
    whole(writing, offset, at, bytes);
    return;
  }
  const std::size_t skew = static_cast<std::size_t>(offset % kBlock);
  if (reinterpret_cast<std::uintptr_t>(at) % kBlock != skew) {
    // Not congruent: a block-aligned copy in the bounce buffer is.
    const std::size_t most = std::min(bytes, kBounce);
    const Aligned bounce(round_up(most, kBlock) + kBlock);
    while (bytes > 0) {
      const std::size_t n = std::min(bytes, most);
      if (writing) std::memcpy(bounce.get() + skew, at, n);
      transfer(writing, offset, bounce.get() + skew, n);
      if (!writing) std::memcpy(at, bounce.get() + skew, n);
      at += n;
      offset += n;
      bytes -= n;
    }
    return;
  }
  if (skew) {
    const std::size_t n = std::min(bytes, static_cast<std::size_t>(kBlock) - skew);
    edge(writing, offset - skew, skew, at, n);
    at += n;
    offset += n;
    bytes -= n;
  }
  const std::size_t middle = bytes / kBlock * kBlock;
  if (middle) whole(writing, offset, at, middle);
  if (bytes > middle) edge(writing, offset + middle, 0, at + middle, bytes - middle);
}

// The errno value of a write-back of the file's pages that failed, or 0;
// with wait, after the write-backs under way.  The kernel tells each open
// file of a failed write-back once, whichever thread asks: the answer is
// kept, and asked for under a lock, so that a thread that asks meanwhile
// cannot miss it.  Without wait it is asked past every page, where there is
// nothing to wait for: a page under write-back is still in memory, and
// what a read took from it is right.
int Store::write_back_error(bool wait) const {
  const std::lock_guard<std::mutex> held(lost_lock_);
  while (lost_ == 0 && sync_file_range(fd_.get(), wait ? 0 : kPastEveryPage, wait ? 0 : 1,
                                       SYNC_FILE_RANGE_WAIT_BEFORE) != 0) {
    if (errno != EINTR) lost_ = errno;
  }
  return lost_;
}

void Store::read(std::uint64_t offset, void* to, std::size_t bytes) const {
  transfer(false, offset, static_cast<unsigned char*>(to), bytes);
  // A page that the disk failed to take was told before it could leave
  // memory, and so before it could be read back.
  while (const int err = write_back_error(false)) fail(err);
}

void Store::write(std::uint64_t offset, const void* from, std::size_t bytes) const {
  // Written from, never into.
  transfer(true, offset, static_cast<unsigned char*>(const_cast<void*>(from)), bytes);
}

int store_error() { return g_error; }

const char* store_directory() {
  const std::lock_guard<std::mutex> held(g_error_lock);
  return g_error_dir.c_str();
}
