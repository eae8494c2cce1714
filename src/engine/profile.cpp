// The per-level profile's counters.  See profile.h.

#include "profile.h"

#ifdef ZOLT_RADIX_PROFILE
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

struct LevelTimes {
  std::atomic<std::uint64_t> splits{0}, busy{0}, lent{0}, first{~std::uint64_t{0}}, last{0};
};
LevelTimes g_levels[66];
thread_local int t_level = kPowersRow;

}  // namespace

std::uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

Timed::Timed(int level) : outer_(t_level), start_(now_ns()) { t_level = level; }

Timed::~Timed() {
  const std::uint64_t end = now_ns();
  LevelTimes& l = g_levels[t_level];
  l.splits += 1;
  l.busy += end - start_;
  for (std::uint64_t f = l.first.load(); start_ < f && !l.first.compare_exchange_weak(f, start_);) {
  }
  for (std::uint64_t e = l.last.load(); end > e && !l.last.compare_exchange_weak(e, end);) {
  }
  t_level = outer_;
}

void profile_lent(std::uint64_t thread_ns) { g_levels[t_level].lent += thread_ns; }

void print_profile(const char* direction, std::size_t leaf_digits) {
  std::fprintf(stderr, "profile %s\nlevel\tdigits\tsplits\tthread_s\tlent_s\tspan_s\tthreads_busy\n", direction);
  for (int i = 65; i >= 0; --i) {
    LevelTimes& l = g_levels[i];
    if (l.splits == 0) continue;
    const double span = static_cast<double>(l.last - l.first) / 1e9, busy = static_cast<double>(l.busy) / 1e9,
                 lent = static_cast<double>(l.lent) / 1e9;
    std::fprintf(stderr, "%s\t%zu\t%llu\t%.3f\t%.3f\t%.3f\t%.2f\n",
                 i == kPowersRow        ? "powers"
                 : i == kReciprocalsRow ? "reciprocals"
                                        : std::to_string(i).c_str(),
                 i >= kPowersRow ? 0 : leaf_digits << i, static_cast<unsigned long long>(l.splits.load()), busy, lent,
                 span, span > 0 ? (busy + lent) / span : 0.0);
    l.splits = 0, l.busy = 0, l.lent = 0, l.first = ~std::uint64_t{0}, l.last = 0;
  }
}
#endif  // ZOLT_RADIX_PROFILE
