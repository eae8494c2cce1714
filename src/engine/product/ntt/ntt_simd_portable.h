// Four double lanes without AVX or FMA: the portable instruction set of the
// transform kernels.  No operation calls a library function, and each gives
// exactly the value of its AVX2 counterpart (ntt_simd_avx2.h), so both sets
// compute the same residues.
//
// The modular product has no fused multiply-add to give it the low half of
// a b: it is made in 64-bit integers instead.  Its result a b - q p is small,
// so it is known from its value modulo 2^64, which two wrapping integer
// products give; only the quotient q = round(round(a b) / p) comes from
// doubles, rounded as the AVX2 set rounds it.  Rounding to an integer is by
// the constant 1.5 * 2^52 (or by the processor's conversion), not by libm.
//
// Two forms: SSE2 pairs, which every x86-64 processor has, and plain C++ for
// any other; Simd is the one this target uses.  The plain form is also
// built into the tests on x86-64 and checked against the other two.
//
// Every double operation here must round once, to double: there is no
// wider evaluation (FLT_EVAL_METHOD 0), and ntt_portable.cpp is built
// without contraction (-ffp-contract=off, src/CMakeLists.txt), since a
// product fused into a sum would round once where the reasoning counts two.

#ifndef ZOLT_NTT_SIMD_PORTABLE_H
#define ZOLT_NTT_SIMD_PORTABLE_H

#include <cfloat>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ntt_portable {

static_assert(FLT_EVAL_METHOD == 0, "the portable kernels need double arithmetic rounded to double");

// One lane's arithmetic, shared by both forms.
struct Lane {
  // x + 1.5 * 2^52 lies in [2^52, 2^53), where the ulp is 1, for |x| <
  // 2^51: the sum is x rounded to an integer, to nearest with ties to even,
  // and its low mantissa bits are that integer, as two's complement.
  static constexpr double kRound = 6755399441055744.0;

  static std::int64_t bits(double x) {
    std::int64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }
  static double round_small(double x) { return (x + kRound) - kRound; }  // |x| < 2^51
  static std::int64_t round_small_to_int(double x) { return bits(x + kRound) - bits(kRound); }
  // round(x) for |x| < 2^52: x2, x rounded to an even integer by 2 kRound
  // (x + 2 kRound lies in [2^53, 2^54), where the ulp is 2), and the exact
  // rest x - x2 in [-1, 1] rounded by kRound.  A tie x2 + 1/2 keeps the even
  // x2; an odd x, a tie for x2, has rest +-1 and comes back whole.
  static std::int64_t round_to_int(double x) {
    const double x2 = (x + 2 * kRound) - 2 * kRound;
    return static_cast<std::int64_t>(x2) + round_small_to_int(x - x2);
  }
  // An integral double below 2^63 in magnitude, as the integer; and back, for
  // an integer below 2^53.
  static std::uint64_t word(double x) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(x)); }
  static double value(std::uint64_t w) { return static_cast<double>(static_cast<std::int64_t>(w)); }

  // a b - q p from q, exact (see above): integral a, b, p below 2^63 in
  // magnitude and a result below 2^53.
  static std::uint64_t low_difference(double a, double b, std::int64_t q, std::uint64_t p) {
    return word(a) * word(b) - static_cast<std::uint64_t>(q) * p;
  }

  // A word below 2^64 as the AVX2 set reduces it: its top half x = hi 2^32
  // (hi < 2^32; x is a double, exact) less q p, q = round(x pinv) < 2^15,
  // exact as a word since it is small; plus the low half, below 2^32.  At
  // most p/2 + 1 + 2^32.
  static double reduce_word(std::uint64_t w, double pinv, std::uint64_t p) {
    const double x = static_cast<double>(static_cast<std::int64_t>(w >> 32)) * 4294967296.0;
    const std::int64_t q = round_small_to_int(x * pinv);
    const std::uint64_t top = w & ~std::uint64_t{0xffffffff};
    return value(top - static_cast<std::uint64_t>(q) * p) + static_cast<double>(static_cast<std::int64_t>(w & 0xffffffff));
  }
};

