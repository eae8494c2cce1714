// byte_number against hand-worked values, against the plain digit-by-digit
// model and against GMP integers computed independently from the bytes.

#include "byte_number.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inputs.h"
#include "model.h"
#include "oracle.h"
#include "tuned.h"

namespace {

using oracle::Mpz;
using test::bytes;
using test::hex;
using test::Inputs;
using test::kSeed;
using test::oracle_decimal;

// ---------------------------------------------------------------------------
// Hand-worked values.

struct ValueCase {
  const char* decimal;
  ByteNumber number;
};

// Values where the length changes, and the designed examples in between.
const ValueCase kWorkedValues[] = {
    {"", {}},
    {"1", bytes({0x00})},
    {"5", bytes({0x04})},
    {"256", bytes({0xFF})},
    {"257", bytes({0x00, 0x00})},
    {"262", bytes({0x00, 0x05})},
    {"512", bytes({0x00, 0xFF})},
    {"513", bytes({0x01, 0x00})},
    {"65792", bytes({0xFF, 0xFF})},        // 256 * 257, the largest two-byte number
    {"65793", bytes({0x00, 0x00, 0x00})},  // the smallest three-byte number
    {"16843009", bytes({0x00, 0x00, 0x00, 0x00})},
    {"72340172838076673", bytes({0, 0, 0, 0, 0, 0, 0, 0})},  // R(8): one full limb
    {"72340172838076672", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    {"18519084246547628289", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})},  // R(9) > 2^64
    {"18519084246547628288", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
};

TEST(ByteNumber, WorkedValuesBothWays) {
  for (const ValueCase& c : kWorkedValues) {
    SCOPED_TRACE(c.decimal);
    ByteNumber n;
    decimal_to_number(c.decimal, n);
    EXPECT_EQ(hex(n), hex(c.number));
    DecimalText t = "stale";
    number_to_decimal(c.number, t);
    EXPECT_EQ(t, c.decimal);
    EXPECT_EQ(oracle_decimal(c.number), c.decimal);  // the table itself
  }
}

// Count texts as typed: leading zeros, and characters that are not digits but
// still count, as their signed code minus 48 (worked out by hand).
const ValueCase kCountTextCases[] = {
    // Leading zeros vanish.
    {"0", {}},
    {"000", {}},
    {"007", bytes({0x06})},
    // On 0, a character worth 0 or less leaves 0; one worth more is its worth.
    {"-5", bytes({0x04})},        // '-' is -3
    {"\xff", {}},                 // -49
    {"a", bytes({0x30})},         // 49
    {"ab", bytes({0x01, 0x1B})},  // 490 + 50 = 540
    {"9:", bytes({0x63})},        // 90 + 10
    {"1-", bytes({0x06})},        // 10 - 3
    // A one-byte value that goes to 0 or below wraps within its byte: + 256.
    {"1\n", bytes({0xE3})},               // 10 - 38 = -28 -> 228
    {"1&", bytes({0xFF})},                // 10 - 10 = 0 -> 256
    {"17\x80", bytes({0xF9})},            // 170 - 176 = -6 -> 250
    {"18\x80", bytes({0x03})},            // 170 + 10 - 176 = 4: no wrap
    {"25\x80\x80", bytes({0x01, 0x33})},  // 250 - 176 = 74, 740 - 176 = 564
    // From two bytes on, 10*X + d is always positive.
    {"256\n", bytes({0x08, 0xD9})},  // 2560 - 38 = 2522
};

TEST(ByteNumber, CountTextsAsTyped) {
  for (const ValueCase& c : kCountTextCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.decimal)));
    ByteNumber n = bytes({0x42});  // stale content is replaced
    decimal_to_number(c.decimal, n);
    EXPECT_EQ(hex(n), hex(c.number));
    ByteNumber m;
    model::decimal_to_number(c.decimal, m);
    EXPECT_EQ(hex(m), hex(c.number));
  }
}

struct SumCase {
  ByteNumber a, b, sum;
};

