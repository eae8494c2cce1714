// zolt: "compresses" a file by counting its number down, and back up.
//
//   zolt cN input output   output = input - N   (refused when N > input)
//   zolt c  input output   output = empty, input's value saved in zolt.count
//   zolt dN input output   output = input + N
//   zolt d  input output   output = input + the count saved in zolt.count
//
// This file is the front end: it reads the command line into a Command, sets
// up the process and turns the run's outcome into the exit status.  The modes
// are in modes; the files in descriptors, input, output and count_file, the
// messages in messages; early ends in interrupts; the sum or difference at
// an input's end in window (all in program/); and the rest of the
// arithmetic in byte_number (numbers/), over the engine and memory below it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "byte_number.h"
#include "descriptors.h"
#include "interrupts.h"
#include "messages.h"
#include "modes.h"

namespace {

void print_usage() {
  std::puts(
      "\n"
      "\n"
      "Usage: zolt command input output\n"
      "Commands are:\n"
      "  cN - to compress N times (for example c100)\n"
      "  c  - to compress to 0 bytes and save N to file zolt.count\n"
      "  dN - to decompress N times\n"
      "  d  - to decompress and get N from zolt.count");
}

// The command word's first letter is the mode, and the rest of it, when
// there is any, the count as typed (not validated: every text is a number).
std::optional<Command> parse_command(int argc, char** argv) {
  if (argc != 4) return std::nullopt;
  const char* word = argv[1];
  const char* count = word[0] != '\0' && word[1] != '\0' ? word + 1 : nullptr;
  Mode mode{};
  switch (word[0]) {
    case 'c':
      mode = count ? Mode::subtract_count : Mode::subtract_all;
      break;
    case 'd':
      mode = count ? Mode::add_count : Mode::add_saved;
      break;
    default:
      return std::nullopt;
  }
  return Command{mode, count, argv[2], argv[3]};
}

}  // namespace

int main(int argc, char** argv) {
  if (!occupy_closed_standard_descriptors()) {
    report_error("zolt: closed standard descriptor", errno);
    return EXIT_FAILURE;
  }
  const std::optional<Command> command = parse_command(argc, argv);
  if (!command) {
    print_usage();
    return EXIT_FAILURE;
  }
  install_handlers();
  byte_number_setup();
  const Outcome outcome = run(*command);
  // A run that failed may have failed to print as well, and says so; one
  // that reached its end checked standard output itself, before c alone
  // replaced the count, and nothing after that may fail it.
  if (outcome == Outcome::failed) check_standard_output();
  return outcome == Outcome::done ? EXIT_SUCCESS : EXIT_FAILURE;
}
