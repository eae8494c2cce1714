// The engine's trees against the single GMP call and the plain model, with
// the trees forced onto small numbers (tiny leaves, transforms from tiny
// sizes); and the thread budget, watched by counting every thread this
// process starts (the interposed pthread_create below), which can also be
// made to fail.

#include "radix.h"

#include <dlfcn.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_number.h"
#include "inputs.h"
#include "model.h"
#include "tuned.h"

namespace {

// Threads started, and the most that ran at once, since the last reset.
std::atomic<int> g_started{0};
std::atomic<int> g_running{0};
std::atomic<int> g_most_running{0};

void record_most(std::atomic<int>& most, int now) {
  int m = most.load();
  while (now > m && !most.compare_exchange_weak(m, now)) {
  }
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* counted(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  record_most(g_most_running, g_running.fetch_add(1) + 1);
  void* result = start.routine(start.arg);
  g_running.fetch_sub(1);
  return result;
}

// From this many starts on, pthread_create fails (EAGAIN); negative: never.
std::atomic<int> g_fail_from{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int from = g_fail_from.load();
  if (from >= 0 && g_started.load() >= from) return EAGAIN;
  auto* start = new Start{routine, arg};
  const int status = real(thread, attr, counted, start);
  if (status == 0) {
    g_started.fetch_add(1);
  } else {
    delete start;
  }
  return status;
}

namespace {

using test::bytes;
using test::hex;
using test::Inputs;
using test::kSeed;

// ---------------------------------------------------------------------------
// The tree against the single-threaded conversions.  Tiny leaves force deep
// trees on small numbers, so that every split rule (the most significant
// part, the zero-filled parts, parts that are all zeros) is crossed at
// several depths, on 1, 2, 3 and many threads.

// Products through the transform from `fft` limbs or words on (0: the
// built-in crossovers), both bases; `pieced`: the top node in pieces at
// any size.
struct Forced {
  unsigned threads;
  std::size_t leaf_limbs;
  std::size_t fft;
  bool pieced = false;
};

const Forced kForcedShapes[] = {{1, 1, 0},       {2, 1, 1},   {3, 1, 0},        {3, 2, 2},        {16, 1, 1},
                                {16, 3, 0},      {4, 64, 8},  {2, 130, 0},      {3, 300, 4},      {1, 1, 0, true},
                                {2, 1, 1, true}, {16, 3, 0, true}, {4, 64, 8, true}, {3, 300, 4, true}};

Tuned forced(const Forced& f) {
  Tuned c;
  c.threads = f.threads;
  c.tuning.parallel_limbs = 1;
  c.tuning.limbs_per_thread = 1;
  c.tuning.leaf_limbs = f.leaf_limbs;
  c.tuning.fft_limbs = f.fft;
  c.tuning.decimal_fft_words = f.fft;
  if (f.pieced) c.tuning.pieced_top_words = 1;
  return c;
}

std::string trace(const Forced& f) {
  return "threads " + std::to_string(f.threads) + " leaf " + std::to_string(f.leaf_limbs) + " fft " +
         std::to_string(f.fft) + (f.pieced ? " pieced" : "");
}

// One call into GMP, no tree: the reference.
Tuned single_call() {
  Tuned c;
  c.threads = 1;
  c.tuning.parallel_limbs = ~std::size_t{0};
  return c;
}

TEST(ParallelConversion, ToDecimalMatchesSingleThreaded) {
  Inputs in(kSeed + 5);
  for (int round = 0; round < 400; ++round) {
    const ByteNumber n = in.number(round < 300 ? 300 : 5000);
    DecimalText expect;
    number_to_decimal(n, expect, single_call());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 5) + " round " + std::to_string(round) + " " + trace(f));
      DecimalText t = "stale";
      number_to_decimal(n, t, forced(f));
      ASSERT_EQ(t, expect);
    }
  }
}

