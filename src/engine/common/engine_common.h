// The small helpers that every engine file uses, defined once: quotients
// rounded up, sizes rounded up to a multiple, and the engine's one 128-bit
// type, the product of two words and sums of a few of them (GCC's and
// Clang's extension, hence __extension__ under -Wpedantic).  Sizes in MiB
// are memory's (kMiB, system.h), and the threads of a loop the thread
// team's (threads_of, workers.h).

#ifndef ZOLT_ENGINE_COMMON_H
#define ZOLT_ENGINE_COMMON_H

#include <cstddef>

__extension__ typedef unsigned __int128 u128;

// ceil(a / b), for b > 0.
constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// a rounded up to a multiple of b > 0.
constexpr std::size_t round_up(std::size_t a, std::size_t b) { return ceil_div(a, b) * b; }

#endif  // ZOLT_ENGINE_COMMON_H
