// Byte strings as natural numbers: conversion to and from decimal through
// GMP, and the in-place bijective addition and subtraction.

#include "byte_number.h"

#include <gmp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(GMP_NUMB_BITS == 64 && sizeof(mp_limb_t) == 8,
              "the byte <-> limb loops assume 64-bit limbs without nails");

namespace {

// ---------------------------------------------------------------------------
// Memory.  GMP aborts the process when an allocation fails unless it is given
// allocation functions.  These fail the way operator new does: they call the
// installed new-handler until memory turns up, or abort when there is none.
// The handler must end the process rather than throw, since it runs with GMP's
// C frames on the stack.
//
// Large blocks are mapped and unmapped directly (on huge pages where the
// system allows, which keeps the cost of faulting them in small).  From the
// heap, a freed block stays with the thread's arena and raises the threshold
// for mapping; with a conversion's threads each freeing large temporaries,
// the peak resident size of a 16 MiB conversion grew by half.  GMP passes
// every block's size back on reallocation and release, so nothing else needs
// to know which is which (but a GMP-allocated block must not go to plain
// free()).

constexpr std::size_t kMappedBytes = 1 << 20;

void give_up_or_retry() {
  std::new_handler handler = std::get_new_handler();
  if (!handler) std::abort();
  handler();
}

void* gmp_allocate(std::size_t size) {
  for (;;) {
    if (size >= kMappedBytes) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        madvise(p, size, MADV_HUGEPAGE);
        return p;
      }
    } else if (void* p = std::malloc(size)) {
      return p;
    }
    give_up_or_retry();
  }
}

void gmp_free(void* p, std::size_t size) {
  if (size >= kMappedBytes) {
    munmap(p, size);
  } else {
    std::free(p);
  }
}

void* gmp_reallocate(void* p, std::size_t old_size, std::size_t size) {
  const bool was_mapped = old_size >= kMappedBytes, mapped = size >= kMappedBytes;
  for (;;) {
    if (was_mapped != mapped) {
      void* q = gmp_allocate(size);
      std::memcpy(q, p, std::min(old_size, size));
      gmp_free(p, old_size);
      return q;
    }
    if (mapped) {
      void* q = mremap(p, old_size, size, MREMAP_MAYMOVE);
      if (q != MAP_FAILED) return q;
    } else if (void* q = std::realloc(p, size)) {
      return q;
    }
    give_up_or_retry();
  }
}

const bool kGmpAllocationRouted = [] {
  mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free);
  return true;
}();

class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  Mpz(Mpz&& other) noexcept : Mpz() { mpz_swap(z_, other.z_); }
  Mpz& operator=(Mpz&& other) noexcept {
    mpz_swap(z_, other.z_);
    return *this;
  }
  ~Mpz() { mpz_clear(z_); }
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }
  std::size_t size() const { return mpz_size(z_); }

 private:
  mpz_t z_;
};

// ---------------------------------------------------------------------------
// Bytes <-> plain binary.  With P the plain big-endian value of n bytes, the
// bijective value is V = P + R(n), R(n) = 0x0101...01 (n bytes).  Adding R is
// adding 1 to every byte as a digit, done a limb at a time with one carry.

constexpr mp_limb_t kOnes = 0x0101010101010101;

// R(k) for k <= 8 bytes: the low k bytes of kOnes.
constexpr mp_limb_t ones(std::size_t k) { return k == 0 ? 0 : k >= 8 ? kOnes : kOnes >> (64 - 8 * k); }

mp_limb_t load_be(const std::uint8_t* p, std::size_t k) {
  mp_limb_t w = 0;
  for (std::size_t i = 0; i < k; ++i) w = (w << 8) | p[i];
  return w;
}

mp_limb_t load_be64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return __builtin_bswap64(w);
}

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

void store_word(std::uint8_t* p, std::uint64_t w) { std::memcpy(p, &w, 8); }

