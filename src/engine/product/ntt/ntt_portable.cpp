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
#include <cpuid.h>
namespace ntt_avx2 {
const ntt::Kernels& kernels();
}
#if !defined(ZOLT_NO_AVX512)
#define ZOLT_HAVE_AVX512_KERNELS 1
namespace ntt_avx512 {
const ntt::Kernels& kernels();
}
#endif

namespace {

// What the processor and the system give the wider sets: AVX2 and FMA in
// the feature bits with the YMM registers' state saved by the system
// (XCR0's bits 1 and 2), and for AVX-512 also F and VL with the mask and
// ZMM registers' state (bits 5 to 7).  Asked here, the first time the
// kernels are chosen, rather than by __builtin_cpu_supports: that links
// GCC's processor probe, which runs at every start of the program, some
// dozens of CPUID instructions, each a trap to the hypervisor on a virtual
// machine (about 60 us of every run there, measured with perf stat on a
// program that only links it).
struct Features {
  bool avx2 = false, avx512 = false;
};

Features processor_features() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  if (!(c & bit_FMA) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return f;
  unsigned xcr0 = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  if ((xcr0 & 0x6) != 0x6 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = (b & bit_AVX2) != 0;
  f.avx512 = f.avx2 && (b & bit_AVX512F) && (b & bit_AVX512VL) && (xcr0 & 0xe6) == 0xe6;
  return f;
}

const Features& features() {
  static const Features f = processor_features();
  return f;
}

}  // namespace
#endif

namespace ntt {

bool have(KernelSet set) {
  switch (set) {
    case KernelSet::portable:
      return true;
    case KernelSet::avx2:
#ifdef ZOLT_HAVE_AVX2_KERNELS
      return features().avx2;
#else
      return false;
#endif
    case KernelSet::avx512:
#ifdef ZOLT_HAVE_AVX512_KERNELS
      return features().avx512;
#else
      return false;
#endif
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
