// Divide-and-conquer radix conversion: the tree, its table of powers, its
// leaves and its threads.  See radix.h.

#include "radix.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "memory.h"

namespace {

// Any 19 decimal digits fit in a limb (10^19 < 2^64), and a limb holds at
// most 64 * log10(2) = 19.26592 of them; in the other direction a digit is
// log2(10) = 3.32193 bits.  Rounded the safe way for each use below.
constexpr std::size_t kDigitsPerLimb = 19;
constexpr std::size_t kMaxDigitsPerLimbThousandths = 19266;
constexpr std::size_t kBitsPerDigitTenThousandths = 33220;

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

// ---------------------------------------------------------------------------
// Threads.

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// A thread running f; when it cannot be started, f runs at join() instead.
template <typename F>
class Thread {
 public:
  explicit Thread(F& f) : f_(f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    started_ = pthread_create(&id_, &attr, &run, &f_) == 0;
    pthread_attr_destroy(&attr);
  }
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for f to finish, or runs it now if no thread could be started; once.
  void join() {
    if (joined_) return;
    joined_ = true;
    if (started_) {
      pthread_join(id_, nullptr);
    } else {
      f_();
    }
  }

 private:
  // Recursion is shallow; GMP keeps large temporaries on the heap.
  static constexpr std::size_t kStackBytes = 1 << 20;
  static void* run(void* f) {
    (*static_cast<F*>(f))();
    return nullptr;
  }
  F& f_;
  pthread_t id_{};
  bool started_ = false;
  bool joined_ = false;
};

// The thread budget and the progress count, shared by all of one
// conversion's threads.  The calling thread is one of the budget's threads;
// every other one holds a slot from the start of its work until it is joined.
class Workers {
 public:
  Workers(unsigned threads, std::uint64_t total_work, std::atomic<std::uint32_t>* progress)
      : idle_(static_cast<int>(threads) - 1), total_(std::max<std::uint64_t>(total_work, 1)), progress_(progress) {}

  // Runs a() and b(), b on a thread of its own if a slot is idle.
  template <typename A, typename B>
  void both(A&& a, B&& b) {
    if (!take()) {
      a();
      b();
      return;
    }
    Thread<std::remove_reference_t<B>> other(b);
    a();
    other.join();
    idle_.fetch_add(1);
  }

  // Work is counted in limbs handled, weighted by how often a piece of that
  // size is gone over; the share is an estimate and stops short of 100%.
  void done(std::uint64_t work) {
    if (!progress_) return;
    const std::uint64_t d = done_.fetch_add(work) + work;
    progress_->store(static_cast<std::uint32_t>(std::min<std::uint64_t>(d * 1000000 / total_, kMaxShare)));
  }

 private:
  static constexpr std::uint64_t kMaxShare = 990000;