const SumCase kSumCases[] = {
    {{}, {}, {}},
    {{}, bytes({0x04}), bytes({0x04})},
    {bytes({0x04}), {}, bytes({0x04})},
    {bytes({0xFF}), bytes({0x00}), bytes({0x00, 0x00})},                    // 256 + 1
    {bytes({0xFF}), bytes({0xFF}), bytes({0x00, 0xFF})},                    // 512
    {bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF}), bytes({0x01, 0x00, 0xFF})},  // carry 2 at the top
    {bytes({0xFF, 0xFF}), bytes({0x00}), bytes({0x00, 0x00, 0x00})},
    {bytes({0x00}), bytes({0xFF, 0xFF}), bytes({0x00, 0x00, 0x00})},  // b longer than a
    {bytes({0x00, 0x05}), bytes({0x06}), bytes({0x00, 0x0C})},        // 262 + 7
    // A carry through a whole word of FF, then out of the top.
    {ByteNumber(8, 0xFF), bytes({0x00}), ByteNumber(9, 0x00)},
};

TEST(ByteNumber, WorkedSums) {
  for (const SumCase& c : kSumCases) {
    SCOPED_TRACE(hex(c.a) + " + " + hex(c.b));
    ByteNumber a = c.a;
    number_add(a, c.b);
    EXPECT_EQ(hex(a), hex(c.sum));
  }
}

struct DifferenceCase {
  ByteNumber a, b;
  bool ok;
  ByteNumber difference;  // empty when refused
};

const DifferenceCase kDifferenceCases[] = {
    {{}, {}, true, {}},
    {bytes({0x00}), bytes({0x00}), true, {}},
    {bytes({0x07}), {}, true, bytes({0x07})},
    {bytes({0x00, 0x00}), bytes({0x00}), true, bytes({0xFF})},              // 257 - 1
    {bytes({0x01, 0x00}), bytes({0xFF}), true, bytes({0x00, 0x00})},        // 513 - 256
    {bytes({0x00, 0x00, 0x00}), bytes({0x00}), true, bytes({0xFF, 0xFF})},  // length drops
    // The digit pass leaves FE FF FF, borrow -1: the top two positions go.
    {bytes({0x00, 0x00, 0x00}), bytes({0xFF, 0x00}), true, bytes({0xFF})},
    {bytes({0x00, 0x05}), bytes({0x04}), true, bytes({0x00, 0x00})},  // 262 - 5
    {bytes({0x00, 0x05}), bytes({0x05}), true, bytes({0xFF})},        // 262 - 6
    {bytes({0x00, 0x05}), bytes({0x00, 0x05}), true, {}},
    // A borrow of -2 through a word of 00, then -1 into the top: one byte shorter.
    {ByteNumber(11, 0x00), bytes({0xFF, 0xFF}), true,
     bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00})},
    // Refusals: a borrow of -2, a -1 top over a non-zero position, a shorter a.
    {bytes({0x00, 0x00}), bytes({0xFF, 0x00}), false, {}},
    {bytes({0x00, 0x00}), bytes({0x00, 0xFE}), false, {}},
    {bytes({0xFF}), bytes({0x00, 0x00}), false, {}},
    {bytes({0x00, 0x05}), bytes({0x00, 0x06}), false, {}},  // 262 - 263
    {{}, bytes({0x00}), false, {}},
};

TEST(ByteNumber, WorkedDifferences) {
  for (const DifferenceCase& c : kDifferenceCases) {
    SCOPED_TRACE(hex(c.a) + " - " + hex(c.b));
    ByteNumber a = c.a;
    EXPECT_EQ(number_subtract(a, c.b), c.ok);
    EXPECT_EQ(hex(a), hex(c.difference));
  }
}

TEST(ByteNumber, OperandMayBeTheResult) {
  ByteNumber a = bytes({0xFF, 0xFF});
  number_add(a, a);
  EXPECT_EQ(hex(a), "01 00 FF");
  EXPECT_TRUE(number_subtract(a, a));
  EXPECT_TRUE(a.empty());
}

TEST(ByteNumberDifferential, ToDecimalMatchesModelAndGmp) {
  Inputs in(kSeed);
  for (int round = 0; round < 3000; ++round) {
    const ByteNumber n = in.number(600);
    SCOPED_TRACE("seed " + std::to_string(kSeed) + " round " + std::to_string(round) + ": " + hex(n));
    DecimalText fast, plain;
    number_to_decimal(n, fast);
    model::number_to_decimal(n, plain);
    ASSERT_EQ(fast, plain);
    ASSERT_EQ(fast, oracle_decimal(n));
    ByteNumber back;
    decimal_to_number(fast, back);
    ASSERT_EQ(back, n);
    // The form that consumes its number gives the same text.
    DecimalText consumed = "stale";
    number_to_decimal(std::move(back), consumed);
    ASSERT_EQ(consumed, fast);
    ASSERT_TRUE(back.empty());
  }
}

