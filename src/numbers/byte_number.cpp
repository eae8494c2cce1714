// Byte strings as natural numbers: the mapping between bytes and binary
// limbs, the two conversions as thin entries over the radix engine, and the
// in-place bijective addition and subtraction.

#include "byte_number.h"

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "byte_order.h"
#include "conversion_tuning.h"
#include "decimal_words.h"
#include "limb_bytes.h"
#include "memory.h"
#include "mpz.h"
#include "radix.h"

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == 8,
              "the byte <-> limb loops assume 64-bit limbs without nails");

TreeControl limb_bytes::tree_control(const ConversionControl& control) {
  TreeControl c;
  c.threads = control.threads;
  c.progress = control.progress;
  if (control.tuning) c.tuning = *control.tuning;
  return c;
}

namespace {

using limb_bytes::tree_control;

// ---------------------------------------------------------------------------
// Bytes <-> plain binary (limb_bytes.h): adding R is adding 1 to every byte
// as a digit, done a limb at a time with one carry.

using limb_bytes::kOnes;
using limb_bytes::load_be;
using limb_bytes::ones;


// A word compared with 00 or FF repeated, or made of one of them: in
// memory's order, which cannot show.
std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

void store_word(std::uint8_t* p, std::uint64_t w) { std::memcpy(p, &w, 8); }

// Limbs that bytes_to_limbs may write for n bytes.
std::size_t limbs_for_bytes(std::size_t n) { return n / 8 + 2; }

// {rp, result} = the value of the n bytes at p, normalized (top limb non-zero,
// or size 0 for n == 0).
mp_size_t bytes_to_limbs(const std::uint8_t* p, std::size_t n, mp_limb_t* rp) {
  const std::size_t full = n / 8, top = n % 8;
  const std::uint8_t* limb_end = p + n;
  mp_limb_t carry = 0;
  for (std::size_t k = 0; k < full; ++k) {
    limb_end -= 8;
    const mp_limb_t w = byte_order::load_big(limb_end);
    mp_limb_t s = w + kOnes;
    mp_limb_t c = s < w;
    s += carry;
    c += s < carry;
    rp[k] = s;
    carry = c;  // 0 or 1
  }
  std::size_t size = full;
  if (top) {
    // top bytes < 256^top and ones(top) + 1 < 256^top: no carry out.
    rp[size++] = load_be(p, top) + ones(top) + carry;
  } else if (carry) {
    rp[size++] = carry;
  }
  // V >= R(n) has at least n bytes, so the top limb is never zero.
  assert(size == 0 || rp[size - 1] != 0);
  return static_cast<mp_size_t>(size);
}

// out = the bytes whose value is {vp, vn} (normalized).  The length n is the
// one with R(n) <= V < R(n+1): V has nb bytes in plain binary, and as R(nb) <
// 256^(nb-1) * 1.004, n is nb when V >= R(nb) and nb - 1 otherwise.
void limbs_to_bytes(const mp_limb_t* vp, mp_size_t vn, ByteNumber& out) {
  if (vn == 0) {
    out.clear();
    return;
  }
  const std::size_t limbs = static_cast<std::size_t>(vn);
  const std::size_t top_bytes = (71 - static_cast<std::size_t>(__builtin_clzll(vp[limbs - 1]))) / 8;
  std::size_t n = 8 * (limbs - 1) + top_bytes;
  // Compare V with R(nb), which has as many limbs as V, from the top.
  for (std::size_t k = limbs; k-- > 0;) {
    const mp_limb_t r = k == limbs - 1 ? ones(top_bytes) : kOnes;
    if (vp[k] != r) {
      if (vp[k] < r) --n;
      break;
    }
  }
  // P = V - R(n) < 256^n, stored as exactly n big-endian bytes.
  out.resize(n);
  const std::size_t full = n / 8, top = n % 8;
  std::uint8_t* limb_end = out.data() + n;
  mp_limb_t borrow = 0;
  for (std::size_t k = 0; k < limbs; ++k) {
    const mp_limb_t r = k < full ? kOnes : k == full ? ones(top) : 0;
    const mp_limb_t v = vp[k];
    mp_limb_t d = v - r;
    mp_limb_t b = v < r;
    b += d < borrow;
    d -= borrow;
    borrow = b;
    if (k < full) {
      limb_end -= 8;
      byte_order::store_big(limb_end, d);
    } else if (k == full) {
      for (std::size_t i = top; i-- > 0; d >>= 8) out[i] = static_cast<std::uint8_t>(d);
      assert(d == 0);  // P < 256^n: nothing above the top byte
    } else {
      assert(d == 0);
    }
  }
  assert(borrow == 0);  // V >= R(n)
}

// ---------------------------------------------------------------------------
// Texts that are not all digits.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether every character of text is a digit; a block at a time, without a
// branch inside, so that many bytes are compared at once (a scan that
// stops at the first other character compares one byte at a time, and
// costs more than reading the count).
bool all_digits(std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    const std::size_t end = std::min(text.size(), at + kBlock);
    unsigned char other = 0;
    for (std::size_t i = at; i < end; ++i) other |= static_cast<unsigned char>(text[i] - '0') > 9;
    if (other) return false;
  }
  return true;
}

