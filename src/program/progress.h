// The progress line: while a long conversion runs, and only when standard
// error is a terminal, one line there shows how far it has got and for how
// long, and is erased when it ends.
//
// The line is drawn by a thread of its own, woken by a timer that is a file
// descriptor (timerfd): no signal is involved, so that every signal a user
// can send keeps its meaning while the line is shown (SIGALRM ends the run,
// as it does without a terminal).  The thread blocks every signal, so that
// no handler ever runs on it.

#ifndef ZOLT_PROGRESS_H
#define ZOLT_PROGRESS_H

#include <pthread.h>

#include <cstddef>

#include "byte_number.h"

// Shows the line for as long as it lives when the conversion is of at least
// kProgressSize bytes or digits and standard error is a terminal: first after
// a second, then four times a second, each time fitted to the terminal's
// width.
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
  int timer_ = -1;
  pthread_t thread_{};
};

// Stops the drawing and erases the line if one is on the terminal.  Safe in
// a signal handler.
void erase_progress();

#endif  // ZOLT_PROGRESS_H