void store_be64(std::uint8_t* p, mp_limb_t w) {
  const std::uint64_t be = __builtin_bswap64(w);
  std::memcpy(p, &be, 8);
}

// Limbs that value_to_limbs may write for n bytes.
std::size_t limbs_for_bytes(std::size_t n) { return n / 8 + 2; }

// {rp, result} = the value of the n bytes at p, normalized (top limb non-zero,
// or size 0 for n == 0).
mp_size_t value_to_limbs(const std::uint8_t* p, std::size_t n, mp_limb_t* rp) {
  const std::size_t full = n / 8, top = n % 8;
  const std::uint8_t* limb_end = p + n;
  mp_limb_t carry = 0;
  for (std::size_t k = 0; k < full; ++k) {
    limb_end -= 8;
    const mp_limb_t w = load_be64(limb_end);
    mp_limb_t s = w + kOnes;
    mp_limb_t c = s < w;
    s += carry;
    c += s < carry;
    rp[k] = s;
    carry = c;  // 0 or 1
  }
  std::size_t size = full;
  if (top) {
    // top bytes < 256^top and ones(top) + 1 < 256^top: no carry out.
    rp[size++] = load_be(p, top) + ones(top) + carry;
  } else if (carry) {
    rp[size++] = carry;
  }
  // V >= R(n) has at least n bytes, so the top limb is never zero.
  assert(size == 0 || rp[size - 1] != 0);
  return static_cast<mp_size_t>(size);
}

// out = the bytes whose value is {vp, vn} (normalized).  The length n is the
// one with R(n) <= V < R(n+1): V has nb bytes in plain binary, and as R(nb) <
// 256^(nb-1) * 1.004, n is nb when V >= R(nb) and nb - 1 otherwise.
void limbs_to_value(const mp_limb_t* vp, mp_size_t vn, ByteNumber& out) {
  if (vn == 0) {
    out.clear();
    return;
  }
  const std::size_t limbs = static_cast<std::size_t>(vn);
  const std::size_t top_bytes = (71 - static_cast<std::size_t>(__builtin_clzll(vp[limbs - 1]))) / 8;
  std::size_t n = 8 * (limbs - 1) + top_bytes;
  // Compare V with R(nb), which has as many limbs as V, from the top.
  for (std::size_t k = limbs; k-- > 0;) {
    const mp_limb_t r = k == limbs - 1 ? ones(top_bytes) : kOnes;
    if (vp[k] != r) {
      if (vp[k] < r) --n;
      break;
    }
  }
  // P = V - R(n) < 256^n, stored as exactly n big-endian bytes.
  out.resize(n);
  const std::size_t full = n / 8, top = n % 8;
  std::uint8_t* limb_end = out.data() + n;
  mp_limb_t borrow = 0;
  for (std::size_t k = 0; k < limbs; ++k) {
    const mp_limb_t r = k < full ? kOnes : k == full ? ones(top) : 0;
    const mp_limb_t v = vp[k];
    mp_limb_t d = v - r;
    mp_limb_t b = v < r;
    b += d < borrow;
    d -= borrow;
    borrow = b;
    if (k < full) {
      limb_end -= 8;
      store_be64(limb_end, d);
    } else if (k == full) {
      for (std::size_t i = top; i-- > 0; d >>= 8) out[i] = static_cast<std::uint8_t>(d);
      assert(d == 0);  // P < 256^n: nothing above the top byte
    } else {
      assert(d == 0);
    }
  }
  assert(borrow == 0);  // V >= R(n)
}

// ---------------------------------------------------------------------------
// Decimal digits <-> binary, single-threaded: GMP's own subquadratic
// conversions on one piece.  These are the leaves of the parallel conversion
// below, and the whole of a small or single-threaded one.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Room for the digits of the largest n-limb number, plus the one more that
// mpn_get_str wants: 64*log10(2) = 19.26592 < 19.266.
std::size_t digits_room(std::size_t limbs) { return limbs * 19266 / 1000 + 2; }