TEST(ByteNumberDifferential, FromDecimalMatchesModelAndGmp) {
  Inputs in(kSeed + 1);
  for (int round = 0; round < 3000; ++round) {
    const std::string t = in.decimal(1500);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 1) + " round " + std::to_string(round) + ": " + t);
    ByteNumber fast, plain;
    decimal_to_number(t, fast);
    model::decimal_to_number(t, plain);
    ASSERT_EQ(hex(fast), hex(plain));
    std::string canonical = t.substr(std::min(t.find_first_not_of('0'), t.size()));
    ASSERT_EQ(oracle_decimal(fast), canonical);
    DecimalText back;
    number_to_decimal(fast, back);
    ASSERT_EQ(back, canonical);
  }
}

TEST(ByteNumberDifferential, AnyTextMatchesModel) {
  Inputs in(kSeed + 2);
  for (int round = 0; round < 5000; ++round) {
    const std::string t = in.text(in.below(3) ? 6 : 400);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 2) + " round " + std::to_string(round) + ": " +
                 testing::PrintToString(t));
    ByteNumber fast, plain;
    decimal_to_number(t, fast);
    model::decimal_to_number(t, plain);
    ASSERT_EQ(hex(fast), hex(plain));
  }
}

TEST(ByteNumberDifferential, ArithmeticMatchesModelAndGmp) {
  Inputs in(kSeed + 3);
  for (int round = 0; round < 20000; ++round) {
    // Operands of similar or of very different lengths, either way round.
    const std::size_t max_a = in.below(2) ? 40 : 700, max_b = in.below(2) ? 40 : 700;
    const ByteNumber a = in.number(max_a);
    const ByteNumber b = in.below(8) == 0 ? a : in.number(max_b);
    SCOPED_TRACE("seed " + std::to_string(kSeed + 3) + " round " + std::to_string(round) + ": " + hex(a) + " and " +
                 hex(b));
    Mpz va, vb, expect;
    oracle::value_of(a, va.get());
    oracle::value_of(b, vb.get());

    ByteNumber sum = a, plain_sum = a;
    number_add(sum, b);
    model::number_add(plain_sum, b);
    ASSERT_EQ(hex(sum), hex(plain_sum));
    mpz_add(expect.get(), va.get(), vb.get());
    ASSERT_EQ(oracle_decimal(sum), oracle::decimal_of(expect.get()));

    ByteNumber diff = a, plain_diff = a;
    const bool ok = number_subtract(diff, b);
    ASSERT_EQ(ok, model::number_subtract(plain_diff, b));
    ASSERT_EQ(hex(diff), hex(plain_diff));
    ASSERT_EQ(ok, mpz_cmp(va.get(), vb.get()) >= 0);
    if (ok) {
      mpz_sub(expect.get(), va.get(), vb.get());
      ASSERT_EQ(oracle_decimal(diff), oracle::decimal_of(expect.get()));
    } else {
      ASSERT_TRUE(diff.empty());
    }

    ASSERT_TRUE(number_subtract(sum, b));  // (a + b) - b = a
    ASSERT_EQ(sum, a);
  }
}

