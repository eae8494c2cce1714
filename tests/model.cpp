/*
 * Numbers are stored most significant byte first, a byte b counting as b + 1, so empty is 0 and
 * each value has one spelling. Conversions rework the whole result for each input item. Sum and
 * difference run from the last byte, passing a carry or borrow forward.
 */
#include "model.h"

#include <cassert>

namespace model {

// out = 10*out + digit, one character at a time, in base 256 with bijective
// digits; any byte counts, as its signed code minus 48.
void decimal_to_number(std::string_view text, ByteNumber& out) {
  out.clear();
  for (const char c : text) {
    int v = static_cast<signed char>(c) - 48;
    for (std::size_t i = out.size(); i-- > 0;) {
      v = v + 10 * (out[i] + 1);
      // Taking 1 off first keeps the stored digit in 1..256: v = 256 stores FF and carries 0.
      out[i] = static_cast<std::uint8_t>((v - 1) & 0xFF);
      v = (v - 1) >> 8;  // floor division by 256
    }
    if (v > 0) out.insert(out.begin(), static_cast<std::uint8_t>(v - 1));
  }
}

// out = 256*out + (b + 1), one byte at a time, on the decimal characters.
void number_to_decimal(const ByteNumber& number, DecimalText& out) {
  out.clear();
  for (const std::uint8_t b : number) {
    int v = b + 1;
    for (std::size_t i = out.size(); i-- > 0;) {
      v = v + 256 * (out[i] - '0');
      out[i] = static_cast<char>('0' + v % 10);
      v = v / 10;
    }
    while (v > 0) {
      out.insert(out.begin(), static_cast<char>('0' + v % 10));
      v = v / 10;
    }
  }
}

void number_add(ByteNumber& a, const ByteNumber& b) {
  const ByteNumber right = b;  // b may be a itself
  long i = static_cast<long>(a.size()) - 1;
  long j = static_cast<long>(right.size()) - 1;
  int carry = 0;
  for (;;) {
    const int x = i >= 0 ? a[static_cast<std::size_t>(i)] + 1 : 0;
    const int y = j >= 0 ? right[static_cast<std::size_t>(j)] + 1 : 0;
    int s = x + y + carry;
    // A present byte adds at least 1, so 0 means both operands and the carry are used up.
    if (s == 0) break;
    s = s - 1;
    const auto byte = static_cast<std::uint8_t>(s & 0xFF);
    carry = s >> 8;
    if (i >= 0) {
      a[static_cast<std::size_t>(i)] = byte;
    } else {
      a.insert(a.begin(), byte);
    }
    i = i - 1;
    j = j - 1;
  }
}

bool number_subtract(ByteNumber& a, const ByteNumber& b) {
  const ByteNumber right = b;  // b may be a itself
  if (a.size() < right.size()) {
    a.clear();
    return false;
  }
  if (a.empty()) return true;
  int borrow = 0;
  long j = static_cast<long>(right.size()) - 1;
  for (long i = static_cast<long>(a.size()) - 1; i >= 0; --i, --j) {
    const int y = j >= 0 ? right[static_cast<std::size_t>(j)] + 1 : 0;
    const int d = borrow + (a[static_cast<std::size_t>(i)] + 1) - y;
    a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((d - 1) & 0xFF);
    // d can fall to -257, so the borrow reaches -2 at worst.
    borrow = (d - 1) >> 8;
  }
  if (borrow == 0) return true;
  assert(borrow <= 0);
  for (;;) {
    // The leftover borrow falls on the top byte. 257 - 1 leaves FF FF and -1: v is 0, and dropping
    // the top gives FF, 256. A top of FE gives v = -1, which the next byte must absorb.
    const int v = borrow * 256 + (a[0] + 1);
    if (v == 0) {
      a.erase(a.begin());
      return true;
    }
    if (v == -1) {
      a.erase(a.begin());
      if (a.empty()) return false;
      borrow = -1;
      continue;
    }
    a.clear();
    return false;
  }
}

}  // namespace model
