// The engine's one 128-bit type: the product of two words, and sums of a
// few of them (GCC's and Clang's extension, hence __extension__ under
// -Wpedantic).

#ifndef ZOLT_UINT128_H
#define ZOLT_UINT128_H

__extension__ typedef unsigned __int128 u128;

#endif  // ZOLT_UINT128_H
