// What the transform kernels (ntt_kernels.inc) ask of a set of lanes
// besides its arithmetic: steps over counts that are multiples of four, a
// whole vector or the part of one that is left (a quad: four lanes), and
// the last four levels of a transform, which run on quads, one block of 16
// doubles each (the last level's twiddles, eight a block, taken apart into
// the even and the odd as they are loaded).  A set of eight lanes has these
// itself (ntt_simd_avx512.h); a set of four gets them here, where every
// vector is one quad and so every part is the whole vector.

#ifndef ZOLT_NTT_SIMD_LANES_H
#define ZOLT_NTT_SIMD_LANES_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ntt {

// A set of four lanes with its parts and quads.
template <class S>
struct FourLanes : S {
  static_assert(S::kLanes == 4, "a set without parts has four lanes");
  using V = typename S::V;
  static constexpr int kQuads = 1;
  struct Part {};
  static Part part(std::size_t) { return {}; }
  static constexpr int lanes(Part) { return 4; }
  using S::load;
  using S::load_deinterleaved;
  using S::reduce_words;
  using S::store;
  using S::stream;
  using S::to_words;
  static V load(const double* p, Part) { return S::load(p); }
  static void store(double* p, V x, Part) { S::store(p, x); }
  static void stream(double* p, V x, Part) { S::stream(p, x); }
  static V reduce_words(const std::uint64_t* w, V p, V pinv, Part) { return S::reduce_words(w, p, pinv); }
  static void to_words(V x, std::uint64_t* w, Part) { S::to_words(x, w); }
  // Quad i of the vector from p + i stride, or the double p[i stride] in
  // each of its lanes (spread); stored back to p + i stride.
  template <std::size_t stride>
  static V quads(const double* p, Part) {
    return S::load(p);
  }
  template <std::size_t stride>
  static V spread(const double* p, Part) {
    return S::set1(*p);
  }
  // The even and the odd of the eight doubles at p.
  static void load_deinterleaved(const double* p, Part, V& even, V& odd) { S::load_deinterleaved(p, even, odd); }
  template <std::size_t stride>
  static void store_quads(double* p, V x, Part) {
    S::store(p, x);
  }
};

template <class S>
concept HasParts = requires { S::kQuads; };

// The set as the kernels use it.
template <class S>
using LanesOf = std::conditional_t<HasParts<S>, S, FourLanes<S>>;

}  // namespace ntt

#endif  // ZOLT_NTT_SIMD_LANES_H