// The plain form: four doubles, every lane on its own.
struct PlainLanes {
  static constexpr int kLanes = 4;
  struct V {
    double l[kLanes];
  };
  static V load(const double* p) {
    V r;
    std::memcpy(r.l, p, sizeof r.l);
    return r;
  }
  static void store(double* p, V x) { std::memcpy(p, x.l, sizeof x.l); }
  static void stream(double* p, V x) { store(p, x); }
  static void fence() {}
  static V set1(double x) { return V{{x, x, x, x}}; }
  static V add(V a, V b) { return V{{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2], a.l[3] + b.l[3]}}; }
  static V sub(V a, V b) { return V{{a.l[0] - b.l[0], a.l[1] - b.l[1], a.l[2] - b.l[2], a.l[3] - b.l[3]}}; }
  static V mul(V a, V b) { return V{{a.l[0] * b.l[0], a.l[1] * b.l[1], a.l[2] * b.l[2], a.l[3] * b.l[3]}}; }
  // floor(a) for |a| < 2^31: truncated, less one where that went up.
  static V floor(V a) {
    V r;
    for (int i = 0; i < 4; ++i) {
      const double t = static_cast<double>(static_cast<std::int64_t>(a.l[i]));
      r.l[i] = t - static_cast<double>(t > a.l[i]);
    }
    return r;
  }
  // Lanes where a < 0 get a + b, the others a; no branch (the signs are
  // random).
  static V add_if_negative(V a, V b) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = a.l[i] + b.l[i] * static_cast<double>(a.l[i] < 0);
    return r;
  }
  // a b - q p, q = round(round(a b) pinv), for integral a, b with |a b| <=
  // 4p^2 + 8p, as every product in the kernels is (one operand at most 8p,
  // the other at most p/2 + 1): then |q| <= 4p + 9 < 2^52, and the result,
  // at most p/2 + 1.5 |a b| 2^-52 + 1 < 2p + 1 (ntt_kernels.inc), is below
  // 2^53.
  static V mulmod(V a, V b, V p, V pinv) {
    V r;
    for (int i = 0; i < 4; ++i) {
      const std::int64_t q = Lane::round_to_int(a.l[i] * b.l[i] * pinv.l[i]);
      r.l[i] = Lane::value(Lane::low_difference(a.l[i], b.l[i], q, Lane::word(p.l[i])));
    }
    return r;
  }
  // x - q p, q = round(x pinv), for |x| <= 8p: |q| <= 8, so q p < 2^53 is
  // exact, and so is the difference, being small.
  static V reduce(V x, V p, V pinv) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = x.l[i] - Lane::round_small(x.l[i] * pinv.l[i]) * p.l[i];
    return r;
  }
  static V reduce_words(const std::uint64_t* w, V p, V pinv) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = Lane::reduce_word(w[i], pinv.l[i], Lane::word(p.l[i]));
    return r;
  }
  // Rows to columns: afterwards a holds the first lanes of a, b, c, d, and so on.
  static void transpose(V& a, V& b, V& c, V& d) {
    const V a0 = a, b0 = b, c0 = c, d0 = d;
    a = V{{a0.l[0], b0.l[0], c0.l[0], d0.l[0]}};
    b = V{{a0.l[1], b0.l[1], c0.l[1], d0.l[1]}};
    c = V{{a0.l[2], b0.l[2], c0.l[2], d0.l[2]}};
    d = V{{a0.l[3], b0.l[3], c0.l[3], d0.l[3]}};
  }
  // even = p[0], p[2], p[4], p[6]; odd = p[1], p[3], p[5], p[7].
  static void load_deinterleaved(const double* p, V& even, V& odd) {
    even = V{{p[0], p[2], p[4], p[6]}};
    odd = V{{p[1], p[3], p[5], p[7]}};
  }
  // Integral doubles in [0, 2^51) as words.
  static void to_words(V x, std::uint64_t* w) {
    for (int i = 0; i < 4; ++i) w[i] = Lane::word(x.l[i]);
  }
};

