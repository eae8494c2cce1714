// The front end's decision before a whole-file conversion (c alone, d
// alone): read what the process may use (memory_budget.h), ask the memory
// plan how the conversion fits (memory_plan.h), and carry the plan out on
// the conversion's control, starting the spill (spill.h) when it says so;
// or refuse the run, with one line on standard error, before anything is
// converted.  Conversions below kPlannedSize are left as they are.

#ifndef ZOLT_MEMORY_FIT_H
#define ZOLT_MEMORY_FIT_H

#include "byte_number.h"

// For to_decimal: number is the input.  Sets control.threads, or starts the
// spill (and moves number into the spill file, where its pages can go to
// disk), as the plan says; true if the run may go ahead.  Otherwise prints
// the refusal and returns false.  The spill file goes under TMPDIR (else
// /tmp), or else beside output.
bool fit_conversion(ByteNumber& number, const char* output, ConversionControl& control);

// For from_decimal: the digits of the file `digits_file`, not yet read (its
// size bounds theirs; one that cannot be looked at is left to its reader).
// Otherwise as above.
bool fit_conversion(const char* digits_file, const char* output, ConversionControl& control);

#endif  // ZOLT_MEMORY_FIT_H
