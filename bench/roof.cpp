// The machine's memory roof (bench/run.py --roof): the bandwidth of the
// two kernels STREAM names copy (c = a) and triad (a = b + s c), on arrays
// far larger than the caches, each thread on a slice of its own.
//
//   zolt_bench_roof THREADS MIB REPS
//
// Three arrays of MIB MiB each, every page first written by the thread that
// later works on it; REPS passes of each kernel, all threads starting each
// pass together.  Prints the best pass of each as GB/s (10^9 bytes a
// second), counting the bytes as STREAM does, those the kernel names: 16 a
// double for copy (one read, one write), 24 for triad (two reads, one
// write), not the reads a write may cost in the cache besides.

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: zolt_bench_roof THREADS MIB REPS\n");
  std::exit(2);
}

std::size_t number(const char* text) {
  char* end;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v == 0) usage();
  return static_cast<std::size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) usage();
  const std::size_t threads = number(argv[1]), mib = number(argv[2]), reps = number(argv[3]);
  const std::size_t n = mib * (std::size_t{1} << 20) / sizeof(double);
  // Not value-initialized: each thread writes its own slice first.
  auto* a = static_cast<double*>(std::aligned_alloc(64, n * sizeof(double)));
  auto* b = static_cast<double*>(std::aligned_alloc(64, n * sizeof(double)));
  auto* c = static_cast<double*>(std::aligned_alloc(64, n * sizeof(double)));
  if (!a || !b || !c) {
    std::fprintf(stderr, "zolt_bench_roof: no memory for 3 x %zu MiB\n", mib);
    return 1;
  }
  std::vector<double> copy_s(reps), triad_s(reps);
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto work = [&](std::size_t t) {
    const std::size_t lo = n * t / threads, hi = n * (t + 1) / threads;
    for (std::size_t i = lo; i < hi; ++i) a[i] = 1.0, b[i] = 2.0, c[i] = 0.0;
    const double s = 3.0;
    for (std::size_t r = 0; r < reps; ++r) {
      sync.arrive_and_wait();
      if (t == 0) start = Clock::now();
      sync.arrive_and_wait();
      for (std::size_t i = lo; i < hi; ++i) c[i] = a[i];
      sync.arrive_and_wait();
      if (t == 0) copy_s[r] = seconds(), start = Clock::now();
      sync.arrive_and_wait();
      for (std::size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
      sync.arrive_and_wait();
      if (t == 0) triad_s[r] = seconds();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
  for (auto& h : helpers) h.join();
  // The arrays' values are read once, so that no pass is left out.
  double check = 0;
  for (std::size_t i = 0; i < n; i += 4096) check += a[i] + c[i];
  const double bytes = static_cast<double>(n) * sizeof(double);
  std::printf("%.2f %.2f\n", 2 * bytes / *std::min_element(copy_s.begin(), copy_s.end()) / 1e9,
              3 * bytes / *std::min_element(triad_s.begin(), triad_s.end()) / 1e9);
  std::fprintf(stderr, "check %g\n", check);
  std::free(a);
  std::free(b);
  std::free(c);
  return 0;
}
