// The transform kernels in portable C++, and the choice between the two
// instruction sets.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ntt_kernels.h"
#include "ntt_simd_portable.h"

namespace ntt_portable {
namespace {
#include "ntt_kernels.inc"
}  // namespace
}  // namespace ntt_portable

namespace ntt_avx2 {
const ntt::Kernels& kernels();
}

namespace ntt {

bool have_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

const Kernels& kernels(bool portable) {
  if (!portable && have_avx2()) return ntt_avx2::kernels();
  return ntt_portable::kKernels;
}

}  // namespace ntt