TEST(ParallelConversion, FromDecimalMatchesSingleThreaded) {
  Inputs in(kSeed + 6);
  for (int round = 0; round < 400; ++round) {
    // Powers of ten and all-nines make whole parts zero or full.
    const std::string t = in.decimal(round < 300 ? 700 : 12000);
    ByteNumber expect;
    decimal_to_number(t, expect, single_call());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 6) + " round " + std::to_string(round) + " " + trace(f));
      ByteNumber n = bytes({1, 2, 3});
      decimal_to_number(t, n, forced(f));
      ASSERT_EQ(n, expect);
    }
  }
}

TEST(ParallelConversion, TextWithOtherCharactersMatchesModel) {
  Inputs in(kSeed + 7);
  for (int round = 0; round < 300; ++round) {
    const std::string t = in.text(600);
    ByteNumber plain, fast;
    model::decimal_to_number(t, plain);
    decimal_to_number(t, fast, forced({3, 1, 1}));
    ASSERT_EQ(hex(fast), hex(plain)) << testing::PrintToString(t);
  }
}

// The share of the work done, watched from another thread while each
// conversion runs on four: it never goes down, gets past half, and stops
// short of 100%.
TEST(ParallelConversion, ReportsProgress) {
  ByteNumber n(400000);
  Inputs in(kSeed + 14);
  for (auto& b : n) b = in.byte(3);
  std::atomic<std::uint32_t> share{0};
  Tuned c = forced({4, 8, 4});
  c.progress = &share;
  auto watched = [&](auto&& convert) {
    share = 0;
    std::vector<std::uint32_t> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) {
        seen.push_back(share.load());
        std::this_thread::yield();
      }
    });
    convert();
    done = true;
    watcher.join();
    seen.push_back(share.load());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.back(), 500000u);
    EXPECT_LT(seen.back(), 1000000u);
  };
  DecimalText t;
  watched([&] { number_to_decimal(n, t, c); });
  ByteNumber back;
  watched([&] { decimal_to_number(t, back, c); });
  EXPECT_EQ(back, n);
}

// Numbers whose digits below some point are all zeros or all nines, at every
// point: where a part is exactly a power of ten or one below it, every word
// of a slot is 0 or 10^19 - 1, and the carries of the products run through
// whole slots.  Every digit count j up to kAllPoints and some around larger split
// points; A * 10^j, 10^j - 1, 10^j + 1 and A * 10^j + 10^(j/2) - 1.
std::vector<std::string> power_of_ten_texts(std::size_t j) {
  const std::string a = "31415926535";
  return {
      "1" + std::string(j, '0'),
      std::string(j, '9'),
      "1" + std::string(j - 1, '0') + "1",
      a + std::string(j, '0'),
      a + std::string(j - j / 2, '0') + std::string(j / 2, '9'),
  };
}

TEST(ParallelConversion, PowersOfTenAtEveryPoint) {
  constexpr std::size_t kAllPoints = 260;
  std::vector<std::size_t> points;
  for (std::size_t j = 1; j <= kAllPoints; ++j) points.push_back(j);
  for (std::size_t base : {19u * 16, 19u * 32, 38u * 32, 19u * 64, 19u * 128, 19u * 1024})
    for (std::size_t j = base - 2; j <= base + 2; ++j) points.push_back(j);
  const Forced shapes[] = {{1, 1, 0}, {3, 1, 1}, {2, 2, 2}, {2, 2, 2, true}};
  for (const std::size_t j : points) {
    for (const std::string& t : power_of_ten_texts(j)) {
      ByteNumber expect;
      decimal_to_number(t, expect, single_call());
      for (const Forced& f : shapes) {
        SCOPED_TRACE(std::to_string(t.size()) + " digits, j = " + std::to_string(j) + ", " + trace(f));
        DecimalText back;
        number_to_decimal(expect, back, forced(f));
        ASSERT_EQ(back, t);
        ByteNumber n;
        decimal_to_number(t, n, forced(f));
        ASSERT_EQ(n, expect);
      }
    }
  }
}

