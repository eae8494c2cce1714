// The thread team of a conversion (workers.h): the hooks that frame every
// helper it starts, and the teams lent from inside run_on_each, each
// running its loops on its own threads only.

#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The thread hooks: every helper runs on_start before any work and on_end,
// with on_start's result, once it has served its last; the calling thread
// runs neither.  The program gives its helpers their signal stacks so.
thread_local int t_started = 0;  // on_start's calls on this thread
std::atomic<int> g_hook_starts{0}, g_hook_ends{0}, g_hook_mismatches{0};

void* count_start() {
  ++t_started;
  ++g_hook_starts;
  return &t_started;  // this thread's: on_end must get it back on this thread
}

void count_end(void* state) {
  if (state != &t_started || t_started != 1) ++g_hook_mismatches;
  ++g_hook_ends;
}

TEST(Workers, HooksFrameEveryHelper) {
  set_thread_hooks({count_start, count_end});
  g_hook_starts = g_hook_ends = g_hook_mismatches = 0;
  std::atomic<int> unhooked_helpers{0}, on_helpers{0}, hooked_caller{0};
  {
    Workers workers(4);
    ASSERT_EQ(workers.size(), 4u) << "helpers could not be started";
    // Every thread, each helper included, takes its turn.
    workers.run_on_each([&](unsigned thread) {
      if (thread == 0) {
        if (t_started != 0) ++hooked_caller;
        return;
      }
      ++on_helpers;
      if (t_started != 1) ++unhooked_helpers;
    });
    EXPECT_EQ(g_hook_starts.load(), static_cast<int>(workers.size()) - 1);
  }
  set_thread_hooks({});
  EXPECT_EQ(g_hook_ends.load(), g_hook_starts.load());
  EXPECT_EQ(g_hook_mismatches.load(), 0);
  EXPECT_EQ(hooked_caller.load(), 0);
  EXPECT_EQ(on_helpers.load(), 3) << "not every helper took a turn";
  EXPECT_EQ(unhooked_helpers.load(), 0);
}

// Waits, a bounded while, until `count` has reached `want`: false when it
// does not (a run that is not all at once, a thread that never comes).
bool wait_for(const std::atomic<unsigned>& count, unsigned want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// run_on_each gives every thread the function once, all of them at once;
// teams lent from inside it (3, 2, 2 and 1 of 8 threads, new ones each
// round, as a team serves one run_on_each) each run their loops on their
// own threads only, every index once, and their threads come back once the
// team ends.  A thread that never came back would keep run_on_each from
// returning: the watch thread fails the test then.
TEST(Workers, TeamsShareOutTheThreads) {
  std::atomic<bool> returned{false};
  std::thread watch([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!returned.load()) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "run_on_each did not return: a lent thread was never given back\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Workers workers(8);
  ASSERT_EQ(workers.size(), 8u) << "helpers could not be started";
  const unsigned first[] = {0, 3, 5, 7, 8};  // team k: threads [first[k], first[k + 1])
  std::mutex lock;
  std::vector<std::set<std::thread::id>> members(4), ran_on(4);
  std::vector<std::vector<int>> runs(4, std::vector<int>(500, 0));
  std::vector<int> calls(8, 0);
  bool all_at_once = true, sizes = true;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Workers>> teams;
    for (unsigned k = 0; k < 4; ++k)
      teams.push_back(std::make_unique<Workers>(Workers::Lent{}, first[k + 1] - first[k]));
    std::atomic<unsigned> arrived{0};
    workers.run_on_each([&](unsigned thread) {
      ++arrived;
      const bool together = wait_for(arrived, 8);
      unsigned k = 0;
      while (first[k + 1] <= thread) ++k;
      Workers& team = *teams[k];
      {
        const std::lock_guard<std::mutex> held(lock);
        ++calls[thread];
        all_at_once = all_at_once && together;
        sizes = sizes && team.size() == first[k + 1] - first[k];
        members[k].insert(std::this_thread::get_id());
      }
      if (thread > first[k]) return team.serve_team(thread - first[k]);
      team.run(500, [&, k](std::size_t i, unsigned t) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        const std::lock_guard<std::mutex> held(lock);
        ++runs[k][i];
        if (t >= team.size()) runs[k][i] = -1000;
        ran_on[k].insert(std::this_thread::get_id());
      });
      team.end_team();
    });
  }
  returned = true;
  watch.join();
  EXPECT_TRUE(all_at_once);
  EXPECT_TRUE(sizes);
  for (unsigned thread = 0; thread < 8; ++thread) EXPECT_EQ(calls[thread], 3) << "thread " << thread;
  for (unsigned k = 0; k < 4; ++k) {
    SCOPED_TRACE("team " + std::to_string(k));
    for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(runs[k][i], 3) << "index " << i;
    for (const std::thread::id id : ran_on[k]) EXPECT_EQ(members[k].count(id), 1u) << "ran off the team";
  }
}

}  // namespace
