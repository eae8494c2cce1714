// The progress line: while a long conversion runs, and only when standard
// error is a terminal, one line there shows how far it has got and for how
// long, redrawn from a timer signal (no thread), and erased when it ends.

#ifndef ZOLT_PROGRESS_H
#define ZOLT_PROGRESS_H

#include <csignal>
#include <cstddef>

#include "byte_number.h"

// Shows the line for as long as it lives when the conversion is of at least
// kProgressSize bytes or digits and standard error is a terminal: first after
// a second, then four times a second.
class ProgressLine {
 public:
  // Conversions of at least this many bytes or digits may take a second.
  static constexpr std::size_t kProgressSize = std::size_t{1} << 20;

  explicit ProgressLine(std::size_t size);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // How the conversion is to run: as c says, and reporting its share to the
  // line, if shown.
  ConversionControl control(ConversionControl c = {}) const;

 private:
  bool active_ = false;
  struct sigaction saved_ {};
};

// Erases the line if one is on the terminal.  Safe in a signal handler.
void erase_progress();

#endif  // ZOLT_PROGRESS_H
