// The trees that stream their top levels through a store against the same
// conversions in memory, byte for byte, both ways: under memories from the
// most that still streams down to one that cuts every large product, so
// that each way a stored product is made (in memory, lopsided, streamed,
// cut into halves) is crossed, and the cases made for a way are seen to
// take it; on numbers of every kind the other tests bias toward (runs of
// 00 and FF, all 9s, powers of ten, a top node's low part of all 9s or all
// ones), on 1 to 4 threads.  And the stored product alone, each way,
// against the product in memory, word for word: its carries through runs
// of the largest word leave every decimal word a digit.

#include "radix_stream.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "byte_number.h"
#include "decimal_words.h"
#include "inputs.h"
#include "oracle.h"
#include "store.h"
#include "tuned.h"
#include "workers.h"

namespace {

using test::Inputs;
using test::kSeed;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kScale = 4;
#else
constexpr std::size_t kScale = 1;
#endif

std::unique_ptr<Store> test_store() {
  auto store = Store::open(std::filesystem::temp_directory_path().string());
  if (!store) store = Store::open(std::filesystem::current_path().string());
  return store;
}

// The ways a stored product is made, as a set.
constexpr unsigned kNoWay = 0, kInMemory = 1, kLopsided = 2, kStreamed = 4, kCut = 8;

// The ways taken by the stored products made between two counts.
unsigned ways_taken(const StoredProducts& before, const StoredProducts& after) {
  return (after.in_memory > before.in_memory ? kInMemory : 0) | (after.lopsided > before.lopsided ? kLopsided : 0) |
         (after.streamed > before.streamed ? kStreamed : 0) | (after.cut > before.cut ? kCut : 0);
}

std::string way_names(unsigned ways) {
  std::string s;
  for (const auto& [way, name] : {std::pair{kInMemory, "in memory"}, std::pair{kLopsided, "lopsided"},
                                  std::pair{kStreamed, "streamed"}, std::pair{kCut, "cut"}})
    if (ways & way) s += std::string(s.empty() ? "" : ", ") + name;
  return s.empty() ? "none" : s;
}

// ---------------------------------------------------------------------------
// The trees.

struct StreamedTree {
  const char* name;
  std::size_t bytes;   // of the number to decimal
  std::size_t digits;  // of the number to binary
  double memory;       // the control's, as a share of what the tree in memory holds
  unsigned threads;
  std::size_t leaf_limbs;  // 0: the built-in leaves
  unsigned ways;           // that every conversion of the case takes, among others
};

void PrintTo(const StreamedTree& c, std::ostream* os) { *os << c.name; }

const StreamedTree kTrees[] = {
    // The top level or two.
    {"top_levels_streamed", 3 << 20, 7200000, 0.5, 2, 0, kStreamed},
    // Small subtrees, the levels above in bands and node by node, their
    // products streamed.
    {"every_level_streamed", 600000, 1440000, 0.45, 3, 0, kStreamed},
    // Too little even for the streamed product: cut into halves.
    {"products_cut", 400000, 960000, 0.1, 1, 0, kCut},
    // Leaves a little short of a power of two: the built-in leaves, fitted
    // to the number, make 4099 * 32 chunks 3975 leaves of 33 (of 4096),
    // and 65 * 1024 words 62 leaves of 1088, so that the top node's hi is
    // a little shorter than its lo.
    {"leaves_short_of_a_power_of_two", 4099 * 252, 65 * 19456, 0.45, 2, 0, kNoWay},
    // A top node whose hi is one leaf against the whole power: leaves of 4
    // limbs (4 chunks to decimal, 4 words to binary) make 2^15 + 1 of them
    // (2^13 + 1 in the sanitizers' build), the power some 2^17 words long
    // (2^15) and hi 3 or 4, in a memory that holds the power's pieces
    // against hi but not the whole product: lopsided.
    {"lopsided_top_node", 1032210, 2490387, 0.45, 2, 4, kLopsided},
    {"tiny_leaves_one_thread", 300000, 720000, 0.5, 1, 2, kNoWay},
    {"tiny_leaves_four_threads", 500000, 1200000, 0.3, 4, 3, kNoWay},
};

// The numbers to decimal.
enum class Bytes {
  one_then_zeros,     // 01 00 .. 00
  all_ff,             // FF .. FF
  runs_of_00_and_ff,  // each byte 00 or FF
  random,
  // Random, but for the top node's lo (the low bits of the top split, at
  // the leaves' bits times half the leaves' power of two): 10^D - 1, the
  // most nines it holds, every base-10^19 word of it the largest digit, so
  // that the top products' carries run through whole slots; the length is
  // the same.
  top_lo_all_nines,
};
constexpr std::pair<Bytes, const char*> kByteKinds[] = {{Bytes::one_then_zeros, "one_then_zeros"},
                                                        {Bytes::all_ff, "all_ff"},
                                                        {Bytes::runs_of_00_and_ff, "runs_of_00_and_ff"},
                                                        {Bytes::random, "random"},
                                                        {Bytes::top_lo_all_nines, "top_lo_all_nines"}};

// The texts to binary.
enum class Digits {
  all_nines,        // 99 .. 9
  one_then_zeros,   // 10 .. 0
  random,           // each digit 0 to 9
  nines_and_zeros,  // each digit 0 or 9
  // Random digits, the first 7, but for the top node's lo (the low digits
  // of the top split, at the leaves' digits times half the leaves' power of
  // two): 2^B - 1, the most ones it holds, every limb of it all ones, for
  // the top products' carries.
  top_lo_all_ones,
};
constexpr std::pair<Digits, const char*> kDigitKinds[] = {{Digits::all_nines, "all_nines"},
                                                          {Digits::one_then_zeros, "one_then_zeros"},
                                                          {Digits::random, "random"},
                                                          {Digits::nines_and_zeros, "nines_and_zeros"},
                                                          {Digits::top_lo_all_ones, "top_lo_all_ones"}};

class Streams : public testing::TestWithParam<StreamedTree> {
 protected:
  // words: of the tree's slots, about.  With a store, the conversions from
  // now on stream through it (conversion_memory.h), until TearDown.
  Tuned control(Store* store, std::size_t words) const {
    Tuned c;
    c.threads = GetParam().threads;
    c.tuning.leaf_limbs = GetParam().leaf_limbs;
    set_conversion_memory(
        {store, store ? static_cast<std::uint64_t>(GetParam().memory *
                                                   static_cast<double>(tree_bytes(words, GetParam().threads)))
                      : 0});
    return c;
  }
  // The same for the engine's own calls.
  TreeControl tree_control() const {
    TreeControl c;
    c.threads = GetParam().threads;
    c.tuning.leaf_limbs = GetParam().leaf_limbs;
    return c;
  }
  void TearDown() override { set_conversion_memory({}); }

