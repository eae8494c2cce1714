// The transform kernels in AVX2 and FMA.  This file alone is built with
// -mavx2 -mfma; nothing in it is reached unless the processor has both.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ntt_kernels.h"
#include "ntt_simd_avx2.h"
#include "ntt_simd_lanes.h"

namespace ntt_avx2 {
namespace {
#include "ntt_kernels.inc"
}  // namespace
const ntt::Kernels& kernels() { return kKernels; }
}  // namespace ntt_avx2
