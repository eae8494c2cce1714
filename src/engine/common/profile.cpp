// The per-level profile's counters.  See profile.h.

#include "profile.h"

#ifdef ZOLT_RADIX_PROFILE
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

struct Row {
  std::atomic<std::uint64_t> products{0}, held{0}, cpu{0}, first{~std::uint64_t{0}}, last{0};
  std::atomic<bool> overlapped{false};
};
Row g_rows[kLastRow + 1];

// Threads with a span of several threads open, and how many times a second
// one has opened while another thread had one: a span that sees the count
// change, or another open, shares the process's clock.
std::atomic<unsigned> g_open_teams{0};
std::atomic<std::uint64_t> g_overlaps{0};
thread_local unsigned t_team_depth = 0;  // this thread's open spans of several threads

std::uint64_t clock_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

Timed::Timed(int row, unsigned threads) : row_(row), threads_(threads), start_(clock_ns(CLOCK_MONOTONIC)) {
  if (threads_ > 1) {
    if (t_team_depth++ == 0 && g_open_teams.fetch_add(1) > 0) g_overlaps.fetch_add(1);
    overlaps_seen_ = g_overlaps.load();
    overlapped_ = g_open_teams.load() > 1;
    cpu_start_ = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
  }
}

Timed::~Timed() {
  const std::uint64_t cpu_end = threads_ > 1 ? clock_ns(CLOCK_PROCESS_CPUTIME_ID) : 0;
  const std::uint64_t end = clock_ns(CLOCK_MONOTONIC);
  Row& r = g_rows[row_];
  if (threads_ > 1) {
    if (overlapped_ || g_overlaps.load() != overlaps_seen_ || g_open_teams.load() > 1) r.overlapped = true;
    if (--t_team_depth == 0) g_open_teams.fetch_sub(1);
  }
  r.products += 1;
  r.held += (end - start_) * threads_;
  r.cpu += threads_ > 1 ? cpu_end - cpu_start_ : end - start_;
  for (std::uint64_t f = r.first.load(); start_ < f && !r.first.compare_exchange_weak(f, start_);) {
  }
  for (std::uint64_t e = r.last.load(); end > e && !r.last.compare_exchange_weak(e, end);) {
  }
}

// Columns: level, words, products, seconds, thread_s, cpu_s, threads_busy;
// the last two are "-" for a row whose CPU time could not be told apart.
void print_profile(const char* direction, std::size_t leaf_words) {
  std::fprintf(stderr, "profile %s\nlevel\twords\tproducts\tseconds\tthread_s\tcpu_s\tthreads_busy\n", direction);
  static const char* const kPasses[] = {"columns", "rows", "back", "crt", "whole"};
  for (int i = 0; i <= kLastRow; ++i) {
    Row& r = g_rows[i];
    if (r.products == 0) continue;
    const double span = static_cast<double>(r.last - r.first) / 1e9, held = static_cast<double>(r.held) / 1e9,
                 cpu = static_cast<double>(r.cpu) / 1e9;
    const std::string name = i == kLeavesRow    ? "leaves"
                             : i == kPowersRow  ? "powers"
                             : i == kDigitsRow  ? "digits"
                             : i >= kColumnsRow ? kPasses[i - kColumnsRow]
                                                : std::to_string(i);
    std::fprintf(stderr, "%s\t%zu\t%llu\t%.3f\t%.3f\t", name.c_str(), i < kLeavesRow ? leaf_words << i : 0,
                 static_cast<unsigned long long>(r.products.load()), span, held);
    if (r.overlapped) {
      std::fprintf(stderr, "-\t-\n");
    } else {
      std::fprintf(stderr, "%.3f\t%.2f\n", cpu, span > 0 ? cpu / span : 0.0);
    }
    r.products = 0, r.held = 0, r.cpu = 0, r.first = ~std::uint64_t{0}, r.last = 0, r.overlapped = false;
  }
}
#endif  // ZOLT_RADIX_PROFILE
