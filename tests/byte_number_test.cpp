// byte_number against hand-worked values, against the plain digit-by-digit
// model and against GMP integers computed independently from the bytes.

#include "byte_number.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model.h"
#include "oracle.h"

namespace {

ByteNumber bytes(std::initializer_list<int> list) {
  ByteNumber out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string hex(const ByteNumber& n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : n) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "(empty)" : out;
}

using oracle::Mpz;

std::string oracle_decimal(const ByteNumber& n) {
  Mpz v;
  oracle::value_of(n, v.get());
  return oracle::decimal_of(v.get());
}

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

// ---------------------------------------------------------------------------
// Random inputs, biased toward what the carries and the length rule find
// hard: runs of 00 and FF, lengths around limb and length boundaries, and
// operands of very different lengths.

class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::size_t length(std::size_t max) {
    static const std::size_t kBoundaries[] = {0,   1,   2,   3,   7,   8,   9,   15, 16, 17,
                                              23,  24,  25,  31,  32,  33,  63,  64, 65, 127,
                                              128, 129, 255, 256, 257, 511, 512, 513};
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
    SCOPED_TRACE("seed " + std::to_string(kSeed + 3) + " round " + std::to_string(round) + ": " + hex(a) +
                 " and " + hex(b));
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
      // A short count at either end of a long number.
      const ByteNumber one = bytes({0x00});
      ByteNumber m = n;
      number_add(m, one);
      ASSERT_TRUE(number_subtract(m, one));
      ASSERT_EQ(m, n);
      number_add(m, n);
      ByteNumber twice = n;
      number_add(twice, n);
      ASSERT_EQ(m, twice);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The parallel conversions against the single-threaded ones.  Tiny leaves
// force deep trees on small numbers, so that every split rule (the most
// significant part, the zero-padded parts, parts that are all zeros) is
// crossed at several depths, on 1, 2, 3 and many threads.

namespace {

struct Forced {
  unsigned threads;
  std::size_t leaf_limbs;
};

const Forced kForcedShapes[] = {{1, 1}, {2, 1}, {3, 1}, {3, 2}, {16, 1}, {16, 3}, {4, 64}};

ConversionControl forced(const Forced& f) {
  ConversionControl c;
  c.threads = f.threads;
  c.parallel_limbs = 1;
  c.leaf_limbs = f.leaf_limbs;
  return c;
}

ConversionControl single_threaded() {
  ConversionControl c;
  c.threads = 1;
  return c;
}

TEST(ParallelConversion, ToDecimalMatchesSingleThreaded) {
  Inputs in(kSeed + 5);
  for (int round = 0; round < 400; ++round) {
    const ByteNumber n = in.number(round < 300 ? 300 : 5000);
    DecimalText expect;
    number_to_decimal(n, expect, single_threaded());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 5) + " round " + std::to_string(round) + " threads " +
                   std::to_string(f.threads) + " leaf " + std::to_string(f.leaf_limbs));
      DecimalText t = "stale";
      number_to_decimal(n, t, forced(f));
      ASSERT_EQ(t, expect);
    }
  }
}

TEST(ParallelConversion, FromDecimalMatchesSingleThreaded) {
  Inputs in(kSeed + 6);
  for (int round = 0; round < 400; ++round) {
    // Powers of ten and all-nines make whole parts zero or full.
    const std::string t = in.decimal(round < 300 ? 700 : 12000);
    ByteNumber expect;
    decimal_to_number(t, expect, single_threaded());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 6) + " round " + std::to_string(round) + " threads " +
                   std::to_string(f.threads) + " leaf " + std::to_string(f.leaf_limbs));
      ByteNumber n = bytes({1, 2, 3});
      decimal_to_number(t, n, forced(f));
      ASSERT_EQ(n, expect);
    }
  }
}

TEST(ParallelConversion, TextWithOtherCharactersMatchesModel) {
  Inputs in(kSeed + 7);
  for (int round = 0; round < 300; ++round) {
    const std::string t = in.text(600);
    ByteNumber plain, fast;
    model::decimal_to_number(t, plain);
    decimal_to_number(t, fast, forced({3, 1}));
    ASSERT_EQ(hex(fast), hex(plain)) << testing::PrintToString(t);
  }
}

TEST(ParallelConversion, ReportsProgress) {
  const ByteNumber n(20000, 0x5A);
  std::atomic<std::uint32_t> share{0};
  ConversionControl c = forced({4, 8});
  c.progress = &share;
  DecimalText t;
  number_to_decimal(n, t, c);
  EXPECT_GT(share.load(), 0u);
  EXPECT_LE(share.load(), 1000000u);
  share = 0;
  ByteNumber back;
  decimal_to_number(t, back, c);
  EXPECT_EQ(back, n);
  EXPECT_GT(share.load(), 0u);
}

}  // namespace
