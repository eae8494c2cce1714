// The conversions' memory as measured, which the memory plan
// (memory_plan.cpp) plans with.  Written by the benchmark's memory profile,
//
//   python3 bench/run.py --memory-profile
//
// (bench/zoltbench/memory.py) from runs of the program as it is: measured
// again, not edited, whenever its memory changes.  The plan's tests check
// these tables by their relations, never their values.
//
// Measured: (interim: the old tables converted, to be replaced by the profile).
//
// Each table gives, for random data of increasing sizes (c alone: bytes of
// its input; d alone: digits of its count), the peak of a whole run on
// kThreads[i] CPUs (pinned, as taskset pins them; the last column is every
// CPU of the machine measured on), in KiB: *Peak its resident set
// (ru_maxrss) without a limit, *Space its address space (VmPeak) under an
// address-space limit far above it, where malloc keeps to one arena.  A
// table of address space may stop short of the largest size.  The peak is
// not monotonic in the size: it falls where a product's transform changes
// its course (on one thread, every prime's kept below a length and
// accumulated above it), so the profile measures rows on either side of
// any step of more than 6% in the ratio per byte between
// neighbours.
//
// kStreamOvershoot: the most bytes of big blocks a spilled conversion's
// streamed tree held in memory at once, for each byte of memory it was
// given (ConversionControl::memory), at the worst of the memories tried
// (the lines above say which), with 2% on top.

#ifndef ZOLT_MEMORY_FIGURES_H
#define ZOLT_MEMORY_FIGURES_H

#include <cstdint>

namespace measured {

inline constexpr unsigned kThreads[] = {1, 2, 4, 8, 15};
inline constexpr int kColumns = 5;

struct Row {
  std::uint64_t size;
  std::uint64_t kib[kColumns];
};

// c alone, by the bytes of its input: the peak resident set (ru_maxrss).
inline constexpr Row kToDecimalPeak[] = {
    {4194304, {36290, 36741, 35389, 39034, 46243}},  // 4 MiB: 8.86, 8.97, 8.64, 9.53, 11.29 a byte
    {16777216, {81100, 81920, 86343, 91422, 101580}},  // 16 MiB: 4.95, 5.00, 5.27, 5.58, 6.20 a byte
    {67108864, {290979, 291635, 295567, 300154, 310640}},  // 64 MiB: 4.44, 4.45, 4.51, 4.58, 4.74 a byte
};

// c alone: the peak address space (VmPeak) under an address-space limit.
inline constexpr Row kToDecimalSpace[] = {
    {4194304, {34570, 32808, 36044, 40591, 43458}},  // 4 MiB: 8.44, 8.01, 8.80, 9.91, 10.61 a byte
    {16777216, {100106, 84869, 84705, 93552, 110919}},  // 16 MiB: 6.11, 5.18, 5.17, 5.71, 6.77 a byte
    {67108864, {289013, 290979, 301465, 296222, 313917}},  // 64 MiB: 4.41, 4.44, 4.60, 4.52, 4.79 a byte
};

// d alone, by the digits of its count: the peak resident set.
inline constexpr Row kFromDecimalPeak[] = {
    {4194672, {16672, 17655, 21178, 18228, 21546}},  // 4194672 digits: 4.07, 4.31, 5.17, 4.45, 5.26 a digit
    {10100891, {29296, 31368, 31565, 37385, 36004}},  // 10100891 digits: 2.97, 3.18, 3.20, 3.79, 3.65 a digit
    {40403562, {97063, 71021, 74572, 79702, 93117}},  // 40403562 digits: 2.46, 1.80, 1.89, 2.02, 2.36 a digit
    {161614248, {254100, 257257, 260413, 265148, 274617}},  // 161614248 digits: 1.61, 1.63, 1.65, 1.68, 1.74 a digit
};

// d alone: the peak address space under an address-space limit.
inline constexpr Row kFromDecimalSpace[] = {
    {4194672, {13149, 14583, 18597, 19375, 27814}},  // 4194672 digits: 3.21, 3.56, 4.54, 4.73, 6.79 a digit
    {10100891, {25942, 28211, 28901, 37779, 36694}},  // 10100891 digits: 2.63, 2.86, 2.93, 3.83, 3.72 a digit
    {40403562, {93512, 71021, 69838, 76151, 90355}},  // 40403562 digits: 2.37, 1.80, 1.77, 1.93, 2.29 a digit
    {161614248, {254100, 271461, 268304, 260413, 273039}},  // 161614248 digits: 1.61, 1.72, 1.70, 1.65, 1.73 a digit
};

inline constexpr double kStreamOvershoot = 1.25;

}  // namespace measured

#endif  // ZOLT_MEMORY_FIGURES_H
