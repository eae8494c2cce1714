// Byte strings as natural numbers, and their exact arithmetic.
//
// A ByteNumber b[0] .. b[n-1] is a numeral in bijective base 256, most
// significant byte first: byte b stands for the digit b + 1, so digits run
// from 1 to 256 and there is no zero digit.  The empty string is 0.
//
//     value(b) = sum over i of (b[i] + 1) * 256^(n-1-i)
//
// Every byte string is exactly one natural number and every natural number
// exactly one byte string; a shorter string is always the smaller number.
// Equivalently, n bytes are worth their plain big-endian value plus
//
//     R(n) = (256^n - 1) / 255 = 0x01 01 ... 01   (n bytes of 01),
//
// and going back, the length of a value V is the n with R(n) <= V < R(n+1).
//
//     value   bytes          value           bytes
//     0       (empty)        257             00 00
//     1       00             512             00 FF
//     256     FF             256*257 + 1     00 00 00
//
// The functions never print, open files or keep state between calls.  Each
// reads its operands and rebuilds or modifies one in place; an output
// parameter may be the same object as an input.
//
// Out of memory.  The results (out, and a growing a) get their storage from
// operator new on the calling thread, and fail as it fails: the new-handler
// is called, and without one std::bad_alloc is thrown.  A conversion's other
// storage, GMP's included and on any of its threads, comes from
// memory.h once byte_number_setup() has run: the new-handler is called until
// memory turns up, and without one the process aborts.  A handler that ends
// the process must be safe to enter from several threads at once.

#ifndef ZOLT_BYTE_NUMBER_H
#define ZOLT_BYTE_NUMBER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using ByteNumber = std::vector<std::uint8_t>;

// ASCII digits '0'..'9', most significant first, no leading zeros.  Zero is
// the empty text, never "0".
using DecimalText = std::string;

// The engine's thresholds (its conversion_tuning.h), for tests and
// benchmarks.
struct ConversionTuning;

// How the conversions below run, on how many threads, reporting their
// progress where; their results never depend on it.
struct ConversionControl {
  // Threads at most, the calling one included; 0 means one per CPU the
  // process may run on.
  unsigned threads = 0;
  // When set, receives the share of a conversion done, in parts per
  // million, from its threads while it runs; it stays below 1000000.
  std::atomic<std::uint32_t>* progress = nullptr;
  // Null: the engine's built-in thresholds.
  const ConversionTuning* tuning = nullptr;
};

// out = the number that text denotes.  A text of digits has its decimal
// meaning, leading zeros included ("", "0" and "000" are 0; "007" is 7).
// Any other byte is taken as a digit anyway: reading the text left to right,
// each character c turns the value X built so far into 10*X + d, where d is
// c as a signed 8-bit code minus 48 ('-' is -3, 'a' is 49, 0xFF is -49).
// When that is not a positive number the result is folded back into X's own
// length: 0 for an empty X, 10*X + d + 256 for a one-byte X (the only other
// case where it can happen).  The text is not validated; the rule makes every
// text denote exactly one number.
void decimal_to_number(std::string_view text, ByteNumber& out, const ConversionControl& control = {});

// A text of decimal digits held as it comes, in base 10^19: 8 bytes for
// every 19 digits, where a DecimalText takes 19 (a count of 160 MB in 68
// MB).  Made for the number of digits to come, it is given exactly that
// many, most significant first, a run at a time, and decimal_to_number
// converts it, giving its storage back before the conversion's long work.
// Its storage is a conversion's (see "Out of memory" above).
class DecimalDigits {
 public:
  DecimalDigits() = default;
  explicit DecimalDigits(std::uint64_t digits);
  DecimalDigits(DecimalDigits&& other) noexcept;
  DecimalDigits& operator=(DecimalDigits&& other) noexcept;
  ~DecimalDigits();
  DecimalDigits(const DecimalDigits&) = delete;
  DecimalDigits& operator=(const DecimalDigits&) = delete;

  // Appends the digits p[0, n), each '0'..'9'; false, appending none, if
  // they are more than the room left.
  bool append(const char* p, std::size_t n);
  // The digits appended so far, and those it was made for.
  std::uint64_t size() const { return size_; }
  std::uint64_t room() const { return room_; }

 private:
  friend std::uint64_t* release_words(DecimalDigits& digits, std::uint64_t& words);
  std::uint64_t* words_ = nullptr;  // ceil(room / 19), least significant first
  std::uint64_t room_ = 0, size_ = 0;
  // The word being filled (the top one first, words_[0] last), the digits
  // it still takes, and its value so far.
  std::uint64_t word_ = 0;
  std::size_t in_word_ = 0;
  std::uint64_t partial_ = 0;
};

// out = the number of digits, which holds all the digits it was made for;
// digits is left empty.
void decimal_to_number(DecimalDigits&& digits, ByteNumber& out, const ConversionControl& control = {});
// The bytes of the number of digits plus addend's handed to `write` a
// piece at a time, first to last, never held whole where the conversion
// streams (ConversionControl's store); digits is left empty.  False once
// write returns false, nothing more written then.
using ByteWriter = std::function<bool(const std::uint8_t* bytes, std::size_t n)>;
bool decimal_to_number(DecimalDigits&& digits, const ByteNumber& addend, const ByteWriter& write,
                       const ConversionControl& control = {});

// out = the DecimalText of number's value.
void number_to_decimal(const ByteNumber& number, DecimalText& out, const ConversionControl& control = {});
// The same, for a number that is not needed afterwards: number is left
// empty, and its storage is given back before the conversion's long work.
void number_to_decimal(ByteNumber&& number, DecimalText& out, const ConversionControl& control = {});
// The same digits handed to `write` a piece at a time, first to last (a
// few MiB each), never held whole; number is left empty as above.  When
// write returns false nothing more is written, and the result is false.
using DigitWriter = std::function<bool(const char* digits, std::size_t n)>;
bool number_to_decimal(ByteNumber&& number, const DigitWriter& write, const ConversionControl& control = {});
// The same for a number of `size` bytes that is not held: its bytes [offset,
// offset + n) read into `to` by read as the conversion needs them, in long
// stretches from its end towards its start (a few bytes near the start
// first, for its length in bits), and held whole only when the conversion
// does not stream (ConversionControl's store).  False when read (which
// says why) or write does.
using ByteReader = std::function<bool(std::uint64_t offset, std::size_t n, std::uint8_t* to)>;
bool number_to_decimal(std::uint64_t size, const ByteReader& read, const DigitWriter& write,
                       const ConversionControl& control = {});

// a = a + b.
void number_add(ByteNumber& a, const ByteNumber& b);

// If a >= b: a = a - b and the result is true.  Otherwise a becomes the empty
// number and the result is false.
bool number_subtract(ByteNumber& a, const ByteNumber& b);

// Once per process, on the main thread, before any other thread starts and
// before any conversion: routes the conversions' storage through memory.h
// (see "Out of memory" above).  The functions work without it, but then
// GMP's own allocator aborts when memory runs out.
void byte_number_setup();

#endif  // ZOLT_BYTE_NUMBER_H