// x = 10*x + d for a non-digit character whose code, as a signed byte, is
// d + 48; folded into x's own length when that is not positive.
void apply_character(mpz_ptr x, long d) {
  if (mpz_sgn(x) == 0) {
    if (d > 0) mpz_set_ui(x, static_cast<unsigned long>(d));
    return;
  }
  mpz_mul_ui(x, x, 10);
  if (d >= 0) {
    mpz_add_ui(x, x, static_cast<unsigned long>(d));
  } else {
    mpz_sub_ui(x, x, static_cast<unsigned long>(-d));
  }
  // 10*x + d >= 10 - 176, and only a one-byte x (1..256) can get here, whose
  // bytes wrap modulo 256.
  if (mpz_sgn(x) <= 0) mpz_add_ui(x, x, 256);
}

// x = the number the text denotes: digit runs converted whole, each other
// character applied on its own.
void text_to_binary(std::string_view text, mpz_ptr x, const TreeControl& control) {
  Mpz run, scale;
  mpz_set_ui(x, 0);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      apply_character(x, static_cast<signed char>(text[i]) - 48L);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    digits_to_binary(text.substr(i, j - i), run.get(), control);
    if (mpz_sgn(x) != 0) {
      mpz_ui_pow_ui(scale.get(), 10, j - i);
      mpz_mul(x, x, scale.get());
    }
    mpz_add(x, x, run.get());
    i = j;
  }
}

}  // namespace

void decimal_to_number(std::string_view text, ByteNumber& out, const ConversionControl& control) {
  Mpz x;
  if (all_digits(text)) {
    digits_to_binary(text, x.get(), tree_control(control));
  } else {
    text_to_binary(text, x.get(), tree_control(control));
  }
  limbs_to_bytes(mpz_limbs_read(x.get()), static_cast<mp_size_t>(x.size()), out);
}

namespace {

std::uint64_t words_for(std::uint64_t digits) { return (digits + 18) / 19; }

}  // namespace

// Digit i (from the top, i < room) belongs to word (room - 1 - i) / 19, the
// top word taking what is left over the whole words below it.
DecimalDigits::DecimalDigits(std::uint64_t digits)
    : words_(static_cast<std::uint64_t*>(allocate(std::max<std::uint64_t>(words_for(digits), 1) * 8))),
      room_(digits),
      word_(words_for(digits) - (digits > 0)),
      in_word_(digits > 0 ? static_cast<std::size_t>((digits - 1) % 19 + 1) : 0) {}

DecimalDigits::DecimalDigits(DecimalDigits&& other) noexcept { *this = std::move(other); }

DecimalDigits& DecimalDigits::operator=(DecimalDigits&& other) noexcept {
  std::swap(words_, other.words_);
  std::swap(room_, other.room_);
  std::swap(size_, other.size_);
  std::swap(word_, other.word_);
  std::swap(in_word_, other.in_word_);
  std::swap(partial_, other.partial_);
  return *this;
}