// DecimalDigits: digits given in runs of every length (one digit, a few, a
// word's 19 and across the words' edges, and all at once), for digit counts
// at and around the words' edges and leading zeros, against decimal_to_number
// of the same text and the model; long ones (the tree's leaves, from words)
// against GMP.  More digits than the room are refused whole.
TEST(ByteNumberDifferential, DigitsInRunsMatchTheText) {
  Inputs in(kSeed + 5);
  std::vector<std::size_t> counts = {0, 1, 2, 18, 19, 20, 37, 38, 39, 57, 400};
  for (int round = 0; round < 300; ++round) counts.push_back(in.below(1200));
  // Around 2048 and 8192 words: one call into GMP below 8192 (radix.h's
  // kParallelWords), the tree from there.
  for (const std::size_t long_count : {19u * 2048, 19u * 2048 + 1, 19u * 8192 - 19, 19u * 8192 - 18, 19u * 8192 + 1,
                                       19u * 64 * 1088 + 7})
    counts.push_back(long_count);
  for (const std::size_t count : counts) {
    std::string t(count, '0');
    const int style = static_cast<int>(in.below(4));  // random, all nines, zeros led, one digit set
    for (char& c : t) c = style == 1 ? '9' : style == 3 ? '0' : static_cast<char>('0' + in.below(10));
    if (style == 2 && count > 0) std::fill(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(in.below(count)), '0');
    if (style == 3 && count > 0) t[in.below(count)] = '1';
    SCOPED_TRACE(std::to_string(count) + " digits, style " + std::to_string(style));
    ByteNumber expect;
    decimal_to_number(t, expect);
    if (count <= 1200) {
      ByteNumber plain;
      model::decimal_to_number(t, plain);
      ASSERT_EQ(hex(expect), hex(plain));
    } else {
      ASSERT_EQ(oracle_decimal(expect), t.substr(std::min(t.find_first_not_of('0'), t.size())));
    }
    for (const std::size_t run : {std::size_t{1}, std::size_t{7}, std::size_t{19}, std::size_t{20}, t.size() + 1}) {
      SCOPED_TRACE("runs of " + std::to_string(run));
      DecimalDigits digits(count);
      for (std::size_t at = 0; at < count;) {
        // Runs of `run` digits and up to two more, so that runs start at
        // every offset in a word.
        const std::size_t n = std::min(count - at, run + (run > 1 ? in.below(3) : 0));
        ASSERT_TRUE(digits.append(t.data() + at, n));
        at += n;
      }
      ASSERT_EQ(digits.size(), count);
      ASSERT_FALSE(digits.append("5", 1)) << "more than the room";
      ASSERT_EQ(digits.size(), count);
      ByteNumber n;
      decimal_to_number(std::move(digits), n);
      ASSERT_EQ(n, expect);
    }
  }
}

// number_to_decimal to a writer: the pieces, each at most the piece size,
// make the text number_to_decimal gives, for short numbers (GMP's one call)
// and tree-sized ones, numbers of 00 and FF bytes among them, with pieces
// of a word or less, a few words and a whole text; a writer that says no
// gets no more pieces, and the result is false.
TEST(ByteNumberDifferential, DigitsInPiecesMatchTheText) {
  Inputs in(kSeed + 6);
  std::vector<ByteNumber> numbers = {ByteNumber{}, bytes({0x00}), ByteNumber(40000, 0xFF), ByteNumber(40000, 0x00)};
  for (int round = 0; round < 40; ++round) numbers.push_back(in.number(round < 30 ? 500 : 60000));
  for (const ByteNumber& number : numbers) {
    DecimalText text;
    number_to_decimal(number, text);
    for (const std::size_t piece : {1u, 19u, 20u, 57u, 1000u, 0u}) {
      SCOPED_TRACE(std::to_string(number.size()) + " bytes, pieces of " + std::to_string(piece));
      Tuned control;
      control.tuning.digit_piece = piece;
      // The tree on short numbers too, two threads.
      control.tuning.parallel_limbs = number.size() > 1000 ? 1 : 0;
      control.threads = 2;
      std::string joined;
      std::size_t calls = 0, longest = 0;
      ByteNumber consumed = number;
      ASSERT_TRUE(number_to_decimal(
          std::move(consumed),
          [&](const char* digits, std::size_t n) {
            joined.append(digits, n);
            ++calls;
            longest = std::max(longest, n);
            return true;
          },
          control));
      ASSERT_TRUE(joined == text);
      ASSERT_TRUE(consumed.empty());
      if (piece) {
        ASSERT_LE(longest, std::max<std::size_t>(piece, 19));
      }
      if (calls < 3) continue;
      // A writer that says no at its second piece.
      std::size_t after_no = 0, seen = 0;
      consumed = number;
      ASSERT_FALSE(number_to_decimal(
          std::move(consumed), [&](const char*, std::size_t) { return ++seen < 2 || (++after_no, false); }, control));
      ASSERT_EQ(seen, 2u);
      ASSERT_EQ(after_no, 1u);
    }
  }
}

