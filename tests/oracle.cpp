#include "oracle.h"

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
  std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, v);
  s.resize(s.find('\0'));
  return s;
}

}  // namespace oracle
