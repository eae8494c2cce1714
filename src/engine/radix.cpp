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
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "decimal_words.h"
#include "memory.h"
#include "mpz.h"
#include "products.h"
#include "profile.h"
#include "workers.h"

namespace {

constexpr std::size_t kChunkBits = 63;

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

// Base-10^19 words to limbs, for the leaves from decimal: a leaf of k
// words is lo + hi 10^(19 m), lo its m = ceil(k / 2) lower words, each half
// made the same way down to pieces of at most kHornerWords words, which
// Horner's rule makes (a multiply by 10^19 and an add a word); the powers
// are made and transformed once for all the leaves.  (Halves of 32 2^i
// words and the rest left a leaf of 1088 words with a join of 64 words by
// 1024, a fifth of its time.)  GMP's own conversion would take the digits
// one character at a time.
constexpr std::size_t kHornerWords = 32;

class WordLeaves {
 public:
  // For leaves of the sizes given (a leaf's, the last one's).
  WordLeaves(std::initializer_list<std::size_t> sizes, const ProductControl& control) {
    for (const std::size_t k : sizes) add_powers(k, control);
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

  void add_powers(std::size_t k, const ProductControl& control) {
    if (k <= kHornerWords) return;
    const std::size_t m = (k + 1) / 2;
    if (!powers_.count(m)) {
      Mpz p;
      mpz_ui_pow_ui(p.get(), 10, decimal::kDigitsPerWord * m);
      Power& power = powers_[m];
      power.limbs.assign(mpz_limbs_read(p.get()), mpz_limbs_read(p.get()) + p.size());
      power.by = std::make_unique<Multiplier>(Radix::binary, power.limbs.data(), power.limbs.size(), m, true, nullptr,
                                              control);
    }
    add_powers(m, control);
    add_powers(k - m, control);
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

// ---------------------------------------------------------------------------
// The tree's shape and the levels, for either direction.

struct Shape {
  std::size_t leaf_units;  // chunks or words a leaf
  std::size_t leaves;
  std::size_t slot;  // words of a leaf's slot
  int levels;        // 2^levels >= leaves
};

// The built-in leaves' size for a number of `units` chunks or words: the
// size within a factor of sqrt 2 of `built_in` (rounded up to a multiple of
// `multiple`) that makes the leaves fill a power of two.  A leaf count just
// past one would add a level whose one node joins a part of a few leaves
// to all the rest, and the squaring of the largest power for it: about a
// tenth of a 64 MiB conversion.
std::size_t fitted_leaf(std::size_t units, std::size_t built_in, std::size_t multiple) {
  int levels = 0;
  while ((units >> (levels + 1)) >= built_in) ++levels;
  // units / 2^levels is in [built_in, 2 built_in) (or below it, for a short
  // number): one level more where that is past sqrt 2 built_in.
  if (static_cast<double>(units) > 1.4142135623730951 * static_cast<double>(built_in << levels)) ++levels;
  const std::size_t leaf = std::max<std::size_t>(1, ceil_div(units, std::size_t{1} << levels));
  return ceil_div(leaf, multiple) * multiple;
}

int levels_for(std::size_t leaves) {
  int levels = 0;
  while ((std::size_t{1} << levels) < leaves) ++levels;
  return levels;
}

// Work units for the progress share: a part of w words at level j weighs
// w (j + 8), about its product's n log n; the leaves w apiece times 16.
std::uint64_t tree_work(const Shape& s) {
  std::uint64_t w = s.leaves * s.slot * 16;
  for (int j = 0; j < s.levels; ++j) w += static_cast<std::uint64_t>(s.leaves) * s.slot * static_cast<std::uint64_t>(j + 8);
  return w;
}

// ---------------------------------------------------------------------------
// A level's tasks on the threads.

// Products shorter than this many words take one thread whatever they are
// given (GMP's, the schoolbook, and the transforms done whole).
constexpr std::size_t kSharedProductWords = 8192;

// The rounds in which `count` tasks of about one size run on `threads`
// threads, at most `most` at once: each round splits the threads into teams
// of about equal size, a task a team, and lasts as long as a task takes on
// its smallest team: on t threads about t^-0.7 of its time on one (the
// transform's products of 64K to 1M limbs, on 2 to 8 threads), or all of it
// when `shared` is false.  Returns the teams of each round, the rounds
// taking the least time in all, the most teams first.
std::vector<unsigned> plan_rounds(std::size_t count, unsigned threads, std::size_t most, bool shared) {
  const std::size_t widest = std::min<std::size_t>(threads, std::max<std::size_t>(most, 1));
  std::vector<double> least(count + 1, 0.0);
  std::vector<unsigned> teams(count + 1, 1);
  for (std::size_t r = 1; r <= count; ++r) {
    least[r] = -1;
    for (std::size_t g = std::min(r, widest); g >= 1; --g) {
      const double round = shared ? std::pow(static_cast<double>(threads / g), -0.7) : 1.0;
      if (least[r] < 0 || round + least[r - g] < least[r]) {
        least[r] = round + least[r - g];
        teams[r] = static_cast<unsigned>(g);
      }
    }
  }
  std::vector<unsigned> rounds;
  for (std::size_t r = count; r > 0; r -= teams[r]) rounds.push_back(teams[r]);
  // Any order takes as long: the rounds of the most teams first.
  std::sort(rounds.begin(), rounds.end(), std::greater<>());
  return rounds;
}

// task(i, team) for every i < count on workers' threads, at most `most` at
// once, in the rounds plan_rounds() makes; team is null for a task that has
// one thread.  Tasks past the last few rounds' (over 2 threads per thread)
// go a thread each, as threads come free.
template <typename Task>
void run_tasks(Workers& workers, std::size_t count, std::size_t most, bool shared, const Task& task) {
  const unsigned threads = workers.size();
  if (threads == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, nullptr);
    return;
  }
  // The last few tasks are planned in rounds; the rest, and the plan's
  // first rounds of a thread a task, go a thread each as threads come free.
  const std::size_t planned = most >= threads ? std::min(count, 2 * std::size_t{threads}) : count;
  std::vector<unsigned> rounds = plan_rounds(planned, threads, most, shared);
  std::size_t next = count - planned, first_round = 0;
  for (; first_round < rounds.size() && rounds[first_round] == threads; ++first_round) next += threads;
  if (next) workers.run(next, [&](std::size_t i, unsigned) { task(i, nullptr); });
  for (std::size_t r = first_round; r < rounds.size(); ++r) {
    const unsigned g = rounds[r];
    if (g == threads) {
      workers.run(g, [&](std::size_t i, unsigned) { task(next + i, nullptr); });
    } else {
      // Team k: threads [first[k], first[k + 1]), the first few a thread larger.
      std::vector<unsigned> first(g + 1, 0);
      std::vector<std::unique_ptr<Workers>> team(g);
      for (unsigned k = 0; k < g; ++k) {
        const unsigned size = threads / g + (k < threads % g ? 1 : 0);
        first[k + 1] = first[k] + size;
        if (size > 1) team[k] = std::make_unique<Workers>(Workers::Lent{}, size);
      }
      workers.run_on_each([&](unsigned thread) {
        const unsigned k = static_cast<unsigned>(std::upper_bound(first.begin(), first.end(), thread) - first.begin()) - 1;
        if (thread > first[k]) return team[k]->serve_team(thread - first[k]);
        task(next + k, team[k].get());
        if (team[k]) team[k]->end_team();
      });
    }
    next += g;
  }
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
         const ProductControl& control, std::size_t pieced_from)
      : radix_(radix), shape_(shape), d_(d), size_(size), workers_(workers), control_(control),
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
      const Multiplier by = [&] {
        ZOLT_PROFILE(kPowersRow, workers_.size());
        return Multiplier(radix_, power.data(), pn, stride, nodes >= kPreparedNodes, &workers_, control_);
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
          Words h(hn);
          std::copy(hi, hi + hn, h.data());
          std::fill(hi, hi + hn, 0);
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
      Words h(to - from);
      std::copy(hi + from, hi + to, h.data());
      std::fill(hi + from, hi + to, 0);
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
  const ProductControl control_;
  const std::size_t pieced_from_;
};

unsigned tree_threads(const ConversionControl& control, std::size_t limbs) {
  const std::size_t threshold = control.parallel_limbs ? control.parallel_limbs : kParallelLimbs;
  if (limbs < threshold) return 0;
  const std::size_t budget = control.threads ? control.threads : usable_cpus();
  const std::size_t per = control.limbs_per_thread ? control.limbs_per_thread : kLimbsPerThread;
  return static_cast<unsigned>(std::min(budget, std::max<std::size_t>(1, limbs / per)));
}

std::size_t pieced_top(const ConversionControl& control) {
  return control.pieced_top_words ? control.pieced_top_words : kPiecedTopWords;
}

ProductControl product_control(const ConversionControl& control, Radix radix) {
  ProductControl p;
  p.transform_from = radix == Radix::binary ? control.fft_limbs : control.decimal_fft_words;
  return p;
}

// Decimal to binary: z = the value of the base-10^19 words w (least
// significant first), which fill(workers) writes first; w's storage goes
// once the leaves are made, before the levels, which hold the most.
template <typename Fill>
void words_tree(Words w, mpz_ptr z, const ConversionControl& control, const Fill& fill) {
  const unsigned threads = tree_threads(control, w.size());
  if (threads == 0) {
    Workers one(1);
    fill(one);
    const std::size_t n = trimmed(w.data(), w.size());
    if (n == 0) {
      mpz_set_ui(z, 0);
      return;
    }
    const WordLeaves leaves({n}, product_control(control, Radix::binary));
    std::vector<mp_limb_t> scratch(leaves.scratch(n));
    mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(n));
    mpz_limbs_finish(z, static_cast<mp_size_t>(leaves.convert(w.data(), n, x, scratch.data())));
    return;
  }
  const std::size_t words = w.size();
  Shape shape{};
  // A built-in leaf is a multiple of 64 words, so that the power's factor
  // 2^(19 k) is whole words from the first level on (Levels::run).
  shape.leaf_units = control.leaf_limbs ? control.leaf_limbs : fitted_leaf(words, kLeafWords, 64);
  shape.leaves = ceil_div(words, shape.leaf_units);
  shape.levels = levels_for(shape.leaves);
  // The first power, 10^(19 k), gives a leaf's slot: 10^(19 k) - 1, the
  // largest leaf, has as many limbs.
  Words power;
  {
    Mpz p;
    mpz_ui_pow_ui(p.get(), 10, decimal::kDigitsPerWord * shape.leaf_units);
    power = Words(p.size());
    std::copy(mpz_limbs_read(p.get()), mpz_limbs_read(p.get()) + p.size(), power.data());
    // A word more than the leaf needs: the room for hi 5^e (Levels::run).
    shape.slot = p.size() + 1;
  }
  Workers workers(threads, tree_work(shape), control.progress);
  {
    ZOLT_PROFILE(kLeavesRow, workers.size());
    fill(workers);
  }
  const std::size_t size = shape.leaves * shape.slot;
  mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(size));
  {
    ZOLT_PROFILE(kLeavesRow, workers.size());
    const WordLeaves leaves({shape.leaf_units, words - (shape.leaves - 1) * shape.leaf_units},
                            product_control(control, Radix::binary));
    // Leaf i: words [i k, (i + 1) k), a few leaves a task (batches of 64
    // left 15 threads 33 batches at 16 MiB).
    const std::size_t batch = std::clamp<std::size_t>(shape.leaves / (4 * workers.size()), 1, 64);
    workers.run(ceil_div(shape.leaves, batch), [&](std::size_t b, unsigned) {
      std::vector<mp_limb_t> limbs(shape.leaf_units), scratch(leaves.scratch(shape.leaf_units));
      for (std::size_t i = b * batch; i < std::min(shape.leaves, (b + 1) * batch); ++i) {
        const std::size_t first = i * shape.leaf_units, count = std::min(shape.leaf_units, words - first);
        const std::size_t ln = leaves.convert(w.data() + first, count, limbs.data(), scratch.data());
        assert(ln < shape.slot);
        mp_limb_t* slot = x + i * shape.slot;
        std::copy(limbs.data(), limbs.data() + ln, slot);
        std::fill(slot + ln, slot + shape.slot, 0);
      }
      workers.done(batch * shape.slot * 16);
    });
  }
  w.reset();
  {
    const BlockReuse reuse;  // through the tree, not beside the result's bytes
    Levels(Radix::binary, shape, x, size, workers, product_control(control, Radix::binary), pieced_top(control))
        .run(std::move(power), decimal::kDigitsPerWord * shape.leaf_units);
  }
  mpz_limbs_finish(z, static_cast<mp_size_t>(trimmed(x, size)));
#ifdef ZOLT_RADIX_PROFILE
  print_profile("decimal to binary", shape.slot);
#endif
}

// Binary to decimal: the value of v (consumed) in base 10^19, handed to
// out: out.text(digits) for a short number, whose digits GMP gives at once,
// or out.words(d, n, workers) for the tree's words d[0, n) (d[n - 1] != 0)
// and its threads.  Returns what out returns (true for 0).
template <typename Out>
bool to_decimal(mpz_ptr v, const ConversionControl& control, Out& out) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t n = value.size();
  if (n == 0) return true;
  const unsigned threads = tree_threads(control, n);
  if (threads == 0) {
    std::vector<unsigned char> d;
    std::vector<mp_limb_t> x(mpz_limbs_read(value.get()), mpz_limbs_read(value.get()) + n);
    value = Mpz();
    d.resize(n * 20 + 2);
    const std::size_t len = mpn_get_str(d.data(), 10, x.data(), static_cast<mp_size_t>(n));
    std::size_t lead = 0;
    while (lead < len && d[lead] == 0) ++lead;
    std::string text(len - lead, '0');
    for (std::size_t i = lead; i < len; ++i) text[i - lead] = static_cast<char>('0' + d[i]);
    return out.text(text);
  }
  Shape shape{};
  const std::size_t chunks = ceil_div(mpz_sizeinbase(value.get(), 2), kChunkBits);
  shape.leaf_units = control.leaf_limbs ? std::max<std::size_t>(1, control.leaf_limbs * 64 / kChunkBits)
                                        : fitted_leaf(chunks, kLeafChunks, 1);
  shape.leaves = ceil_div(chunks, shape.leaf_units);
  shape.levels = levels_for(shape.leaves);
  // The first power, 2^(63 k) in base 10^19, gives a leaf's slot: 2^(63 k)
  // - 1, the largest leaf, has as many digits.
  const std::size_t leaf_bits = shape.leaf_units * kChunkBits;
  std::vector<unsigned char> digits;
  Words power;
  {
    std::vector<mp_limb_t> p(leaf_bits / 64 + 1, 0);
    p[leaf_bits / 64] = mp_limb_t{1} << (leaf_bits % 64);
    // 2^b has floor(b log10 2) + 1 digits: words for them, and one more.
    power = Words(leaf_bits * 30103 / 100000 / decimal::kDigitsPerWord + 2);
    leaf_to_words(p.data(), p.size(), power.data(), power.size(), digits);
    shape.slot = trimmed(power.data(), power.size());
  }
  Workers workers(threads, tree_work(shape), control.progress);
  const std::size_t size = shape.leaves * shape.slot;
  Words d(size);
  {
    // Blocks are kept for reuse through the tree, not beside the text.
    const BlockReuse reuse;
    {
      ZOLT_PROFILE(kLeavesRow, workers.size());
      const mp_limb_t* x = mpz_limbs_read(value.get());
      constexpr std::size_t kBatch = 64;
      workers.run(ceil_div(shape.leaves, kBatch), [&](std::size_t b, unsigned) {
        std::vector<mp_limb_t> limbs(ceil_div(leaf_bits, 64));
        std::vector<unsigned char> dig;
        for (std::size_t i = b * kBatch; i < std::min(shape.leaves, (b + 1) * kBatch); ++i) {
          extract_bits(x, n, i * leaf_bits, leaf_bits, limbs.data());
          leaf_to_words(limbs.data(), limbs.size(), d.data() + i * shape.slot, shape.slot, dig);
        }
        workers.done(kBatch * shape.slot * 16);
      });
    }
    value = Mpz();
    Levels(Radix::decimal, shape, d.data(), size, workers, product_control(control, Radix::decimal),
           pieced_top(control))
        .run(std::move(power));
  }
  bool written;
  {
    ZOLT_PROFILE(kDigitsRow, workers.size());
    written = out.words(d.data(), trimmed(d.data(), size), workers);
  }
#ifdef ZOLT_RADIX_PROFILE
  print_profile("binary to decimal", shape.slot);
#endif
  return written;
}

