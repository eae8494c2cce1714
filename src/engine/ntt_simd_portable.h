// Four double lanes in plain C++: the portable instruction set of the
// transform kernels.  Every operation is the IEEE operation of the AVX2 one
// it stands for (fma is fused, round is to nearest, ties to even), so both
// sets compute the same residues.

#ifndef ZOLT_NTT_SIMD_PORTABLE_H
#define ZOLT_NTT_SIMD_PORTABLE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ntt_portable {

struct Simd {
  struct V {
    double l[4];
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
  // a * b - c, rounded once.
  static V fmsub(V a, V b, V c) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = std::fma(a.l[i], b.l[i], -c.l[i]);
    return r;
  }
  // c - a * b, rounded once.
  static V fnmadd(V a, V b, V c) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = std::fma(-a.l[i], b.l[i], c.l[i]);
    return r;
  }
  static V round(V a) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = std::nearbyint(a.l[i]);
    return r;
  }
  static V floor(V a) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = std::floor(a.l[i]);
    return r;
  }
  // Lanes where a < 0 get a + b, the others a.
  static V add_if_negative(V a, V b) {
    V r;
    for (int i = 0; i < 4; ++i) r.l[i] = a.l[i] < 0 ? a.l[i] + b.l[i] : a.l[i];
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
  // Four words below 2^64 as doubles, each split as hi * 2^32 + lo.
  static void split_words(const std::uint64_t* w, V& hi, V& lo) {
    for (int i = 0; i < 4; ++i) {
      hi.l[i] = static_cast<double>(w[i] >> 32);
      lo.l[i] = static_cast<double>(w[i] & 0xffffffffu);
    }
  }
  // Integral doubles in [0, 2^51) as words.
  static void to_words(V x, std::uint64_t* w) {
    for (int i = 0; i < 4; ++i) w[i] = static_cast<std::uint64_t>(x.l[i]);
  }
};

}  // namespace ntt_portable

#endif  // ZOLT_NTT_SIMD_PORTABLE_H
