// Numbers too large to hold: the limbs of a number read through a reader,
// made from its bytes a stretch at a time, and the bytes of a number kept
// in a store, written a piece at a time.  See byte_number.h and
// limb_bytes.h.

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "byte_number.h"
#include "byte_order.h"
#include "limb_bytes.h"
#include "radix.h"

using limb_bytes::kOnes;
using limb_bytes::load_be;
using limb_bytes::ones;
using limb_bytes::tree_control;

namespace {

// The limbs of the value of `size` bytes read through a ByteReader, in
// stretches of increasing limbs (the bytes from the end towards the start),
// as bytes_to_limbs makes them: limb k is the bytes [size - 8 (k + 1),
// size - 8 k) plus kOnes and the carry out of the limbs below it, the top
// one the first size % 8 bytes plus ones(size % 8).  The carry into limb k
// is 1 exactly when the bytes below it, as a plain number, are at least
// 256^(8k) - R(8k) = FE FE ... FE FF: the first of them that is not FE says
// so (above FE: 1, below: 0), and only a run of FE makes it read on.
class BytesToLimbs {
 public:
  BytesToLimbs(std::uint64_t size, const ByteReader& read) : size_(size), full_(size / 8), read_(read) {}

  // The value's length in bits; false if a read failed.
  bool bits(std::size_t& bits) {
    const std::size_t top = static_cast<std::size_t>(size_ % 8);
    mp_limb_t carry = 0, limb = 0;
    std::size_t limbs = full_;
    if (!carry_into(full_, carry)) return false;
    if (top) {
      std::uint8_t b[8];
      if (!read_(0, top, b)) return false;
      limb = load_be(b, top) + ones(top) + carry;
      ++limbs;
    } else if (carry) {
      limb = carry;
      ++limbs;
    } else {
      // The top limb is a full one: its bytes and the carry into it.
      std::uint8_t b[8];
      if (!read_(0, 8, b) || !carry_into(full_ - 1, carry)) return false;
      limb = byte_order::load_big(b) + kOnes + carry;  // no carry out of it: it is the top
    }
    bits = 64 * (limbs - 1) + static_cast<std::size_t>(64 - __builtin_clzll(limb));
    return true;
  }

  // to[0, count) = limbs [first, first + count), first at least one below
  // the last stretch's end.
  bool limbs(std::size_t first, std::size_t count, std::uint64_t* to) {
    if (count == 0) return true;
    assert(first + 1 >= next_ || next_ == 0);
    std::size_t at = 0;
    if (first + 1 == next_) {
      to[at++] = last_;
      ++first;
      --count;
    }
    assert(first == next_);
    const std::size_t end = first + count;
    // The full limbs' bytes, read at once into to, then each limb's word
    // reversed into its place and carried.
    const std::size_t full_end = std::min<std::size_t>(end, full_);
    if (first < full_end) {
      const std::size_t m = full_end - first;
      auto* bytes = reinterpret_cast<std::uint8_t*>(to + at);
      if (!read_(size_ - 8 * std::uint64_t{full_end}, 8 * m, bytes)) return false;
      std::reverse(to + at, to + at + m);
      for (std::size_t k = 0; k < m; ++k) {
        const mp_limb_t w = byte_order::load_big(to + at + k);
        mp_limb_t sum = w + kOnes;
        mp_limb_t c = sum < w;
        sum += carry_;
        c += sum < carry_;
        to[at + k] = sum;
        carry_ = c;
      }
      at += m;
    }
    // The top limb (the first bytes, or the carry out of the full ones),
    // and zeros past it.
    for (std::size_t k = std::max(first, full_end); k < end; ++k) {
      mp_limb_t limb = 0;
      if (k == full_) {
        const std::size_t top = static_cast<std::size_t>(size_ % 8);
        std::uint8_t b[8];
        if (top && !read_(0, top, b)) return false;
        limb = (top ? load_be(b, top) + ones(top) : 0) + carry_;
      }
      to[at++] = limb;
    }
    next_ = end;
    last_ = to[at - 1];
    return true;
  }

 private:
  // Whether the bytes below limb k carry into it (k <= full_).
  bool carry_into(std::size_t k, mp_limb_t& carry) {
    carry = 0;
    if (k == 0) return true;
    const std::uint64_t from = size_ - 8 * std::uint64_t{k};
    std::uint8_t piece[4096];
    for (std::uint64_t at = from; at < size_;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, size_ - at));
      if (!read_(at, n, piece)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        const bool last = at + i + 1 == size_;
        const std::uint8_t want = last ? 0xFF : 0xFE;
        if (piece[i] != want) {
          carry = piece[i] > want;
          return true;
        }
        if (last) carry = 1;
      }
      at += n;
    }
    return true;
  }

  const std::uint64_t size_;
  const std::size_t full_;
  const ByteReader& read_;
  std::size_t next_ = 0;  // the next limb to make, and the carry into it
  mp_limb_t carry_ = 0;
  mp_limb_t last_ = 0;  // limb next_ - 1
};

}  // namespace

