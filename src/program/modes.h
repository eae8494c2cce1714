// The four modes, each one run from its files to its report line.
//
//   cN   output = input - N; refused, with the largest N that would do, when
//        N is more than the input's value
//   c    output empty; the input's value saved in the count file
//   dN   output = input + N
//   d    output = input + the count saved in the count file

#ifndef ZOLT_MODES_H
#define ZOLT_MODES_H

enum class Mode {
  subtract_count,  // cN
  subtract_all,    // c alone
  add_count,       // dN
  add_saved,       // d alone
};

struct Command {
  Mode mode;
  const char* count_text;  // N as typed, for subtract_count and add_count
  const char* input;
  const char* output;
};

// How a run ended.  A failure has been reported on standard error already
// and left nothing behind; a refusal got its message and the report line.
enum class Outcome { done, refused, failed };

// One run of command, in order: open the input, then the output; read the
// input; print the mode's message; convert and compute; write the output (or
// the count file's new content); close the output and print the report
// line; and for c alone, last, give the new count the count file's name.
// Standard output is checked after the mode's message and after the report
// line (its failure reported, and the run failed): a run that returns done
// has nothing left that can fail.
Outcome run(const Command& command);

#endif  // ZOLT_MODES_H
