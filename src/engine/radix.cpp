// The conversion trees, one product per node.  See radix.h.
//
// Binary to decimal.  The number V is cut into chunks of 63 bits, each
// below 2^63 < 10^19, so each is already one base-10^19 digit; leaves of k
// chunks are converted by GMP.  A node of level j + 1 joins two parts of
// level j, lo + hi W_j, W_j = 2^(63 k 2^j), in base 10^19: one product and
// its sum, lo < W_j needing no carry beyond the product's own.  The powers
// W_j are made in base 10^19 by squaring, W_(j+1) = W_j^2, each when its
// level comes.  No division, no reciprocal, no correction.
//
// Decimal to binary is the mirror: leaves of k base-10^19 words (19 k
// digit characters) are converted by GMP; a node is lo + hi Q_j, Q_j =
// 10^(19 k 2^j), in binary.
//
// Every part below the most significant one stands for exactly k 2^j leaf
// units (chunks or words), so it fits a slot of s 2^j words, s a leaf's:
// the whole number is one array of slots, level j's parts at stride s 2^j,
// and a node writes its result over its two parts' slots, which are the
// slot of level j + 1.  A node copies hi out, clears hi's slot, and adds
// hi W_j into the slot (the products accumulate): lo never moves.
//
// Cost: each level is products of the whole size, O(M(n) log n) in all,
// M(n) being the transform's n log n.  Threads: a level with at least half
// as many nodes as threads shares them, a node each, with single-threaded
// products; above, the nodes go one at a time and every product (and the
// squaring of the powers) shares them.

#include "radix.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <vector>

#include "decimal_words.h"
#include "memory.h"
#include "mpz.h"
#include "products.h"
#include "profile.h"
#include "radix_stream.h"
#include "radix_tree.h"
#include "workers.h"

