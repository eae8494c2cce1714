// An independent check of a conversion, for files far too large to convert
// twice: a file's value modulo a large prime and modulo 10^18, read once
// from its bytes and once from decimal digits, in linear time.  It shares
// nothing with zolt's arithmetic: plain Horner steps, a chunk of digits at a
// time.
//
//   value_check bytes FILE    the value of FILE's bytes in bijective base 256
//   value_check digits FILE   the value of the digits '0'..'9' of FILE, all
//                             other bytes skipped, as the count file is read
//
// Each prints one line, "<value mod 2^61 - 1> <value mod 10^18>", so that a
// file and its count agree exactly when the two lines are the same.  A
// difference proves a wrong conversion; agreement leaves a chance of about
// 2^-61 for a wrong one.  Exit status 2 when the file cannot be read.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kTen18 = 1000000000000000000u;

// a * b mod 2^61 - 1, for a, b < 2^61: 2^61 = 1 modulo the prime.
std::uint64_t mul_prime(std::uint64_t a, std::uint64_t b) {
  const u128 t = static_cast<u128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(t & kPrime) + static_cast<std::uint64_t>(t >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}

std::uint64_t add_prime(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;  // both below 2^61: no overflow
  if (r >= kPrime) r -= kPrime;
  return r;
}

std::uint64_t mul_ten18(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % kTen18);
}

// v = v * base^count + chunk, modulo both; chunk < 2^61, base^count given
// modulo each.
struct Residues {
  std::uint64_t prime = 0, ten18 = 0;
  void step(std::uint64_t chunk, std::uint64_t scale_prime, std::uint64_t scale_ten18) {
    prime = add_prime(mul_prime(prime, scale_prime), chunk % kPrime);
    ten18 = static_cast<std::uint64_t>((static_cast<u128>(ten18) * scale_ten18 + chunk) % kTen18);
  }
};

// Powers base^e for e <= 18, modulo both.
struct Powers {
  std::uint64_t prime[19], ten18[19];
  explicit Powers(std::uint64_t base) {
    prime[0] = ten18[0] = 1;
    for (int e = 1; e <= 18; ++e) {
      prime[e] = mul_prime(prime[e - 1], base);
      ten18[e] = mul_ten18(ten18[e - 1], base);
    }
  }
};

int usage() {
  std::fprintf(stderr, "usage: value_check bytes|digits FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const bool digits = std::strcmp(argv[1], "digits") == 0;
  if (!digits && std::strcmp(argv[1], "bytes") != 0) return usage();
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    return 2;
  }
  // Bytes: 7 bijective digits (each 1..256) make a chunk below 2^57.
  // Digits: 18 decimal digits make a chunk below 10^18.
  const int per_chunk = digits ? 18 : 7;
  const Powers powers(digits ? 10 : 256);
  Residues v;
  std::uint64_t chunk = 0;
  int in_chunk = 0;
  std::vector<unsigned char> buffer(std::size_t{1} << 22);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
      return 2;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned b = buffer[static_cast<std::size_t>(i)];
      if (digits) {
        if (b < '0' || b > '9') continue;
        chunk = chunk * 10 + (b - '0');
      } else {
        chunk = chunk * 256 + (b + 1);
      }
      if (++in_chunk == per_chunk) {
        v.step(chunk, powers.prime[per_chunk], powers.ten18[per_chunk]);
        chunk = 0;
        in_chunk = 0;
      }
    }
  }
  if (in_chunk) v.step(chunk, powers.prime[in_chunk], powers.ten18[in_chunk]);
  close(fd);
  std::printf("%" PRIu64 " %" PRIu64 "\n", v.prime, v.ten18);
  return 0;
}
