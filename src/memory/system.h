// What the process learns from the system, below every layer that needs it.

#ifndef ZOLT_SYSTEM_H
#define ZOLT_SYSTEM_H

// Drops the result of a system call whose failure leaves nothing to do: a
// last message on a descriptor that may be gone, a truncation made as a
// best effort on the way out.  The C library marks such calls as results to
// be used, and a cast to void does not quiet the compiler about them;
// passing the result here does, and says at the call that it is meant.
template <typename Result>
inline void ignore_result(Result) {}

#endif  // ZOLT_SYSTEM_H
