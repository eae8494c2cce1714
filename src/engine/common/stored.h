// Arrays of 64-bit values (words or doubles) kept in a conversion's store
// (store.h), for the conversions that stream what does not fit memory, and
// the buffers in memory that their transfers go through.

#ifndef ZOLT_STORED_H
#define ZOLT_STORED_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "memory.h"
#include "store.h"

class Workers;

// n values of 8 bytes in an extent of store, taken when made and given back
// when it goes; moved, never copied.  Its values are zeros until written.
class StoredArray {
 public:
  StoredArray() = default;
  StoredArray(Store& store, std::size_t n) : store_(&store), n_(n), offset_(store.take(bytes_of(n))) {}
  ~StoredArray() { reset(); }
  StoredArray(StoredArray&& other) noexcept { swap(other); }
  StoredArray& operator=(StoredArray&& other) noexcept {
    swap(other);
    return *this;
  }
  StoredArray(const StoredArray&) = delete;
  StoredArray& operator=(const StoredArray&) = delete;

  void reset() {
    if (store_) store_->give(offset_, bytes_of(n_));
    store_ = nullptr;
    n_ = 0;
    offset_ = 0;
  }

  std::size_t size() const { return n_; }
  Store* store() const { return store_; }
  // The file offset of value i.
  std::uint64_t offset(std::size_t i) const { return offset_ + std::uint64_t{8} * i; }

  // Values [first, first + count) to or from memory.
  void read(std::size_t first, std::size_t count, void* to) const {
    if (count) store_->read(offset(first), to, 8 * count);
  }
  void write(std::size_t first, std::size_t count, const void* from) const {
    if (count) store_->write(offset(first), from, 8 * count);
  }
  // Values [first, first + count) made zero; a piece at a time on workers,
  // when not null.
  void zero(std::size_t first, std::size_t count, Workers* workers = nullptr) const;
  // Values [first, first + count) of this to [to, to + count) of other
  // (which may be this, the ranges apart).
  void copy(std::size_t first, std::size_t count, const StoredArray& other, std::size_t to,
            Workers* workers = nullptr) const;

 private:
  static std::uint64_t bytes_of(std::size_t n) { return std::uint64_t{8} * (n ? n : 1); }
  void swap(StoredArray& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(n_, other.n_);
    std::swap(offset_, other.offset_);
  }

  Store* store_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t offset_ = 0;
};

// A buffer in memory (memory.h) for up to `capacity` values of a stored
// array at a time, placed so that they move straight between the file and
// memory: congruent with their file offset modulo kStoreBlock.
class IoBuffer {
 public:
  IoBuffer() = default;
  explicit IoBuffer(std::size_t capacity) : block_(capacity + 2 * kSlack) {}
  // Where values [first, first + count) of array go, count <= capacity.
  template <typename T>
  T* at(const StoredArray& array, std::size_t first) {
    static_assert(sizeof(T) == 8, "8-byte values");
    const auto base = reinterpret_cast<std::uintptr_t>(block_.data());
    const std::uint64_t skew = (array.offset(first) + kStoreBlock - base % kStoreBlock) % kStoreBlock;
    return reinterpret_cast<T*>(block_.data() + skew / 8);
  }
  // Where bytes at that file offset go, up to 8 capacity of them.
  unsigned char* bytes_at(std::uint64_t file_offset) {
    auto* base = reinterpret_cast<unsigned char*>(block_.data());
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    return base + (file_offset + kStoreBlock - address % kStoreBlock) % kStoreBlock;
  }
  std::size_t capacity() const { return block_.size() ? block_.size() - 2 * kSlack : 0; }

 private:
  static constexpr std::size_t kSlack = kStoreBlock / 8;
  Block<std::uint64_t> block_;
};

// n values in memory (memory.h) whose first is block-aligned, so that whole
// blocks of them move straight to and from a stored array at offsets that
// are multiples of kStoreBlock.
template <typename T>
class AlignedBlock {
  static_assert(sizeof(T) == 8, "8-byte values");

 public:
  AlignedBlock() = default;
  explicit AlignedBlock(std::size_t n) : n_(n), block_(n + kStoreBlock / 8) {
    const auto base = reinterpret_cast<std::uintptr_t>(block_.data());
    data_ = reinterpret_cast<T*>(block_.data() + (kStoreBlock - base % kStoreBlock) % kStoreBlock / 8);
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  std::size_t n_ = 0;
  Block<std::uint64_t> block_;
  T* data_ = nullptr;
};

#endif  // ZOLT_STORED_H
