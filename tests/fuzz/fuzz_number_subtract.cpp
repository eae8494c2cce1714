// number_subtract on any two numbers, the second possibly the first itself or
// close to it: refused exactly when GMP finds a < b, and then the operand is
// left empty; otherwise GMP's difference of the values, the plain model's
// bytes, and number_add putting the second operand back.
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

  ByteNumber diff = a;
  const bool ok = number_subtract(diff, alias ? diff : b);

  fuzz::Mpz va, vb, vdiff;
  fuzz::value_of(a, va.get());
  fuzz::value_of(b, vb.get());
  if (ok != (mpz_cmp(va.get(), vb.get()) >= 0)) fuzz::fail("number_subtract refused against GMP", a, &b);
  if (!ok && !diff.empty()) fuzz::fail("a refused subtraction left its operand non-empty", a, &b);
  if (ok) {
    mpz_sub(va.get(), va.get(), vb.get());
    fuzz::value_of(diff, vdiff.get());
    if (mpz_cmp(vdiff.get(), va.get()) != 0) fuzz::fail("number_subtract differs from GMP", a, &b);
  }
  if (a.size() <= fuzz::kArithmeticModelLimit && b.size() <= fuzz::kArithmeticModelLimit) {
    ByteNumber plain = a;
    const bool plain_ok = model::number_subtract(plain, b);
    if (ok != plain_ok || diff != plain) fuzz::fail("number_subtract differs from the model", a, &b);
  }

  if (ok) {
    number_add(diff, b);
    if (diff != a) fuzz::fail("(a - b) + b is not a", a, &b);
  }
  return 0;
}
