// The transform kernels in AVX-512 (F and VL) and FMA, eight lanes.  This
// file alone is built with -mavx512f -mavx512vl -mfma; nothing in it is
// reached unless the processor has them.

// GCC 12's AVX-512 intrinsics fill unused lanes from an "undefined" value
// that its own -Wuninitialized and -Wmaybe-uninitialized then report
// wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ntt_kernels.h"
#include "ntt_simd_avx512.h"
#include "ntt_simd_lanes.h"

namespace ntt_avx512 {
namespace {
#include "ntt_kernels.inc"
}  // namespace
const ntt::Kernels& kernels() { return kKernels; }
}  // namespace ntt_avx512
