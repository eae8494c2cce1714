// The transform kernels without AVX or FMA (SSE2 on x86-64, plain C++
// elsewhere; ntt_simd_portable.h), and the choice between the two
// instruction sets.  Built with -ffp-contract=off.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ntt_kernels.h"
#include "ntt_simd_portable.h"

namespace ntt_portable {
namespace {
#include "ntt_kernels.inc"
}  // namespace
}  // namespace ntt_portable

// ZOLT_NO_AVX2: the build has no AVX2 kernels (CMake's ZOLT_AVX2 off).
#if defined(__x86_64__) && !defined(ZOLT_NO_AVX2)
#define ZOLT_HAVE_AVX2_KERNELS 1
namespace ntt_avx2 {
const ntt::Kernels& kernels();
}
#endif

namespace ntt {

bool have_avx2() {
#ifdef ZOLT_HAVE_AVX2_KERNELS
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

const Kernels& kernels(bool portable) {
#ifdef ZOLT_HAVE_AVX2_KERNELS
  if (!portable && have_avx2()) return ntt_avx2::kernels();
#else
  static_cast<void>(portable);
#endif
  return ntt_portable::kKernels;
}

}  // namespace ntt
