// The trees' levels: a level's nodes and the squaring of its power as
// tasks on teams of the threads, the top node in pieces.  See radix_tree.h.
//
// A node of level j + 1 joins two parts of level j, lo + hi W_j, W_j the
// level's power (2^(63 k 2^j) in base 10^19, or 10^(19 k 2^j) in binary),
// made by squaring, W_(j+1) = W_j^2, each when its level comes.  A node
// copies hi out, clears hi's slot, and adds hi W_j into the slot (the
// products accumulate): lo never moves, and lo < W_j needs no carry beyond
// the product's own.  No division, no reciprocal, no correction.

#include <algorithm>
#include <cassert>
#include <vector>

#include "profile.h"
#include "radix_tree.h"
#include "workers.h"

namespace tree {

namespace {

// Products shorter than this many words take one thread whatever they are
// given (GMP's, the schoolbook, and the transforms done whole).
constexpr std::size_t kSharedProductWords = 8192;

// A copy of hi[0, n), and hi cleared: on the node's team in slices of a
// few pages, where it has one (a top node's hi is half the number or more,
// its copy fresh pages, and the rest of the team would wait meanwhile).
Words take_out(std::uint64_t* hi, std::size_t n, Workers* workers) {
  constexpr std::size_t kSlice = std::size_t{1} << 16;
  Words h(n);
  run_on(workers, ceil_div(n, kSlice), [&](std::size_t k, unsigned) {
    const std::size_t from = k * kSlice, to = std::min(n, from + kSlice);
    std::copy(hi + from, hi + to, h.data() + from);
    std::fill(hi + from, hi + to, 0);
  });
  return h;
}

// ---------------------------------------------------------------------------
// The levels of the tree on the slots d[0, size): at level j, for every
// pair of parts, lo + hi * power[j], and power[j + 1] = power[j]^2 beside
// them.
class Levels {
 public:
  // A number of `pieced_from` words or more has its top node made in
  // pieces (top_in_pieces).
  Levels(Radix radix, const Shape& shape, std::uint64_t* d, std::size_t size, Workers& workers,
         const ProductOptions& options, std::size_t pieced_from)
      : radix_(radix),
        shape_(shape),
        d_(d),
        size_(size),
        workers_(workers),
        options_(options),
        pieced_from_(pieced_from) {}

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
      const std::size_t e = twos << j;
      if (twos && !odd && e % 64 == 0) {
        power = power_of_five(e);
        odd = true;
      }
      const std::size_t shift = odd ? e / 64 : 0;
      const std::size_t pn = trimmed(power.data(), power.size());
      // With a few nodes or more, the power is transformed once for them
      // all, and for its own square.
      const Multiplier by = [&] {
        ZOLT_PROFILE(kPowersRow, workers_.size());
        return Multiplier(radix_, power.data(), pn, stride, nodes >= kPreparedNodes, &workers_, options_);
      }();
      const bool square = j + 1 < shape_.levels;
      Words next;
      if (square) next = Words(2 * pn);
      auto node = [&](std::size_t i, Workers* workers) {
        std::uint64_t* region = d_ + 2 * i * stride;
        std::uint64_t* hi = region + stride;
        const std::size_t room = static_cast<std::size_t>(d_ + size_ - region);
        const std::size_t hn = trimmed(hi, std::min(stride, room - stride));
        if (hn == 0) return;
        ZOLT_PROFILE(j, workers ? workers->size() : 1);
        const std::size_t rn = std::min(2 * stride, room) - shift;
        assert(rn >= hn + pn);
        if (nodes == 1 && j + 1 == shape_.levels && size_ >= pieced_from_) {
          // In base 10^19 the power is a whole part, in binary 5^e about
          // 0.7 of one: three pieces and two keep the level near 3.2 and
          // 3.0 times the number (against 4.3 and 3.9 in one).
          top_in_pieces(region, stride, hn, rn, shift, radix_ == Radix::decimal ? 3 : 2, by, workers);
        } else {
          const Words h = take_out(hi, hn, workers);
          by.multiply(region + shift, rn, h.data(), hn, true, workers);
        }
        workers_.done(2 * stride * static_cast<std::uint64_t>(j + 8));
      };
      // The nodes and the square are tasks of about one size, on teams of
      // the threads (run_tasks): many nodes a thread each, a few side by
      // side on teams, a lone one on every thread.  No more run at once
      // than the level has nodes, so that no level holds more products'
      // storage at once than the top one, whose product is as long as the
      // whole number; from kHalfNodesWords on, no more than half as many (a
      // product on one thread may hold a transform for each prime, 4 doubles
      // a coefficient, where one on several holds 2).
      const bool products_shared = std::min(pn, stride) >= kSharedProductWords / 2;
      const std::size_t most = size_ >= kHalfNodesWords ? nodes / 2 : nodes;
      run_tasks(workers_, nodes + (square ? 1 : 0), std::max<std::size_t>(most, 1), products_shared,
                [&](std::size_t i, Workers* team) {
                  if (i < nodes) return node(i, team);
                  ZOLT_PROFILE(kPowersRow, team ? team->size() : 1);
                  by.square(next.data(), team);
                });
      power = std::move(next);
    }
  }

 private:
  // Levels with this many nodes or more transform their power once.
  static constexpr std::size_t kPreparedNodes = 3;

  // The top node, lo + hi Q (Q = power B^shift < B^stride, B the base), in
  // `pieces` products, hi = sum of h_k B^(a_k), a_k = k hn / pieces: their
  // storage is for a part of the number, not all of it, as the top level
  // holds the most of any (the number, Q, a copy of what Q multiplies, and
  // about 2.25 bytes of the transform's for each byte of the product, its
  // coefficients doubles in two arrays and 2 bytes each).  Each h_k is
  // copied out, its words cleared, and its product accumulated in place,
  // h_0 first: lo + (hi mod B^(a_(k+1))) Q < B^stride + (B^(a_(k+1)) - 1)
  // (B^stride - 1) < B^(stride + a_(k+1)) ends below h_(k+1)'s words.  rn:
  // the room of the whole product, from Q's shift.
  void top_in_pieces(std::uint64_t* region, std::size_t stride, std::size_t hn, std::size_t rn, std::size_t shift,
                     std::size_t pieces, const Multiplier& by, Workers* workers) {
    std::uint64_t* hi = region + stride;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t from = hn * k / pieces, to = hn * (k + 1) / pieces;
      const Words h = take_out(hi + from, to - from, workers);
      const std::size_t n = trimmed(h.data(), to - from);
      const std::size_t room = k + 1 < pieces ? stride + to - from - shift : rn - from;
      if (n) by.multiply(region + from + shift, room, h.data(), n, true, workers);
    }
  }

  const Radix radix_;
  const Shape shape_;
  std::uint64_t* const d_;
  const std::size_t size_;
  Workers& workers_;
  const ProductOptions options_;
  const std::size_t pieced_from_;
};

}  // namespace

void run_levels(Radix radix, const Shape& shape, std::uint64_t* d, Words power, std::size_t twos, Workers& workers,
                const TreeControl& control) {
  const std::size_t pieced = control.tuning.pieced_top_words ? control.tuning.pieced_top_words : kPiecedTopWords;
  Levels(radix, shape, d, shape.leaves * shape.slot, workers, product_options(control, radix), pieced)
      .run(std::move(power), twos);
}

}  // namespace tree