  bool take() {
    int n = idle_.load();
    while (n > 0) {
      if (idle_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  std::atomic<int> idle_;
  std::atomic<std::uint64_t> done_{0};
  const std::uint64_t total_;
  std::atomic<std::uint32_t>* const progress_;
};

// A split (a division, or a multiplication and an addition, of the whole
// part) against one level of a leaf's own conversion inside GMP.
constexpr std::uint64_t kSplitWeight = 2;

// The work GMP does on a leaf of n limbs relative to one level of splitting,
// for the progress estimate: its own tree is about log2(n / 32) levels deep.
std::uint64_t leaf_weight(std::size_t limbs) {
  std::uint64_t w = 1;
  for (std::size_t n = limbs; n > 32; n /= 2) ++w;
  return w;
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
// Cost: each level of the tree is a few multiplications of the whole size,
// as in GMP's own conversion, so O(M(n) log n) in all; the levels' parts are
// independent, and a part is handed to another thread whenever a slot of the
// budget is idle, so that no thread waits while work remains.

// five(i) = 5^(k * 2^i), so 10^(k * 2^i) = five(i) << (k * 2^i).  Built by
// squaring, smallest first, on whichever thread first asks for a level not
// yet there: the binary-to-decimal direction needs the largest first and
// builds them all at once, the other direction needs them from the smallest
// up and builds each as the parts combine, with no thread of its own.
class Powers {
 public:
  Powers(std::size_t k, int levels) : k_(k), levels_(levels) { assert(levels <= kMaxLevels); }
  int levels() const { return levels_; }
  std::size_t digits(int level) const { return k_ << level; }
  mpz_srcptr five(int level) {
    if (ready_.load(std::memory_order_acquire) <= level) build(level);
    return five_[static_cast<std::size_t>(level)].get();
  }

 private:
  // A size_t of digits has fewer than 64 doublings.
  static constexpr int kMaxLevels = 64;

  void build(int level) {
    const std::lock_guard<std::mutex> lock(building_);
    for (int i = ready_.load(std::memory_order_relaxed); i <= level; ++i) {
      const auto at = static_cast<std::size_t>(i);
      if (i == 0) {
        mpz_ui_pow_ui(five_[0].get(), 5, k_);
      } else {
        mpz_mul(five_[at].get(), five_[at - 1].get(), five_[at - 1].get());
      }
      ready_.store(i + 1, std::memory_order_release);
    }
  }

  const std::size_t k_;
  const int levels_;
  std::array<Mpz, kMaxLevels> five_;
  std::mutex building_;
  std::atomic<int> ready_{0};  // levels [0, ready) are complete
};

// The tree for a number of about `digits` digits: leaves of k digits and
// `levels` levels of splitting above them, k * 2^levels >= digits.  k is
// chosen so that the number just fills the tree, which makes every split,
// the most significant part's included, close to even.
struct Shape {
  std::size_t leaf_digits;
  int levels;
};

Shape shape_for(std::size_t digits, unsigned threads, std::size_t leaf_limbs) {
  const std::size_t limbs = digits / kDigitsPerLimb + 1;
  if (leaf_limbs == 0) leaf_limbs = std::max(kMinLeafLimbs, limbs / (std::max(threads, 4u) * kLeavesPerThread));
  const std::size_t target = leaf_limbs * kDigitsPerLimb;
  int levels = 0;
  while ((digits >> levels) > target) ++levels;
  return {(digits + (std::size_t{1} << levels) - 1) >> levels, levels};
}

class ToDecimal {
 public:
  ToDecimal(Powers& powers, Workers& workers, std::size_t leaf_limbs)
      : powers_(powers), workers_(workers), leaf_limbs_(leaf_limbs) {}

  // Writes the digits of v (consumed) so that the last one is just before
  // end; returns where the first one is.
  char* top(Mpz v, char* end) {
    // Split at the largest 10^m below v, so that the high part is not 0:
    // 10^m < 2^(bits-1) <= v when m * log2(10) < bits - 1.
    const std::size_t bits = mpz_sizeinbase(v.get(), 2);
    auto below = [&](int level) { return powers_.digits(level) * kBitsPerDigitTenThousandths / 10000 + 1 < bits; };
    if (v.size() <= leaf_limbs_ || !below(0)) return leaf(v, end, 0);
    int level = 0;
    while (level + 1 < powers_.levels() && below(level + 1)) ++level;
    Mpz high, low;
    split(v, level, high, low);
    char* start = nullptr;
    auto upper = [&] { start = top(std::move(high), end - powers_.digits(level)); };
    auto lower = [&] { padded(std::move(low), end, level); };
    workers_.both(upper, lower);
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
    workers_.both(upper, lower);
  }

  // v (consumed) = high * 10^m + low, 0 <= low < 10^m, m = k * 2^level:
  // with v = (v >> m) * 2^m + (v mod 2^m), high and low' are (v >> m)
  // divided by 5^m, and low = low' * 2^m + (v mod 2^m).
  void split(Mpz& v, int level, Mpz& high, Mpz& low) {
    const std::size_t m = powers_.digits(level);
    const std::size_t limbs = v.size();
    Mpz bottom;
    mpz_tdiv_r_2exp(bottom.get(), v.get(), m);
    mpz_tdiv_q_2exp(v.get(), v.get(), m);
    mpz_tdiv_qr(high.get(), low.get(), v.get(), powers_.five(level));
    v = Mpz();
    mpz_mul_2exp(low.get(), low.get(), m);
    mpz_ior(low.get(), low.get(), bottom.get());  // disjoint bits
    workers_.done(kSplitWeight * limbs);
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
    workers_.done(limbs * leaf_weight(limbs));
    return start;
  }

  Powers& powers_;
  Workers& workers_;
  const std::size_t leaf_limbs_;
};

class FromDecimal {
 public:
  FromDecimal(Powers& powers, Workers& workers) : powers_(powers), workers_(workers) {}

  // out = the value of the digit characters s[0..len), leading zeros allowed.
  void convert(const char* s, std::size_t len, Mpz& out) {
    // Split off the largest k * 2^i low digits that leave some high ones.
    int level = -1;
    while (level + 1 < powers_.levels() && powers_.digits(level + 1) < len) ++level;
    if (level < 0) {
      leaf_to_binary(s, len, out.get());
      const std::size_t limbs = out.size();
      workers_.done(limbs * leaf_weight(limbs));
      return;
    }
    const std::size_t m = powers_.digits(level);
    Mpz high, low;
    auto upper = [&] { convert(s, len - m, high); };
    auto lower = [&] { convert(s + len - m, m, low); };
    workers_.both(upper, lower);
    // out = high * 5^m * 2^m + low
    mpz_mul(high.get(), high.get(), powers_.five(level));
    mpz_mul_2exp(high.get(), high.get(), m);
    mpz_add(out.get(), high.get(), low.get());
    workers_.done(kSplitWeight * out.size());
  }

 private:
  Powers& powers_;
  Workers& workers_;
};

// The work estimate for the progress share: every level of splits goes over
// the whole number once, and the leaves take leaf_weight each.
std::uint64_t total_work(std::size_t limbs, const Shape& s) {
  const std::size_t leaf_limbs = std::max<std::size_t>(1, s.leaf_digits / kDigitsPerLimb);
  return static_cast<std::uint64_t>(limbs) *
         (kSplitWeight * static_cast<std::uint64_t>(s.levels) + leaf_weight(leaf_limbs));
}

// The threads for a conversion of this many limbs through the tree, or 0 for
// one single-threaded call into GMP: for small numbers, and for one thread
// when there is no progress to report and the tree would not save memory.
unsigned tree_threads(const ConversionControl& control, std::size_t limbs, bool saves_memory) {
  const std::size_t threshold = control.parallel_limbs ? control.parallel_limbs : kParallelLimbs;
  if (limbs < threshold) return 0;
  const unsigned threads = control.threads ? control.threads : usable_cpus();
  return threads > 1 || control.progress || saves_memory ? threads : 0;
}

}  // namespace

void digits_to_binary(std::string_view digits, mpz_ptr z, const ConversionControl& control) {
  const std::size_t len = digits.size();
  const std::size_t limbs = len / kDigitsPerLimb + 1;
  // GMP's own conversion of a whole text needs a copy of it as digit values;
  // the tree's leaves convert a piece at a time, which on 16 MiB of result
  // kept the peak 35 MB lower, in about the same time.
  const unsigned threads = tree_threads(control, limbs, true);
  const Shape shape = shape_for(len, threads, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    leaf_to_binary(digits.data(), len, z);
    return;
  }
  Workers workers(threads, total_work(limbs, shape), control.progress);
  Powers powers(shape.leaf_digits, shape.levels);
  Mpz out;
  FromDecimal(powers, workers).convert(digits.data(), len, out);
  mpz_swap(z, out.get());
}

void binary_to_digits(mpz_ptr v, DecimalText& out, const ConversionControl& control) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t limbs = value.size();
  const std::size_t room = digits_room(limbs);
  // The digits are built in storage that is not filled first (filling out to
  // its room would make all of it resident while GMP's temporaries peak),
  // then copied into out once those are gone.
  Buffer digits(room);
  const unsigned threads = tree_threads(control, limbs, false);
  const Shape shape = shape_for(room, threads, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    const std::size_t len = leaf_to_digits(value.get(), digits.data());
    value = Mpz();
    out.assign(digits.data(), len);
    return;
  }
  Workers workers(threads, total_work(limbs, shape), control.progress);
  Powers powers(shape.leaf_digits, shape.levels);
  powers.five(shape.levels - 1);  // the largest is needed first
  char* const end = digits.data() + room;
  const char* start = ToDecimal(powers, workers, shape.leaf_digits / kDigitsPerLimb).top(std::move(value), end);
  out.assign(start, static_cast<std::size_t>(end - start));
}
