// The memory a spilled conversion's streamed tree holds against the memory
// it is given, for the memory profile (bench/run.py --memory-profile):
//
//   zolt_bench_stream c|d UNITS THREADS DIR MEMORY...
//
// For each MEMORY (bytes), a child of its own converts a random number of
// UNITS bytes (c: to decimal) or digits (d: from decimal) on THREADS
// threads, as a spilled run of zolt does: a spill started in DIR first, so
// that the blocks outside the tree's own come from its file, and the tree
// streamed through a store in DIR with that memory
// (conversion_memory.h).  Prints a line per MEMORY, "MEMORY PEAK":
// the most bytes of big blocks the tree held in memory at once (memory.h's
// most_used, which a spill's blocks are not counted in).  The same seed
// for every MEMORY, so that the lines differ only by it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "byte_number.h"
#include "conversion_memory.h"
#include "memory.h"
#include "spill.h"
#include "store.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: zolt_bench_stream c|d UNITS THREADS DIR MEMORY...\n");
  std::exit(2);
}

// One conversion in this process; its peak, or exits with 1.
std::uint64_t convert(bool to_decimal, std::uint64_t units, unsigned threads, const char* dir,
                      std::uint64_t memory) {
  byte_number_setup();
  if (!start_spill(dir)) {
    std::perror(dir);
    std::exit(1);
  }
  const std::unique_ptr<Store> store = Store::open(dir);
  if (!store) {
    std::perror(dir);
    std::exit(1);
  }
  ConversionControl control;
  control.threads = threads;
  set_conversion_memory({store.get(), memory});
  std::mt19937_64 random(units);
  if (to_decimal) {
    ByteNumber number(units);
    for (std::uint8_t& b : number) b = static_cast<std::uint8_t>(random());
    if (!number_to_decimal(std::move(number), [](const char*, std::size_t) { return true; }, control)) std::exit(1);
  } else {
    DecimalDigits digits(units);
    std::string piece(std::size_t{1} << 16, '0');
    for (std::uint64_t at = 0; at < units; at += piece.size()) {
      for (char& ch : piece) ch = static_cast<char>('0' + random() % 10);
      if (at == 0) piece[0] = '9';
      digits.append(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), units - at)));
    }
    ByteNumber number;
    decimal_to_number(std::move(digits), number, control);
  }
  return big_blocks().most_used;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) usage();
  const bool to_decimal = argv[1][0] == 'c';
  const std::uint64_t units = std::strtoull(argv[2], nullptr, 10);
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const char* dir = argv[4];
  if (units == 0 || threads == 0) usage();
  for (int i = 5; i < argc; ++i) {
    const std::uint64_t memory = std::strtoull(argv[i], nullptr, 10);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      std::perror("pipe");
      return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      close(pipe_fds[0]);
      const std::uint64_t peak = convert(to_decimal, units, threads, dir, memory);
      if (write(pipe_fds[1], &peak, sizeof peak) != sizeof peak) _exit(1);
      _exit(0);
    }
    close(pipe_fds[1]);
    std::uint64_t peak = 0;
    const bool got = read(pipe_fds[0], &peak, sizeof peak) == sizeof peak;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "zolt_bench_stream: the conversion with memory %llu failed\n",
                   static_cast<unsigned long long>(memory));
      return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(memory), static_cast<unsigned long long>(peak));
    std::fflush(stdout);
  }
  return 0;
}
