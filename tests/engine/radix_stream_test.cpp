// The trees that stream their top levels through a store against the same
// conversions in memory, byte for byte, both ways: under memories from the
// most that still streams down to one that cuts every large product, so
// that each way a stored product is made (in memory, lopsided, streamed,
// cut into halves) is crossed, on numbers of every style the other tests
// bias toward (runs of 00 and FF, all 9s, powers of ten), on 1 to 4
// threads.

#include "radix_stream.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "byte_number.h"
#include "inputs.h"
#include "oracle.h"
#include "store.h"
#include "tuned.h"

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

struct StreamedTree {
  const char* name;
  std::size_t bytes;   // of the number to decimal
  std::size_t digits;  // of the number to binary
  double memory;       // the control's, as a share of what the tree in memory holds
  unsigned threads;
  std::size_t leaf_limbs;  // 0: the built-in leaves
};

void PrintTo(const StreamedTree& c, std::ostream* os) { *os << c.name; }

const StreamedTree kTrees[] = {
    // The top level or two.
    {"top_levels_streamed", 3 << 20, 7200000, 0.5, 2, 0},
    // Small subtrees, the levels above in bands and node by node, their
    // products streamed.
    {"every_level_streamed", 600000, 1440000, 0.3, 3, 0},
    // Too little even for the streamed product: cut into halves.
    {"products_cut", 400000, 960000, 0.1, 1, 0},
    // A top node whose hi is a few leaves (2^12 + 3 leaves of 252 bytes,
    // 2^6 + 1 of 19456 digits) against the whole power: lopsided.
    {"lopsided_top_node", 4099 * 252, 65 * 19456, 0.45, 2, 0},
    {"tiny_leaves_one_thread", 300000, 720000, 0.5, 1, 2},
    {"tiny_leaves_four_threads", 500000, 1200000, 0.3, 4, 3},
};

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
};

TEST_P(Streams, ToDecimalAsInMemory) {
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  Inputs in(kSeed + 71);
  for (int style = 0; style < 5; ++style) {
    ByteNumber n(GetParam().bytes / kScale);
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = in.byte(style);
    if (style == 0) n[0] = 1;
    // The top node's lo (the low bits of the top split, at the leaves'
    // bits times half the leaves' power of two) 10^D - 1, the most nines it holds: every
    // base-10^19 word of it the largest digit, so that the top products'
    // carries run through whole slots; the length is the same.
    if (style == 4) {
      if (GetParam().leaf_limbs) continue;
      oracle::Mpz v, low, nines;
      oracle::value_of(n, v.get());
      tree::Words power;
      const tree::Shape shape = tree::to_decimal_shape(mpz_sizeinbase(v.get(), 2), tree_control(), power);
      const std::size_t bits = shape.leaf_units * tree::kChunkBits << (shape.levels - 1);
      mpz_fdiv_q_2exp(v.get(), v.get(), bits);
      mpz_mul_2exp(v.get(), v.get(), bits);
      mpz_ui_pow_ui(nines.get(), 10, (bits - 1) * 30102 / 100000);
      mpz_sub_ui(nines.get(), nines.get(), 1);
      mpz_add(v.get(), v.get(), nines.get());
      n = oracle::bytes_of(v.get());
    }
    SCOPED_TRACE("style " + std::to_string(style));
    DecimalText want, got;
    // 2.41 digits a byte, 19 a word.
    const std::size_t words = n.size() / 8 + 1;
    number_to_decimal(n, want, control(nullptr, words));
    number_to_decimal(n, got, control(store.get(), words));
    EXPECT_GT(store->peak(), 0u) << "the store was not used";
    ASSERT_TRUE(got == want) << "the streamed digits differ from those in memory";
  }
}

TEST_P(Streams, FromDecimalAsInMemory) {
  const auto store = test_store();
  ASSERT_TRUE(store) << "no directory here can hold a store";
  Inputs in(kSeed + 72);
  const std::size_t digits = GetParam().digits / kScale;
  for (int style = 0; style < 5; ++style) {
    std::string t(digits, '9');
    if (style == 1) t.assign(digits, '0'), t[0] = '1';
    if (style == 2 || style == 3)
      for (char& ch : t) ch = static_cast<char>('0' + (style == 2 ? in.below(10) : in.below(2) * 9));
    // The top node's lo (the low digits of the top split, at the leaves'
    // digits times half the leaves' power of two) 2^B - 1, the most ones it holds: every limb of
    // it all ones, for the top products' carries.
    if (style == 4) {
      if (GetParam().leaf_limbs) continue;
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
    }
    SCOPED_TRACE("style " + std::to_string(style));
    ByteNumber want, got;
    const std::size_t words = t.size() / 19 + 1;
    decimal_to_number(t, want, control(nullptr, words));
    decimal_to_number(t, got, control(store.get(), words));
    EXPECT_GT(store->peak(), 0u) << "the store was not used";
    ASSERT_TRUE(got == want) << "the streamed number differs from the one in memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Stream, Streams, testing::ValuesIn(kTrees),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
