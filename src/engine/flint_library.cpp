// FLINT loaded on first use.  See flint_library.h.

#include "flint_library.h"

#include <dlfcn.h>
#include <flint/fft.h>
#include <flint/flint.h>

#include <mutex>
#include <type_traits>

#include "memory.h"

namespace {

FlintCalls g_calls;
const FlintCalls* g_loaded = nullptr;
std::once_flag g_once;

// The header's types are FLINT's own: a changed signature does not compile.
// (Unevaluated: the engine takes nothing of FLINT's at link time.)
static_assert(std::is_same_v<decltype(FlintCalls::mul_fft_main), decltype(&flint_mpn_mul_fft_main)>);
static_assert(std::is_same_v<decltype(FlintCalls::get_num_threads), decltype(&flint_get_num_threads)>);
static_assert(std::is_same_v<decltype(FlintCalls::set_num_threads), decltype(&flint_set_num_threads)>);
static_assert(std::is_same_v<decltype(FlintCalls::reset_num_workers), decltype(&flint_reset_num_workers)>);
static_assert(std::is_same_v<SetFlintMemoryFunctions, decltype(&__flint_set_memory_functions)>);

// to = the library's symbol `name`; false if it has none.
template <typename F>
bool find(void* library, const char* name, F& to) {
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
  SetFlintMemoryFunctions set_memory = nullptr;
  FlintCalls c{};
  if (!find(library, "__flint_set_memory_functions", set_memory) ||
      !find(library, "flint_mpn_mul_fft_main", c.mul_fft_main) ||
      !find(library, "flint_get_num_threads", c.get_num_threads) ||
      !find(library, "flint_set_num_threads", c.set_num_threads) ||
      !find(library, "flint_reset_num_workers", c.reset_num_workers)) {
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
