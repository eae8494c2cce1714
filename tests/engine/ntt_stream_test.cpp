// The streamed transform product (its operands, its result and the other
// factor's transform in a store) against the same product in memory, word
// for word: both bases, three and four primes, squares, accumulation into
// words that carry all the way up, parts that start anywhere in their
// arrays, lopsided shapes, one thread and several.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "decimal_words.h"
#include "ntt_plan.h"
#include "ntt_product.h"
#include "products.h"
#include "store.h"
#include "stored.h"
#include "workers.h"

namespace {

using Words = std::vector<std::uint64_t>;

// Random words, biased as the product's tests bias them: runs of the
// largest digit and of zeros.
Words random_words(std::size_t n, Radix radix, std::mt19937_64& random, unsigned kind) {
  const std::uint64_t top = radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  Words w(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = random();
    if (radix == Radix::decimal) v %= decimal::kBase;
    const unsigned r = random() % 8;
    if (kind == 1 || (kind == 3 && r < 2)) v = top;
    if (kind == 2 && r < 4) v = 0;
    w[i] = v;
  }
  if (n && w[n - 1] == 0) w[n - 1] = 1;
  return w;
}

std::unique_ptr<Store> test_store() {
  auto store = Store::open(std::filesystem::temp_directory_path().string());
  if (!store) store = Store::open(std::filesystem::current_path().string());
  return store;
}

constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;
// Memory for a's transform and its fractions beside the least, not b's.
constexpr std::uint64_t kOneTransform = 1;

struct StreamCase {
  const char* name;
  Radix radix;
  std::size_t na, nb;
  bool square, accumulate;
  std::size_t extra;  // rn - na - nb
  std::size_t skew;   // words before each part in its array
  unsigned threads;
  int primes;     // 0: as few as will do
  unsigned kind;  // of the words: 0 random, 1 all largest, 2 zeros, 3 runs
  // The memory it may hold: 0 its least (panels of 512 columns, rows on
  // one thread at a time, the transforms in the store), kOneTransform (a's
  // transform in memory, b's in the store), or enough for both transforms
  // in memory, one panel of all the columns and rows on every thread.
  std::uint64_t memory = 0;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const StreamCase kCases[] = {
    {"binary_balanced", Radix::binary, 9000, 8000, false, false, 0, 0, 1, 0, 0},
    {"binary_balanced_roomy", Radix::binary, 9000, 8000, false, false, 0, 0, 3, 0, 0, kRoomy},
    {"binary_lopsided_accumulate", Radix::binary, 30011, 5003, false, true, 3, 7, 3, 0, 3},
    {"binary_square", Radix::binary, 12000, 12000, true, false, 0, 511, 2, 0, 0},
    {"binary_square_roomy", Radix::binary, 12000, 12000, true, false, 0, 511, 2, 0, 0, kRoomy},
    {"binary_one_transform_in_memory", Radix::binary, 30011, 5003, false, true, 3, 7, 3, 0, 3, kOneTransform},
    {"binary_largest_words_carry_up", Radix::binary, 10000, 9000, false, true, 700, 1, 4, 0, 1},
    {"binary_many_rows", Radix::binary, 70000, 61000, false, true, 2, 5, 4, 0, 3},
    {"decimal_balanced", Radix::decimal, 9000, 7001, false, false, 0, 3, 1, 0, 0},
    {"decimal_four_primes", Radix::decimal, 8200, 8100, false, true, 5, 0, 3, 4, 3},
    {"decimal_four_primes_roomy", Radix::decimal, 8200, 8100, false, true, 5, 0, 3, 4, 3, kRoomy},
    {"decimal_one_transform_in_memory", Radix::decimal, 66000, 65000, false, false, 7, 9, 4, 0, 0, kOneTransform},
    {"decimal_square_four_primes", Radix::decimal, 16384, 16384, true, true, 2, 100, 3, 4, 1},
    {"decimal_largest_digits_carry_up", Radix::decimal, 12000, 11000, false, true, 900, 513, 2, 0, 1},
    {"decimal_zeros", Radix::decimal, 9000, 9000, false, true, 0, 0, 2, 0, 2},
    {"decimal_many_rows", Radix::decimal, 66000, 65000, false, false, 7, 9, 4, 0, 0},
};

class Streamed : public testing::TestWithParam<StreamCase> {};

TEST_P(Streamed, MatchesTheProductInMemory) {
  const StreamCase& k = GetParam();
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  std::mt19937_64 random(k.na * 31 + k.nb);
  // The sizes are those of the smallest split transforms already: the same
  // under the sanitizers.
  const std::size_t na = k.na, nb = k.square ? na : k.nb, rn = na + nb + k.extra;
  const Words a = random_words(na, k.radix, random, k.kind);
  const Words b = k.square ? a : random_words(nb, k.radix, random, k.kind);
  // r before: largest digits for the carry cases, else random.
  const Words before = random_words(rn, k.radix, random, k.kind == 1 ? 1 : 0);
  ProductOptions options;
  options.primes = k.primes;
  ASSERT_TRUE(streamable(k.radix, na, nb, options));

  Words want = before;
  {
    Workers workers(k.threads);
    ntt::multiply(k.radix, want.data(), rn, a.data(), na, k.square ? a.data() : b.data(), nb, k.accumulate, &workers,
                  options);
  }

  StoredArray sa(*store, na + k.skew), sb(*store, nb + k.skew), sr(*store, rn + k.skew + 3);
  sa.write(k.skew, na, a.data());
  if (!k.square) sb.write(k.skew, nb, b.data());
  sr.write(k.skew, rn, before.data());
  const Words guard = {0x1111, 0x2222, 0x3333};
  sr.write(k.skew + rn, 3, guard.data());
  const StoredPart pa{&sa, k.skew, na}, pb = k.square ? pa : StoredPart{&sb, k.skew, nb};
  std::uint64_t memory = k.memory;
  if (memory == kOneTransform) {
    const ntt::TransformPlan plan =
        ntt::make_plan(k.radix, rn, nullptr, std::max(na, nb), nullptr, std::min(na, nb), options, k.threads);
    memory = streamed_bytes(k.radix, na, nb, k.threads, options) + 8 * plan.n + 2 * plan.length + 4 * plan.n + 8192;
  }
  const std::uint64_t peak_before = store->peak();
  {
    Workers workers(k.threads);
    stream_multiply(k.radix, {&sr, k.skew, rn}, pa, pb, k.accumulate, k.threads > 1 ? &workers : nullptr, memory,
                    options);
  }
  // Given room, the transforms stay in memory: the store holds nothing
  // more than the operands and the result.
  if (k.memory == kRoomy) {
    EXPECT_LE(store->peak(), peak_before + 2 * kStoreBlock) << "a transform went to the store";
  }
  Words got(rn), after(3);
  sr.read(k.skew, rn, got.data());
  sr.read(k.skew + rn, 3, after.data());
  EXPECT_TRUE(got == want) << "the streamed product differs from the one in memory";
  EXPECT_EQ(after, guard) << "written past the result";
  Words a_after(na);
  sa.read(k.skew, na, a_after.data());
  EXPECT_TRUE(a_after == a) << "an operand changed";
}

INSTANTIATE_TEST_SUITE_P(Stream, Streamed, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