// 2^k - 1, 2^k and 2^k + 1 around every place where the binary side is cut:
// the 63-bit chunks, the leaves of a few chunks and their levels, and the
// limbs; the texts from GMP.
TEST(ParallelConversion, PowersOfTwoAtEveryCut) {
  std::vector<std::size_t> ks;
  for (std::size_t k = 1; k <= 200; ++k) ks.push_back(k);
  for (std::size_t cut : {63u * 32, 63u * 64, 63u * 128, 63u * 1024, 64u * 2048, 63u * 32 * 64})
    for (std::size_t k = cut - 2; k <= cut + 2; ++k) ks.push_back(k);
  const Forced shapes[] = {{1, 1, 0}, {3, 1, 1}, {2, 2, 2}, {4, 0, 0}, {3, 1, 1, true}};
  mpz_t v;
  mpz_init(v);
  for (const std::size_t k : ks) {
    for (const int delta : {-1, 0, 1}) {
      mpz_set_ui(v, 0);
      mpz_setbit(v, k);
      if (delta < 0) mpz_sub_ui(v, v, 1);
      if (delta > 0) mpz_add_ui(v, v, 1);
      char* text = mpz_get_str(nullptr, 10, v);
      const std::string t = text;
      free(text);
      ByteNumber expect;
      decimal_to_number(t, expect, single_call());
      for (const Forced& f : shapes) {
        SCOPED_TRACE("2^" + std::to_string(k) + " " + std::to_string(delta) + ", " + trace(f));
        DecimalText back;
        number_to_decimal(expect, back, forced(f));
        ASSERT_EQ(back, t);
        ByteNumber n;
        decimal_to_number(t, n, forced(f));
        ASSERT_EQ(n, expect);
      }
    }
  }
  mpz_clear(v);
}

// Long numbers with the built-in leaves, against GMP's own conversions:
// the transforms' own sizes (split into rows and columns past 8192
// coefficients), with the crossovers built in and forced lower.
TEST(ParallelConversion, LongNumbersMatchGmp) {
  Inputs in(kSeed + 9);
  for (const std::size_t digits : {40000u, 90001u, 400000u}) {
    std::vector<std::string> texts = power_of_ten_texts(digits);
    std::string random;
    for (std::size_t i = 0; i < digits; ++i) random += static_cast<char>('0' + in.below(10));
    random[0] = '7';
    texts.push_back(random);
    for (const std::string& t : texts) {
      ByteNumber expect;
      decimal_to_number(t, expect, single_call());
      ASSERT_EQ(test::oracle_decimal(expect), t);
      for (const Forced& f : {Forced{1, 0, 0}, Forced{2, 0, 4}, Forced{3, 0, 0}, Forced{16, 0, 100}, Forced{3, 0, 0, true}}) {
        SCOPED_TRACE(std::to_string(t.size()) + " digits, " + t.substr(0, 12) + "..., " + trace(f));
        DecimalText back;
        number_to_decimal(expect, back, forced(f));
        ASSERT_TRUE(back == t) << "first difference at digit "
                               << std::mismatch(back.begin(), back.end(), t.begin()).first - back.begin();
        ByteNumber n;
        decimal_to_number(t, n, forced(f));
        ASSERT_EQ(n, expect);
      }
    }
  }
}

