// number_add on any two numbers, the second possibly the first itself or
// close to it: GMP's sum of the values, the plain model's bytes, and
// number_subtract taking the second operand off again.
//
// Input: see the two-operand layout in fuzz_support.h.

#include <cstddef>
#include <cstdint>

#include "byte_number.h"
#include "fuzz_support.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Operands ops = fuzz::operands(data, size);
  const bool alias = ops.relation == fuzz::Relation::same_object;
  const ByteNumber& a = ops.a;
  const ByteNumber& b = alias ? ops.a : ops.b;

  ByteNumber sum = a;
  number_add(sum, alias ? sum : b);

  fuzz::Mpz va, vb, vsum;
  fuzz::value_of(a, va.get());
  fuzz::value_of(b, vb.get());
  mpz_add(va.get(), va.get(), vb.get());
  fuzz::value_of(sum, vsum.get());
  if (mpz_cmp(vsum.get(), va.get()) != 0) fuzz::fail("number_add differs from GMP", a, &b);
  if (a.size() <= fuzz::kArithmeticModelLimit && b.size() <= fuzz::kArithmeticModelLimit) {
    ByteNumber plain = a;
    model::number_add(plain, b);
    if (sum != plain) fuzz::fail("number_add differs from the model", a, &b);
  }

  if (!number_subtract(sum, b)) fuzz::fail("(a + b) - b was refused", a, &b);
  if (sum != a) fuzz::fail("(a + b) - b is not a", a, &b);
  return 0;
}
