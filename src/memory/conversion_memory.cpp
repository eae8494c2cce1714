// What a conversion may hold in memory.  See conversion_memory.h.

#include "conversion_memory.h"

namespace {

ConversionMemory g_memory;

}  // namespace

void set_conversion_memory(const ConversionMemory& m) { g_memory = m; }

ConversionMemory conversion_memory() { return g_memory; }
