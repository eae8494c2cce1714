// GMP integers as the engine holds them: an owner that clears itself, and
// the size of a value in bits.  The engine's units pass mpz_ptr and
// mpz_srcptr across their headers; an Mpz is what owns one.

#ifndef ZOLT_MPZ_H
#define ZOLT_MPZ_H

#include <gmp.h>

#include <cstddef>

// A GMP integer that clears itself.
class Mpz {
 public:
  Mpz() { mpz_init(z_); }
  Mpz(Mpz&& other) noexcept : Mpz() { mpz_swap(z_, other.z_); }
  Mpz& operator=(Mpz&& other) noexcept {
    mpz_swap(z_, other.z_);
    return *this;
  }
  ~Mpz() { mpz_clear(z_); }
  mpz_ptr get() { return z_; }
  mpz_srcptr get() const { return z_; }
  std::size_t size() const { return mpz_size(z_); }

 private:
  mpz_t z_;
};

// The bits of z's magnitude; 0 for 0.
inline std::size_t bits_of(mpz_srcptr z) { return mpz_sgn(z) == 0 ? 0 : mpz_sizeinbase(z, 2); }

#endif  // ZOLT_MPZ_H
