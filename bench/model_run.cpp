// The reference cost: zolt's four modes done with the plain digit-by-digit
// algorithms of the test tree instead of byte_number's, with the same command
// line and the same files, but no messages and no checks beyond what the
// benchmark needs.  The conversions are quadratic, which is why the benchmark
// runs this only on small files.
//
//   zolt_bench_model cN|c|dN|d INPUT OUTPUT

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model.h"

namespace {

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "zolt_bench_model: %s %s\n", what, name);
  std::exit(1);
}

std::string read_file(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) fail("cannot open", name);
  std::string data;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  if (std::ferror(f)) fail("cannot read", name);
  std::fclose(f);
  return data;
}

void write_file(const char* name, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) fail("cannot create", name);
  if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) fail("cannot write", name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (argv[1][0] != 'c' && argv[1][0] != 'd')) {
    std::fprintf(stderr, "usage: zolt_bench_model cN|c|dN|d INPUT OUTPUT\n");
    return 1;
  }
  const char mode = argv[1][0];
  const char* count_text = argv[1] + 1;
  const std::string input = read_file(argv[2]);
  ByteNumber number(input.begin(), input.end());

  if (mode == 'c' && *count_text == '\0') {
    DecimalText text;
    model::number_to_decimal(number, text);
    write_file("zolt.count", text.data(), text.size());
    write_file(argv[3], "", 0);
    return 0;
  }

  std::string digits = *count_text ? std::string(count_text) : read_file("zolt.count");
  ByteNumber count;
  model::decimal_to_number(digits, count);
  if (mode == 'c') {
    if (!model::number_subtract(number, count)) fail("count too large for", argv[2]);
  } else {
    model::number_add(number, count);
  }
  write_file(argv[3], number.data(), number.size());
  return 0;
}
