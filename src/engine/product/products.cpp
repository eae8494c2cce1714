// The engine's products: the choice of method.  See products.h.

#include "products.h"

#include <gmp.h>

#include <algorithm>
#include <vector>

#include "decimal_words.h"
#include "ntt_product.h"

// Sends each product to the transform, the base-10^19 schoolbook or GMP by its radix and the
// length of its shorter operand. A Multiplier may transform its fixed factor once, when
// constructed; later products and the square use that transform or fall back to the free
// multiply(). Word pointers go to GMP without a cast, hence the check on the limb's size.
static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t) && GMP_NUMB_BITS == 64, "limbs are 64-bit words");

namespace {

std::size_t crossover(Radix radix, const ProductOptions& options) {
  if (options.transform_from) return options.transform_from;
  return radix == Radix::binary ? kTransformLimbs : kDecimalTransformWords;
}

// A nonzero transform_from makes this the same as crossover(). With the built-in values, a shorter
// operand of 300 limbs is transformed with a prepared factor (from 256) but goes to GMP without
// one (from 512).
std::size_t prepared_crossover(Radix radix, const ProductOptions& options) {
  if (options.transform_from) return options.transform_from;
  return radix == Radix::binary ? kPreparedTransformLimbs : kPreparedDecimalTransformWords;
}

}  // namespace

void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductOptions& options) {
  if (std::min(na, nb) >= crossover(radix, options)) {
    ntt::multiply(radix, r, rn, a, na, b, nb, accumulate, workers, options);
    return;
  }
  if (radix == Radix::decimal) {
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
  std::vector<mp_limb_t> p(na + nb);
  mpn_mul(p.data(), a, static_cast<mp_size_t>(na), b, static_cast<mp_size_t>(nb));
  mp_limb_t carry = mpn_add_n(r, r, p.data(), static_cast<mp_size_t>(na + nb));
  // ++r[i] is 0 only if the word was all ones, so the carry stops at the first other word; past
  // r[rn - 1] it is dropped, as the modulus allows.
  for (std::size_t i = na + nb; carry && i < rn; ++i) carry = ++r[i] == 0;
}

Multiplier::Multiplier(Radix radix, const std::uint64_t* b, std::size_t nb, std::size_t na_most, bool prepare,
                       Workers* workers, const ProductOptions& options)
    : radix_(radix), b_(b), nb_(nb), options_(options) {
  if (prepare && std::min(na_most, nb) >= prepared_crossover(radix, options)) {
    factor_ = std::make_unique<ntt::Factor>(radix, b, nb, std::max(na_most, nb), workers, options);
  }
}

// Defined here, where ntt::Factor is complete: unique_ptr cannot delete the type that the header
// merely declares.
Multiplier::~Multiplier() = default;

void Multiplier::multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, bool accumulate,
                          Workers* workers) const {
  // The factor alone is not enough: an a of 100 limbs still goes to GMP under the built-in
  // crossover of 256.
  if (factor_ && std::min(na, nb_) >= prepared_crossover(radix_, options_)) {
    factor_->multiply(r, rn, a, na, accumulate, workers);
  } else {
    ::multiply(radix_, r, rn, a, na, b_, nb_, accumulate, workers, options_);
  }
}

void Multiplier::square(std::uint64_t* r, Workers* workers) const {
  if (factor_) {
    factor_->square(r, workers);
  } else {
    ::multiply(radix_, r, 2 * nb_, b_, nb_, b_, nb_, false, workers, options_);
  }
}