bool number_to_decimal(std::uint64_t size, const ByteReader& read, const DigitWriter& write,
                       const ConversionControl& control) {
  if (size == 0) return true;
  BytesToLimbs limbs(size, read);
  std::size_t bits = 0;
  if (!limbs.bits(bits)) return false;
  return limbs_to_digit_pieces(
      bits, [&](std::size_t first, std::size_t count, std::uint64_t* to) { return limbs.limbs(first, count, to); },
      write, tree_control(control));
}


namespace {

// The bytes of V, kept in a store, from the top (limb_bytes.h): its length
// n from its top limbs, then P = V - R(n) a stretch of limbs at a time,
// each stretch's bytes written in order.  A stretch's limbs are taken from
// the bottom with the borrow into its lowest, which is 1 exactly when the
// limbs below it, as a number, are less than as many of kOnes: the first
// of them from the top that is not kOnes says so.  A run of kOnes (the
// bytes of a file of 00) is scanned once: the stretches below its top
// within it share its answer.
class StoredToBytes {
 public:
  explicit StoredToBytes(const StoredLimbs& v) : v_(v) {}

  bool write(const ByteWriter& write) {
    const std::size_t n = v_.size();
    const mp_limb_t top = limb(n - 1);
    const std::size_t top_bytes = static_cast<std::size_t>(71 - __builtin_clzll(top)) / 8;
    std::uint64_t length = 8 * std::uint64_t{n - 1} + top_bytes;
    // V against R(length), from the top: less, and its length is one less.
    for (std::size_t k = n; k-- > 0;) {
      const mp_limb_t r = k == n - 1 ? ones(top_bytes) : kOnes, w = limb(k);
      if (w != r) {
        if (w < r) --length;
        break;
      }
    }
    const std::size_t full = static_cast<std::size_t>(length / 8), part = static_cast<std::size_t>(length % 8);
    // The first bytes: the limb above the full ones (nothing above it is
    // left once R(length) is taken away).
    if (part) {
      const mp_limb_t p = limb(full) - ones(part) - borrow_into(full);
      std::uint8_t first[8];
      for (std::size_t i = 0; i < part; ++i) first[i] = static_cast<std::uint8_t>(p >> (8 * (part - 1 - i)));
      if (!write(first, part)) return false;
    }
    constexpr std::size_t kStretch = std::size_t{1} << 17;  // limbs
    std::vector<std::uint64_t> limbs(std::min(full, kStretch));
    std::vector<std::uint8_t> bytes(8 * limbs.size());
    for (std::size_t hi = full; hi > 0;) {
      const std::size_t lo = hi - std::min(hi, kStretch), count = hi - lo;
      v_.read(lo, count, limbs.data());
      mp_limb_t borrow = borrow_into(lo);
      for (std::size_t k = 0; k < count; ++k) {
        const mp_limb_t w = limbs[k];
        mp_limb_t d = w - kOnes;
        mp_limb_t b = w < kOnes;
        b += d < borrow;
        d -= borrow;
        borrow = b;
        byte_order::store_big(bytes.data() + 8 * (count - 1 - k), d);
      }
      if (!write(bytes.data(), 8 * count)) return false;
      hi = lo;
    }
    return true;
  }

 private:
  mp_limb_t limb(std::size_t k) const {
    mp_limb_t w;
    v_.read(k, 1, &w);
    return w;
  }

  // Whether the limbs below k, as a number, are less than k of kOnes;
  // asked with k never rising.
  mp_limb_t borrow_into(std::size_t k) {
    if (k >= run_lo_ && k <= run_hi_) return run_borrow_;
    constexpr std::size_t kPiece = 4096;
    std::uint64_t w[kPiece];
    run_hi_ = k;
    for (std::size_t hi = k; hi > 0;) {
      const std::size_t lo = hi - std::min(hi, kPiece);
      v_.read(lo, hi - lo, w);
      for (std::size_t j = hi; j-- > lo;) {
        if (w[j - lo] != kOnes) {
          run_lo_ = j + 1;
          run_borrow_ = w[j - lo] < kOnes;
          return run_borrow_;
        }
      }
      hi = lo;
    }
    run_lo_ = 0;
    run_borrow_ = 0;  // all of them kOnes: equal, nothing to borrow
    return run_borrow_;
  }

  const StoredLimbs& v_;
  // The limbs [run_lo_, run_hi_) are kOnes and those below decide as
  // run_borrow_ says.
  std::size_t run_lo_ = 1, run_hi_ = 0;
  mp_limb_t run_borrow_ = 0;
};

}  // namespace

bool limb_bytes::write_stored(const StoredLimbs& v, const ByteWriter& write) { return StoredToBytes(v).write(write); }
