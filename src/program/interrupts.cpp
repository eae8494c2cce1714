// The handlers that end a run early, and the guards they clean up after.

#include "interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "progress.h"
#include "spill.h"
#include "store.h"
#include "system.h"
#include "workers.h"

namespace {

volatile std::sig_atomic_t g_output_fd = -1;
const char* volatile g_temporary = nullptr;

// The signals caught, for SignalsHeld; filled once, before any is caught.
sigset_t g_caught;

// The signals whose default action ends the process (with or without a core
// dump) and that can be caught.  SIGXFSZ is left out: it is ignored instead.
// The real-time signals are added from SIGRTMIN (the C library keeps the ones
// below it for itself).
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,
};

extern "C" void on_ending_signal(int sig) {
  clean_up();
  erase_progress();
  // The handler was reset to the default on entry (SA_RESETHAND) and sig is
  // blocked while it runs: it ends the process as soon as this returns.
  raise(sig);
}

// Runs out of memory and faults of a spill's pages can come on several
// threads at once: the first one ends the run, the others wait here for
// it to (for the process's end, not for memory).
void wait_unless_first() {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    for (;;) pause();
  }
}

// The reason for err, as strerror words it (the program keeps the C
// locale), by a call that a signal handler may make.
const char* reason(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* text = strerrordesc_np(err)) return text;
#endif
  return std::strerror(err);
}

// "zolt: temporary file in DIR: REASON\n" in message[0, size), cut to fit.
// Safe in a signal handler.
void temporary_file_message(char* message, std::size_t size, const char* dir, int err) {
  std::size_t at = 0;
  for (const char* part : {"zolt: temporary file in ", dir, ": ", reason(err), "\n"}) {
    const std::size_t n = std::min(std::strlen(part), size - 1 - at);
    std::memcpy(message + at, part, n);
    at += n;
  }
  message[at] = '\0';
}

// Ends a run early, for the first thread to ask (wait_unless_first): cleans
// up, says on standard error that the temporary file in dir failed for err
// (or, when dir is null, that memory ran out) and exits with status 1.  Safe
// in a signal handler.
[[noreturn]] void end_early(const char* dir, int err) {
  clean_up();
  erase_progress();
  char message[512] = "zolt: out of memory\n";
  if (dir) temporary_file_message(message, sizeof message, dir, err);
  ignore_result(write(STDERR_FILENO, message, std::strlen(message)));  // nothing left to tell
  _exit(EXIT_FAILURE);
}

// The new-handler, called by memory.h's until_memory on any thread that
// cannot get a block: it never returns, so that no thread waits for memory
// that will not come.  A spill or its store that could not get disk space,
// or whose file could not be read or written, says so; anything else is
// memory.
[[noreturn]] void on_out_of_memory() {
  wait_unless_first();
  if (const int err = store_error()) end_early(store_directory(), err);
  if (const int err = spill_error()) end_early(spill_directory(), err);
  end_early(nullptr, 0);
}

// SIGBUS.  A fault that the kernel could not serve in a page of the spill's
// file (its disk failed to write or read it back) ends the run as a spill
// that cannot get its space does, with the disk's reason for the write-back
// that failed, if one did, else EIO.  It is installed without SA_RESETHAND,
// so that a fault on another thread meanwhile comes here too, not to the
// default action.  Any other SIGBUS (one sent, a fault elsewhere) ends the
// process as every ending signal does.
extern "C" void on_bus_error(int sig, siginfo_t* info, void*) {
  if (info && info->si_code > 0 && spill_maps(info->si_addr)) {
    wait_unless_first();
    const int err = spill_write_back_error();
    end_early(spill_directory(), err ? err : EIO);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(sig, &fallback, nullptr);
  on_ending_signal(sig);
}

// Every thread that may take a signal has a stack of its own for the
// handlers (installed to run on one), so that a stack overflow can still be
// cleaned up after: a handler must not need the stack that ran out.
constexpr std::size_t kHandlerStack = std::size_t{1} << 16;

// The main thread's, for the whole run.
void give_handlers_a_stack() {
  static char* stack = new (std::nothrow) char[kHandlerStack];
  if (!stack) return;
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = kHandlerStack;
  sigaltstack(&alt, nullptr);
}

// A conversion's helper thread's, from its start (the thread team's hook,
// workers.h) to its end: the stack given, or null if none could be.
void* give_helper_a_stack() {
  stack_t own{};
  own.ss_sp = std::malloc(kHandlerStack);
  own.ss_size = kHandlerStack;
  if (own.ss_sp && sigaltstack(&own, nullptr) != 0) {
    std::free(own.ss_sp);
    own.ss_sp = nullptr;
  }
  return own.ss_sp;
}

void take_helpers_stack(void* stack) {
  if (!stack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  std::free(stack);
}

// Installs action for sig unless sig was ignored or had a handler, which
// it keeps.  One call sets the action and reads the one it replaced, which
// is put back if it was not the default: the signals are blocked meanwhile
// (install_handlers), so that one arriving in between is delivered, or
// discarded, by the disposition that stays.
void catch_if_default(int sig, const struct sigaction& action) {
  struct sigaction previous {};
  if (sigaction(sig, &action, &previous) != 0) return;
  if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO)) {
    sigaction(sig, &previous, nullptr);
    return;
  }
  sigaddset(&g_caught, sig);
}

}  // namespace

void install_handlers() {
  std::set_new_handler(on_out_of_memory);
  give_handlers_a_stack();
  set_thread_hooks({give_helper_a_stack, take_helpers_stack});
  sigemptyset(&g_caught);
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  // While one handler cleans up, the other ending signals wait.
  sigemptyset(&action.sa_mask);
  for (const int sig : kEndingSignals) sigaddset(&action.sa_mask, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&action.sa_mask, sig);
  struct sigaction bus = action;
  bus.sa_sigaction = on_bus_error;
  bus.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &action.sa_mask, &saved);
  for (const int sig : kEndingSignals) catch_if_default(sig, sig == SIGBUS ? bus : action);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catch_if_default(sig, action);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void guard_output(int fd) { g_output_fd = fd; }
void release_output() { g_output_fd = -1; }
void guard_temporary(const char* path) { g_temporary = path; }
void release_temporary() { g_temporary = nullptr; }

void clean_up() {
  if (const char* path = g_temporary) {
    unlink(path);
    g_temporary = nullptr;
  }
  if (const int fd = g_output_fd; fd >= 0) {
    ignore_result(ftruncate(fd, 0));  // best effort: the run is failing already
    g_output_fd = -1;
  }
}

bool check_spill() {
  const char* dir = spill_directory();
  int err = spill_write_back_error();
  // Any other failure of the store's has ended the run already.
  if (err == 0 && (err = store_error()) != 0) dir = store_directory();
  if (err == 0) return true;
  char message[512];
  temporary_file_message(message, sizeof message, dir, err);
  std::fputs(message, stderr);
  return false;
}

void hold_ending_signals() { pthread_sigmask(SIG_BLOCK, &g_caught, nullptr); }

SignalsHeld::SignalsHeld() { pthread_sigmask(SIG_BLOCK, &g_caught, &saved_); }
SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