  ByteNumber number(Bytes kind, Inputs& in) const {
    ByteNumber n(GetParam().bytes / kScale);
    switch (kind) {
      case Bytes::one_then_zeros:
        std::fill(n.begin(), n.end(), 0x00);
        n[0] = 1;
        return n;
      case Bytes::all_ff:
        std::fill(n.begin(), n.end(), 0xFF);
        return n;
      case Bytes::runs_of_00_and_ff:
        for (auto& b : n) b = in.byte(2);
        return n;
      case Bytes::random:
      case Bytes::top_lo_all_nines:
        for (auto& b : n) b = in.byte(3);
        break;
    }
    if (kind == Bytes::random) return n;
    oracle::Mpz v, nines;
    oracle::value_of(n, v.get());
    tree::Words power;
    const tree::Shape shape = tree::to_decimal_shape(mpz_sizeinbase(v.get(), 2), tree_control(), power);
    const std::size_t bits = shape.leaf_units * tree::kChunkBits << (shape.levels - 1);
    mpz_fdiv_q_2exp(v.get(), v.get(), bits);
    mpz_mul_2exp(v.get(), v.get(), bits);
    mpz_ui_pow_ui(nines.get(), 10, (bits - 1) * 30102 / 100000);
    mpz_sub_ui(nines.get(), nines.get(), 1);
    mpz_add(v.get(), v.get(), nines.get());
    return oracle::bytes_of(v.get());
  }

