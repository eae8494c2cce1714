// The streamed trees: subtrees in memory, the top levels through the
// store.  See radix_stream.h.

#include "radix_stream.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>
#include <vector>

#include "decimal_words.h"
#include "memory.h"
#include "products.h"
#include "profile.h"
#include "stored.h"
#include "system.h"
#include "workers.h"

namespace {

using tree::Shape;
using tree::trimmed;
using tree::Words;

// The tree in memory at its peak: its slots, and at its top level the
// node's operands (half the slots each), their transforms (as many doubles
// as the slots' words, each) and the CRT's fractions: about 4.5 times the
// slots, 36 bytes a word; and for each thread its own buffers, up to a few
// MiB (less for a small tree, whose products are small).
constexpr double kTreeBytesPerWord = 36;
constexpr std::uint64_t kTreeBytesPerThread = 2 * kMiB;
constexpr std::uint64_t kTreeBytesBase = kMiB;

// A product this short is made in memory whatever the memory: cutting it
// would not make it hold less than the buffers around it.
constexpr std::size_t kLeastCut = std::size_t{1} << 13;

// Values a transfer of the result moves at a time.
constexpr std::size_t kOutPiece = std::size_t{1} << 17;

// The length of values [first, first + count) of a without their top zero
// words.
std::size_t stored_trimmed(const StoredArray& a, std::size_t first, std::size_t count) {
  constexpr std::size_t kPiece = 4096;
  std::vector<std::uint64_t> words(kPiece);
  while (count > 0) {
    const std::size_t n = std::min(kPiece, count);
    a.read(first + count - n, n, words.data());
    for (std::size_t i = n; i-- > 0;)
      if (words[i] != 0) return count - n + i + 1;
    count -= n;
  }
  return 0;
}

// r[at, r.size) += 1 in the radix's base, carrying; dropped at r's end.
void stored_carry(StoredPart r, std::size_t at, Radix radix) {
  const std::uint64_t top = radix == Radix::decimal ? decimal::kBase - 1 : ~std::uint64_t{0};
  constexpr std::size_t kPiece = 512;
  std::uint64_t words[kPiece];
  while (at < r.size) {
    const std::size_t n = std::min(kPiece, r.size - at);
    r.array->read(r.first + at, n, words);
    std::size_t i = 0;
    while (i < n && words[i] == top) words[i++] = 0;
    const bool absorbed = i < n;
    if (absorbed) ++words[i];
    r.array->write(r.first + at, n, words);
    if (absorbed) return;
    at += n;
  }
}

// The products made each way, for stored_products_made().
std::atomic<std::uint64_t> made_in_memory{0}, made_lopsided{0}, made_streamed{0}, made_cut{0};

void count(std::atomic<std::uint64_t>& made) { made.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// r (+)= a * b (multiply() of products.h) with a, b and r in the store:
// in memory if it fits `memory`, else as radix_stream.h says.
void stored_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers& workers,
                     const TreeControl& control, const ConversionMemory& stream) {
  const bool square = a.array == b.array && a.first == b.first && a.size == b.size;
  if (a.size < b.size) std::swap(a, b);
  const std::size_t na = a.size, nb = b.size, rn = r.size;
  assert(nb >= 1 && rn >= na + nb);
  const ProductOptions options = tree::product_options(control, radix);
  const std::uint64_t memory = stream.memory;
  const unsigned threads = workers.size();

  // In memory: the operands and the words of r that the product reaches,
  // with a word more for the carry out of them.
  const std::size_t window = std::min(rn, na + nb);
  const bool guard = window < rn;
  if (8 * (na + nb + window + 1) + product_bytes(na, nb, threads) <= memory || na + nb <= kLeastCut) {
    count(made_in_memory);
    Words am(na), bm(square ? 0 : nb), w(window + 1);
    a.array->read(a.first, na, am.data());
    if (!square) b.array->read(b.first, nb, bm.data());
    if (accumulate) {
      r.array->read(r.first, window, w.data());
    } else {
      std::fill(w.data(), w.data() + window, 0);
    }
    w[window] = 0;
    ::multiply(radix, w.data(), window + (guard ? 1 : 0), am.data(), na, square ? am.data() : bm.data(), nb, true,
               &workers, options);
    r.array->write(r.first, window, w.data());
    if (!accumulate && guard) r.array->zero(r.first + window, rn - window);
    if (guard && w[window]) stored_carry(r, window, radix);
    return;
  }
  if (!accumulate) {
    // Made in parts that accumulate.
    r.array->zero(r.first, rn);
    accumulate = true;
  }

  // Lopsided: a in pieces, each against b, whose transform is made once.
  const std::size_t piece = lopsided_piece(nb);
  if (na > 2 * piece &&
      8 * (nb + piece + (piece + nb) + 1) + factor_bytes(piece, nb) + product_bytes(piece, nb, threads) <= memory) {
    count(made_lopsided);
    Words bm(nb), am(piece), w(piece + nb + 1);
    b.array->read(b.first, nb, bm.data());
    const Multiplier by(radix, bm.data(), nb, piece, true, &workers, options);
    for (std::size_t at = 0; at < na; at += piece) {
      const std::size_t m = std::min(piece, na - at), len = std::min(rn - at, m + nb);
      const bool more = at + len < rn;
      a.array->read(a.first + at, m, am.data());
      r.array->read(r.first + at, len, w.data());
      w[len] = 0;
      by.multiply(w.data(), len + (more ? 1 : 0), am.data(), m, true, &workers);
      r.array->write(r.first + at, len, w.data());
      if (more && w[len]) stored_carry(r, at + len, radix);
    }
    return;
  }

  // One transform, its transforms and its result in the store.
  if (streamable(radix, na, nb, options) && streamed_bytes(radix, na, nb, threads, options) <= memory) {
    count(made_streamed);
    stream_multiply(radix, r, a, square ? a : b, true, &workers, memory, options);
    return;
  }

  // Cut: the longer operand's halves, each product at its place.
  count(made_cut);
  const std::size_t half = ceil_div(na, 2);
  stored_multiply(radix, r, {a.array, a.first, half}, b, true, workers, control, stream);
  stored_multiply(radix, {r.array, r.first + half, rn - half}, {a.array, a.first + half, na - half}, b, true, workers,
                  control, stream);
}

namespace {

// The power of level `level` in memory, squared up from the first level's,
// with the binary tree's turn to 5^e (twos; as in radix_levels.cpp): odd
// tells whether it has turned.
Words power_at(Radix radix, Words power, std::size_t twos, int level, bool& odd, Workers& workers,
               const TreeControl& control) {
  const ProductOptions options = tree::product_options(control, radix);
  odd = false;
  for (int j = 0; j <= level; ++j) {
    if (j > 0) {
      const std::size_t pn = trimmed(power.data(), power.size());
      Words next(2 * pn);
      ::multiply(radix, next.data(), 2 * pn, power.data(), pn, power.data(), pn, false, &workers, options);
      power = std::move(next);
    }
    const std::size_t e = twos << j;
    if (twos && !odd && e % 64 == 0) {
      power = tree::power_of_five(e);
      odd = true;
    }
  }
  return power;
}

// Levels with this many nodes or more transform their power once (as in
// radix_levels.cpp).
constexpr std::size_t kPreparedNodes = 3;

// The node i of level j in memory, its region's words at region[0, room):
// lo + hi power (a node of run_levels), on workers or, when null, on the
// calling thread alone.
void node_in_memory(const Multiplier& by, [[maybe_unused]] std::size_t pn, std::size_t stride, std::size_t shift,
                    std::uint64_t* region, std::size_t room, Workers* workers) {
  std::uint64_t* hi = region + stride;
  const std::size_t hn = trimmed(hi, std::min(stride, room - stride));
  if (hn == 0) return;
  Words h(hn);
  std::copy(hi, hi + hn, h.data());
  std::fill(hi, hi + hn, 0);
  const std::size_t rn = std::min(2 * stride, room) - shift;
  assert(rn >= hn + pn);
  by.multiply(region + shift, rn, h.data(), hn, true, workers);
}

// Level j in bands of nodes, each band's regions read, its nodes done in
// memory and the band written back, when the power and two nodes at least
// fit the memory; false (nothing done) if not.
bool level_in_bands(Radix radix, const Shape& shape, int j, const StoredArray& d, const StoredArray& power,
                    std::size_t pn, std::size_t shift, Workers& workers, const TreeControl& control,
                    const ConversionMemory& stream) {
  const std::size_t size = shape.leaves * shape.slot, stride = shape.slot << j;
  const std::size_t nodes = ceil_div(shape.leaves, std::size_t{1} << j) / 2;
  const unsigned threads = workers.size();
  // A product of the level on one thread (nodes shared among the threads)
  // or on all (one node at a time), with its copy of hi.
  const std::uint64_t alone = 8 * stride + product_bytes(stride, pn, 1);
  const std::uint64_t shared = 8 * stride + product_bytes(stride, pn, threads);
  const std::uint64_t factor = factor_bytes(stride, pn);
  const std::uint64_t memory = stream.memory;
  const bool prepare = nodes >= kPreparedNodes && 8 * pn + factor + 2 * (16 * stride + shared) <= memory;
  const std::uint64_t fixed = 8 * pn + (prepare ? factor : 0);
  if (fixed + 2 * 16 * stride + std::max(alone, shared) > memory) return false;
  // The band: as many nodes as fit, their regions and, if they share the
  // threads, a product each at once.
  std::size_t band = 2;
  const auto band_bytes = [&](std::size_t b) {
    const bool split = b >= 2 && 2 * b >= threads;
    return fixed + 16 * stride * b + (split ? std::min<std::size_t>(b, threads) * alone : shared);
  };
  while (band < nodes && band_bytes(band + 1) <= memory) ++band;
  band = std::min(band, nodes);
  Words p(pn);
  power.read(0, pn, p.data());
  const Multiplier by(radix, p.data(), pn, stride, prepare, &workers, tree::product_options(control, radix));
  IoBuffer buffer(std::min(size, 2 * stride * band));
  for (std::size_t first = 0; first < nodes; first += band) {
    const std::size_t count = std::min(band, nodes - first), start = 2 * first * stride;
    const std::size_t words = std::min(size - start, 2 * stride * count);
    std::uint64_t* const regions = buffer.at<std::uint64_t>(d, start);
    d.read(start, words, regions);
    // As Levels shares them: a node a thread down to half as many nodes as
    // threads, else one at a time on all.
    auto node = [&](std::size_t i, Workers* w) {
      ZOLT_PROFILE(j, w ? w->size() : 1);
      node_in_memory(by, pn, stride, shift, regions + 2 * i * stride, words - 2 * i * stride, w);
      workers.done(2 * stride * static_cast<std::uint64_t>(j + 8));
    };
    if (count < 2 || 2 * count < threads) {
      for (std::size_t i = 0; i < count; ++i) node(i, &workers);
    } else {
      workers.run(count, [&](std::size_t i, unsigned) { node(i, nullptr); });
    }
    d.write(start, words, regions);
  }
  return true;
}

// Levels first .. of the tree on the slots d (run_levels of radix_tree.h),
// from power, the first one's, of pn words: each level in bands of nodes
// if two fit, else node by node, each product from and to the store.
void stream_levels(Radix radix, const Shape& shape, int first, const StoredArray& d, StoredArray power, std::size_t pn,
                   std::size_t twos, bool odd, Workers& workers, const TreeControl& control,
                   const ConversionMemory& stream) {
  Store& store = *stream.store;
  const std::size_t size = shape.leaves * shape.slot;
  for (int j = first; j < shape.levels; ++j) {
    const std::size_t stride = shape.slot << j;
    const std::size_t nodes = ceil_div(shape.leaves, std::size_t{1} << j) / 2;
    const std::size_t e = twos << j;
    if (j > first && twos && !odd && e % 64 == 0) {
      const Words five = tree::power_of_five(e);
      pn = five.size();
      power = StoredArray(store, pn);
      power.write(0, pn, five.data());
      odd = true;
    }
    const std::size_t shift = odd ? e / 64 : 0;
    const bool banded = level_in_bands(radix, shape, j, d, power, pn, shift, workers, control, stream);
    for (std::size_t i = 0; i < nodes && !banded; ++i) {
      const std::size_t region = 2 * i * stride, room = size - region, hi = region + stride;
      const std::size_t hn = stored_trimmed(d, hi, std::min(stride, room - stride));
      if (hn == 0) continue;
      ZOLT_PROFILE(j, workers.size());
      const std::size_t rn = std::min(2 * stride, room) - shift;
      assert(rn >= hn + pn);
      // The top node in pieces of hi from the same size as in memory
      // (radix_levels.cpp's top_in_pieces, which says why each piece's
      // product ends below the next piece's words): its storage, the
      // transforms the most of all, is for a part of the number, not all
      // of it, and the store's peak with it.  Each piece (or hi whole,
      // below the top or below that size) moves out of its slot, which its
      // product then fills.
      const std::size_t pieced = control.tuning.pieced_top_words ? control.tuning.pieced_top_words : kPiecedTopWords;
      const bool top = nodes == 1 && j + 1 == shape.levels && size >= pieced;
      const std::size_t pieces = top ? (radix == Radix::decimal ? 3 : 2) : 1;
      for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t from = hn * k / pieces, to = hn * (k + 1) / pieces;
        const StoredArray h(store, to - from);
        d.copy(hi + from, to - from, h, 0, &workers);
        d.zero(hi + from, to - from, &workers);
        const std::size_t n = stored_trimmed(h, 0, to - from);
        const std::size_t piece_room = k + 1 < pieces ? stride + to - from - shift : rn - from;
        if (n)
          stored_multiply(radix, {&d, region + from + shift, piece_room}, {&h, 0, n}, {&power, 0, pn}, true, workers,
                          control, stream);
      }
      workers.done(2 * stride * static_cast<std::uint64_t>(j + 8));
    }
    if (j + 1 < shape.levels) {
      ZOLT_PROFILE(kPowersRow, workers.size());
      StoredArray next(store, 2 * pn);
      stored_multiply(radix, {&next, 0, 2 * pn}, {&power, 0, pn}, {&power, 0, pn}, false, workers, control, stream);
      pn = stored_trimmed(next, 0, 2 * pn);
      power = std::move(next);
    }
  }
}

// The power of level J in the store.
StoredArray stored_power(Radix radix, Words power, std::size_t twos, int level, bool& odd, std::size_t& pn,
                         Workers& workers, const TreeControl& control, const ConversionMemory& stream) {
  Words top;
  {
    ZOLT_PROFILE(kPowersRow, workers.size());
    top = power_at(radix, std::move(power), twos, level, odd, workers, control);
  }
  pn = trimmed(top.data(), top.size());
  StoredArray stored(*stream.store, pn);
  stored.write(0, pn, top.data());
  return stored;
}

// The subtrees' shape: the tree's, cut to leaves [c 2^J, ...).
Shape subtree(const Shape& shape, int J, std::size_t c) {
  Shape s = shape;
  const std::size_t per = std::size_t{1} << J;
  s.leaves = std::min(per, shape.leaves - c * per);
  s.levels = tree::levels_for(s.leaves);
  return s;
}

Words copy_of(const Words& w) {
  Words c(w.size());
  std::copy(w.data(), w.data() + w.size(), c.data());
  return c;
}

}  // namespace

