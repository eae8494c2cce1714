// The conversion floor: the bare GMP work that `zolt c` and `zolt d` do,
// written as a plain program would write it, with none of zolt's checks or
// messages.
//
//   zolt_bench_gmp to-decimal FILE TEXT   TEXT = FILE's value in decimal
//   zolt_bench_gmp to-decimal-synced FILE TEXT
//                                         the same, TEXT synced to disk before
//                                         it is closed, as zolt's count is
//   zolt_bench_gmp to-bytes TEXT FILE     FILE = the bytes whose value TEXT is
//   zolt_bench_gmp version                prints the GMP version
//
// A file of n bytes is worth its plain big-endian value plus the offset
// R(n) = (256^n - 1) / 255; zero is written as the empty text, as zolt does.

#include <gmp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "zolt_bench_gmp: %s %s\n", what, name);
  std::exit(1);
}

std::vector<unsigned char> read_file(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) fail("cannot open", name);
  if (std::fseek(f, 0, SEEK_END) != 0) fail("cannot seek", name);
  const long size = std::ftell(f);
  if (size < 0) fail("cannot seek", name);
  std::rewind(f);
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  if (std::fread(data.data(), 1, data.size(), f) != data.size()) fail("cannot read", name);
  std::fclose(f);
  return data;
}

void write_file(const char* name, const void* data, std::size_t size, bool synced = false) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) fail("cannot create", name);
  if (std::fwrite(data, 1, size, f) != size) fail("cannot write", name);
  if (synced && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) fail("cannot sync", name);
  if (std::fclose(f) != 0) fail("cannot write", name);
}

// offset = (256^n - 1) / 255, the value of n bytes of 00.
void offset_of_length(mpz_t offset, std::size_t n) {
  mpz_ui_pow_ui(offset, 256, n);
  mpz_sub_ui(offset, offset, 1);
  mpz_divexact_ui(offset, offset, 255);
}

int to_decimal(const char* in, const char* out, bool synced) {
  std::vector<unsigned char> bytes = read_file(in);

  mpz_t value, offset;
  mpz_init(value);
  mpz_init(offset);
  mpz_import(value, bytes.size(), 1, 1, 1, 0, bytes.data());
  offset_of_length(offset, bytes.size());
  mpz_add(value, value, offset);
  mpz_clear(offset);

  if (mpz_sgn(value) == 0) {
    write_file(out, "", 0, synced);
  } else {
    char* text = mpz_get_str(nullptr, 10, value);
    const std::size_t length = std::strlen(text);
    write_file(out, text, length, synced);
    void (*free_function)(void*, std::size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_function);
    free_function(text, length + 1);
  }
  mpz_clear(value);
  return 0;
}

int to_bytes(const char* in, const char* out) {
  std::vector<unsigned char> text = read_file(in);
  text.push_back('\0');

  mpz_t value, offset;
  mpz_init(value);
  mpz_init(offset);
  if (text[0] != '\0' && mpz_set_str(value, reinterpret_cast<const char*>(text.data()), 10) != 0) {
    fail("not a decimal number:", in);
  }

  // The length n is the one with R(n) <= value < R(n + 1): the value's own
  // length in base 256, or one less.
  std::size_t n = mpz_sgn(value) == 0 ? 0 : mpz_sizeinbase(value, 256);
  offset_of_length(offset, n);
  if (mpz_cmp(value, offset) < 0) offset_of_length(offset, --n);
  mpz_sub(value, value, offset);
  mpz_clear(offset);

  std::vector<unsigned char> bytes(n, 0);
  const std::size_t used = mpz_sgn(value) == 0 ? 0 : mpz_sizeinbase(value, 256);
  mpz_export(bytes.data() + (n - used), nullptr, 1, 1, 1, 0, value);
  mpz_clear(value);
  write_file(out, bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", gmp_version);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "to-decimal") == 0) return to_decimal(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "to-decimal-synced") == 0) return to_decimal(argv[2], argv[3], true);
  if (argc == 4 && std::strcmp(argv[1], "to-bytes") == 0) return to_bytes(argv[2], argv[3]);
  std::fprintf(stderr, "usage: zolt_bench_gmp to-decimal[-synced] FILE TEXT | to-bytes TEXT FILE | version\n");
  return 1;
}
