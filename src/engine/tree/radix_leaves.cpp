// The trees' leaves and shapes: GMP's conversions on one leaf, Horner's
// rule and halves for the leaves from words.  See radix_tree.h.

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <vector>

#include "decimal_words.h"
#include "profile.h"
#include "radix_tree.h"
#include "workers.h"

namespace tree {

namespace {

// ---------------------------------------------------------------------------
// GMP's conversions on one leaf.

// w[0, words) = the base-10^19 words of the digit values d[0, len) (0..9,
// most significant first), zero-filled.
void pack_digits(const unsigned char* d, std::size_t len, std::uint64_t* w, std::size_t words) {
  std::fill(w, w + words, 0);
  for (std::size_t i = 0; i * decimal::kDigitsPerWord < len; ++i) {
    const std::size_t end = len - i * decimal::kDigitsPerWord;
    const std::size_t start = end > decimal::kDigitsPerWord ? end - decimal::kDigitsPerWord : 0;
    std::uint64_t v = 0;
    for (std::size_t j = start; j < end; ++j) v = v * 10 + d[j];
    assert(i < words);
    w[i] = v;
  }
}

// w[0, words) = the base-10^19 words of the limbs x[0, n), zero-filled; x is
// clobbered.
void leaf_to_words(mp_limb_t* x, std::size_t n, std::uint64_t* w, std::size_t words, std::vector<unsigned char>& d) {
  n = trimmed(x, n);
  if (n == 0) {
    std::fill(w, w + words, 0);
    return;
  }
  d.resize(n * 20 + 2);  // 19.27 digits a limb, and one more for mpn_get_str
  const std::size_t len = mpn_get_str(d.data(), 10, x, static_cast<mp_size_t>(n));
  pack_digits(d.data(), len, w, words);
}

// Base-10^19 words to limbs, for the leaves from decimal: a leaf of k
// words is lo + hi 10^(19 m), lo its m = ceil(k / 2) lower words, each half
// made the same way down to pieces of at most kHornerWords words, which
// Horner's rule makes (a multiply by 10^19 and an add a word); the powers
// are made and transformed once for all the leaves.  (Halves of 32 2^i
// words and the rest would leave a leaf of 1088 words with a lopsided join
// of 64 words by 1024.)  GMP's own conversion would take the digits one
// character at a time.
constexpr std::size_t kHornerWords = 32;

class WordLeaves {
 public:
  // For leaves of the sizes given (a leaf's, the last one's).
  WordLeaves(std::initializer_list<std::size_t> sizes, const ProductOptions& options) {
    for (const std::size_t k : sizes) add_powers(k, options);
  }

  // The limbs of scratch that convert() takes for k words.
  static std::size_t scratch(std::size_t k) { return 2 * k + 64; }

  // x[0, result) = the value of w[0, k) (k one of the sizes given), without
  // top zero limbs; x has room for k limbs (10^19 < 2^64), `scratch` for
  // scratch(k).  From several threads at once.
  std::size_t convert(const std::uint64_t* w, std::size_t k, mp_limb_t* x, mp_limb_t* t) const {
    if (k <= kHornerWords) return horner(w, k, x);
    const std::size_t m = (k + 1) / 2;
    const std::size_t nl = convert(w, m, x, t);
    const std::size_t nh = convert(w + m, k - m, t, t + (k - m));
    if (nh == 0) return nl;
    // x += hi 10^(19 m), lo below it: lo < 10^(19 m) has at most as many
    // limbs as the power, and the sum as many as the product.
    const Power& p = powers_.at(m);
    const std::size_t np = nh + p.limbs.size();
    assert(np <= k && nl <= np);
    std::fill(x + nl, x + np, 0);
    p.by->multiply(x, np, t, nh, true, nullptr);
    return trimmed(x, np);
  }

 private:
  struct Power {
    std::vector<mp_limb_t> limbs;  // 10^(19 m)
    std::unique_ptr<Multiplier> by;
  };

