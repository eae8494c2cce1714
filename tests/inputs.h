// What the unit tests share: byte strings written out by hand, their hex
// spelling for failure messages, GMP's decimal of a number, and the seeded
// random inputs biased toward the hard cases.

#ifndef ZOLT_TESTS_INPUTS_H
#define ZOLT_TESTS_INPUTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "byte_number.h"
#include "oracle.h"

namespace test {

inline ByteNumber bytes(std::initializer_list<int> list) {
  ByteNumber out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline std::string hex(const ByteNumber& n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : n) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "(empty)" : out;
}

inline std::string oracle_decimal(const ByteNumber& n) {
  oracle::Mpz v;
  oracle::value_of(n, v.get());
  return oracle::decimal_of(v.get());
}

// ---------------------------------------------------------------------------
// Random inputs, biased toward what the carries and the length rule find
// hard: runs of 00 and FF, lengths around limb and length boundaries, and
// operands of very different lengths.

class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::size_t length(std::size_t max) {
    static const std::size_t kBoundaries[] = {0,  1,  2,  3,  7,  8,   9,   15,  16,  17,  23,  24,  25,  31,
                                              32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 511, 512, 513};
    std::size_t n = below(3) == 0 ? below(max + 1) : kBoundaries[below(std::size(kBoundaries))];
    return std::min(n, max);
  }

  std::uint8_t byte(int style) {
    switch (style) {
      case 0:
        return 0x00;
      case 1:
        return 0xFF;
      case 2:
        return below(2) ? 0x00 : 0xFF;
      default:
        return static_cast<std::uint8_t>(below(256));
    }
  }

  // Uniform bytes, all 00, all FF, runs of 00 and FF, or random bytes with
  // long runs of 00 or FF.
  ByteNumber number(std::size_t max) {
    ByteNumber n(length(max));
    const int style = static_cast<int>(below(6));
    std::size_t i = 0;
    while (i < n.size()) {
      const std::size_t run = 1 + below(style >= 4 ? 40 : 8);
      const int s = style < 3 ? style : style == 3 ? 3 : static_cast<int>(below(4));
      for (std::size_t k = 0; k < run && i < n.size(); ++k) n[i++] = byte(s);
    }
    if (!n.empty() && below(4) == 0) n[below(n.size())] = static_cast<std::uint8_t>(below(256));
    return n;
  }

  // Digits with leading zeros now and then; 10^k and 10^k - 1 around limb widths.
  std::string decimal(std::size_t max) {
    const std::size_t len = length(max);
    std::string t;
    switch (below(4)) {
      case 0:
        t.assign(len, '0');
        if (len) t[0] = '1';
        break;
      case 1:
        t = std::string(len, '9');
        break;
      default:
        for (std::size_t i = 0; i < len; ++i) t += static_cast<char>('0' + below(10));
    }
    if (below(5) == 0) t.insert(0, below(4), '0');
    return t;
  }

  // Any bytes, mostly digits.
  std::string text(std::size_t max) {
    std::string t = decimal(max);
    for (std::size_t k = below(4); k > 0; --k) {
      const char c = below(2) ? static_cast<char>(below(256)) : "-+ \n\x80\xff"[below(6)];
      t.insert(below(t.size() + 1), 1, c);
    }
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

constexpr std::uint64_t kSeed = 20261222;

}  // namespace test

#endif  // ZOLT_TESTS_INPUTS_H
