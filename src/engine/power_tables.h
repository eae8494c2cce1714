// The tables the tree splits by: for a leaf width of k digits, the powers
// five(i) = 5^(k * 2^i) for each level i (10^(k * 2^i) = five(i) shifted
// left by k * 2^i bits), and for binary to decimal a reciprocal of each,
// through which a number is divided by five(i) with products only.
//
// (Why 5^m and not 10^m: radix.cpp, on the tree.)  Each table is shared by
// all of one conversion's threads; a level's storage goes once the tree asks
// for it no more.

#ifndef ZOLT_POWER_TABLES_H
#define ZOLT_POWER_TABLES_H

#include <gmp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <mutex>

#include "mpz.h"
#include "products.h"

// five(i) = 5^(k * 2^i), so 10^(k * 2^i) = five(i) << (k * 2^i).  Built by
// squaring, smallest first, on whichever thread first asks for a level not
// yet there: binary to decimal needs the largest first and builds them all
// at once; decimal to binary needs them from the smallest up and builds each
// as the parts combine, with no thread of its own.
class Powers {
 public:
  // Leaves of k digits, `levels` levels (at most 64) above them.
  Powers(std::size_t k, int levels) : k_(k), levels_(levels) { assert(levels <= kMaxLevels); }
  int levels() const { return levels_; }
  // k * 2^level: the digits of 10^m at that level, m.
  std::size_t digits(int level) const { return k_ << level; }
  // five(level), built (with products) if not yet there; level is below
  // levels() and below any level released.
  mpz_srcptr five(int level, Products& products) {
    assert(level >= 0 && level < released_from_.load());
    if (ready_.load(std::memory_order_acquire) <= level) build(level, products);
    return five_[index(level)].get();
  }
  // Levels from `level` up are asked for no more: their storage goes.
  void release_from(int level) {
    released_from_ = level;
    for (int i = level; i < levels_; ++i) five_[index(i)] = Mpz();
  }

 private:
  // A size_t of digits has fewer than 64 doublings.
  static constexpr int kMaxLevels = 64;
  // (Clamped only to show the compiler that no level is out of the table.)
  static std::size_t index(int level) { return std::min(static_cast<std::size_t>(level), std::size_t{kMaxLevels - 1}); }

  void build(int level, Products& products);

  const std::size_t k_;
  const int levels_;
  std::array<Mpz, kMaxLevels> five_;
  std::mutex building_;
  std::atomic<int> ready_{0};  // levels [0, ready) are complete
  std::atomic<int> released_from_{kMaxLevels};
};

// For each level i, with d = five(i) of k bits and m = k * 2^i digits:
// mu(i) ~ 2^n(i) / d within a few units, n(i) = 2k + m + 2, so that the
// quotient of any t < 2^n(i) by d comes from one product (see divide()).
// Every t the tree divides at level i is below 2 * 10^(2m) / 2^m, which
// has at most 2k + m + 1 bits.  The largest comes by Newton's iteration,
// each smaller one from the one above: 1/5^m = 5^m / 5^(2m).
class Reciprocals {
 public:
  // All levels' reciprocals, built now (and with them every power).
  Reciprocals(Powers& powers, Products& products);

  // t (consumed) = q * five(level) + r with 0 <= r < five(level), for
  // t < 2^n(level).  Barrett's quotient from the reciprocal is at most a few
  // units off; the remainder, exact, says by how much, and the steps that
  // bring it into [0, d) make q exact.
  void divide(Mpz& t, int level, Mpz& q, Mpz& r, Products& products);

  // Levels from `level` up are needed no more: their storage goes, the
  // powers' with it.
  void release_from(int level) {
    for (int i = level; i < powers_.levels(); ++i) mu_[static_cast<std::size_t>(i)] = Mpz();
    powers_.release_from(level);
  }

 private:
  // Barrett's quotient from an exact floor(2^n / d) is at most 2 below, and
  // each unit of error in mu adds at most one step.
  static constexpr int kMostSteps = 6;

  Powers& powers_;
  std::array<Mpz, 64> mu_;
  std::array<std::size_t, 64> bits_{};
};

#endif  // ZOLT_POWER_TABLES_H