  std::string text(Digits kind, Inputs& in) const {
    const std::size_t digits = GetParam().digits / kScale;
    std::string t(digits, '9');
    switch (kind) {
      case Digits::all_nines:
        return t;
      case Digits::one_then_zeros:
        t.assign(digits, '0');
        t[0] = '1';
        return t;
      case Digits::random:
        for (char& ch : t) ch = static_cast<char>('0' + in.below(10));
        return t;
      case Digits::nines_and_zeros:
        for (char& ch : t) ch = static_cast<char>('0' + in.below(2) * 9);
        return t;
      case Digits::top_lo_all_ones:
        break;
    }
    tree::Words power;
    const tree::Shape shape = tree::to_binary_shape((digits + 18) / 19, tree_control(), power);
    const std::size_t low = shape.leaf_units * 19 << (shape.levels - 1);
    oracle::Mpz ones;
    mpz_ui_pow_ui(ones.get(), 2, (low - 1) * 332192 / 100000);
    mpz_sub_ui(ones.get(), ones.get(), 1);
    std::string tail(mpz_sizeinbase(ones.get(), 10) + 2, '\0');
    mpz_get_str(tail.data(), 10, ones.get());
    tail.resize(std::strlen(tail.c_str()));
    for (char& ch : t) ch = static_cast<char>('0' + in.below(10));
    t[0] = '7';
    t.replace(t.size() - low, low, std::string(low - tail.size(), '0') + tail);
    return t;
  }

