// The radix engine's tree against its single-threaded path and the plain
// model, with the tree forced onto small numbers; and the thread budget,
// watched by counting every thread this process starts (the interposed
// pthread_create below sees the threads of the libraries too).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "byte_number.h"
#include "inputs.h"
#include "model.h"

namespace {

// Threads started, and the most that ran at once, since the last reset.
std::atomic<int> g_started{0};
std::atomic<int> g_running{0};
std::atomic<int> g_most_running{0};

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* counted(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  const int now = g_running.fetch_add(1) + 1;
  int most = g_most_running.load();
  while (now > most && !g_most_running.compare_exchange_weak(most, now)) {
  }
  void* result = start.routine(start.arg);
  g_running.fetch_sub(1);
  return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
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

struct Forced {
  unsigned threads;
  std::size_t leaf_limbs;
};

const Forced kForcedShapes[] = {{1, 1}, {2, 1}, {3, 1}, {3, 2}, {16, 1}, {16, 3}, {4, 64}};

ConversionControl forced(const Forced& f) {
  ConversionControl c;
  c.threads = f.threads;
  c.parallel_limbs = 1;
  c.leaf_limbs = f.leaf_limbs;
  return c;
}

ConversionControl single_threaded() {
  ConversionControl c;
  c.threads = 1;
  return c;
}

TEST(ParallelConversion, ToDecimalMatchesSingleThreaded) {
  Inputs in(kSeed + 5);
  for (int round = 0; round < 400; ++round) {
    const ByteNumber n = in.number(round < 300 ? 300 : 5000);
    DecimalText expect;
    number_to_decimal(n, expect, single_threaded());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 5) + " round " + std::to_string(round) + " threads " +
                   std::to_string(f.threads) + " leaf " + std::to_string(f.leaf_limbs));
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
    decimal_to_number(t, expect, single_threaded());
    for (const Forced& f : kForcedShapes) {
      SCOPED_TRACE("seed " + std::to_string(kSeed + 6) + " round " + std::to_string(round) + " threads " +
                   std::to_string(f.threads) + " leaf " + std::to_string(f.leaf_limbs));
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
    decimal_to_number(t, fast, forced({3, 1}));
    ASSERT_EQ(hex(fast), hex(plain)) << testing::PrintToString(t);
  }
}

TEST(ParallelConversion, ReportsProgress) {
  const ByteNumber n(20000, 0x5A);
  std::atomic<std::uint32_t> share{0};
  ConversionControl c = forced({4, 8});
  c.progress = &share;
  DecimalText t;
  number_to_decimal(n, t, c);
  EXPECT_GT(share.load(), 0u);
  EXPECT_LT(share.load(), 1000000u);  // stops short of 100%
  share = 0;
  ByteNumber back;
  decimal_to_number(t, back, c);
  EXPECT_EQ(back, n);
  EXPECT_GT(share.load(), 0u);
  EXPECT_LT(share.load(), 1000000u);
}

// ---------------------------------------------------------------------------
// The thread budget: at most `threads` threads run a conversion, the caller
// included, and with one thread none is started.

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

TEST(ThreadBudget, OneThreadStartsNone) {
  Inputs in(kSeed + 8);
  const ByteNumber n = in.number(40000);
  // The default thresholds, and the tree forced with tiny leaves and a
  // progress count (which keeps a single thread in the tree).
  for (std::size_t leaf : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE("leaf limbs " + std::to_string(leaf));
    std::atomic<std::uint32_t> share{0};
    ConversionControl c;
    c.threads = 1;
    c.leaf_limbs = leaf;
    c.parallel_limbs = leaf;
    c.progress = &share;
    DecimalText t;
    ByteNumber back;
    const Watched w = watch([&] {
      number_to_decimal(n, t, c);
      decimal_to_number(t, back, c);
    });
    EXPECT_EQ(w.started, 0);
    EXPECT_EQ(back, n);
  }
  const ByteNumber big(300000, 0xA5);  // above the default threshold
  DecimalText t;
  ByteNumber back;
  ConversionControl c;
  c.threads = 1;
  const Watched w = watch([&] {
    number_to_decimal(big, t, c);
    decimal_to_number(t, back, c);
  });
  EXPECT_EQ(w.started, 0);
  EXPECT_EQ(back, big);
}

TEST(ThreadBudget, NeverMoreThanTheBudget) {
  const ByteNumber n(200000, 0x3C);
  for (unsigned threads : {2u, 3u, 16u}) {
    for (std::size_t leaf : {std::size_t{1}, std::size_t{64}, std::size_t{0}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " leaf limbs " + std::to_string(leaf));
      ConversionControl c;
      c.threads = threads;
      c.parallel_limbs = 1;
      c.leaf_limbs = leaf;
      DecimalText t;
      ByteNumber back;
      const Watched w = watch([&] {
        number_to_decimal(n, t, c);
        decimal_to_number(t, back, c);
      });
      EXPECT_GT(w.started, 0);  // the tree did use threads
      EXPECT_LE(w.most_running, static_cast<int>(threads) - 1);
      EXPECT_EQ(back, n);
    }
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
  ConversionControl c;  // threads = 0: one per usable CPU
  c.parallel_limbs = 1;
  c.leaf_limbs = 1;
  DecimalText t;
  ByteNumber back;
  const Watched w = watch([&] {
    number_to_decimal(n, t, c);
    decimal_to_number(t, back, c);
  });
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_GT(w.started, 0);
  EXPECT_LE(w.most_running, 1);
  EXPECT_EQ(back, n);
}

}  // namespace
