// The products and FLINT's thread pool.  See products.h.

#include "products.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "flint_library.h"
#include "memory.h"
#include "mpz.h"
#include "profile.h"

namespace {

// FLINT's FFT wants operands of some size: j1 + j2 > 129 pieces of at most
// 28 bits each in flint_mpn_mul_fft_main.
constexpr std::size_t kMinFftLimbs = 64;
constexpr int kMaxHelpers = 1 << 16;

// ---------------------------------------------------------------------------
// FLINT's thread pool, made once per process by the first conversion whose
// products can use it, on its calling thread before any of its workers
// start.  FLINT makes its pool with flint_set_num_threads, which must not
// run while any FLINT product does (products hold g_flint_calls shared),
// and which waits forever for a thread it could not start: so as many
// threads as could be started at once are started and ended first, and the
// pool is made that size.

std::shared_mutex g_flint_calls;
std::atomic<bool> g_pool_made{false};

// How many of `want` threads can run at once, with the attributes FLINT
// gives its own (the defaults), each started and ended here.
int startable_threads(int want) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  } gate;
  auto wait = [](void* g) -> void* {
    auto* gate = static_cast<Gate*>(g);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
  };
  Buffer ids(sizeof(pthread_t) * static_cast<std::size_t>(std::max(want, 1)));
  auto* id = reinterpret_cast<pthread_t*>(ids.data());
  int started = 0;
  while (started < want && pthread_create(&id[started], nullptr, wait, &gate) == 0) ++started;
  {
    const std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (int i = 0; i < started; ++i) pthread_join(id[i], nullptr);
  return started;
}

}  // namespace

void make_flint_pool() {
  if (g_pool_made.load(std::memory_order_acquire)) return;
  const std::unique_lock<std::shared_mutex> alone(g_flint_calls);
  if (g_pool_made.load(std::memory_order_relaxed)) return;
  const FlintCalls* flint = flint_calls();
  if (!flint) return;  // no FLINT: no products of its
  const int helpers = startable_threads(static_cast<int>(usable_cpus()) - 1);
  const int cap = flint->get_num_threads() - 1;  // flint_set_num_threads sets the caller's too
  flint->set_num_threads(helpers + 1);
  flint->reset_num_workers(cap);
  g_pool_made.store(true, std::memory_order_release);
}

Products::Products(Workers& workers, std::size_t fft_limbs)
    : workers_(workers), fft_limbs_(std::max(fft_limbs ? fft_limbs : kFftLimbs, kMinFftLimbs)) {}

void Products::multiply(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
  std::size_t an = mpz_size(a), bn = mpz_size(b);
  if (an < bn) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  const FlintCalls* flint = bn < fft_limbs_ ? nullptr : flint_calls();
  if (!flint) {
    mpz_mul(r, a, b);
  } else {
    Mpz product;
    mp_limb_t* rp = mpz_limbs_write(product.get(), static_cast<mp_size_t>(an + bn));
    const int helpers = bn >= kThreadedFftLimbs ? workers_.take(kMaxHelpers) : 0;
#ifdef ZOLT_RADIX_PROFILE
    const std::uint64_t lent_from = now_ns();
#endif
    {
      const std::shared_lock<std::shared_mutex> in_flint(g_flint_calls);
      const int cap = flint->get_num_threads() - 1;
      flint->reset_num_workers(helpers);
      flint->mul_fft_main(rp, mpz_limbs_read(a), static_cast<mp_size_t>(an), mpz_limbs_read(b),
                          static_cast<mp_size_t>(bn));
      flint->reset_num_workers(cap);
    }
    workers_.give_back(helpers);
#ifdef ZOLT_RADIX_PROFILE
    profile_lent(static_cast<std::uint64_t>(helpers) * (now_ns() - lent_from));
#endif
    const auto n = static_cast<mp_size_t>(an + bn - (rp[an + bn - 1] == 0));
    mpz_limbs_finish(product.get(), mpz_sgn(a) * mpz_sgn(b) < 0 ? -n : n);
    mpz_swap(r, product.get());
  }
  workers_.done(an + bn);
}
