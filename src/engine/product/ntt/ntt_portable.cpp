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
#include <cpuid.h>
namespace ntt_avx2 {
const ntt::Kernels& kernels();
}

namespace {

// AVX2 and FMA in the processor's feature bits, and the YMM registers'
// state saved by the system (XCR0's bits 1 and 2).  Asked here, the first
// time the kernels are chosen, rather than by __builtin_cpu_supports: that
// links GCC's processor probe, which runs at every start of the program,
// some dozens of CPUID instructions, each a trap to the hypervisor on a
// virtual machine (about 60 us of every run there, measured with perf stat
// on a program that only links it).
bool processor_has_avx2_and_fma() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_FMA) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0 = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  if ((xcr0 & 6) != 6) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}

}  // namespace
#endif

namespace ntt {

bool have_avx2() {
#ifdef ZOLT_HAVE_AVX2_KERNELS
  static const bool yes = processor_has_avx2_and_fma();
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
