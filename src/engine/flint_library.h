// FLINT's functions that the engine calls, from the library loaded on first
// use rather than at startup: loading it and the libraries it needs costs
// about a millisecond, which every run with a short count would pay for
// nothing.

#ifndef ZOLT_FLINT_LIBRARY_H
#define ZOLT_FLINT_LIBRARY_H

#include <gmp.h>

struct FlintCalls {
  // r[0, na + nb) = a[0, na) * b[0, nb), na >= nb > 0 (FLINT's FFT).
  void (*mul_fft_main)(mp_ptr r, mp_srcptr a, mp_size_t na, mp_srcptr b, mp_size_t nb);
  // The threads FLINT's products may use on the calling thread, itself
  // included (flint_get_num_threads).
  int (*get_num_threads)();
  // Makes FLINT's pool of threads - 1 workers and sets the calling thread's
  // count to threads; not while a product runs (flint_set_num_threads).
  void (*set_num_threads)(int threads);
  // The calling thread's products may use at most `workers` of the pool's
  // threads from now on (flint_reset_num_workers).
  void (*reset_num_workers)(int workers);
};

// FLINT's calls, loaded once whichever thread asks first; null when the
// library cannot be loaded (then every product stays with GMP, whose results
// are the same).  Before any of them can run, FLINT's allocations are routed
// through memory.h, if route_allocations() has run.
const FlintCalls* flint_calls();

#endif  // ZOLT_FLINT_LIBRARY_H
