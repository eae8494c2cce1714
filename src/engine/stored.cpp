// Stored arrays: zeroing and copying, in pieces through a buffer.  See
// stored.h.

#include "stored.h"

#include <algorithm>

namespace {

// Values moved at a time: a multiple of a block's, so that every piece of
// a transfer keeps its first piece's placement.
constexpr std::size_t kPiece = std::size_t{1} << 17;

}  // namespace

void StoredArray::zero(std::size_t first, std::size_t count) const {
  if (count == 0) return;
  IoBuffer buffer(std::min(count, kPiece) + kStoreBlock / 8);
  std::uint64_t* zeros = buffer.at<std::uint64_t>(*this, first);
  std::memset(zeros, 0, 8 * std::min(count, kPiece));
  for (std::size_t done = 0; done < count; done += kPiece) write(first + done, std::min(kPiece, count - done), zeros);
}

void StoredArray::copy(std::size_t first, std::size_t count, const StoredArray& other, std::size_t to) const {
  if (count == 0) return;
  IoBuffer buffer(std::min(count, kPiece));
  std::uint64_t* values = buffer.at<std::uint64_t>(other, to);
  for (std::size_t done = 0; done < count; done += kPiece) {
    const std::size_t n = std::min(kPiece, count - done);
    read(first + done, n, values);
    other.write(to + done, n, values);
  }
}