DecimalDigits::~DecimalDigits() {
  if (words_) release(words_, std::max<std::uint64_t>(words_for(room_), 1) * 8);
}

bool DecimalDigits::append(const char* p, std::size_t n) {
  if (n > room_ - size_) return false;
  size_ += n;
  while (n > 0) {
    if (in_word_ == 19 && n >= 19) {
      // Whole words, one after another.
      const std::size_t whole = n / 19;
      for (std::size_t k = 0; k < whole; ++k) words_[word_ - k] = decimal::word_of_digits(p + 19 * k, 19);
      word_ -= whole;  // past words_[0] only when the room is full
      p += 19 * whole;
      n -= 19 * whole;
      continue;
    }
    const std::size_t take = std::min(in_word_, n);
    std::uint64_t scale = 1;
    for (std::size_t j = 0; j < take; ++j) scale *= 10;
    partial_ = partial_ * scale + decimal::word_of_digits(p, take);
    p += take;
    n -= take;
    in_word_ -= take;
    if (in_word_ == 0) {
      words_[word_--] = partial_;
      partial_ = 0;
      in_word_ = 19;
    }
  }
  return true;
}

// The words of digits, all appended, which the caller releases (through the
// engine): digits is left empty.
std::uint64_t* release_words(DecimalDigits& digits, std::uint64_t& words) {
  assert(digits.size_ == digits.room_);
  DecimalDigits held(std::move(digits));
  words = words_for(held.room_);
  std::uint64_t* w = held.words_;
  held.words_ = nullptr;
  return w;
}

void decimal_to_number(DecimalDigits&& digits, ByteNumber& out, const ConversionControl& control) {
  Mpz x;
  // The words are the engine's to release, as soon as it no longer needs them.
  std::uint64_t words = 0;
  std::uint64_t* w = release_words(digits, words);
  words_to_binary(w, static_cast<std::size_t>(words), x.get(), tree_control(control));
  limbs_to_bytes(mpz_limbs_read(x.get()), static_cast<mp_size_t>(x.size()), out);
}

namespace {

void bytes_to_binary(const ByteNumber& number, Mpz& v) {
  const mp_size_t vn = bytes_to_limbs(number.data(), number.size(),
                                      mpz_limbs_write(v.get(), static_cast<mp_size_t>(limbs_for_bytes(number.size()))));
  mpz_limbs_finish(v.get(), vn);
}

}  // namespace

bool decimal_to_number(DecimalDigits&& digits, const ByteNumber& addend, const ByteWriter& write,
                       const ConversionControl& control) {
  Mpz x, a;
  bytes_to_binary(addend, a);
  std::uint64_t words = 0;
  std::uint64_t* w = release_words(digits, words);
  std::unique_ptr<StoredLimbs> stored;
  words_to_stored_binary(w, static_cast<std::size_t>(words), x.get(), stored, tree_control(control));
  if (stored && a.size() + 1 < stored->room()) {
    // Their sum has a limb more than the longer at most.
    if (a.size()) stored->add(mpz_limbs_read(a.get()), a.size());
    return stored->size() == 0 || limb_bytes::write_stored(*stored, write);
  }
  if (stored) {
    // An addend as long as the number (an input held whole, longer than
    // its count): the sum is held, as the addend is.
    const std::size_t n = stored->size();
    stored->read(0, n, mpz_limbs_write(x.get(), static_cast<mp_size_t>(std::max<std::size_t>(n, 1))));
    mpz_limbs_finish(x.get(), static_cast<mp_size_t>(n));
    stored.reset();
  }
  mpz_add(x.get(), x.get(), a.get());
  ByteNumber out;
  limbs_to_bytes(mpz_limbs_read(x.get()), static_cast<mp_size_t>(x.size()), out);
  return out.empty() || write(out.data(), out.size());
}

void number_to_decimal(const ByteNumber& number, DecimalText& out, const ConversionControl& control) {
  Mpz v;
  bytes_to_binary(number, v);
  binary_to_digits(v.get(), out, tree_control(control));
}

