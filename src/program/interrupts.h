// A run ended early, by a signal or by running out of memory, leaves nothing
// behind that looks finished: a partly written output is emptied and the
// count file's named temporary is removed.
//
// The run tells this unit what to clean up through the guard functions
// below.  They only store plain values (volatile sig_atomic_t and a static
// path), so a handler may read them at any moment.

#ifndef ZOLT_INTERRUPTS_H
#define ZOLT_INTERRUPTS_H

#include <csignal>

// Catches every signal whose default action ends the process, so that it
// cleans up first and then ends the process by the same signal.  A signal
// ignored when the run started (under nohup, say) stays ignored, and one that
// already has a handler (a sanitizer's) keeps it.  SIGXFSZ is ignored, so that
// a write past the file-size limit fails with EFBIG and is reported.  Running
// out of memory in operator new (and so in GMP, whose allocation is routed
// there) prints "zolt: out of memory" (or, when a spill's file or store
// could not get its space or be read or written, "zolt: temporary file in
// DIR: " and the reason), cleans up and exits with status 1; so does a
// SIGBUS that a page of the spill's file gave (its disk failed), with the
// reason its write-back failed for, else "Input/output error".  The handlers
// run on a signal stack of their own on the calling thread and on every
// helper thread of a conversion (through the thread team's hooks).  Once,
// on the main thread, before any other thread starts.
void install_handlers();

// fd is an output being written: emptied if the run ends early.
void guard_output(int fd);
// The output is complete, or failed and already dealt with.
void release_output();

// path, a NUL-terminated name in static storage, is the count file's
// temporary: removed if the run ends early.
void guard_temporary(const char* path);
void release_temporary();

// What an early end does, done now for a run that failed: empties the guarded
// output and removes the guarded temporary.  Safe in a signal handler.
void clean_up();

// Whether every page of the spill's file (spill.h), and of its store's
// (store.h, which has gone by then), could be written back: a page that
// could not may have read back as anything since, and the run must not
// succeed.  False, reported as a temporary file's failure ("zolt:
// temporary file in DIR: " and the disk's reason) on standard error, if
// one could not.  True when no spill runs.  For the end of a run, once its
// result is written, before it is reported.
bool check_spill();

// Blocks the signals that install_handlers() catches (in the calling
// thread) for the rest of the process: one that comes meanwhile is pending
// when the process exits, which discards it.  For the last step of a run,
// in its only thread.
void hold_ending_signals();

// Blocks the signals that install_handlers() catches for its lifetime (in the
// calling thread), so that a step and its guard happen together or not at all.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

#endif  // ZOLT_INTERRUPTS_H