std::uint64_t tree_bytes(std::size_t words, unsigned threads) {
  return kTreeBytesBase + static_cast<std::uint64_t>(kTreeBytesPerWord * static_cast<double>(words)) +
         std::min<std::uint64_t>(kTreeBytesPerThread, 4 * std::uint64_t{words}) * std::max(threads, 1u);
}

StoredProducts stored_products_made() {
  const auto load = [](const std::atomic<std::uint64_t>& made) { return made.load(std::memory_order_relaxed); };
  return {load(made_in_memory), load(made_lopsided), load(made_streamed), load(made_cut)};
}

bool tree_streams(const Shape& shape, unsigned threads, const ConversionMemory& stream) {
  return stream.store && stream.memory && shape.levels > 0 &&
         tree_bytes(shape.leaves * shape.slot, threads) > stream.memory;
}

int subtree_levels(const Shape& shape, unsigned threads, std::uint64_t memory, std::uint64_t per_word) {
  int J = 0;
  const auto holds = [&](std::size_t words) { return tree_bytes(words, threads) + per_word * words; };
  while (J + 1 < shape.levels && holds(shape.slot << (J + 1)) <= memory) ++J;
  return J;
}

bool stream_to_decimal(std::size_t n, const LimbReader& read, const std::function<void()>& read_all,
                       const Shape& shape, Words power, Workers& workers, const TreeControl& control,
                       const ConversionMemory& stream, StreamedWords& result) {
  Store& store = *stream.store;
  const std::size_t size = shape.leaves * shape.slot;
  result = StreamedWords{StoredArray(store, size), 0};
  const StoredArray& d = result.words;
  {
    const BigBlocksInMemory in_memory;
    const std::size_t leaf_bits = shape.leaf_units * tree::kChunkBits;
    // A subtree's stretch of limbs: about a word of them for each word of
    // its slots (a 63-bit chunk makes a little less than a word).
    const int J = subtree_levels(shape, workers.size(), stream.memory, 8);
    const std::size_t per = std::size_t{1} << J, S = shape.slot << J;
    {
      IoBuffer slots(std::min(S, size));
      Words stretch(ceil_div(per * leaf_bits, 64) + 2);
      const BlockReuse reuse;  // through the subtrees, not beside the store's work
      for (std::size_t c = 0; c * per < shape.leaves; ++c) {
        const Shape s = subtree(shape, J, c);
        // Its leaves' bits, from the limbs that hold them.
        const std::size_t b0 = c * per * leaf_bits, b1 = b0 + s.leaves * leaf_bits;
        const std::size_t l0 = std::min(n, b0 / 64), l1 = std::min(n, ceil_div(b1, 64));
        if (l1 > l0 && !read(l0, l1 - l0, stretch.data())) {
          result = StreamedWords{};
          return false;
        }
        std::uint64_t* words = slots.at<std::uint64_t>(d, c * S);
        tree::decimal_leaves(stretch.data(), l1 - l0, b0 - 64 * l0, s, words, workers);
        tree::run_levels(Radix::decimal, s, words, copy_of(power), 0, workers, control);
        d.write(c * S, s.leaves * shape.slot, words);
      }
    }
    read_all();
    bool odd = false;
    std::size_t pn = 0;
    StoredArray top = stored_power(Radix::decimal, std::move(power), 0, J, odd, pn, workers, control, stream);
    stream_levels(Radix::decimal, shape, J, d, std::move(top), pn, 0, odd, workers, control, stream);
  }
  result.n = stored_trimmed(d, 0, size);
  return true;
}

