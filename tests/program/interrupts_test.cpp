// The program's handlers have a stack of their own on every thread that
// may take a signal: the main thread and each helper of a conversion's
// thread team, so that a stack overflow on any of them is still cleaned up
// after.

#include "interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "workers.h"

namespace {

// The size of the calling thread's signal stack, or 0 when it has none.
std::size_t signal_stack_size() {
  stack_t now{};
  if (sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE)) return 0;
  return now.ss_size;
}

TEST(Interrupts, EveryThreadHasASignalStack) {
  install_handlers();
  EXPECT_GT(signal_stack_size(), 0u) << "the main thread";
  std::atomic<int> without{0}, on_helpers{0};
  Workers workers(4);
  ASSERT_EQ(workers.size(), 4u) << "helpers could not be started";
  // Every thread, each helper included, takes its turn.
  workers.run_on_each([&](unsigned thread) {
    if (thread == 0) return;
    ++on_helpers;
    if (signal_stack_size() == 0) ++without;
  });
  EXPECT_EQ(on_helpers.load(), 3) << "not every helper took a turn";
  EXPECT_EQ(without.load(), 0);
}

}  // namespace
