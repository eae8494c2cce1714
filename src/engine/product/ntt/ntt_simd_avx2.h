// Four double lanes in AVX2 and FMA registers: the fast instruction set of
// the transform kernels.  Included only by the translation unit built with
// -mavx2 -mfma, whose code runs only where the processor has both.

#ifndef ZOLT_NTT_SIMD_AVX2_H
#define ZOLT_NTT_SIMD_AVX2_H

#include <immintrin.h>

#include <cstdint>

namespace ntt_avx2 {

struct Simd {
  static constexpr int kLanes = 4;
  using V = __m256d;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V x) { _mm256_storeu_pd(p, x); }
  static void stream(double* p, V x) { _mm256_stream_pd(p, x); }
  static void fence() { _mm_sfence(); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fmsub(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  static V round(V a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V floor(V a) { return _mm256_floor_pd(a); }
  // a b - q p, q = round(h pinv), h = a b rounded: the low product l = a b
  // - h is exact in one FMA, and so is h - q p, being small.
  static V mulmod(V a, V b, V p, V pinv) {
    const V h = mul(a, b);
    const V l = fmsub(a, b, h);
    const V q = round(mul(h, pinv));
    return add(fnmadd(q, p, h), l);
  }
  // x - q p, q = round(x pinv), exact in one FMA for |x| < 2^64.
  static V reduce(V x, V p, V pinv) { return fnmadd(round(mul(x, pinv)), p, x); }
  // Four words below 2^64: hi 2^32 (exact) reduced, plus lo < 2^32.
  static V reduce_words(const std::uint64_t* w, V p, V pinv) {
    V hi, lo;
    split_words(w, hi, lo);
    return add(reduce(mul(hi, set1(4294967296.0)), p, pinv), lo);
  }
  static V add_if_negative(V a, V b) { return _mm256_add_pd(a, _mm256_and_pd(b, _mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_LT_OQ))); }
  static void transpose(V& a, V& b, V& c, V& d) {
    const V ab_lo = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
    const V ab_hi = _mm256_unpackhi_pd(a, b);  // a1 b1 a3 b3
    const V cd_lo = _mm256_unpacklo_pd(c, d);  // c0 d0 c2 d2
    const V cd_hi = _mm256_unpackhi_pd(c, d);  // c1 d1 c3 d3
    a = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x20);
    b = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x20);
    c = _mm256_permute2f128_pd(ab_lo, cd_lo, 0x31);
    d = _mm256_permute2f128_pd(ab_hi, cd_hi, 0x31);
  }
  // even = p[0], p[2], p[4], p[6]; odd = p[1], p[3], p[5], p[7].
  static void load_deinterleaved(const double* p, V& even, V& odd) {
    const V a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4);
    even = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);  // p0 p4 p2 p6, lanes 0 2 1 3
    odd = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);   // p1 p5 p3 p7
  }
  // A 32-bit value v in the low mantissa of 2^52 is the double 2^52 + v.
  static void split_words(const std::uint64_t* w, V& hi, V& lo) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000);
    const V two52 = _mm256_set1_pd(4503599627370496.0);
    const __m256i low = _mm256_and_si256(x, _mm256_set1_epi64x(0xffffffff));
    const __m256i high = _mm256_srli_epi64(x, 32);
    lo = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low, magic)), two52);
    hi = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(high, magic)), two52);
  }
  // x + 2^52 has x in its low mantissa bits for 0 <= x < 2^51.
  static void to_words(V x, std::uint64_t* w) {
    const V two52 = _mm256_set1_pd(4503599627370496.0);
    const __m256i bits = _mm256_castpd_si256(_mm256_add_pd(x, two52));
    const __m256i v = _mm256_xor_si256(bits, _mm256_castpd_si256(two52));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
  }
};

}  // namespace ntt_avx2

#endif  // ZOLT_NTT_SIMD_AVX2_H