// z = the decimal value of the digit characters s[0..len).
void digits_to_mpz(const char* s, std::size_t len, mpz_ptr z) {
  while (len > 0 && *s == '0') ++s, --len;
  if (len == 0) {
    mpz_set_ui(z, 0);
    return;
  }
  std::unique_ptr<unsigned char[]> values(new unsigned char[len]);
  for (std::size_t i = 0; i < len; ++i) values[i] = static_cast<unsigned char>(s[i] - '0');
  // 10^19 < 2^64: each 19 digits need less than a limb; mpn_set_str wants one more.
  mp_limb_t* rp = mpz_limbs_write(z, static_cast<mp_size_t>(len / 19 + 2));
  const mp_size_t rn = mpn_set_str(rp, values.get(), len, 10);
  mpz_limbs_finish(z, rn);
}

// Writes the decimal digits of z, which is destroyed, to out; returns how
// many.  out has digits_room(size of z) bytes.  No leading zeros; 0 has none.
std::size_t mpz_to_digits(mpz_ptr z, char* out) {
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
// Parallel divide and conquer.
//
// A number of n digits splits as V = high * 10^m + low with low < 10^m, and
// the two halves convert independently.  Every split point is m = k * 2^i
// digits for a leaf width k, so one table of powers serves every level: the
// parts below the most significant are exactly k * 2^i digits wide (zero
// padded) and split again exactly in half, down to leaves of at most k
// digits that GMP converts whole.  The table holds 5^m rather than 10^m =
// 5^m * 2^m: the factor 2^m is a shift, and the odd part is 30% smaller to
// square, multiply and divide by.
//
// Cost: each level of the tree is a few multiplications of the whole size,
// as in GMP's own conversion, so O(M(n) log n) in all; the levels' parts are
// independent, and a part is handed to another thread whenever one of the
// budget's threads is idle, so that no thread waits while work remains.

// Below this many limbs (a 64 KiB file, some 8 ms of single-threaded
// conversion) threads cost more than they save.  Measured with the benchmark
// in bench/.
constexpr std::size_t kParallelLimbs = 8192;
// Leaves are no smaller than this, so that per-part overhead stays small; and
// there are about kLeavesPerThread of them per thread (and at least 16, for
// a progress share that moves), for balance.
constexpr std::size_t kMinLeafLimbs = 2048;
constexpr std::size_t kLeavesPerThread = 4;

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
  bool started() const { return started_; }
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

// Shared by all of one conversion's threads.
class Workers {
 public:
  Workers(unsigned threads, std::uint64_t total_work, std::atomic<std::uint32_t>* progress)
      : idle_(static_cast<int>(threads) - 1),
        total_(std::max<std::uint64_t>(total_work, 1)),
        progress_(progress) {}

  // Runs a() and b(), b on a thread of its own if one is idle.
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
    progress_->store(static_cast<std::uint32_t>(std::min<std::uint64_t>(d * 1000000 / total_, 990000)));
  }

 private:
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

// log2 of the work GMP does on a leaf of n limbs relative to one level of
// splitting, for the progress estimate: its own tree is about log2(n / 32)
// levels deep.
std::uint64_t leaf_weight(std::size_t limbs) {
  std::uint64_t w = 1;
  for (std::size_t n = limbs; n > 32; n /= 2) ++w;
  return w;
}

// five[i] = 5^(k * 2^i), so 10^(k * 2^i) = five[i] << (k * 2^i).
// The table is built by squaring, smallest first, by compute(); five()
// waits until its entry is there, so that a conversion that needs the
// largest power last can build the table while it starts on the leaves.
class Powers {
 public:
  Powers(std::size_t k, int levels) : k_(k), five_(static_cast<std::size_t>(levels)) {}
  void compute() {
    mpz_ui_pow_ui(five_[0].get(), 5, k_);
    publish(1);
    for (std::size_t i = 1; i < five_.size(); ++i) {
      mpz_mul(five_[i].get(), five_[i - 1].get(), five_[i - 1].get());
      publish(static_cast<int>(i) + 1);
    }
  }
  int levels() const { return static_cast<int>(five_.size()); }
  std::size_t digits(int level) const { return k_ << level; }
  mpz_srcptr five(int level) const {
    for (int ready = ready_.load(); ready <= level; ready = ready_.load()) ready_.wait(ready);
    return five_[static_cast<std::size_t>(level)].get();
  }

 private:
  void publish(int ready) {
    ready_.store(ready);
    ready_.notify_all();
  }

  std::size_t k_;
  std::vector<Mpz> five_;
  std::atomic<int> ready_{0};  // entries [0, ready) are complete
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
  const std::size_t limbs = digits / 19 + 1;
  if (leaf_limbs == 0)
    leaf_limbs = std::max(kMinLeafLimbs, limbs / (std::max(threads, 4u) * kLeavesPerThread));
  const std::size_t target = leaf_limbs * 19;
  int levels = 0;
  while ((digits >> levels) > target) ++levels;
  return {(digits + (std::size_t{1} << levels) - 1) >> levels, levels};
}

class ToDecimal {
 public:
  ToDecimal(const Powers& powers, Workers& workers, std::size_t leaf_limbs)
      : powers_(powers), workers_(workers), leaf_limbs_(leaf_limbs) {}

  // Writes the digits of v (consumed) so that the last one is just before
  // end; returns where the first one is.
  char* top(Mpz v, char* end) {
    // Split at the largest 10^m below v, so that the high part is not 0:
    // 10^m < 2^(bits-1) <= v when m * log2(10) < bits - 1.
    const std::size_t bits = mpz_sizeinbase(v.get(), 2);
    auto below = [&](int level) { return powers_.digits(level) * 33220 / 10000 + 1 < bits; };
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
  // zero-padded, ending just before end.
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

  // Writes v's digits (consuming v) ending just before end, zero-padded to
  // width when width is not 0; returns where they start.
  char* leaf(Mpz& v, char* end, std::size_t width) {
    const std::size_t limbs = v.size();
    std::unique_ptr<char[]> digits(new char[digits_room(limbs)]);
    const std::size_t len = mpz_to_digits(v.get(), digits.get());
    assert(width == 0 || len <= width);
    std::memcpy(end - len, digits.get(), len);
    char* start = end - std::max(width, len);
    std::memset(start, '0', static_cast<std::size_t>(end - len - start));
    workers_.done(limbs * leaf_weight(limbs));
    return start;
  }

  const Powers& powers_;
  Workers& workers_;
  const std::size_t leaf_limbs_;
};

class FromDecimal {
 public:
  FromDecimal(const Powers& powers, Workers& workers) : powers_(powers), workers_(workers) {}

  // out = the value of the digit characters s[0..len), leading zeros allowed.
  void convert(const char* s, std::size_t len, Mpz& out) {
    // Split off the largest k * 2^i low digits that leave some high ones.
    int level = -1;
    while (level + 1 < powers_.levels() && powers_.digits(level + 1) < len) ++level;
    if (level < 0) {
      digits_to_mpz(s, len, out.get());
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
  const Powers& powers_;
  Workers& workers_;
};

// The work estimate for the progress share: every level of splits goes over
// the whole number once, and the leaves take leaf_weight each.
std::uint64_t total_work(std::size_t limbs, const Shape& s) {
  const std::size_t leaf_limbs = std::max<std::size_t>(1, s.leaf_digits / 19);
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

// z = the value of the digit characters s[0..len), on as many threads as the
// control allows.
void digits_to_mpz(const char* s, std::size_t len, mpz_ptr z, const ConversionControl& control) {
  const std::size_t limbs = len / 19 + 1;
  // GMP's own conversion of a whole text needs a copy of it as digit values;
  // the tree's leaves convert a piece at a time, which on 16 MiB of result
  // kept the peak 35 MB lower, in about the same time.
  const unsigned threads = tree_threads(control, limbs, true);
  const Shape shape = shape_for(len, threads, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    digits_to_mpz(s, len, z);
    return;
  }
  Workers workers(threads, total_work(limbs, shape), control.progress);
  Powers powers(shape.leaf_digits, shape.levels);
  // The powers are needed from the smallest up as the parts combine: they
  // are built on a thread of their own alongside the leaves.
  auto build = [&] { powers.compute(); };
  Thread<decltype(build)> builder(build);
  if (!builder.started()) builder.join();
  Mpz out;
  FromDecimal(powers, workers).convert(s, len, out);
  builder.join();
  mpz_swap(z, out.get());
}

// ---------------------------------------------------------------------------
// Texts that are not all digits.

// x = 10*x + d for a non-digit character whose code, as a signed byte, is
// d + 48; folded into x's own length when that is not positive.
void apply_character(mpz_ptr x, long d) {
  if (mpz_sgn(x) == 0) {
    if (d > 0) mpz_set_ui(x, static_cast<unsigned long>(d));
    return;
  }
  mpz_mul_ui(x, x, 10);
  if (d >= 0) {
    mpz_add_ui(x, x, static_cast<unsigned long>(d));
  } else {
    mpz_sub_ui(x, x, static_cast<unsigned long>(-d));
  }
  // 10*x + d >= 10 - 176, and only a one-byte x (1..256) can get here, whose
  // bytes wrap modulo 256.
  if (mpz_sgn(x) <= 0) mpz_add_ui(x, x, 256);
}

// x = the number the text denotes: digit runs converted whole, each other
// character applied on its own.
void text_to_mpz(std::string_view text, mpz_ptr x, const ConversionControl& control) {
  Mpz run, scale;
  mpz_set_ui(x, 0);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      apply_character(x, static_cast<signed char>(text[i]) - 48L);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_digit(text[j])) ++j;
    digits_to_mpz(text.data() + i, j - i, run.get(), control);
    if (mpz_sgn(x) != 0) {
      mpz_ui_pow_ui(scale.get(), 10, j - i);
      mpz_mul(x, x, scale.get());
    }
    mpz_add(x, x, run.get());
    i = j;
  }
}

}  // namespace

void decimal_to_number(std::string_view text, ByteNumber& out, const ConversionControl& control) {
  Mpz x;
  if (std::all_of(text.begin(), text.end(), is_digit)) {
    digits_to_mpz(text.data(), text.size(), x.get(), control);
  } else {
    text_to_mpz(text, x.get(), control);
  }
  limbs_to_value(mpz_limbs_read(x.get()), static_cast<mp_size_t>(x.size()), out);
}

void decimal_to_number(std::string_view text, ByteNumber& out) { decimal_to_number(text, out, {}); }

void number_to_decimal(const ByteNumber& number, DecimalText& out, const ConversionControl& control) {
  if (number.empty()) {
    out.clear();
    return;
  }
  Mpz v;
  const mp_size_t vn =
      value_to_limbs(number.data(), number.size(),
                     mpz_limbs_write(v.get(), static_cast<mp_size_t>(limbs_for_bytes(number.size()))));
  mpz_limbs_finish(v.get(), vn);
  const std::size_t limbs = v.size();
  const std::size_t room = digits_room(limbs);
  // The digits are built in storage that is not filled first (filling out to
  // its room would make all of it resident while GMP's temporaries peak),
  // then copied into out once those are gone.
  std::unique_ptr<char[]> digits(new char[room]);
  const unsigned threads = tree_threads(control, limbs, false);
  const Shape shape = shape_for(room, threads, control.leaf_limbs);
  if (threads == 0 || shape.levels == 0) {
    const std::size_t len = mpz_to_digits(v.get(), digits.get());
    v = Mpz();
    out.assign(digits.get(), len);
    return;
  }
  Workers workers(threads, total_work(limbs, shape), control.progress);
  Powers powers(shape.leaf_digits, shape.levels);
  powers.compute();  // the largest is needed first
  char* const end = digits.get() + room;
  const char* start = ToDecimal(powers, workers, shape.leaf_digits / 19).top(std::move(v), end);
  out.assign(start, static_cast<std::size_t>(end - start));
}

void number_to_decimal(const ByteNumber& number, DecimalText& out) { number_to_decimal(number, out, {}); }

void number_add(ByteNumber& a, const ByteNumber& b) {
  // a and b may be one object: then both have the same length, every position
  // is read before it is written, and a only grows after the pass.
  const std::size_t la = a.size(), lb = b.size();
  // Positions [0, missing) are past a's top digit: they hold no digit (value
  // 0, not 1) until written.  One insertion, not one per position.
  const std::size_t missing = la < lb ? lb - la : 0;
  if (missing) a.insert(a.begin(), missing, 0);
  unsigned carry = 0;  // 0, 1 or 2: the largest sum is 256 + 256 + 2
  std::size_t i = a.size(), j = lb;
  while (i > 0) {
    if (j == 0) {
      if (carry == 0) return;  // b used up and nothing carried: the rest stands
      // A carry of 1 turns FF bytes into 00 and goes on: eight at a time.
      while (carry == 1 && i >= missing + 8 && load_word(&a[i - 8]) == ~std::uint64_t{0}) {
        store_word(&a[i - 8], 0);
        i -= 8;
      }
      if (i == 0) break;
    }
    --i;
    const unsigned y = j > 0 ? b[--j] + 1u : 0u;
    const unsigned x = i >= missing ? a[i] + 1u : 0u;
    const unsigned s = x + y + carry - 1;  // x + y + carry >= 1 here
    a[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  // A carry out of the top is one more leading digit: 1 -> 00, 2 -> 01.
  if (carry) a.insert(a.begin(), static_cast<std::uint8_t>(carry - 1));
}

bool number_subtract(ByteNumber& a, const ByteNumber& b) {
  if (a.size() < b.size()) {  // shorter is smaller
    a.clear();
    return false;
  }
  int carry = 0;  // the borrow: 0, -1 or -2
  std::size_t i = a.size(), j = b.size();
  while (i > 0) {
    if (j == 0) {
      if (carry == 0) return true;  // b used up, nothing borrowed: the rest stands
      // A borrow of 1 turns 00 bytes into FF and goes on: eight at a time.
      while (carry == -1 && i >= 8 && load_word(&a[i - 8]) == 0) {
        store_word(&a[i - 8], ~std::uint64_t{0});
        i -= 8;
      }
      if (i == 0) break;
    }
    --i;
    const int y = j > 0 ? b[--j] + 1 : 0;
    const int d = carry + (a[i] + 1) - y - 1;  // the new digit's value, minus 1
    a[i] = static_cast<std::uint8_t>(d);       // modulo 256, also when d < 0
    carry = d >> 8;                            // floor(d / 256)
  }
  if (carry == 0) return true;
  // clang-format off
  assert(carry<=0);
  // clang-format on
  // The top position holds carry*256 + (a[0] + 1).  At 0 it vanishes; at -1
  // it vanishes and lends -1 to the next one (so FE ... FE FF tops are
  // removed whole: 00 00 - 1 = FF); anything lower means a < b.
  std::size_t k = 0;
  int top = carry * 256 + a[0] + 1;
  while (top == -1) {
    if (++k == a.size()) {
      a.clear();
      return false;
    }
    top = a[k] + 1 - 256;
  }
  if (top != 0) {
    a.clear();
    return false;
  }
  a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k + 1));
  return true;
}
