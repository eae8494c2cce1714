/*
 * Splits a value into the plain integer of its bytes and R(n), the sum of the extra 1 each
 * position carries, and joins them again.
 */
#include "oracle.h"

#include <algorithm>
#include <vector>

namespace oracle {

void value_of(const ByteNumber& n, mpz_ptr v) {
  mpz_import(v, n.size(), 1, 1, 1, 0, n.data());
  Mpz r;
  mpz_ui_pow_ui(r.get(), 256, n.size());
  mpz_sub_ui(r.get(), r.get(), 1);
  mpz_divexact_ui(r.get(), r.get(), 255);
  mpz_add(v, v, r.get());
}

std::string decimal_of(mpz_srcptr v) {
  if (mpz_sgn(v) == 0) return "";
  // The base 10 size may be one too large, so the text is cut at its terminator.
  std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, v);
  s.resize(s.find('\0'));
  return s;
}

ByteNumber bytes_of(mpz_srcptr v) {
  if (mpz_sgn(v) == 0) return {};
  // v's plain length in bytes is n or n + 1.
  std::size_t n = mpz_sizeinbase(v, 256);
  Mpz r, p;
  const auto set_r = [&] {
    mpz_ui_pow_ui(r.get(), 256, n);
    mpz_sub_ui(r.get(), r.get(), 1);
    mpz_divexact_ui(r.get(), r.get(), 255);
  };
  set_r();
  // For v = 256 the plain length is 2, but R(2) = 257 is larger, so n drops to 1.
  if (mpz_cmp(v, r.get()) < 0) {
    --n;
    set_r();
  }
  mpz_sub(p.get(), v, r.get());
  ByteNumber out(n, 0);
  std::size_t count = 0;
  std::vector<unsigned char> plain(mpz_sizeinbase(p.get(), 256) + 1);
  mpz_export(plain.data(), &count, 1, 1, 1, 0, p.get());
  // The export omits leading zero bytes, so it is aligned right over the zeros in out.
  std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(count),
            out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace oracle
