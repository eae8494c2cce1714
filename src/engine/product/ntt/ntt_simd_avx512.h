// Eight double lanes in AVX-512 registers: the widest instruction set of the
// transform kernels.  Included only by the translation unit built for
// AVX-512 (F, VL) and FMA, whose code runs only where the processor has them.
//
// Every operation is its AVX2 counterpart's (ntt_simd_avx2.h) on twice the
// lanes, rounded the same way, so the two sets give the same doubles.  A
// count the kernels step over is a multiple of four: a step takes eight
// lanes, or the four that are left (a part), loaded and stored under a mask.
// The last four levels of a transform run on two blocks of 16 doubles at
// once, one per half (quad) of each vector, as the AVX2 set runs one.

#ifndef ZOLT_NTT_SIMD_AVX512_H
#define ZOLT_NTT_SIMD_AVX512_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace ntt_avx512 {

struct Simd {
  static constexpr int kLanes = 8;
  static constexpr int kQuads = 2;
  using V = __m512d;
  // The lanes a step covers: all eight, or the low four.
  using Part = __mmask8;
  static constexpr Part kWhole = 0xff, kHalf = 0x0f;
  static Part part(std::size_t left) { return left >= 8 ? kWhole : kHalf; }
  static int lanes(Part k) { return k == kWhole ? 8 : 4; }

  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V load(const double* p, Part k) { return k == kWhole ? load(p) : _mm512_maskz_loadu_pd(k, p); }
  static void store(double* p, V x) { _mm512_storeu_pd(p, x); }
  static void store(double* p, V x, Part k) {
    if (k == kWhole) {
      store(p, x);
    } else {
      _mm512_mask_storeu_pd(p, k, x);
    }
  }
  // p is aligned to 32 bytes: a whole vector goes out in one store where p
  // is aligned to 64, in two halves elsewhere.
  static void stream(double* p, V x, Part k) {
    if (k == kWhole && reinterpret_cast<std::uintptr_t>(p) % 64 == 0) {
      _mm512_stream_pd(p, x);
      return;
    }
    _mm256_stream_pd(p, _mm512_castpd512_pd256(x));
    if (k == kWhole) _mm256_stream_pd(p + 4, _mm512_extractf64x4_pd(x, 1));
  }
  static void fence() { _mm_sfence(); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V fmsub(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V round(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static V floor(V a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  // As the AVX2 set: the low product from one FMA.
  static V mulmod(V a, V b, V p, V pinv) {
    const V h = mul(a, b);
    const V l = fmsub(a, b, h);
    const V q = round(mul(h, pinv));
    return add(fnmadd(q, p, h), l);
  }
  static V reduce(V x, V p, V pinv) { return fnmadd(round(mul(x, pinv)), p, x); }
  static V reduce_words(const std::uint64_t* w, V p, V pinv, Part k) {
    const __m512i x = k == kWhole ? _mm512_loadu_si512(w) : _mm512_maskz_loadu_epi64(k, w);
    const __m512i magic = _mm512_set1_epi64(0x4330000000000000);
    const V two52 = set1(4503599627370496.0);
    const V lo = sub(_mm512_castsi512_pd(_mm512_or_si512(_mm512_and_si512(x, _mm512_set1_epi64(0xffffffff)), magic)),
                     two52);
    const V hi = sub(_mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(x, 32), magic)), two52);
    return add(reduce(mul(hi, set1(4294967296.0)), p, pinv), lo);
  }
  // a + b where a < 0, a + 0 elsewhere (as the AVX2 set adds, so that a
  // zero of either sign comes out as it does there).
  static V add_if_negative(V a, V b) {
    return add(a, _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_LT_OQ), b));
  }
  static void to_words(V x, std::uint64_t* w, Part k) {
    const V two52 = set1(4503599627370496.0);
    const __m512i v = _mm512_xor_si512(_mm512_castpd_si512(add(x, two52)), _mm512_castpd_si512(two52));
    if (k == kWhole) {
      _mm512_storeu_si512(w, v);
    } else {
      _mm512_mask_storeu_epi64(w, k, v);
    }
  }

  // Quad i (lanes 4i to 4i + 3) from p + i stride; the second only for a
  // whole part.
  template <std::size_t stride>
  static V quads(const double* p, Part k) {
    if (stride == 4 && k == kWhole) return load(p);
    const V lo = _mm512_castpd256_pd512(_mm256_loadu_pd(p));
    return k == kWhole ? _mm512_insertf64x4(lo, _mm256_loadu_pd(p + stride), 1) : lo;
  }
  // Quad i filled with p[i stride].
  template <std::size_t stride>
  static V spread(const double* p, Part k) {
    const V lo = _mm512_castpd256_pd512(_mm256_set1_pd(p[0]));
    return k == kWhole ? _mm512_insertf64x4(lo, _mm256_set1_pd(p[stride]), 1) : lo;
  }
  // Quad i's even = p[8i], p[8i + 2], p[8i + 4], p[8i + 6], its odd the
  // entries after them: the even and the odd of 16 doubles, or of the first
  // 8 for a part of four lanes (the high quads then hold the low ones again).
  static void load_deinterleaved(const double* p, Part k, V& even, V& odd) {
    const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const V a = load(p);
    if (k == kWhole) {
      const V b = load(p + 8);
      even = _mm512_permutex2var_pd(a, evens, b);
      odd = _mm512_permutex2var_pd(a, odds, b);
    } else {
      even = _mm512_permutexvar_pd(evens, a);  // the index's low three bits alone count
      odd = _mm512_permutexvar_pd(odds, a);
    }
  }
  template <std::size_t stride>
  static void store_quads(double* p, V x, Part k) {
    _mm256_storeu_pd(p, _mm512_castpd512_pd256(x));
    if (k == kWhole) _mm256_storeu_pd(p + stride, _mm512_extractf64x4_pd(x, 1));
  }
  // Each quad transposed as the AVX2 set transposes its one: afterwards a's
  // quads hold the first lanes of a's, b's, c's and d's.
  static void transpose(V& a, V& b, V& c, V& d) {
    const V ab_lo = _mm512_unpacklo_pd(a, b);  // a0 b0 a2 b2 | a4 b4 a6 b6
    const V ab_hi = _mm512_unpackhi_pd(a, b);  // a1 b1 a3 b3 | a5 b5 a7 b7
    const V cd_lo = _mm512_unpacklo_pd(c, d);
    const V cd_hi = _mm512_unpackhi_pd(c, d);
    // The low pair of each quad of x, then of y; the high pairs.
    const __m512i low = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    a = _mm512_permutex2var_pd(ab_lo, low, cd_lo);
    b = _mm512_permutex2var_pd(ab_hi, low, cd_hi);
    c = _mm512_permutex2var_pd(ab_lo, high, cd_lo);
    d = _mm512_permutex2var_pd(ab_hi, high, cd_hi);
  }
};

}  // namespace ntt_avx512

#endif  // ZOLT_NTT_SIMD_AVX512_H
