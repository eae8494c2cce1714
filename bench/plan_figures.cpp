// The memory plan's figures, for the memory profile (bench/run.py
// --memory-profile) to set beside what the runs measure:
//
//   zolt_bench_plan c|d UNITS THREADS...
//
// prints a line per THREADS, "THREADS PEAK SPACE STREAM": the bytes of
// resident memory and of address space that the plan
// (src/program/memory_plan.h) expects a whole run converting UNITS bytes
// (c alone) or digits (d alone) on that many threads to reach at its peak,
// and the least memory it ever gives the streamed tree of such a run
// spilled (under the least memory it spills in).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory_budget.h"
#include "memory_plan.h"

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) {
    std::fprintf(stderr, "usage: zolt_bench_plan c|d UNITS THREADS...\n");
    return 2;
  }
  const Conversion c = argv[1][0] == 'c' ? Conversion::to_decimal : Conversion::from_decimal;
  const std::uint64_t units = std::strtoull(argv[2], nullptr, 10);
  for (int i = 3; i < argc; ++i) {
    const unsigned threads = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
    MemoryBudget least;
    least.memory = spilled_memory(c, units, 0, threads);
    std::printf("%u %llu %llu %llu\n", threads, static_cast<unsigned long long>(conversion_peak(c, units, threads)),
                static_cast<unsigned long long>(conversion_address_space(c, units, threads)),
                static_cast<unsigned long long>(stream_memory(c, units, threads, least)));
  }
  return 0;
}
