// Divide-and-conquer radix conversion: the tree, its leaves, its shapes and
// the estimates of its work.  The tables it splits by are in power_tables,
// its products in products, its threads in workers.  See radix.h.

#include "radix.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "memory.h"
#include "mpz.h"
#include "power_tables.h"
#include "products.h"
#include "profile.h"
#include "workers.h"

namespace {

// Any 19 decimal digits fit in a limb (10^19 < 2^64), and a limb holds at
// most 64 * log10(2) = 19.26592 of them.  Rounded the safe way for each use.
constexpr std::size_t kDigitsPerLimb = 19;
constexpr std::size_t kMaxDigitsPerLimbThousandths = 19266;

// ---------------------------------------------------------------------------
// Leaves: GMP's own conversions on one piece, single-threaded.  These are the
// whole of a small conversion.

// Room for the digits of the largest n-limb number, plus the one more that
// mpn_get_str wants.
std::size_t digits_room(std::size_t limbs) { return limbs * kMaxDigitsPerLimbThousandths / 1000 + 2; }

// z = the decimal value of the digit characters s[0..len).
void leaf_to_binary(const char* s, std::size_t len, mpz_ptr z) {
  while (len > 0 && *s == '0') ++s, --len;
  if (len == 0) {
    mpz_set_ui(z, 0);
    return;
  }
  Buffer values(len);
  auto* v = reinterpret_cast<unsigned char*>(values.data());
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(s[i] - '0');
  // Each 19 digits need less than a limb; mpn_set_str wants one more.
  mp_limb_t* rp = mpz_limbs_write(z, static_cast<mp_size_t>(len / kDigitsPerLimb + 2));
  const mp_size_t rn = mpn_set_str(rp, v, len, 10);
  mpz_limbs_finish(z, rn);
}

// Writes the decimal digits of z, which is consumed, to out; returns how
// many.  out has digits_room(size of z) bytes.  No leading zeros; 0 has none.
std::size_t leaf_to_digits(mpz_ptr z, char* out) {
  const mp_size_t n = static_cast<mp_size_t>(mpz_size(z));
  if (n == 0) return 0;
  auto* digits = reinterpret_cast<unsigned char*>(out);
  const std::size_t len = mpn_get_str(digits, 10, mpz_limbs_modify(z, n), n);  // clobbers z
  mpz_set_ui(z, 0);
  std::size_t lead = 0;
  while (lead < len && digits[lead] == 0) ++lead;
  for (std::size_t i = lead; i < len; ++i) digits[i - lead] = static_cast<unsigned char>('0' + digits[i]);
  return len - lead;
}

// A leaf of n limbs, in the units of Workers::done: GMP's own tree is about
// log2(n / 32) levels deep, each a division costing a few products.
constexpr std::uint64_t kLeafLevelWork = 4;

std::uint64_t leaf_work(std::size_t limbs) {
  std::uint64_t levels = 1;
  for (std::size_t n = limbs; n > 32; n /= 2) ++levels;
  return limbs * levels * kLeafLevelWork;
}

// ---------------------------------------------------------------------------
// The tree.
//
// A number of n digits splits as V = high * 10^m + low with low < 10^m, and
// the two halves convert independently.  Every split point is m = k * 2^i
// digits for a leaf width k, so one table of powers serves every level: the
// parts below the most significant are exactly k * 2^i digits wide (zero
// filled) and split again exactly in half, down to leaves of at most k
// digits that GMP converts whole.  The table holds 5^m rather than 10^m =
// 5^m * 2^m: the factor 2^m is a shift, and the odd part is 30% smaller to
// square, multiply and divide by.
//
// Decimal to binary combines the halves with one product, high * 5^m, per
// split.  Binary to decimal divides by 5^m without a division: each level
// has a reciprocal of its power (Reciprocals), and a split costs two
// products and a correction of at most a few steps that makes it exact.
//
// Cost: each level of the tree is a few multiplications of the whole size,
// so O(M(n) log n) in all; the levels' parts are independent, and a part is
// handed to another thread whenever a slot of the budget is idle, so that no
// thread waits while work remains.  At the top, where there are fewer parts
// than threads, the idle slots go to the products themselves.

// The tree for a number of about `digits` digits: leaves of k digits and
// `levels` levels of splitting above them, k * 2^levels >= digits.  k is
// chosen so that the number just fills the tree, which makes every split,
// the most significant part's included, close to even.
struct Shape {
  std::size_t leaf_digits;
  int levels;
};

Shape shape_for(std::size_t digits, std::size_t leaf_limbs) {
  if (leaf_limbs == 0) leaf_limbs = kLeafLimbs;
  const std::size_t target = leaf_limbs * kDigitsPerLimb;
  int levels = 0;
  while ((digits >> levels) > target) ++levels;
  return {(digits + (std::size_t{1} << levels) - 1) >> levels, levels};
}

class ToDecimal {
 public:
  ToDecimal(Powers& powers, Reciprocals& reciprocals, Products& products, std::size_t leaf_limbs)
      : powers_(powers), reciprocals_(reciprocals), products_(products), leaf_limbs_(leaf_limbs) {}

