// FLINT loaded on first use.  See flint_library.h.

#include "flint_library.h"

#include <dlfcn.h>
#include <flint/fft.h>
#include <flint/flint.h>

#include <mutex>

#include "memory.h"

namespace {

FlintCalls g_calls;
const FlintCalls* g_loaded = nullptr;
std::once_flag g_once;

// The symbol `name` of the library, as a pointer of the type of `prototype`
// (its declaration in FLINT's headers, so that a changed signature does not
// compile), or null.
template <typename F>
bool find(void* library, const char* name, F /*prototype*/, F& to) {
  void* symbol = dlsym(library, name);
  if (!symbol) return false;
  to = reinterpret_cast<F>(symbol);
  return true;
}

void load() {
  // The library stays loaded for the life of the process: its thread pool
  // and thread-local settings outlive any one conversion.
  void* library = dlopen(ZOLT_FLINT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  decltype(&__flint_set_memory_functions) set_memory = nullptr;
  FlintCalls c{};
  if (!find(library, "__flint_set_memory_functions", &__flint_set_memory_functions, set_memory) ||
      !find(library, "flint_mpn_mul_fft_main", &flint_mpn_mul_fft_main, c.mul_fft_main) ||
      !find(library, "flint_get_num_threads", &flint_get_num_threads, c.get_num_threads) ||
      !find(library, "flint_set_num_threads", &flint_set_num_threads, c.set_num_threads) ||
      !find(library, "flint_reset_num_workers", &flint_reset_num_workers, c.reset_num_workers)) {
    return;
  }
  route_flint_allocations(set_memory);
  g_calls = c;
  g_loaded = &g_calls;
}

}  // namespace

const FlintCalls* flint_calls() {
  std::call_once(g_once, load);
  return g_loaded;
}
