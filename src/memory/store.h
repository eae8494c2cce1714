// Storage for what a conversion cannot hold in memory: extents of a file
// without a name, read and written explicitly, in long sequential transfers,
// never mapped.
//
// A mapping would fault every page in as the work touches it and leave the
// kernel to write it back; a transform's passes touch each page of a large
// array hundreds of times that way.  Here the engine moves whole rows,
// windows and subtrees itself, and what is in memory is only what it holds.
// The file is made with O_TMPFILE and never gets a name, so that nothing is
// left on disk however the run ends.  Where the file system allows it the
// transfers bypass the page cache (O_DIRECT), which would otherwise be
// charged to the run's memory cgroup and spent on write-back.
//
// Disk space.  An extent's blocks are reserved (fallocate) when it is
// taken, so that a full file system fails there, not in the middle of a
// pass; given back (a hole punched) when it is given.  A transfer that still
// fails (an I/O error, a file system that needs a block of its own for the
// extent's bookkeeping and has none) is not retried quietly: like an
// allocation that fails, it calls the installed new-handler (memory.h)
// until it works, with store_error() telling why.  The program's handler
// ends the run with that reason.
//
// A disk that fails.  A write that goes through the page cache (no
// O_DIRECT, or a file system that quietly buffers it) succeeds once its
// bytes are in memory; the kernel writes them back later, and a page it
// fails to write (an I/O error, a device whose own store is full) has no
// call to fail: it stays in memory until it is reclaimed, and reads back
// then as an I/O error or as whatever the disk holds there.  So every read, once its bytes are in memory, asks the file
// whether a write-back has failed, and one that has fails the read as a
// transfer that fails does; and the store, when it goes, asks once more,
// after the write-backs under way, keeping a failure in store_error() for
// whoever trusts a result that went through the file.
//
// Any offset, length and memory address may be used: a transfer whose file
// offset and memory address are congruent modulo kStoreBlock (and so can be
// arranged by the caller) goes straight between the file and memory but for
// its partial first and last blocks; one that is not goes through a bounce
// buffer.  A write's partial blocks are read, merged and written back under
// a lock of their own, so writes that share a block may run at once.
// Thread-safe.
//
// The file has no layout of its own: it is this process's private scratch,
// read back only by the run that wrote it and gone when that ends, so it
// holds memory's bytes as they are, words in the host's byte order.

#ifndef ZOLT_STORE_H
#define ZOLT_STORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fd.h"

// The unit of direct transfers: offsets, lengths and addresses aligned to
// it move without a copy.
constexpr std::size_t kStoreBlock = 4096;

class Store {
 public:
  // A store in dir, or null (errno set) if no file without a name can be
  // made there.
  static std::unique_ptr<Store> open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // An extent of at least `bytes` bytes (> 0), its disk space reserved:
  // its offset, a multiple of kStoreBlock.  Its contents are zeros until
  // written.
  std::uint64_t take(std::uint64_t bytes);
  // The extent at offset of that many bytes (as taken) is no longer used:
  // its space goes back to the file system.
  void give(std::uint64_t offset, std::uint64_t bytes);

  // bytes at offset, within taken extents; never bytes that a failed
  // write-back lost.
  void read(std::uint64_t offset, void* to, std::size_t bytes) const;
  void write(std::uint64_t offset, const void* from, std::size_t bytes) const;

  const std::string& directory() const { return dir_; }
  // Whether transfers bypass the page cache.
  bool direct() const { return direct_; }
  // The file's size, and the most disk space its extents held at once.
  std::uint64_t size() const;
  std::uint64_t peak() const;

 private:
  Store() = default;
  void transfer(bool writing, std::uint64_t offset, unsigned char* at, std::size_t bytes) const;
  void edge(bool writing, std::uint64_t block, std::size_t from, unsigned char* at, std::size_t bytes) const;
  void whole(bool writing, std::uint64_t offset, unsigned char* at, std::size_t bytes) const;
  void fail(int err) const;
  int write_back_error(bool wait) const;

  Fd fd_;
  bool direct_ = false;
  std::string dir_;
  mutable std::mutex lock_;
  std::map<std::uint64_t, std::uint64_t> free_;  // offset -> length, below end_
  std::uint64_t end_ = 0, held_ = 0, peak_ = 0;
  static constexpr unsigned kEdgeLocks = 64;
  mutable std::mutex edge_locks_[kEdgeLocks];
  mutable std::mutex lost_lock_;
  mutable int lost_ = 0;  // a failed write-back's errno value, once told
};

// Why a store's reservation, transfer or write-back failed: the errno value
// of the first failure in this process (ENOSPC, EIO, EFBIG...), or 0; and
// the directory of that store's file.
int store_error();
const char* store_directory();

#endif  // ZOLT_STORE_H