StreamedLimbs stream_to_binary(Words w, const Shape& shape, Words power, Workers& workers, const TreeControl& control,
                               const ConversionMemory& stream) {
  Store& store = *stream.store;
  const std::size_t size = shape.leaves * shape.slot, words = w.size();
  StreamedLimbs result{StoredArray(store, size + 1), 0};
  const StoredArray& d = result.limbs;
  {
    const BigBlocksInMemory in_memory;
    const int J = subtree_levels(shape, workers.size(), stream.memory);
    const std::size_t per = std::size_t{1} << J, S = shape.slot << J, twos = tree::to_binary_twos(shape);
    {
      IoBuffer slots(std::min(S, size));
      const BlockReuse reuse;  // through the subtrees, not beside the store's work
      for (std::size_t c = 0; c * per < shape.leaves; ++c) {
        const Shape s = subtree(shape, J, c);
        // Subtree c: the words from c subtrees' words up.
        const std::size_t first = c * per * shape.leaf_units, count = std::min(per * shape.leaf_units, words - first);
        std::uint64_t* limbs = slots.at<std::uint64_t>(d, c * S);
        tree::binary_leaves(w.data() + first, count, s, limbs, workers, control);
        tree::run_levels(Radix::binary, s, limbs, copy_of(power), twos, workers, control);
        d.write(c * S, s.leaves * shape.slot, limbs);
      }
    }
    w.reset();
    bool odd = false;
    std::size_t pn = 0;
    StoredArray top = stored_power(Radix::binary, std::move(power), twos, J, odd, pn, workers, control, stream);
    stream_levels(Radix::binary, shape, J, d, std::move(top), pn, twos, odd, workers, control, stream);
  }
  result.n = stored_trimmed(d, 0, size);
  return result;
}

void stored_to_mpz(const StreamedLimbs& r, mpz_ptr z, Workers& workers) {
  // The limbs, straight from the store into the integer's.
  const std::size_t limbs = r.n;
  mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(std::max<std::size_t>(limbs, 1)));
  workers.run(ceil_div(limbs, kOutPiece), [&](std::size_t q, unsigned) {
    const std::size_t lo = q * kOutPiece, hi = std::min(limbs, lo + kOutPiece);
    r.limbs.read(lo, hi - lo, x + lo);
  });
  mpz_limbs_finish(z, static_cast<mp_size_t>(limbs));
}
