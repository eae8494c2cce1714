// Numbers in base 10^19: arrays of 64-bit words, least significant first,
// each word a digit below 10^19 (19 decimal digits fit a word, and 10^19 <
// 2^64 < 10^20).  What the conversions need of them beside the transform
// product: a small product, and the way to and from digit characters.

#ifndef ZOLT_DECIMAL_WORDS_H
#define ZOLT_DECIMAL_WORDS_H

#include <cstddef>
#include <cstdint>

#include "engine_common.h"

namespace decimal {

constexpr std::uint64_t kBase = 10000000000000000000u;  // 10^19
constexpr std::size_t kDigitsPerWord = 19;

// Division by 10^19 of a two-word number hi 2^64 + lo with hi < 10^19,
// by a precomputed reciprocal (10^19 has its top bit set, so no shift is
// needed).
class Divisor {
 public:
  // q, r with hi 2^64 + lo = q 10^19 + r, 0 <= r < 10^19.
  void divide(std::uint64_t hi, std::uint64_t lo, std::uint64_t& q, std::uint64_t& r) const {
    const u128 p = static_cast<u128>(hi) * v_ + ((static_cast<u128>(hi) + 1) << 64) + lo;
    std::uint64_t qh = static_cast<std::uint64_t>(p >> 64);
    const std::uint64_t ql = static_cast<std::uint64_t>(p);
    std::uint64_t rr = lo - qh * kBase;
    // rr > ql about half the time: taken without a branch.
    const std::uint64_t over = -static_cast<std::uint64_t>(rr > ql);
    qh += over;
    rr += over & kBase;
    if (rr >= kBase) {  // rare
      ++qh;
      rr -= kBase;
    }
    q = qh;
    r = rr;
  }

 private:
  // floor((2^128 - 1) / 10^19) - 2^64.
  static constexpr std::uint64_t v_ = 15581492618384294730u;
};

// r[0, rn) = r + a * b (or a * b without accumulate), modulo 10^(19 rn),
// by the schoolbook method: O(na nb), for small operands.  rn >= na + nb;
// r does not overlap a or b.
void multiply_basecase(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
                       const std::uint64_t* b, std::size_t nb, bool accumulate);

// The digits of the words w[0, n) with w[n - 1] != 0 (n >= 1), most
// significant first, the top word without leading zeros and every other one
// as 19 digits: writes them at out and returns how many.
std::size_t to_digits(const std::uint64_t* w, std::size_t n, char* out);

// The digit count to_digits gives for that top word and n.
std::size_t digit_count(std::uint64_t top, std::size_t n);

// The words w[0, n), most significant first, as 19 digits each, leading
// zeros included: n * 19 characters at out.
void to_whole_digits(const std::uint64_t* w, std::size_t n, char* out);

// w[0, ceil(len / 19)) = the words of the digit characters s[0, len)
// ('0' to '9', most significant first, leading zeros allowed).
void from_digits(const char* s, std::size_t len, std::uint64_t* w);

// The value of the digit characters s[0, len), len <= 19.
std::uint64_t word_of_digits(const char* s, std::size_t len);

}  // namespace decimal

#endif  // ZOLT_DECIMAL_WORDS_H