// A number read through a reader as the conversion needs it: its limbs
// made from the bytes read backwards, each carried from the ones below it,
// and its length from its first bytes.  The hard cases are the carries:
// runs of FE below a limb (which carry into it only when the run ends in
// a byte above FE, or in FF at the very end), all FF, all 00, and lengths
// around whole limbs.  A reader that fails fails the conversion.
TEST(ByteNumberDifferential, ReadThroughMatchesHeld) {
  Inputs in(kSeed + 7);
  std::vector<ByteNumber> numbers;
  for (const std::size_t n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 4095u, 4096u, 4097u, 40001u}) {
    numbers.push_back(ByteNumber(n, 0xFE));
    numbers.push_back(ByteNumber(n, 0xFF));
    numbers.push_back(ByteNumber(n, 0x00));
    // Built by appending their last byte: GCC 12's -Wstringop-overflow takes
    // a store through back() for a write past an empty vector.
    ByteNumber fe_ff(n - 1, 0xFE), fe_fd(n - 1, 0xFE), tail(n), random(n);
    for (std::size_t i = 0; i < n; ++i) tail[i] = random[i] = in.byte(0);
    fe_ff.push_back(0xFF);
    fe_fd.push_back(0xFD);
    // A random front over a run of FE that ends in FF or above: every limb
    // of the run takes a carry.
    for (std::size_t i = n / 3; i < n; ++i) tail[i] = i + 1 == n ? 0xFF : 0xFE;
    numbers.push_back(fe_ff);
    numbers.push_back(fe_fd);
    numbers.push_back(tail);
    numbers.push_back(random);
  }
  for (const ByteNumber& number : numbers) {
    const ByteNumber front(number.begin(), number.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(number.size(), 12)));
    SCOPED_TRACE(std::to_string(number.size()) + " bytes: " + hex(front) + "...");
    DecimalText text;
    number_to_decimal(number, text);
    Tuned control;
    control.tuning.parallel_limbs = number.size() > 1000 ? 1 : 0;
    control.threads = 2;
    std::string joined;
    const auto read = [&](std::uint64_t offset, std::size_t n, std::uint8_t* to) {
      EXPECT_LE(offset + n, number.size());
      std::copy(number.begin() + static_cast<std::ptrdiff_t>(offset),
                number.begin() + static_cast<std::ptrdiff_t>(offset + n), to);
      return true;
    };
    ASSERT_TRUE(number_to_decimal(
        number.size(), read, [&](const char* d, std::size_t n) { return joined.append(d, n), true; }, control));
    ASSERT_TRUE(joined == text);
    std::size_t reads = 0;
    ASSERT_FALSE(number_to_decimal(
        number.size(), [&](std::uint64_t, std::size_t, std::uint8_t*) { return ++reads, false; },
        [&](const char*, std::size_t) { return true; }, control));
    ASSERT_EQ(reads, 1u);
  }
}

// Long numbers, too long for the quadratic model: GMP alone is the oracle.
TEST(ByteNumberDifferential, LongNumbersMatchGmp) {
  Inputs in(kSeed + 4);
  for (const std::size_t len : {4095u, 4096u, 65536u, 65537u, 1u << 20}) {
    for (int style = 0; style < 3; ++style) {
      ByteNumber n(len);
      for (auto& b : n) b = style == 0 ? 0x00 : style == 1 ? 0xFF : in.byte(3);
      SCOPED_TRACE("length " + std::to_string(len) + " style " + std::to_string(style));
      DecimalText t;
      number_to_decimal(n, t);
      const std::string expect = oracle_decimal(n);
      ASSERT_EQ(t.size(), expect.size());
      ASSERT_TRUE(t == expect) << "first difference at digit "
                               << std::mismatch(t.begin(), t.end(), expect.begin()).first - t.begin();
      ByteNumber back;
      decimal_to_number(t, back);
      ASSERT_EQ(back, n);
      // A short count at either end of a long number, and either way round.
      const ByteNumber one = bytes({0x00});
      ByteNumber m = n;
      number_add(m, one);
      ByteNumber short_first = one;
      number_add(short_first, n);
      ASSERT_EQ(short_first, m);
      ASSERT_TRUE(number_subtract(m, one));
      ASSERT_EQ(m, n);
      // Two long operands: (n + n) - n = n.
      number_add(m, n);
      ASSERT_TRUE(number_subtract(m, n));
      ASSERT_EQ(m, n);
    }
  }
}

}  // namespace
