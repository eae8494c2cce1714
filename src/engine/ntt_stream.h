// A transform product whose operands and result are kept in a store
// (stored.h) and whose transforms, but one, do not fit memory either.
// Internal to the streamed conversions (radix_stream.h) and their tests.
//
// One prime at a time: b's transform is made in memory (its words read a
// few rows at a time, the columns and rows done in place) and written to
// the store; a's transform is made in memory the same way, and b's meets it
// row by row, read back in batches, for the pointwise product and the rows'
// inverse; after the columns' inverse, the accumulated CRT adds the prime's
// share to r a range at a time (ntt_crt.h's CrtTarget), each range read,
// added to and written back by one thread.  Every transfer is long and
// sequential: rows, batches of rows, ranges of r.  Per prime it reads a and
// b (a once for a square), writes and reads b's transform, and reads and
// writes r (written only, for the first prime of a product that does not
// accumulate); in memory it holds one prime's transform, the CRT's 2 bytes
// a coefficient, and a few buffers a thread (streamed_bytes).

#ifndef ZOLT_NTT_STREAM_H
#define ZOLT_NTT_STREAM_H

#include <cstddef>
#include <cstdint>

#include "ntt_product.h"
#include "stored.h"

class Workers;

namespace ntt {

// Values [first, first + size) of a stored array: an operand or a result.
struct StoredPart {
  const StoredArray* array;
  std::size_t first, size;
};

// Whether stream_multiply takes the product of na and nb words: one
// transform, split into rows and columns.
bool streams(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options = {});

// The bytes of memory that stream_multiply holds for a product of na and nb
// words on `threads` threads.
std::uint64_t streamed_bytes(Radix radix, std::size_t na, std::size_t nb, unsigned threads,
                             const ProductOptions& options = {});

// r (+)= a * b, as multiply() says (r.size >= a.size + b.size words, taken
// modulo base^r.size), for streams(a.size, b.size): a and b may be the same
// part (a square), r is apart from both.  The loops run on workers when not
// null.
void stream_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers* workers,
                     const ProductOptions& options = {});

}  // namespace ntt

#endif  // ZOLT_NTT_STREAM_H