  void add_powers(std::size_t k, const ProductOptions& options) {
    if (k <= kHornerWords) return;
    const std::size_t m = (k + 1) / 2;
    if (!powers_.count(m)) {
      Mpz p;
      mpz_ui_pow_ui(p.get(), 10, decimal::kDigitsPerWord * m);
      Power& power = powers_[m];
      power.limbs.assign(mpz_limbs_read(p.get()), mpz_limbs_read(p.get()) + p.size());
      power.by = std::make_unique<Multiplier>(Radix::binary, power.limbs.data(), power.limbs.size(), m, true, nullptr,
                                              options);
    }
    add_powers(m, options);
    add_powers(k - m, options);
  }

  static std::size_t horner(const std::uint64_t* w, std::size_t k, mp_limb_t* x) {
    std::size_t n = 0;
    for (std::size_t i = k; i-- > 0;) {
      if (n == 0) {
        x[0] = w[i];
        n = w[i] != 0;
        continue;
      }
      mp_limb_t top = mpn_mul_1(x, x, static_cast<mp_size_t>(n), decimal::kBase);
      top += mpn_add_1(x, x, static_cast<mp_size_t>(n), w[i]);
      if (top) x[n++] = top;
    }
    return n;
  }

  std::map<std::size_t, Power> powers_;  // by m
};

// bits [first, first + count) of x[0, n), as limbs out[0, ceil(count / 64)).
void extract_bits(const mp_limb_t* x, std::size_t n, std::size_t first, std::size_t count, mp_limb_t* out) {
  const std::size_t limbs = ceil_div(count, 64), w = first / 64;
  const unsigned shift = static_cast<unsigned>(first % 64);
  for (std::size_t i = 0; i < limbs; ++i) {
    const mp_limb_t lo = w + i < n ? x[w + i] : 0, hi = w + i + 1 < n ? x[w + i + 1] : 0;
    out[i] = shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
  }
  if (count % 64) out[limbs - 1] &= (mp_limb_t{1} << (count % 64)) - 1;
}

// The built-in leaves' size for a number of `units` chunks or words: the
// size within a factor of sqrt 2 of `built_in` (rounded up to a multiple of
// `multiple`) that makes the leaves fill a power of two.  A leaf count just
// past one would add a level whose one node joins a part of a few leaves
// to all the rest, and the squaring of the largest power for it, for
// little.
std::size_t fitted_leaf(std::size_t units, std::size_t built_in, std::size_t multiple) {
  int levels = 0;
  while ((units >> (levels + 1)) >= built_in) ++levels;
  // units / 2^levels is in [built_in, 2 built_in) (or below it, for a short
  // number): one level more where that is past sqrt 2 built_in.
  if (static_cast<double>(units) > 1.4142135623730951 * static_cast<double>(built_in << levels)) ++levels;
  const std::size_t leaf = std::max<std::size_t>(1, ceil_div(units, std::size_t{1} << levels));
  return ceil_div(leaf, multiple) * multiple;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binary to decimal.

Shape to_decimal_shape(std::size_t bits, const TreeControl& control, Words& power) {
  Shape shape{};
  const std::size_t chunks = ceil_div(bits, kChunkBits);
  shape.leaf_units = control.tuning.leaf_limbs ? std::max<std::size_t>(1, control.tuning.leaf_limbs * 64 / kChunkBits)
                                               : fitted_leaf(chunks, kLeafChunks, 1);
  shape.leaves = ceil_div(chunks, shape.leaf_units);
  shape.levels = levels_for(shape.leaves);
  // The first power, 2^(63 k) in base 10^19, gives a leaf's slot: 2^(63 k)
  // - 1, the largest leaf, has as many digits.
  const std::size_t leaf_bits = shape.leaf_units * kChunkBits;
  std::vector<unsigned char> digits;
  std::vector<mp_limb_t> p(leaf_bits / 64 + 1, 0);
  p[leaf_bits / 64] = mp_limb_t{1} << (leaf_bits % 64);
  // 2^b has floor(b log10 2) + 1 digits: words for them, and one more.
  power = Words(leaf_bits * 30103 / 100000 / decimal::kDigitsPerWord + 2);
  leaf_to_words(p.data(), p.size(), power.data(), power.size(), digits);
  shape.slot = trimmed(power.data(), power.size());
  return shape;
}

void decimal_leaves(const mp_limb_t* x, std::size_t n, std::size_t first_bit, const Shape& shape, std::uint64_t* d,
                    Workers& workers) {
  ZOLT_PROFILE(kLeavesRow, workers.size());
  const std::size_t leaf_bits = shape.leaf_units * kChunkBits;
  constexpr std::size_t kBatch = 64;
  workers.run(ceil_div(shape.leaves, kBatch), [&](std::size_t b, unsigned) {
    std::vector<mp_limb_t> limbs(ceil_div(leaf_bits, 64));
    std::vector<unsigned char> dig;
    for (std::size_t i = b * kBatch; i < std::min(shape.leaves, (b + 1) * kBatch); ++i) {
      extract_bits(x, n, first_bit + i * leaf_bits, leaf_bits, limbs.data());
      leaf_to_words(limbs.data(), limbs.size(), d + i * shape.slot, shape.slot, dig);
    }
    workers.done(kBatch * shape.slot * 16);
  });
}

// ---------------------------------------------------------------------------
// Decimal to binary.

Shape to_binary_shape(std::size_t words, const TreeControl& control, Words& power) {
  Shape shape{};
  // A built-in leaf is a multiple of 64 words, so that the power's factor
  // 2^(19 k) is whole words from the first level on (run_levels).
  shape.leaf_units = control.tuning.leaf_limbs ? control.tuning.leaf_limbs : fitted_leaf(words, kLeafWords, 64);
  shape.leaves = ceil_div(words, shape.leaf_units);
  shape.levels = levels_for(shape.leaves);
  // The first power, 10^(19 k), gives a leaf's slot: 10^(19 k) - 1, the
  // largest leaf, has as many limbs.
  Mpz p;
  mpz_ui_pow_ui(p.get(), 10, decimal::kDigitsPerWord * shape.leaf_units);
  power = Words(p.size());
  std::copy(mpz_limbs_read(p.get()), mpz_limbs_read(p.get()) + p.size(), power.data());
  // A word more than the leaf needs: the room for hi 5^e (run_levels).
  shape.slot = p.size() + 1;
  return shape;
}

std::size_t to_binary_twos(const Shape& shape) { return decimal::kDigitsPerWord * shape.leaf_units; }

void binary_leaves(const std::uint64_t* w, std::size_t n, const Shape& shape, std::uint64_t* x, Workers& workers,
                   const TreeControl& control) {
  ZOLT_PROFILE(kLeavesRow, workers.size());
  const WordLeaves leaves({shape.leaf_units, n - (shape.leaves - 1) * shape.leaf_units},
                          product_options(control, Radix::binary));
  // Leaf i: words [i k, (i + 1) k), a few leaves a task (batches of 64
  // left 15 threads 33 batches at 16 MiB).
  const std::size_t batch = std::clamp<std::size_t>(shape.leaves / (4 * workers.size()), 1, 64);
  workers.run(ceil_div(shape.leaves, batch), [&](std::size_t b, unsigned) {
    std::vector<mp_limb_t> limbs(shape.leaf_units), scratch(leaves.scratch(shape.leaf_units));
    for (std::size_t i = b * batch; i < std::min(shape.leaves, (b + 1) * batch); ++i) {
      const std::size_t first = i * shape.leaf_units, count = std::min(shape.leaf_units, n - first);
      const std::size_t ln = leaves.convert(w + first, count, limbs.data(), scratch.data());
      assert(ln < shape.slot);
      mp_limb_t* slot = x + i * shape.slot;
      std::copy(limbs.data(), limbs.data() + ln, slot);
      std::fill(slot + ln, slot + shape.slot, 0);
    }
    workers.done(batch * shape.slot * 16);
  });
}

}  // namespace tree