  // Writes the digits of v (consumed) so that the last one is just before
  // end; returns where the first one is.  Splits use levels up to highest
  // (the root passes the top level; -1 leaves v to a leaf), and the root
  // frees the levels that no part below it can use.
  char* top(Mpz v, char* end, int highest, bool root) {
    // Split at the largest 10^m below v, so that the high part is not 0:
    // 10^m < 2^(bits of 10^m) <= 2^(bits - 1) <= v, and 10^m = 5^m << m.
    auto below = [&](int level, mpz_srcptr x) {
      return bits_of(powers_.five(level, products_)) + powers_.digits(level) < bits_of(x);
    };
    if (highest < 0 || v.size() <= leaf_limbs_ || !below(0, v.get())) return leaf(v, end, 0);
    int level = 0;
    while (level < highest && below(level + 1, v.get())) ++level;
    Mpz high, low;
    split(v, level, high, low);
    // Every part below splits at lower levels, except the high part while it
    // is still above 10^m: once it is not, the root's level and those above
    // it are asked for no more, and their storage goes.  The high part then
    // stops before asking for that level.
    int high_highest = level;
    if (root && !below(level, high.get())) {
      reciprocals_.release_from(level);
      high_highest = level - 1;
    }
    char* start = nullptr;
    auto upper = [&] { start = top(std::move(high), end - powers_.digits(level), high_highest, false); };
    auto lower = [&] { padded(std::move(low), end, level); };
    products_.workers().both(upper, lower);
    return start;
  }

 private:
  // Writes v (consumed) < 10^(k * 2^level) as exactly k * 2^level digits,
  // zero-filled, ending just before end.
  void padded(Mpz v, char* end, int level) {
    if (level == 0 || v.size() <= leaf_limbs_) {
      leaf(v, end, powers_.digits(level));
      return;
    }
    Mpz high, low;
    split(v, level - 1, high, low);
    const std::size_t half = powers_.digits(level - 1);
    auto upper = [&] { padded(std::move(high), end - half, level - 1); };
    auto lower = [&] { padded(std::move(low), end, level - 1); };
    products_.workers().both(upper, lower);
  }

  // v (consumed) = high * 10^m + low, 0 <= low < 10^m, m = k * 2^level:
  // with v = (v >> m) * 2^m + (v mod 2^m), high and low' are (v >> m)
  // divided by 5^m, and low = low' * 2^m + (v mod 2^m).
  void split(Mpz& v, int level, Mpz& high, Mpz& low) {
    ZOLT_PROFILE(level);
    const std::size_t m = powers_.digits(level);
    Mpz bottom;
    mpz_tdiv_r_2exp(bottom.get(), v.get(), m);
    mpz_tdiv_q_2exp(v.get(), v.get(), m);
    reciprocals_.divide(v, level, high, low, products_);
    mpz_mul_2exp(low.get(), low.get(), m);
    mpz_ior(low.get(), low.get(), bottom.get());  // disjoint bits
    // low's storage came from a difference of products: fit it to low.
    mpz_realloc2(low.get(), std::max<std::size_t>(bits_of(low.get()), 1));
  }

  // Writes v's digits (consuming v) ending just before end, zero-filled to
  // width when width is not 0; returns where they start.
  char* leaf(Mpz& v, char* end, std::size_t width) {
    const std::size_t limbs = v.size();
    Buffer digits(digits_room(limbs));
    const std::size_t len = leaf_to_digits(v.get(), digits.data());
    assert(width == 0 || len <= width);
    std::memcpy(end - len, digits.data(), len);
    char* start = end - std::max(width, len);
    std::memset(start, '0', static_cast<std::size_t>(end - len - start));
    products_.workers().done(leaf_work(limbs));
    return start;
  }

  Powers& powers_;
  Reciprocals& reciprocals_;
  Products& products_;
  const std::size_t leaf_limbs_;
};

class FromDecimal {
 public:
  FromDecimal(Powers& powers, Products& products) : powers_(powers), products_(products) {}

  // out = the value of the digit characters s[0..len), leading zeros allowed.
  void convert(const char* s, std::size_t len, Mpz& out) {
    // Split off the largest k * 2^i low digits that leave some high ones.
    int level = -1;
    while (level + 1 < powers_.levels() && powers_.digits(level + 1) < len) ++level;
    if (level < 0) {
      leaf_to_binary(s, len, out.get());
      products_.workers().done(leaf_work(out.size()));
      return;
    }
    const std::size_t m = powers_.digits(level);
    Mpz high, low;
    auto upper = [&] { convert(s, len - m, high); };
    auto lower = [&] { convert(s + len - m, m, low); };
    products_.workers().both(upper, lower);
    // out = high * 5^m * 2^m + low
    mpz_srcptr five = powers_.five(level, products_);
    ZOLT_PROFILE(level);
    products_.multiply(high.get(), high.get(), five);
    mpz_mul_2exp(high.get(), high.get(), m);
    mpz_add(out.get(), high.get(), low.get());
  }