  // Fails unless the stored products made since `before` took every way
  // the case is made for.
  void expect_ways(const StoredProducts& before) const {
    const unsigned want = GetParam().ways, took = ways_taken(before, stored_products_made());
    EXPECT_EQ(took & want, want) << "the stored products were made " << way_names(took) << ", not " << way_names(want);
  }
};

TEST_P(Streams, ToDecimalAsInMemory) {
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  Inputs in(kSeed + 71);
  for (const auto& [kind, name] : kByteKinds) {
    const ByteNumber n = number(kind, in);
    SCOPED_TRACE(name);
    DecimalText want, got;
    // 2.41 digits a byte, 19 a word.
    const std::size_t words = n.size() / 8 + 1;
    number_to_decimal(n, want, control(nullptr, words));
    const StoredProducts before = stored_products_made();
    number_to_decimal(n, got, control(store.get(), words));
    EXPECT_GT(store->peak(), 0u) << "the store was not used";
    expect_ways(before);
    ASSERT_TRUE(got == want) << "the streamed digits differ from those in memory";
    // The same number never held: its bytes read a subtree's stretch at a
    // time, from its end.
    std::string pieces;
    std::uint64_t below = n.size();
    const auto read = [&](std::uint64_t offset, std::size_t k, std::uint8_t* to) {
      // Backwards, but for the few bytes of the length at the start.
      if (offset > 64) {
        EXPECT_LE(offset + k, below + 8) << "read out of order";
        below = std::min(below, offset);
      }
      std::memcpy(to, n.data() + offset, k);
      return true;
    };
    ASSERT_TRUE(number_to_decimal(
        n.size(), read, [&](const char* d, std::size_t k) { return pieces.append(d, k), true; },
        control(store.get(), words)));
    ASSERT_TRUE(pieces == want) << "the digits of the number read in stretches differ";
  }
}

TEST_P(Streams, FromDecimalAsInMemory) {
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  Inputs in(kSeed + 72);
  for (const auto& [kind, name] : kDigitKinds) {
    const std::string t = text(kind, in);
    SCOPED_TRACE(name);
    ByteNumber want, got;
    const std::size_t words = t.size() / 19 + 1;
    decimal_to_number(t, want, control(nullptr, words));
    const StoredProducts before = stored_products_made();
    decimal_to_number(t, got, control(store.get(), words));
    EXPECT_GT(store->peak(), 0u) << "the store was not used";
    expect_ways(before);
    ASSERT_TRUE(got == want) << "the streamed number differs from the one in memory";
    // The same digits with a short number added, the sum's bytes written
    // from the store a stretch at a time: an addend of none, one and a few
    // bytes, and one that carries through the top (the digits all 9s).
    for (const ByteNumber& addend : {ByteNumber{}, ByteNumber{0x00}, ByteNumber(17, 0xFF)}) {
      ByteNumber sum = want, written;
      number_add(sum, addend);
      DecimalDigits held(t.size());
      ASSERT_TRUE(held.append(t.data(), t.size()));
      ASSERT_TRUE(decimal_to_number(
          std::move(held), addend,
          [&](const std::uint8_t* p, std::size_t k) { return written.insert(written.end(), p, p + k), true; },
          control(store.get(), words)));
      ASSERT_TRUE(written == sum) << "the sum written from the store differs, " << addend.size() << " bytes added";
    }
  }
}

// The bytes written from the store where whole stretches of the number are
// 01 repeated: the output of a file of 00, whose count is R(n), and of one
// whose last byte is 01 after them (a borrow from below every stretch but
// none at the bottom), against the bytes themselves.
TEST_P(Streams, BytesOfRunsFromTheStore) {
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  for (const std::uint8_t last : {0x00, 0x01, 0xFF}) {
    ByteNumber n(GetParam().digits / 8 / kScale, 0x00);
    n.back() = last;
    SCOPED_TRACE("00 ending in " + std::to_string(last));
    DecimalText t;
    number_to_decimal(n, t);
    DecimalDigits held(t.size());
    ASSERT_TRUE(held.append(t.data(), t.size()));
    ByteNumber written;
    ASSERT_TRUE(decimal_to_number(
        std::move(held), ByteNumber{},
        [&](const std::uint8_t* p, std::size_t k) { return written.insert(written.end(), p, p + k), true; },
        control(store.get(), t.size() / 19 + 1)));
    ASSERT_TRUE(written == n) << "the bytes written from the store differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, Streams, testing::ValuesIn(kTrees),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The stored product alone.

// Words of r past the product's: a run of the largest word, longer than
// the carry's piece (512 words), then others, so that a carry out of the
// product runs through the run and stops.
constexpr std::size_t kRunAbove = 600, kAbove = kRunAbove + 40;

struct StoredCase {
  const char* name;
  Radix radix;
  std::size_t na, nb;  // nb 0: a square
  std::uint64_t memory;
  unsigned threads;
  bool accumulate;
  unsigned way;  // that the product takes, among others
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * kKiB;

const StoredCase kStoredCases[] = {
    // Short enough to be made in memory whatever the memory; and longer,
    // in a memory that holds it.
    {"decimal_short_in_memory", Radix::decimal, 3000, 2000, 1, 1, true, kInMemory},
    {"decimal_in_memory", Radix::decimal, 20000, 15000, 64 * kMiB, 2, true, kInMemory},
    {"binary_short_in_memory", Radix::binary, 3000, 2000, 1, 1, true, kInMemory},
    // The long operand in pieces against the short one.
    {"decimal_lopsided", Radix::decimal, 40000, 100, 2 * kMiB, 1, true, kLopsided},
    {"decimal_lopsided_two_threads", Radix::decimal, 40000, 700, 2 * kMiB, 2, true, kLopsided},
    {"decimal_lopsided_not_accumulating", Radix::decimal, 40000, 100, 2 * kMiB, 1, false, kLopsided},
    {"binary_lopsided", Radix::binary, 40000, 100, 2 * kMiB, 2, true, kLopsided},
    // The streamed transform product.
    {"decimal_streamed", Radix::decimal, 20000, 20000, 2 * kMiB, 2, true, kStreamed},
    {"decimal_square_streamed", Radix::decimal, 20000, 0, 2 * kMiB, 1, false, kStreamed},
    {"binary_streamed", Radix::binary, 20000, 20000, 2 * kMiB, 1, true, kStreamed},
    // Too little memory for any: cut into halves down to products in
    // memory.
    {"decimal_cut", Radix::decimal, 30000, 20000, 1, 2, true, kCut},
    {"binary_cut", Radix::binary, 30000, 20000, 1, 1, true, kCut},
};

class StoredProduct : public testing::TestWithParam<StoredCase> {};

TEST_P(StoredProduct, AsInMemoryEveryDecimalWordADigit) {
  const StoredCase& c = GetParam();
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  const bool decimal = c.radix == Radix::decimal;
  const std::uint64_t top = decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Inputs in(kSeed + 73);
  // Words below the base, a run of the largest word now and then.
  auto words = [&](std::size_t n) {
    std::vector<std::uint64_t> w(n);
    for (std::size_t i = 0; i < n;) {
      const std::size_t run = std::min(n - i, 1 + in.below(64));
      const bool largest = in.below(4) == 0;
      for (std::size_t k = 0; k < run; ++k, ++i) {
        const std::uint64_t x = (std::uint64_t{in.below(1u << 31)} << 33) ^ in.below(std::size_t{1} << 40);
        w[i] = largest ? top : decimal ? x % decimal::kBase : x;
      }
    }
    return w;
  };
  const std::size_t na = c.na, nb = c.nb ? c.nb : c.na, rn = na + nb + kAbove;
  std::vector<std::uint64_t> a = words(na), b = c.nb ? words(nb) : a, r = words(rn);
  // r's upper half of the product's words and the run above it the
  // largest word: a product's carry out of them runs through the run.
  std::fill(r.begin() + static_cast<std::ptrdiff_t>((na + nb) / 2),
            r.begin() + static_cast<std::ptrdiff_t>(na + nb + kRunAbove), top);

  std::vector<std::uint64_t> want = r;
  ::multiply(c.radix, want.data(), rn, a.data(), na, b.data(), nb, c.accumulate, nullptr);

  const StoredArray sa(*store, na), sb(*store, c.nb ? nb : 1), sr(*store, rn);
  sa.write(0, na, a.data());
  if (c.nb) sb.write(0, nb, b.data());
  sr.write(0, rn, r.data());
  TreeControl control;
  control.threads = c.threads;
  Workers workers(c.threads);
  const StoredProducts before = stored_products_made();
  stored_multiply(c.radix, {&sr, 0, rn}, {&sa, 0, na}, c.nb ? StoredPart{&sb, 0, nb} : StoredPart{&sa, 0, na},
                  c.accumulate, workers, control, {store.get(), c.memory});
  const unsigned took = ways_taken(before, stored_products_made());
  EXPECT_TRUE(took & c.way) << "the stored product was made " << way_names(took) << ", not " << way_names(c.way);

  std::vector<std::uint64_t> got(rn);
  sr.read(0, rn, got.data());
  if (decimal) {
    const auto over = std::find_if(got.begin(), got.end(), [](std::uint64_t w) { return w >= decimal::kBase; });
    ASSERT_TRUE(over == got.end()) << "word " << (over - got.begin()) << " of " << rn << " is " << *over
                                   << ", not below 10^19";
  }
  std::size_t first = 0;
  while (first < rn && got[first] == want[first]) ++first;
  EXPECT_EQ(first, rn) << "the stored product differs from the one in memory from word " << first << " of " << rn;
}

INSTANTIATE_TEST_SUITE_P(Stream, StoredProduct, testing::ValuesIn(kStoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