// The words w[0, count) as 19 digits each, most significant first, at out:
// shared among the threads in ranges.
void whole_digits(const std::uint64_t* w, std::size_t count, char* out, Workers& workers) {
  const std::size_t per = std::max<std::size_t>(std::size_t{1} << 12, ceil_div(count, 4 * std::size_t{workers.size()}));
  workers.run(ceil_div(count, per), [&](std::size_t k, unsigned) {
    // Words at [a, b) from the top.
    const std::size_t a = k * per, b = std::min(count, a + per);
    decimal::to_whole_digits(w + (count - b), b - a, out + a * decimal::kDigitsPerWord);
  });
}


}  // namespace

void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control) {
  // The whole text at once.
  struct Whole {
    std::string& out;
    bool text(const std::string& digits) {
      out = digits;
      return true;
    }
    bool words(const std::uint64_t* d, std::size_t n, Workers& workers) {
      out.resize(decimal::digit_count(d[n - 1], n));
      const std::size_t top = out.size() - (n - 1) * decimal::kDigitsPerWord;
      decimal::to_digits(d + n - 1, 1, out.data());
      whole_digits(d, n - 1, out.data() + top, workers);
      return true;
    }
  } whole{out};
  out.clear();
  to_decimal(v, control, whole);
}

bool binary_to_digit_pieces(mpz_ptr v, const DigitSink& write, const ConversionControl& control) {
  const std::size_t piece_words =
      std::max<std::size_t>(1, (control.digit_piece ? control.digit_piece : kDigitPiece) / decimal::kDigitsPerWord);
  struct Pieces {
    const DigitSink& write;
    std::size_t piece_words;
    bool text(const std::string& digits) {
      const std::size_t piece = piece_words * decimal::kDigitsPerWord;
      for (std::size_t at = 0; at < digits.size(); at += piece)
        if (!write(digits.data() + at, std::min(piece, digits.size() - at))) return false;
      return true;
    }
    // Pieces of piece_words words from the top, each made on all the
    // threads in one buffer: the text is never held whole.
    bool words(const std::uint64_t* d, std::size_t n, Workers& workers) {
      std::vector<char> buffer(std::min(n, piece_words) * decimal::kDigitsPerWord + decimal::kDigitsPerWord);
      for (std::size_t top = n; top > 0;) {
        const std::size_t count = std::min(top, piece_words), lo = top - count;
        std::size_t chars = 0;
        if (top == n) {
          chars = decimal::to_digits(d + n - 1, 1, buffer.data());
          whole_digits(d + lo, count - 1, buffer.data() + chars, workers);
          chars += (count - 1) * decimal::kDigitsPerWord;
        } else {
          whole_digits(d + lo, count, buffer.data(), workers);
          chars = count * decimal::kDigitsPerWord;
        }
        if (!write(buffer.data(), chars)) return false;
        top = lo;
      }
      return true;
    }
  } pieces{write, piece_words};
  return to_decimal(v, control, pieces);
}

void words_to_binary(std::uint64_t* w, std::size_t n, mpz_ptr z, const ConversionControl& control) {
  words_tree(Words::adopt(w, n), z, control, [](Workers&) {});
}

void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control) {
  const std::size_t n = ceil_div(digits.size(), decimal::kDigitsPerWord);
  Words w(n);
  std::uint64_t* const p = w.data();
  // Word i holds the digits ending 19 i from the text's end, each word on
  // its own: shared among the threads in pieces.
  words_tree(std::move(w), z, control, [&](Workers& workers) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;  // words a task
    workers.run(ceil_div(n, kPiece), [&](std::size_t piece, unsigned) {
      const std::size_t first = piece * kPiece, last = std::min(n, first + kPiece);
      const std::size_t end = digits.size() - first * decimal::kDigitsPerWord;
      const std::size_t start = std::min(digits.size(), last * decimal::kDigitsPerWord);
      decimal::from_digits(digits.data() + (digits.size() - start), end - (digits.size() - start), p + first);
    });
  });
}
