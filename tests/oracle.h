// Byte-string numbers as GMP integers, computed straight from their
// definition with GMP's own arithmetic: the oracle that the fast code in
// byte_number, which shares none of this, is checked against.

#ifndef ZOLT_TESTS_ORACLE_H
#define ZOLT_TESTS_ORACLE_H

#include <gmp.h>

#include <string>

#include "byte_number.h"

namespace oracle {

class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  ~Mpz() { mpz_clear(z_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return z_; }

 private:
  mpz_t z_;
};

// v = the value of n: the plain big-endian value of its bytes (mpz_import)
// plus (256^n - 1) / 255.
void value_of(const ByteNumber& n, mpz_ptr v);

// The decimal digits of v; the empty text for 0.
std::string decimal_of(mpz_srcptr v);

// The bytes whose value is v >= 0: the length n with R(n) <= v < R(n+1),
// R(n) = (256^n - 1) / 255, holding v - R(n) in plain big-endian.
ByteNumber bytes_of(mpz_srcptr v);

}  // namespace oracle

#endif  // ZOLT_TESTS_ORACLE_H
