// What a conversion may hold in memory, and where the rest of it goes: for
// a run whose conversion does not fit, the program's plan sets both here
// (memory_fit.h) and the engine's trees carry them out (radix_stream.h),
// keeping their slots in the store and about `memory` bytes at most in
// memory.  Unset (no store), a conversion holds what it needs in memory.

#ifndef ZOLT_CONVERSION_MEMORY_H
#define ZOLT_CONVERSION_MEMORY_H

#include <cstdint>

class Store;

struct ConversionMemory {
  Store* store = nullptr;  // store.h's, or null
  std::uint64_t memory = 0;
};

// From now on conversions take m (the default ConversionMemory: none).  On
// the thread that converts, before the conversion starts; m.store stays
// valid while it is set.
void set_conversion_memory(const ConversionMemory& m);
ConversionMemory conversion_memory();

#endif  // ZOLT_CONVERSION_MEMORY_H
