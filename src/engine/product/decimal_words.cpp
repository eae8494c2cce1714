// Base-10^19 words: the schoolbook product and the digit characters.  See
// decimal_words.h.

#include "decimal_words.h"

#include <cstring>

#include "byte_order.h"

namespace decimal {
namespace {

// "00" .. "99", for two digits at a time.
struct Pairs {
  char text[200];
  constexpr Pairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr Pairs kPairs;

// The low `count` digits of v (an even count), zero-filled, ending at end.
void write_pairs(std::uint64_t v, int count, char* end) {
  for (int i = 0; i < count; i += 2) {
    end -= 2;
    std::memcpy(end, kPairs.text + 2 * (v % 100), 2);
    v /= 100;
  }
}

}  // namespace

// Column k of the product is sum a_i b_j over i + j = k: at most min(na,
// nb) terms below 10^38 each, so below 2^192 as three words.  With r_k and
// the carry from column k - 1 (below 2^129) it is split by two divisions.
void multiply_basecase(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
                       const std::uint64_t* b, std::size_t nb, bool accumulate) {
  const Divisor d;
  std::uint64_t carry_hi = 0, carry_lo = 0;  // the carry, below 2^129
  for (std::size_t k = 0; k < rn; ++k) {
    u128 low = accumulate ? r[k] : 0;
    std::uint64_t top = 0;
    low += carry_lo;
    top += low < carry_lo;
    const std::size_t i0 = k + 1 > nb ? k + 1 - nb : 0, i1 = k + 1 < na ? k + 1 : na;
    for (std::size_t i = i0; i < i1; ++i) {
      const u128 p = static_cast<u128>(a[i]) * b[k - i];
      low += p;
      top += low < p;
    }
    // value = top 2^128 + low + carry_hi 2^64.
    std::uint64_t mid = static_cast<std::uint64_t>(low >> 64);
    const std::uint64_t lo = static_cast<std::uint64_t>(low);
    mid += carry_hi;
    top += mid < carry_hi;
    std::uint64_t q1, r1, q0, r0;
    d.divide(top, mid, q1, r1);  // top < 2^64 / 2 < 10^19
    d.divide(r1, lo, q0, r0);
    r[k] = r0;
    // carry = q1 2^64 + q0 (q1 is small: the column is below 2^(128 +
    // log2 min(na, nb) + 1)); q1 goes into the next column's middle word.
    carry_lo = q0;
    carry_hi = q1;
  }
}

std::size_t digit_count(std::uint64_t top, std::size_t n) {
  std::size_t digits = 1;
  for (std::uint64_t v = top; v >= 10; v /= 10) ++digits;
  return digits + (n - 1) * kDigitsPerWord;
}

std::size_t to_digits(const std::uint64_t* w, std::size_t n, char* out) {
  const std::size_t total = digit_count(w[n - 1], n), top_digits = total - (n - 1) * kDigitsPerWord;
  // The top word, without leading zeros.
  {
    char buf[20];
    std::uint64_t v = w[n - 1];
    for (std::size_t i = top_digits; i-- > 0; v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    std::memcpy(out, buf, top_digits);
  }
  to_whole_digits(w, n - 1, out + top_digits);
  return total;
}

void to_whole_digits(const std::uint64_t* w, std::size_t n, char* out) {
  // Each word: 19 digits, the first alone, then 9 pairs from the low 18 (v
  // mod 10^18 splits into two halves of 9 digits).
  char* p = out;
  for (std::size_t i = n; i-- > 0; p += kDigitsPerWord) {
    const std::uint64_t v = w[i];
    const std::uint64_t first = v / 1000000000000000000u, rest = v % 1000000000000000000u;
    p[0] = static_cast<char>('0' + first);
    const std::uint64_t high = rest / 1000000000u, low = rest % 1000000000u;
    // 9 digits each: one single, then four pairs.
    p[1] = static_cast<char>('0' + high / 100000000u);
    write_pairs(high % 100000000u, 8, p + 10);
    p[10] = static_cast<char>('0' + low / 100000000u);
    write_pairs(low % 100000000u, 8, p + 19);
  }
}

namespace {

// The value of the 8 digit characters at s, eight at once in one word: each
// step joins neighbouring fields, as digits, into fields twice as wide.
std::uint64_t eight_digits(const char* s) {
  // Byte i is s[i] - '0' (s[0] lowest).
  std::uint64_t v = byte_order::load_little(s) - 0x3030303030303030u;
  // Bytes 0, 2, 4, 6: 10 s[i] + s[i + 1] (at most 99: no field overflows).
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  // 16-bit fields 0 and 2: four digits each (at most 9999).
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  // The low 32 bits: all eight.
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
}

}  // namespace

std::uint64_t word_of_digits(const char* s, std::size_t len) {
  if (len == kDigitsPerWord) {
    std::uint64_t v = eight_digits(s) * 100000000000u + eight_digits(s + 8) * 1000u;
    return v + static_cast<std::uint64_t>(s[16] - '0') * 100 + static_cast<std::uint64_t>(s[17] - '0') * 10 +
           static_cast<std::uint64_t>(s[18] - '0');
  }
  std::uint64_t v = 0;
  for (std::size_t j = 0; j < len; ++j) v = v * 10 + static_cast<std::uint64_t>(s[j] - '0');
  return v;
}

void from_digits(const char* s, std::size_t len, std::uint64_t* w) {
  // Word i holds the digits [len - 19 (i + 1), len - 19 i); the top word
  // whatever is left.
  const std::size_t words = (len + kDigitsPerWord - 1) / kDigitsPerWord;
  for (std::size_t i = 0; i < words; ++i) {
    const std::size_t end = len - i * kDigitsPerWord;
    const std::size_t start = end > kDigitsPerWord ? end - kDigitsPerWord : 0;
    w[i] = word_of_digits(s + start, end - start);
  }
}

}  // namespace decimal