void number_to_decimal(ByteNumber&& number, DecimalText& out, const ConversionControl& control) {
  Mpz v;
  bytes_to_binary(number, v);
  ByteNumber().swap(number);
  binary_to_digits(v.get(), out, tree_control(control));
}

bool number_to_decimal(ByteNumber&& number, const DigitWriter& write, const ConversionControl& control) {
  Mpz v;
  bytes_to_binary(number, v);
  ByteNumber().swap(number);
  return binary_to_digit_pieces(v.get(), write, tree_control(control));
}

void byte_number_setup() { route_allocations(); }

void number_add(ByteNumber& a, const ByteNumber& b) {
  // a and b may be one object: then both have the same length, every position
  // is read before it is written, and a only grows after the pass.
  const std::size_t la = a.size(), lb = b.size();
  // Positions [0, missing) are past a's top digit: they hold no digit (value
  // 0, not 1) until written.  One insertion, not one per position.
  const std::size_t missing = la < lb ? lb - la : 0;
  if (missing) a.insert(a.begin(), missing, 0);
  unsigned carry = 0;  // 0, 1 or 2: the largest sum is 256 + 256 + 2
  std::size_t i = a.size(), j = lb;
  while (i > 0) {
    if (i <= missing && carry == 0) {
      // Past a's top digit with nothing carried: each position is b's digit
      // as it is (0 + (b + 1) - 1), and j == i there.
      std::memcpy(a.data(), b.data(), i);
      return;
    }
    if (j == 0) {
      if (carry == 0) return;  // b used up and nothing carried: the rest stands
      // A carry of 1 turns FF bytes into 00 and goes on: eight at a time.
      while (carry == 1 && i >= missing + 8 && load_word(&a[i - 8]) == ~std::uint64_t{0}) {
        store_word(&a[i - 8], 0);
        i -= 8;
      }
      if (i == 0) break;
    }
    --i;
    const unsigned y = j > 0 ? b[--j] + 1u : 0u;
    const unsigned x = i >= missing ? a[i] + 1u : 0u;
    const unsigned s = x + y + carry - 1;  // x + y + carry >= 1 here
    a[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  // A carry out of the top is one more leading digit: 1 -> 00, 2 -> 01.
  if (carry) a.insert(a.begin(), static_cast<std::uint8_t>(carry - 1));
}

bool number_subtract(ByteNumber& a, const ByteNumber& b) {
  if (a.size() < b.size()) {  // shorter is smaller
    a.clear();
    return false;
  }
  int carry = 0;  // the borrow: 0, -1 or -2
  std::size_t i = a.size(), j = b.size();
  while (i > 0) {
    if (j == 0) {
      if (carry == 0) return true;  // b used up, nothing borrowed: the rest stands
      // A borrow of 1 turns 00 bytes into FF and goes on: eight at a time.
      while (carry == -1 && i >= 8 && load_word(&a[i - 8]) == 0) {
        store_word(&a[i - 8], ~std::uint64_t{0});
        i -= 8;
      }
      if (i == 0) break;
    }
    --i;
    const int y = j > 0 ? b[--j] + 1 : 0;
    const int d = carry + (a[i] + 1) - y - 1;  // the new digit's value, minus 1
    a[i] = static_cast<std::uint8_t>(d);       // modulo 256, also when d < 0
    carry = d >> 8;                            // floor(d / 256)
  }
  if (carry == 0) return true;
  // clang-format off
  assert(carry<=0);
  // clang-format on
  // The top position holds carry*256 + (a[0] + 1).  At 0 it vanishes; at -1
  // it vanishes and lends -1 to the next one (so FE ... FE FF tops are
  // removed whole: 00 00 - 1 = FF); anything lower means a < b.
  std::size_t k = 0;
  int top = carry * 256 + a[0] + 1;
  while (top == -1) {
    if (++k == a.size()) {
      a.clear();
      return false;
    }
    top = a[k] + 1 - 256;
  }
  if (top != 0) {
    a.clear();
    return false;
  }
  a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k + 1));
  return true;
}
