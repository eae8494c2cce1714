// Stored arrays: zeroing and copying, in pieces through buffers.  See
// stored.h.

#include "stored.h"

#include <algorithm>

#include "engine_common.h"
#include "workers.h"

namespace {

// Values moved at a time.
constexpr std::size_t kPiece = std::size_t{1} << 17;

}  // namespace

void StoredArray::zero(std::size_t first, std::size_t count, Workers* workers) const {
  if (count == 0) return;
  run_on(workers, ceil_div(count, kPiece), [&](std::size_t p, unsigned) {
    // With count = 300000 there are three pieces, and the last takes the remaining 300000 - 262144
    // = 37856 values.
    const std::size_t at = p * kPiece, n = std::min(kPiece, count - at);
    IoBuffer buffer(n);
    std::uint64_t* zeros = buffer.at<std::uint64_t>(*this, first + at);
    std::memset(zeros, 0, 8 * n);
    write(first + at, n, zeros);
  });
}

// On workers the pieces run at once and in no fixed order, so if the ranges overlapped, one piece
// could overwrite values another has yet to read.
void StoredArray::copy(std::size_t first, std::size_t count, const StoredArray& other, std::size_t to,
                       Workers* workers) const {
  if (count == 0) return;
  run_on(workers, ceil_div(count, kPiece), [&](std::size_t p, unsigned) {
    const std::size_t at = p * kPiece, n = std::min(kPiece, count - at);
    IoBuffer buffer(n);
    // Placed to suit the write's offset in other; the read is congruent as well only when both
    // file offsets agree modulo kStoreBlock.
    std::uint64_t* values = buffer.at<std::uint64_t>(other, to + at);
    read(first + at, n, values);
    other.write(to + at, n, values);
  });
}
