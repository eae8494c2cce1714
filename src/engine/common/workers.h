// The threads of one conversion and the share of its work done so far.
//
// A conversion may have at most TreeControl::threads threads working
// for it at once, the calling thread included.  Workers is that many: the
// calling thread and threads - 1 helpers, started when the Workers is made
// and ended when it goes, idle between loops.  With one thread no thread is
// started at all.  Every parallel loop of the conversion (over the tree's
// nodes, or over a product's columns, rows and ranges) runs on these
// threads and no others, so the budget holds however the loops nest in
// time; a loop is never started from inside another one's iteration.
//
// Teams.  A level of a few large nodes runs them side by side, each on a
// team of the threads: run_on_each() gives every thread of the Workers the
// same function at once, and each team's first thread makes a Workers of
// its own (Lent) from the threads that join it, runs its loops there and
// ends it, while those threads serve it.  The teams' loops run inside the
// Workers' run_on_each, on its threads and no others.  run_tasks (below)
// plans a set of tasks of about one size on such teams.
//
// If a helper cannot be started, the loops run on the threads that could.
// A helper's stack is kStackBytes: the engine keeps its large temporaries on
// the heap and recurses a few dozen levels at most, and under an
// address-space limit a default stack (8 MiB) a thread would count.

#ifndef ZOLT_WORKERS_H
#define ZOLT_WORKERS_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// A team is sized by the CPUs the process may run on, usable_cpus(), which
// the team's users find here.
#include "system.h"

// What every helper thread a Workers starts runs first and last, for the
// program's own needs of each of its threads (a signal stack for its
// handlers, say): on_start on the helper before it takes any work, its
// result handed to on_end on the same helper once it has served its last.
// Either may be null.  The calling thread and the threads lent to a team
// are no helpers started here: their owners see to them.
struct ThreadHooks {
  void* (*on_start)() = nullptr;
  void (*on_end)(void* state) = nullptr;
};
// Every Workers made from now on starts its helpers with hooks.  Before any
// Workers exists, on the thread that will make them.
void set_thread_hooks(const ThreadHooks& hooks);

class Workers {
 public:
  // threads >= 1, the calling thread included; progress, if not null,
  // receives the share of total_work done, in parts per million.
  Workers(unsigned threads, std::uint64_t total_work = 1, std::atomic<std::uint32_t>* progress = nullptr);
  // A team of `threads` (>= 1) threads lent by another Workers, from
  // inside its run_on_each(): the thread that runs the team's loops is its
  // thread 0, and each of the others calls serve_team() with its number (1
  // to threads - 1), which returns once end_team() is called.  A team
  // serves one run_on_each(): made before it, ended inside it, destroyed
  // after it, so that no thread is inside the team when it goes.
  struct Lent {};
  Workers(Lent, unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads that work in a loop: 1 + the helpers that could be started
  // (or the threads lent).
  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + lent_ + 1; }

  // f(index, thread) for every index < count, each on some thread (thread <
  // size() tells which, for per-thread storage), the calling thread taking
  // its share; returns once all are done.  Not from inside a loop.
  void run(std::size_t count, const std::function<void(std::size_t, unsigned)>& f);

  // f(thread) once on every thread (thread < size(), the calling thread 0),
  // all at once; returns once every call has.  Not from inside a loop.
  void run_on_each(const std::function<void(unsigned)>& f);

  // A lent thread serves the team's loops until end_team(); see Lent.
  void serve_team(unsigned thread) { serve(thread); }
  void end_team();

  // Adds work units to the share done.  The share is an estimate and stops
  // short of 100%.
  void done(std::uint64_t work);

 private:
  static constexpr std::size_t kStackBytes = std::size_t{1} << 20;
  static void* start(void* self);
  void serve(unsigned thread);
  void work(unsigned thread);

  std::vector<pthread_t> helpers_;
  unsigned lent_ = 0;
  std::atomic<unsigned> started_{0};
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  const std::function<void(std::size_t, unsigned)>* job_ = nullptr;
  const std::function<void(unsigned)>* each_ = nullptr;  // run_on_each's
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  unsigned busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;

  std::atomic<std::uint64_t> done_{0};
  const std::uint64_t total_;
  std::atomic<std::uint32_t>* const progress_;
};

// f(index, thread) for every index < count: workers->run(count, f), or on
// the calling thread alone (thread 0) when workers is null.
void run_on(Workers* workers, std::size_t count, const std::function<void(std::size_t, unsigned)>& f);

// task(i, team) for every i < count on workers' threads, at most `most` at
// once: many a thread each, the last few side by side on teams of the
// threads (team null for a task on one thread), planned for the least time
// with products that share a team when `shared` (workers.cpp).
void run_tasks(Workers& workers, std::size_t count, std::size_t most, bool shared,
               const std::function<void(std::size_t, Workers*)>& task);

// The threads such a loop runs on: workers->size(), or 1 when workers is
// null.
inline unsigned threads_of(const Workers* workers) { return workers ? workers->size() : 1; }

#endif  // ZOLT_WORKERS_H