// The built-in leaves are fitted to the number (radix.h): their size moves
// within a factor of sqrt 2 of kLeafChunks or kLeafWords so that a power of
// two of them holds it.  At the rule's edges (a power of two of built-in
// leaves exactly, a unit past it, and each side of sqrt 2 past it) and the
// longest runs of digits there (all nines, and a power of ten), both ways,
// against GMP: 2 to 8 leaves of each kind.
TEST(ParallelConversion, FittedLeavesAtTheirEdges) {
  Tuned tree;
  tree.threads = 3;
  tree.tuning.parallel_limbs = 1;
  tree.tuning.limbs_per_thread = 1;
  Inputs in(kSeed + 11);
  for (const std::size_t leaves : {2u, 4u, 8u}) {
    // Units of a whole power of two of leaves, one past it, and each side
    // of sqrt 2 times it.
    const auto edges = [&](std::size_t leaf) {
      const std::size_t whole = leaves * leaf, root = whole * 14142 / 10000;
      return std::vector<std::size_t>{whole, whole + 1, root, root + 2};
    };
    for (const std::size_t words : edges(kLeafWords)) {
      const std::size_t digits = words * 19;
      std::string random(digits, '0');
      for (char& c : random) c = static_cast<char>('0' + in.below(10));
      random[0] = '9';
      std::string power(digits, '0');
      power[0] = '1';
      for (const std::string& t : {random, std::string(digits, '9'), power}) {
        SCOPED_TRACE(std::to_string(words) + " words, " + t.substr(0, 12) + "...");
        ByteNumber expect, n;
        decimal_to_number(t, expect, single_call());
        decimal_to_number(t, n, tree);
        ASSERT_EQ(n, expect);
      }
    }
    for (const std::size_t chunks : edges(kLeafChunks)) {
      // A number of exactly `chunks` 63-bit chunks: random, and 2^(63 chunks) - 1.
      mpz_t v;
      mpz_init(v);
      for (const bool ones : {false, true}) {
        mpz_set_ui(v, 0);
        for (std::size_t bit = 0; bit < 63 * chunks; ++bit)
          if (ones || bit + 1 == 63 * chunks || in.below(2)) mpz_setbit(v, bit);
        char* text = mpz_get_str(nullptr, 10, v);
        const std::string t = text;
        free(text);
        SCOPED_TRACE(std::to_string(chunks) + " chunks, " + t.substr(0, 12) + "...");
        ByteNumber number;
        decimal_to_number(t, number, single_call());
        DecimalText back;
        number_to_decimal(number, back, tree);
        ASSERT_EQ(back, t);
      }
      mpz_clear(v);
    }
  }
}

