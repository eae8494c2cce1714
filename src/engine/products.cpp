// The engine's products: the choice of method.  See products.h.

#include "products.h"

#include <gmp.h>

#include <algorithm>
#include <vector>

#include "decimal_words.h"
#include "ntt_product.h"

// Makes r = a * b or r + a * b in a single call. The shorter operand's length decides first: long
// enough, and either radix goes to the transform; otherwise decimal goes to the schoolbook and
// binary to GMP. GMP's limbs and the callers' words must be the same size, as the pointers are
// passed on unchanged.
static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t) && GMP_NUMB_BITS == 64, "limbs are 64-bit words");

void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductControl& control) {
  const std::size_t shorter = std::min(na, nb);
  const bool binary = radix == Radix::binary;
  const std::size_t from = control.transform_from ? control.transform_from
                           : binary                 ? kTransformLimbs
                                                    : kDecimalTransformWords;
  if (shorter >= from) {
    ntt::ProductOptions options;
    options.portable = control.portable;
    ntt::multiply(r, rn, a, na, b, nb, binary ? ntt::Base::binary : ntt::Base::decimal, accumulate, workers,
                  options);
    return;
  }
  if (!binary) {
    decimal::multiply_basecase(r, rn, a, na, b, nb, accumulate);
    return;
  }
  // GMP wants the longer operand first, and writes exactly na + nb limbs.
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  if (!accumulate) {
    mpn_mul(r, a, static_cast<mp_size_t>(na), b, static_cast<mp_size_t>(nb));
    std::fill(r + na + nb, r + rn, 0);
    return;
  }
  // mpn_mul overwrites its destination, so a product to be added is made apart and then summed
  // into r.
  std::vector<mp_limb_t> p(na + nb);
  mpn_mul(p.data(), a, static_cast<mp_size_t>(na), b, static_cast<mp_size_t>(nb));
  mp_limb_t carry = mpn_add_n(r, r, p.data(), static_cast<mp_size_t>(na + nb));
  // A word that wraps to 0 passes the carry on: after all-ones words, the first other word absorbs
  // it.
  for (std::size_t i = na + nb; carry && i < rn; ++i) carry = ++r[i] == 0;
}