 private:
  Powers& powers_;
  Products& products_;
};

// The work estimates for the progress share, in the units of Workers::done,
// from the number of digits and the shape alone.  A power 5^m has about
// m * log2(5) bits, a reciprocal and a quotient m * log2(10).
std::uint64_t five_limbs(std::size_t m) { return m * 2322 / 64000 + 1; }
std::uint64_t ten_limbs(std::size_t m) { return m * 3322 / 64000 + 1; }

std::uint64_t leaves_work(std::size_t digits, const Shape& s) {
  const std::size_t leaves = (digits + s.leaf_digits - 1) / s.leaf_digits;
  return leaves * leaf_work(s.leaf_digits / kDigitsPerLimb + 1);
}

std::uint64_t powers_work(const Shape& s) {
  std::uint64_t w = 0;
  for (int i = 1; i < s.levels; ++i) w += 2 * five_limbs(s.leaf_digits << (i - 1));
  return w;
}

// Binary to decimal: the powers, the reciprocals (Newton's iteration costs
// about three products of the largest, each smaller one one product), and at
// each level digits / 2m splits of three products each.
std::uint64_t to_decimal_work(std::size_t digits, const Shape& s) {
  std::uint64_t w = leaves_work(digits, s) + powers_work(s);
  for (int i = 0; i < s.levels; ++i) {
    const std::size_t m = s.leaf_digits << i;
    const std::uint64_t mu = ten_limbs(m), d = five_limbs(m);
    w += (i == s.levels - 1 ? 6 * mu : mu + d) + (digits / (2 * m) + 1) * (3 * mu + d);
  }
  return w;
}

// Decimal to binary: the powers, and at each level digits / 2m products of a
// high part by its power.
std::uint64_t from_decimal_work(std::size_t digits, const Shape& s) {
  std::uint64_t w = leaves_work(digits, s) + powers_work(s);
  for (int i = 0; i < s.levels; ++i) {
    const std::size_t m = s.leaf_digits << i;
    w += (digits / (2 * m) + 1) * (ten_limbs(m) + five_limbs(m));
  }
  return w;
}

// The threads for a conversion of this many limbs through the tree, or 0 for
// one single-threaded call into GMP: for small numbers only.  FLINT's pool
// is made here when the threads could share products large enough to use it.
unsigned tree_threads(const ConversionControl& control, std::size_t limbs) {
  const std::size_t threshold = control.parallel_limbs ? control.parallel_limbs : kParallelLimbs;
  if (limbs < threshold) return 0;
  const unsigned threads = control.threads ? control.threads : usable_cpus();
  if (threads > 1 && limbs >= 2 * kThreadedFftLimbs) make_flint_pool();
  return threads;
}

}  // namespace

void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control) {
  const std::size_t len = digits.size();
  const unsigned threads = tree_threads(control, len / kDigitsPerLimb + 1);
  const Shape shape = shape_for(len, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    leaf_to_binary(digits.data(), len, z);
    return;
  }
  Workers workers(threads, from_decimal_work(len, shape), control.progress);
  Products products(workers, control.fft_limbs);
  Powers powers(shape.leaf_digits, shape.levels);
  Mpz out;
  FromDecimal(powers, products).convert(digits.data(), len, out);
  mpz_swap(z, out.get());
#ifdef ZOLT_RADIX_PROFILE
  print_profile("decimal to binary", shape.leaf_digits);
#endif
}

void binary_to_digits(mpz_ptr v, std::string& out, const ConversionControl& control) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t room = digits_room(value.size());
  // The digits are built in storage that is not filled first (filling out to
  // its room would make all of it resident while the temporaries peak), then
  // copied into out once those are gone.
  Buffer digits(room);
  const unsigned threads = tree_threads(control, value.size());
  const Shape shape = shape_for(room, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    const std::size_t len = leaf_to_digits(value.get(), digits.data());
    value = Mpz();
    out.assign(digits.data(), len);
    return;
  }
  Workers workers(threads, to_decimal_work(room, shape), control.progress);
  Products products(workers, control.fft_limbs);
  Powers powers(shape.leaf_digits, shape.levels);
  Reciprocals reciprocals(powers, products);  // the largest power is needed first
  char* const end = digits.data() + room;
  const char* start = ToDecimal(powers, reciprocals, products, shape.leaf_digits / kDigitsPerLimb)
                          .top(std::move(value), end, powers.levels() - 1, true);
  out.assign(start, static_cast<std::size_t>(end - start));
#ifdef ZOLT_RADIX_PROFILE
  print_profile("binary to decimal", shape.leaf_digits);
#endif
}
