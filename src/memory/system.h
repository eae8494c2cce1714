// What the process learns from the system (its CPUs, the page size), below
// every layer that needs it, the unit sizes are told in, and the way a
// call's unneeded result is dropped.

#ifndef ZOLT_SYSTEM_H
#define ZOLT_SYSTEM_H

#include <cstddef>
#include <cstdint>

// Sizes are told in MiB: 2^20 bytes.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The CPUs this process may run on: the number in its affinity mask (so
// that taskset limits it), at least 1; 1 when the mask cannot be read.
// Read again at each call: the mask can change while the process runs.
unsigned usable_cpus();

// The size of a page of memory, in bytes (a power of two), read once.
std::size_t page_size();

// Drops the result of a system call whose failure leaves nothing to do: a
// last message on a descriptor that may be gone, a truncation made as a
// best effort on the way out.  The C library marks such calls as results to
// be used, and a cast to void does not quiet the compiler about them;
// passing the result here does, and says at the call that it is meant.
template <typename Result>
inline void ignore_result(Result) {}

#endif  // ZOLT_SYSTEM_H