namespace {

using tree::kChunkBits;
using tree::levels_for;
using tree::Shape;

// ---------------------------------------------------------------------------
// Storage.

// Words from memory.h, their values unset.
using Words = Block<std::uint64_t>;

// The length of w[0, n) without its top zero words.
std::size_t trimmed(const std::uint64_t* w, std::size_t n) {
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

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

// x[0, limbs) = the value of the digit characters s[0, len), zero-filled.
void leaf_to_limbs(const char* s, std::size_t len, mp_limb_t* x, std::size_t limbs,
                   std::vector<unsigned char>& d, std::vector<mp_limb_t>& t) {
  while (len > 0 && *s == '0') ++s, --len;
  std::fill(x, x + limbs, 0);
  if (len == 0) return;
  d.resize(len);
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<unsigned char>(s[i] - '0');
  t.resize(len / decimal::kDigitsPerWord + 2);  // mpn_set_str wants a limb more than the value
  const std::size_t n = static_cast<std::size_t>(mpn_set_str(t.data(), d.data(), len, 10));
  assert(n <= limbs);
  std::copy(t.data(), t.data() + n, x);
}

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

// ---------------------------------------------------------------------------
// The levels, for either direction.

// The levels of the tree on the slots d[0, size): at level j, for every
// pair of parts, lo + hi * power[j], power[j + 1] = power[j]^2 made first.
class Levels {
 public:
  Levels(Radix radix, const Shape& shape, std::uint64_t* d, std::size_t size, Workers& workers,
         const ProductControl& control)
      : radix_(radix), shape_(shape), d_(d), size_(size), workers_(workers), control_(control) {}

  // power: the first level's.  For a binary tree, twos is the bits of the
  // power's factor 2^e (its power of ten is 5^e 2^e): from the first level
  // where e is a whole number of words on, the power is 5^e alone (made
  // then, squared after), and hi 5^e goes in e / 64 words up: the products
  // are about 30% shorter.  Slots have a word of room for it.
  void run(Words power, std::size_t twos = 0) {
    bool odd = false;
    for (int j = 0; j < shape_.levels; ++j) {
      const std::size_t stride = shape_.slot << j;
      const std::size_t parts = ceil_div(shape_.leaves, std::size_t{1} << j), nodes = parts / 2;
      // Nodes share the threads, a node each, down to half as many nodes as
      // threads: a threaded product keeps fewer threads busy than that.  A
      // lone node always has them all (on two threads, the top levels took
      // a quarter of the time on one, the other idle).
      const bool shared = nodes < 2 || 2 * nodes < std::size_t{workers_.size()};
      const std::size_t e = twos << j;
      if (twos && !odd && e % 64 == 0) {
        Mpz five;
        mpz_ui_pow_ui(five.get(), 5, e);
        power = Words(five.size());
        std::copy(mpz_limbs_read(five.get()), mpz_limbs_read(five.get()) + five.size(), power.data());
        odd = true;
      }
      const std::size_t shift = odd ? e / 64 : 0;
      const std::size_t pn = trimmed(power.data(), power.size());
      // With a few nodes or more, the power is transformed once for them
      // all, and for its own square.
      const Multiplier by(radix_, power.data(), pn, stride, nodes >= kPreparedNodes, &workers_, control_);
      Words next;
      if (j + 1 < shape_.levels) {
        ZOLT_PROFILE(kPowersRow, workers_.size());
        next = Words(2 * pn);
        by.square(next.data(), &workers_);
      }
      auto node = [&](std::size_t i, Workers* workers) {
        std::uint64_t* region = d_ + 2 * i * stride;
        std::uint64_t* hi = region + stride;
        const std::size_t room = static_cast<std::size_t>(d_ + size_ - region);
        const std::size_t hn = trimmed(hi, std::min(stride, room - stride));
        if (hn == 0) return;
        ZOLT_PROFILE(j, workers ? workers->size() : 1);
        std::vector<std::uint64_t> h(hi, hi + hn);
        std::fill(hi, hi + hn, 0);
        const std::size_t rn = std::min(2 * stride, room) - shift;
        assert(rn >= hn + pn);
        by.multiply(region + shift, rn, h.data(), hn, true, workers);
        workers_.done(2 * stride * static_cast<std::uint64_t>(j + 8));
      };
      if (shared) {
        for (std::size_t i = 0; i < nodes; ++i) node(i, &workers_);
      } else {
        workers_.run(nodes, [&](std::size_t i, unsigned) { node(i, nullptr); });
      }
      power = std::move(next);
    }
  }

 private:
  // Levels with this many nodes or more transform their power once.
  static constexpr std::size_t kPreparedNodes = 3;

  const Radix radix_;
  const Shape shape_;
  std::uint64_t* const d_;
  const std::size_t size_;
  Workers& workers_;
  const ProductControl control_;
};

unsigned tree_threads(const ConversionControl& control, std::size_t limbs) {
  const std::size_t threshold = control.parallel_limbs ? control.parallel_limbs : kParallelLimbs;
  if (limbs < threshold) return 0;
  const std::size_t budget = control.threads ? control.threads : usable_cpus();
  const std::size_t per = control.limbs_per_thread ? control.limbs_per_thread : kLimbsPerThread;
  return static_cast<unsigned>(std::min(budget, std::max<std::size_t>(1, limbs / per)));
}

}  // namespace

namespace tree {

int levels_for(std::size_t leaves) {
  int levels = 0;
  while ((std::size_t{1} << levels) < leaves) ++levels;
  return levels;
}

// A part of w words at level j weighs w (j + 8), about its product's n log
// n; the leaves w apiece times 16.
std::uint64_t work(const Shape& s) {
  std::uint64_t w = s.leaves * s.slot * 16;
  for (int j = 0; j < s.levels; ++j) w += static_cast<std::uint64_t>(s.leaves) * s.slot * static_cast<std::uint64_t>(j + 8);
  return w;
}

ProductControl product_control(const ConversionControl& control, Radix radix) {
  ProductControl p;
  p.transform_from = radix == Radix::binary ? control.fft_limbs : control.decimal_fft_words;
  return p;
}

Shape to_decimal_shape(std::size_t bits, const ConversionControl& control, Words& power) {
  Shape shape{};
  shape.leaf_units = control.leaf_limbs ? std::max<std::size_t>(1, control.leaf_limbs * 64 / kChunkBits) : kLeafChunks;
  const std::size_t chunks = ceil_div(bits, kChunkBits);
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

void to_decimal_words(const mp_limb_t* x, std::size_t n, std::size_t first_bit, const Shape& shape, Words power,
                      std::uint64_t* d, Workers& workers, const ConversionControl& control, Mpz* release) {
  const std::size_t leaf_bits = shape.leaf_units * kChunkBits, size = shape.leaves * shape.slot;
  {
    ZOLT_PROFILE(kLeavesRow, workers.size());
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
  if (release) *release = Mpz();
  Levels(Radix::decimal, shape, d, size, workers, product_control(control, Radix::decimal)).run(std::move(power));
}

Shape to_binary_shape(std::size_t len, const ConversionControl& control, Words& power) {
  Shape shape{};
  shape.leaf_units = control.leaf_limbs ? control.leaf_limbs : kLeafWords;
  const std::size_t words = ceil_div(len, decimal::kDigitsPerWord);
  shape.leaves = ceil_div(words, shape.leaf_units);
  shape.levels = levels_for(shape.leaves);
  // The first power, 10^(19 k), gives a leaf's slot: 10^(19 k) - 1, the
  // largest leaf, has as many limbs.
  Mpz p;
  mpz_ui_pow_ui(p.get(), 10, decimal::kDigitsPerWord * shape.leaf_units);
  power = Words(p.size());
  std::copy(mpz_limbs_read(p.get()), mpz_limbs_read(p.get()) + p.size(), power.data());
  // A word more than the leaf needs: the room for hi 5^e (Levels::run).
  shape.slot = p.size() + 1;
  return shape;
}

std::size_t to_binary_twos(const Shape& shape) { return decimal::kDigitsPerWord * shape.leaf_units; }

void to_binary_limbs(std::string_view digits, const Shape& shape, Words power, std::uint64_t* x, Workers& workers,
                     const ConversionControl& control) {
  const std::size_t len = digits.size(), size = shape.leaves * shape.slot;
  {
    ZOLT_PROFILE(kLeavesRow, workers.size());
    const std::size_t leaf_digits = shape.leaf_units * decimal::kDigitsPerWord;
    // Leaves of a thousand words are long enough to be shared a few at a
    // time: batches of 64 left 15 threads 33 batches at 16 MiB.
    const std::size_t batch = std::clamp<std::size_t>(shape.leaves / (4 * workers.size()), 1, 64);
    workers.run(ceil_div(shape.leaves, batch), [&](std::size_t b, unsigned) {
      std::vector<unsigned char> dig;
      std::vector<mp_limb_t> tmp;
      for (std::size_t i = b * batch; i < std::min(shape.leaves, (b + 1) * batch); ++i) {
        // Leaf i: the digits ending i leaves from the text's end.
        const std::size_t end = len - i * leaf_digits, start = end > leaf_digits ? end - leaf_digits : 0;
        leaf_to_limbs(digits.data() + start, end - start, x + i * shape.slot, shape.slot, dig, tmp);
      }
      workers.done(batch * shape.slot * 16);
    });
  }
  Levels(Radix::binary, shape, x, size, workers, product_control(control, Radix::binary))
      .run(std::move(power), to_binary_twos(shape));
}

}  // namespace tree

void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t n = value.size();
  out.clear();
  if (n == 0) return;
  const unsigned threads = tree_threads(control, n);
  if (threads == 0) {
    std::vector<unsigned char> d;
    std::vector<mp_limb_t> x(mpz_limbs_read(value.get()), mpz_limbs_read(value.get()) + n);
    value = Mpz();
    d.resize(n * 20 + 2);
    const std::size_t len = mpn_get_str(d.data(), 10, x.data(), static_cast<mp_size_t>(n));
    std::size_t lead = 0;
    while (lead < len && d[lead] == 0) ++lead;
    out.resize(len - lead);
    for (std::size_t i = lead; i < len; ++i) out[i - lead] = static_cast<char>('0' + d[i]);
    return;
  }
  Words power;
  const Shape shape = tree::to_decimal_shape(mpz_sizeinbase(value.get(), 2), control, power);
  Workers workers(threads, tree::work(shape), control.progress);
  if (streams(shape, Radix::decimal, workers.size(), control)) {
    stream_to_digits(value, shape, std::move(power), out, workers, control);
#ifdef ZOLT_RADIX_PROFILE
    print_profile("binary to decimal", shape.slot);
#endif
    return;
  }
  const std::size_t size = shape.leaves * shape.slot;
  // A tree that fits the memory a store's conversion has holds it there,
  // not in a spill's file; not the text.
  std::optional<BigBlocksInMemory> in_memory;
  if (control.store) in_memory.emplace();
  Words d(size);
  tree::to_decimal_words(mpz_limbs_read(value.get()), n, 0, shape, std::move(power), d.data(), workers, control,
                         &value);
  in_memory.reset();
  const std::size_t words = trimmed(d.data(), size);
  {
    ZOLT_PROFILE(kDigitsRow, 1);
    out.resize(decimal::digit_count(d.data()[words - 1], words));
    decimal::to_digits(d.data(), words, out.data());
  }
#ifdef ZOLT_RADIX_PROFILE
  print_profile("binary to decimal", shape.slot);
#endif
}

void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control) {
  const std::size_t len = digits.size();
  const unsigned threads = tree_threads(control, len / decimal::kDigitsPerWord + 1);
  std::vector<unsigned char> d;
  std::vector<mp_limb_t> t;
  if (threads == 0) {
    const std::size_t limbs = len / decimal::kDigitsPerWord + 2;
    mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(limbs));
    leaf_to_limbs(digits.data(), len, x, limbs, d, t);
    mpz_limbs_finish(z, static_cast<mp_size_t>(trimmed(x, limbs)));
    return;
  }
  Words power;
  const Shape shape = tree::to_binary_shape(len, control, power);
  Workers workers(threads, tree::work(shape), control.progress);
  if (streams(shape, Radix::binary, workers.size(), control)) {
    stream_to_binary(digits, shape, std::move(power), z, workers, control);
#ifdef ZOLT_RADIX_PROFILE
    print_profile("decimal to binary", shape.slot);
#endif
    return;
  }
  const std::size_t size = shape.leaves * shape.slot;
  std::optional<BigBlocksInMemory> in_memory;
  if (control.store) in_memory.emplace();
  mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(size));
  tree::to_binary_limbs(digits, shape, std::move(power), x, workers, control);
  mpz_limbs_finish(z, static_cast<mp_size_t>(trimmed(x, size)));
#ifdef ZOLT_RADIX_PROFILE
  print_profile("decimal to binary", shape.slot);
#endif
}