#if defined(__SSE2__)
// The SSE2 form: two pairs of doubles.  The products in integers go lane by
// lane (SSE2 has no 64-bit multiply); the rest two lanes at a time.
struct Sse2Lanes {
  static constexpr int kLanes = 4;
  struct V {
    __m128d lo, hi;  // lanes 0 and 1, lanes 2 and 3
  };
  static V load(const double* p) { return V{_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }
  static void store(double* p, V x) {
    _mm_storeu_pd(p, x.lo);
    _mm_storeu_pd(p + 2, x.hi);
  }
  static void stream(double* p, V x) {
    _mm_stream_pd(p, x.lo);
    _mm_stream_pd(p + 2, x.hi);
  }
  static void fence() { _mm_sfence(); }
  static V set1(double x) { return V{_mm_set1_pd(x), _mm_set1_pd(x)}; }
  static V add(V a, V b) { return V{_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static V sub(V a, V b) { return V{_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static V mul(V a, V b) { return V{_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  // floor(a) for |a| < 2^31, as PlainLanes has it.
  static __m128d floor(__m128d a) {
    const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(a));
    return _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, a), _mm_set1_pd(1.0)));
  }
  static V floor(V a) { return V{floor(a.lo), floor(a.hi)}; }
  static __m128d add_if_negative(__m128d a, __m128d b) {
    return _mm_add_pd(a, _mm_and_pd(b, _mm_cmplt_pd(a, _mm_setzero_pd())));
  }
  static V add_if_negative(V a, V b) { return V{add_if_negative(a.lo, b.lo), add_if_negative(a.hi, b.hi)}; }
  // As PlainLanes::mulmod; q by the processor's conversion, which rounds as
  // it is set to round: to nearest, ties to even (as every double operation
  // in the kernels assumes).
  static __m128d mulmod(__m128d a, __m128d b, __m128d p, __m128d pinv) {
    const __m128d t = _mm_mul_pd(_mm_mul_pd(a, b), pinv);
    const std::uint64_t pw = static_cast<std::uint64_t>(_mm_cvttsd_si64(p));
    const std::uint64_t r0 =
        Lane::low_difference(_mm_cvtsd_f64(a), _mm_cvtsd_f64(b), _mm_cvtsd_si64(t), pw);
    const std::uint64_t r1 = Lane::low_difference(_mm_cvtsd_f64(_mm_unpackhi_pd(a, a)),
                                                  _mm_cvtsd_f64(_mm_unpackhi_pd(b, b)),
                                                  _mm_cvtsd_si64(_mm_unpackhi_pd(t, t)), pw);
    // Each conversion into a cleared register: no wait on its old value.
    return _mm_unpacklo_pd(_mm_cvtsi64_sd(_mm_setzero_pd(), static_cast<std::int64_t>(r0)),
                           _mm_cvtsi64_sd(_mm_setzero_pd(), static_cast<std::int64_t>(r1)));
  }
  static V mulmod(V a, V b, V p, V pinv) { return V{mulmod(a.lo, b.lo, p.lo, pinv.lo), mulmod(a.hi, b.hi, p.hi, pinv.hi)}; }
  // As PlainLanes::reduce.
  static __m128d reduce(__m128d x, __m128d p, __m128d pinv) {
    const __m128d r = _mm_set1_pd(Lane::kRound);
    return _mm_sub_pd(x, _mm_mul_pd(_mm_sub_pd(_mm_add_pd(_mm_mul_pd(x, pinv), r), r), p));
  }
  static V reduce(V x, V p, V pinv) { return V{reduce(x.lo, p.lo, pinv.lo), reduce(x.hi, p.hi, pinv.hi)}; }
  // The same values as Lane::reduce_word, two words at a time in doubles:
  // a 32-bit half v in the low mantissa of 2^52 is the double 2^52 + v, and
  // x - q p = (x - q (p - 1)) - q, where q (p - 1) = q c 2^30 has at most
  // 35 significant bits (q < 2^15, c < 2^20) and x - q (p - 1), a multiple
  // of 2^30 below 2^53 in magnitude, is exact.
  static __m128d reduce_words(const std::uint64_t* w, __m128d p, __m128d pinv) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i magic = _mm_set1_epi64x(0x4330000000000000);
    const __m128d two52 = _mm_set1_pd(4503599627370496.0), r = _mm_set1_pd(Lane::kRound);
    const __m128d lo =
        _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_and_si128(x, _mm_set1_epi64x(0xffffffff)), magic)), two52);
    const __m128d hi = _mm_mul_pd(_mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(x, 32), magic)), two52),
                                  _mm_set1_pd(4294967296.0));
    const __m128d q = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(hi, pinv), r), r);
    const __m128d rest = _mm_sub_pd(_mm_sub_pd(hi, _mm_mul_pd(q, _mm_sub_pd(p, _mm_set1_pd(1.0)))), q);
    return _mm_add_pd(rest, lo);
  }
  static V reduce_words(const std::uint64_t* w, V p, V pinv) {
    return V{reduce_words(w, p.lo, pinv.lo), reduce_words(w + 2, p.hi, pinv.hi)};
  }
  static void transpose(V& a, V& b, V& c, V& d) {
    const V a0 = a, b0 = b, c0 = c, d0 = d;
    a = V{_mm_unpacklo_pd(a0.lo, b0.lo), _mm_unpacklo_pd(c0.lo, d0.lo)};
    b = V{_mm_unpackhi_pd(a0.lo, b0.lo), _mm_unpackhi_pd(c0.lo, d0.lo)};
    c = V{_mm_unpacklo_pd(a0.hi, b0.hi), _mm_unpacklo_pd(c0.hi, d0.hi)};
    d = V{_mm_unpackhi_pd(a0.hi, b0.hi), _mm_unpackhi_pd(c0.hi, d0.hi)};
  }
  // As PlainLanes::load_deinterleaved.
  static void load_deinterleaved(const double* p, V& even, V& odd) {
    const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2), c = _mm_loadu_pd(p + 4), d = _mm_loadu_pd(p + 6);
    even = V{_mm_unpacklo_pd(a, b), _mm_unpacklo_pd(c, d)};
    odd = V{_mm_unpackhi_pd(a, b), _mm_unpackhi_pd(c, d)};
  }
  // x + 2^52 has x in its low mantissa bits for 0 <= x < 2^51.
  static void to_words(V x, std::uint64_t* w) {
    const __m128d two52 = _mm_set1_pd(4503599627370496.0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_xor_si128(_mm_castpd_si128(_mm_add_pd(x.lo, two52)), _mm_castpd_si128(two52)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 2),
                     _mm_xor_si128(_mm_castpd_si128(_mm_add_pd(x.hi, two52)), _mm_castpd_si128(two52)));
  }
};
using Simd = Sse2Lanes;
#else
using Simd = PlainLanes;
#endif

}  // namespace ntt_portable

#endif  // ZOLT_NTT_SIMD_PORTABLE_H
