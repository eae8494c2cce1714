// The transform kernels without AVX or FMA (SSE2 on x86-64, plain C++
// elsewhere; ntt_simd_portable.h), and the choice among the instruction
// sets.  Built with -ffp-contract=off.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ntt_kernels.h"
#include "ntt_simd_lanes.h"
#include "ntt_simd_portable.h"

namespace ntt_portable {
namespace {
#include "ntt_kernels.inc"
}  // namespace
}  // namespace ntt_portable

// ZOLT_NO_AVX2: the build has no AVX2 kernels (CMake's ZOLT_AVX2 off), and
// then no AVX-512 ones either; ZOLT_NO_AVX512: no AVX-512 ones (ZOLT_AVX512
// off).
#if defined(__x86_64__) && !defined(ZOLT_NO_AVX2)
#define ZOLT_HAVE_AVX2_KERNELS 1
namespace ntt_avx2 {
const ntt::Kernels& kernels();
}
#if !defined(ZOLT_NO_AVX512)
#define ZOLT_HAVE_AVX512_KERNELS 1
namespace ntt_avx512 {
const ntt::Kernels& kernels();
}
#endif
#endif

namespace ntt {

bool have(KernelSet set) {
  switch (set) {
    case KernelSet::portable:
      return true;
    case KernelSet::avx2: {
#ifdef ZOLT_HAVE_AVX2_KERNELS
      static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
      return yes;
#else
      return false;
#endif
    }
    case KernelSet::avx512: {
#ifdef ZOLT_HAVE_AVX512_KERNELS
      // libgcc's answer counts the registers' state the system saves.
      static const bool yes =
          __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && have(KernelSet::avx2);
      return yes;
#else
      return false;
#endif
    }
  }
  return false;
}

bool have_avx2() { return have(KernelSet::avx2); }

const Kernels& kernels_of(KernelSet set) {
  assert(have(set));
  static_cast<void>(set);  // without the AVX kernels only the portable set is had
#ifdef ZOLT_HAVE_AVX512_KERNELS
  if (set == KernelSet::avx512) return ntt_avx512::kernels();
#endif
#ifdef ZOLT_HAVE_AVX2_KERNELS
  if (set == KernelSet::avx2) return ntt_avx2::kernels();
#endif
  return ntt_portable::kKernels;
}

const Kernels& kernels(bool portable) {
  if (!portable)
    for (const KernelSet set : {KernelSet::avx512, KernelSet::avx2})
      if (have(set)) return kernels_of(set);
  return ntt_portable::kKernels;
}

}  // namespace ntt