// Four callers at once, each with threads of its own and the transforms'
// tables shared: the same results as one at a time.
TEST(ParallelConversion, ConcurrentCallers) {
  Inputs in(kSeed + 10);
  std::vector<ByteNumber> numbers;
  std::vector<DecimalText> expect(4);
  for (int i = 0; i < 4; ++i) {
    numbers.push_back(ByteNumber(1 << 20));
    for (auto& b : numbers.back()) b = in.byte(3);
    number_to_decimal(numbers.back(), expect[static_cast<std::size_t>(i)], single_call());
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<DecimalText> texts(4);
    std::vector<ByteNumber> backs(4);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < 4; ++i) {
      callers.emplace_back([&, i] {
        Tuned c;
        c.threads = 4;
        number_to_decimal(numbers[i], texts[i], c);
        decimal_to_number(texts[i], backs[i], c);
      });
    }
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(texts[i] == expect[i]) << "caller " << i << " round " << round;
      ASSERT_EQ(backs[i], numbers[i]) << "caller " << i << " round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// The thread budget: at most `threads` threads work for a conversion, the
// caller included, and with one thread none is started.

struct Watched {
  int started;       // threads started during the conversions
  int most_running;  // the most of those that ran at once
};

template <typename F>
Watched watch(F&& convert) {
  const int before = g_running.load();
  g_started = 0;
  g_most_running = before;
  convert();
  return {g_started.load(), g_most_running.load() - before};
}

// Both conversions of n under c, watched: t receives the text, back the number.
Watched round_trip(const ByteNumber& n, const Tuned& c, DecimalText& t, ByteNumber& back) {
  return watch([&] {
    number_to_decimal(n, t, c);
    decimal_to_number(t, back, c);
  });
}

TEST(ThreadBudget, OneThreadStartsNone) {
  Inputs in(kSeed + 8);
  const ByteNumber n = in.number(40000);
  // The default thresholds, and the tree forced with tiny leaves and a
  // progress count.
  for (std::size_t leaf : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("leaf limbs " + std::to_string(leaf));
    std::atomic<std::uint32_t> share{0};
    Tuned c;
    c.threads = 1;
    c.tuning.leaf_limbs = leaf;
    c.tuning.parallel_limbs = leaf;
    c.progress = &share;
    DecimalText t;
    ByteNumber back;
    const Watched w = round_trip(n, c, t, back);
    EXPECT_EQ(w.started, 0);
    EXPECT_EQ(back, n);
  }
  // Large enough for threaded transforms, were there threads.
  ByteNumber big(3 << 20);
  Inputs more(kSeed + 12);
  for (auto& b : big) b = more.byte(3);
  DecimalText t;
  ByteNumber back;
  Tuned c;
  c.threads = 1;
  const Watched w = round_trip(big, c, t, back);
  EXPECT_EQ(w.started, 0);
  EXPECT_EQ(back, big);
}

// Each conversion starts its threads once, threads - 1 of them, and its
// loops (the tree's nodes, the transforms' columns, rows and ranges) never
// run on more.
TEST(ThreadBudget, NeverMoreThanTheBudget) {
  const ByteNumber n(200000, 0x3C);
  for (unsigned threads : {2u, 3u, 16u}) {
    for (std::size_t leaf : {std::size_t{1}, std::size_t{64}, std::size_t{0}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " leaf limbs " + std::to_string(leaf));
      Tuned c;
      c.threads = threads;
      c.tuning.parallel_limbs = 1;
      c.tuning.limbs_per_thread = 1;
      c.tuning.leaf_limbs = leaf;
      DecimalText t;
      ByteNumber back;
      const Watched w = round_trip(n, c, t, back);
      EXPECT_EQ(w.started, 2 * (static_cast<int>(threads) - 1));  // once per conversion
      EXPECT_LE(w.most_running, static_cast<int>(threads) - 1);
      EXPECT_EQ(back, n);
    }
  }
}

// A number too short to keep the whole budget busy takes a thread per
// kLimbsPerThread limbs, at least one: waking a thread for less costs more
// than its share.
TEST(ThreadBudget, ShortNumbersTakeFewerThreads) {
  for (std::size_t bytes : {std::size_t{20000}, std::size_t{200000}, std::size_t{2000000}}) {
    const ByteNumber n(bytes, 0xA5);
    Tuned c;
    c.threads = 16;
    c.tuning.parallel_limbs = 1;
    DecimalText t;
    ByteNumber back;
    const Watched w = round_trip(n, c, t, back);
    const auto expected = static_cast<int>(std::clamp<std::size_t>(bytes / 8 / kLimbsPerThread, 1, 16));
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    EXPECT_EQ(w.started, 2 * (expected - 1));
    EXPECT_EQ(back, n);
  }
}

// With no thread count given, the budget is the CPUs this process may run
// on (taskset, a container's cpuset), not those the machine has.
TEST(ThreadBudget, FollowsTheAffinityMask) {
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "fewer than 3 CPUs: a mask of 2 would change nothing";
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const ByteNumber n(200000, 0x3C);
  Tuned c;  // threads = 0: one per usable CPU
  c.tuning.parallel_limbs = 1;
  c.tuning.limbs_per_thread = 1;
  c.tuning.leaf_limbs = 1;
  DecimalText t;
  ByteNumber back;
  const Watched w = round_trip(n, c, t, back);
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(w.started, 2);  // one more than the main thread, per conversion
  EXPECT_LE(w.most_running, 1);
  EXPECT_EQ(back, n);
}

// Ends the test binary, failing, if it is not destroyed within `seconds`:
// a conversion that waits for a thread that never started would otherwise
// hang until the test runner's own timeout, many minutes on.
class Deadline {
 public:
  explicit Deadline(int seconds)
      : watch_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "not done within %d s: the conversions wait for threads that never started\n",
                         seconds);
            std::abort();
          }
        }) {}
  ~Deadline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    watch_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watch_;  // last: it starts once the rest is made
};

// When threads cannot be started, the conversion runs on those that could
// (none, or some), with the same result.
TEST(ThreadBudget, ThreadsThatCannotStart) {
  const Deadline deadline(300);  // well above its time under the sanitizers
  ByteNumber n(1 << 20);
  Inputs in(kSeed + 13);
  for (auto& b : n) b = in.byte(3);
  DecimalText expect;
  number_to_decimal(n, expect, single_call());
  for (int from : {0, 1, 5}) {
    SCOPED_TRACE("threads fail from the start number " + std::to_string(from));
    Tuned c;
    c.threads = 16;
    DecimalText t;
    ByteNumber back;
    g_fail_from = from;
    const Watched w = round_trip(n, c, t, back);
    g_fail_from = -1;
    EXPECT_LE(w.started, from);
    EXPECT_TRUE(t == expect);
    EXPECT_EQ(back, n);
  }
}

}  // namespace
