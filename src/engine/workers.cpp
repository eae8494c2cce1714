// The threads of one conversion.  See workers.h.

#include "workers.h"

#include <sched.h>
#include <signal.h>

#include <cstdlib>

#include <algorithm>

// Runs loops on the calling thread and on helpers that sleep between them. run() and run_on_each()
// post a job under mutex_, raise generation_, wake the helpers, take part as thread 0 and wait
// until busy_ is back to zero. serve() is the helpers' side: it waits for a new generation, does
// its part of the job and counts itself out. The job's fields are shared, so one loop must end
// before the next is posted.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Workers::Workers(unsigned threads, std::uint64_t total_work, std::atomic<std::uint32_t>* progress)
    : total_(std::max<std::uint64_t>(total_work, 1)), progress_(progress) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  helpers_.reserve(threads > 0 ? threads - 1 : 0);
  for (unsigned i = 1; i < threads; ++i) {
    pthread_t id;
    if (pthread_create(&id, &attr, &Workers::start, this) != 0) break;  // the loops run on those there are
    helpers_.push_back(id);
  }
  pthread_attr_destroy(&attr);
}

Workers::Workers(Lent, unsigned threads) : lent_(threads > 0 ? threads - 1 : 0), total_(1), progress_(nullptr) {}

// Each helper takes the next number, from 1 (the calling thread is 0).  It
// has a signal stack of its own, as the calling thread does: a handler that
// runs on it (a stack overflow's, say) must not need the stack it ran out of.
void* Workers::start(void* self) {
  constexpr std::size_t kSignalStack = std::size_t{64} << 10;
  stack_t own{};
  own.ss_sp = std::malloc(kSignalStack);
  own.ss_size = kSignalStack;
  if (own.ss_sp && sigaltstack(&own, nullptr) != 0) {
    std::free(own.ss_sp);
    own.ss_sp = nullptr;
  }
  auto* w = static_cast<Workers*>(self);
  // Numbers follow the order in which helpers get here, not their place in helpers_; each is
  // unique, as per-thread storage needs.
  w->serve(w->started_.fetch_add(1) + 1);
  if (own.ss_sp) {
    // The signal stack is switched off before its memory is freed, or the kernel would keep the
    // address of freed memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(own.ss_sp);
  }
  return nullptr;
}

Workers::~Workers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (pthread_t t : helpers_) pthread_join(t, nullptr);
}

void Workers::run(std::size_t count, const std::function<void(std::size_t, unsigned)>& f) {
  if (size() == 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) f(i, 0);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &f;
    count_ = count;
    next_.store(0);
    // Every helper must report back, even one that finds no index left, so that none still uses f
    // or next_ when the next loop is posted.
    busy_ = size() - 1;
    ++generation_;
  }
  wake_.notify_all();
  work(0);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  job_ = nullptr;
}

void Workers::run_on_each(const std::function<void(unsigned)>& f) {
  if (size() == 1) {
    f(0);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    each_ = &f;
    busy_ = size() - 1;
    ++generation_;
  }
  wake_.notify_all();
  f(0);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  // serve() prefers each_ to job_, so a pointer left here would make the next run() call this
  // function instead.
  each_ = nullptr;
}

void Workers::end_team() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void Workers::work(unsigned thread) {
  // Each thread stops at its first index past the end, so next_ overshoots: with count_ 5 and 3
  // threads it ends at 8.
  for (std::size_t i; (i = next_.fetch_add(1)) < count_;) (*job_)(i, thread);
}

void Workers::serve(unsigned thread) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(unsigned)>* each;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      each = each_;
    }
    if (each) {
      (*each)(thread);
    } else {
      work(thread);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) finished_.notify_one();
  }
}

void Workers::done(std::uint64_t work) {
  if (!progress_) return;
  constexpr std::uint64_t kMaxShare = 990000;
  const std::uint64_t d = done_.fetch_add(work) + work;
  // With total_ 8, d = 3 gives 375000, while d = 8 would give 1000000 and is held to 990000.
  const auto share = static_cast<std::uint32_t>(std::min<std::uint64_t>(d * 1000000 / total_, kMaxShare));
  // Threads finish out of order: the share only ever goes up.
  for (std::uint32_t seen = progress_->load(); share > seen && !progress_->compare_exchange_weak(seen, share);) {
  }
}

void run_on(Workers* workers, std::size_t count, const std::function<void(std::size_t, unsigned)>& f) {
  if (workers) {
    workers->run(count, f);
  } else {
    for (std::size_t i = 0; i < count; ++i) f(i, 0);
  }
}
