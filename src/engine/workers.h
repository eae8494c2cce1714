// The thread budget of one conversion: how many threads may work for it at
// once, the threads that the tree starts within it, and the share of its
// work done so far, for the progress line.
//
// The budget is ConversionControl::threads slots.  The calling thread holds
// one, and every other thread that works for the conversion holds one: a
// tree thread from its start until it is joined, a FLINT worker (lent to a
// product, products.h) for the length of one product.  With one slot no
// thread is started at all.

#ifndef ZOLT_WORKERS_H
#define ZOLT_WORKERS_H

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus();

// A thread running f; when it cannot be started, f runs at join() instead.
template <typename F>
class Thread {
 public:
  explicit Thread(F& f) : f_(f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    started_ = pthread_create(&id_, &attr, &run, &f_) == 0;
    pthread_attr_destroy(&attr);
  }
  ~Thread() { join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Waits for f to finish, or runs it now if no thread could be started; once.
  void join() {
    if (joined_) return;
    joined_ = true;
    if (started_) {
      pthread_join(id_, nullptr);
    } else {
      f_();
    }
  }

 private:
  // Recursion is shallow; GMP and FLINT keep large temporaries on the heap.
  static constexpr std::size_t kStackBytes = 1 << 20;
  static void* run(void* f) {
    (*static_cast<F*>(f))();
    return nullptr;
  }
  F& f_;
  pthread_t id_{};
  bool started_ = false;
  bool joined_ = false;
};

// The thread budget and the progress count, shared by all of one
// conversion's threads.
class Workers {
 public:
  // A budget of `threads` slots (>= 1) for work of total_work units;
  // progress, if not null, receives the share done.
  Workers(unsigned threads, std::uint64_t total_work, std::atomic<std::uint32_t>* progress)
      : idle_(static_cast<int>(threads) - 1), total_(std::max<std::uint64_t>(total_work, 1)), progress_(progress) {}

  // Runs a() and b(), b on a thread of its own if a slot is idle.
  template <typename A, typename B>
  void both(A&& a, B&& b) {
    if (take(1) == 0) {
      a();
      b();
      return;
    }
    Thread<std::remove_reference_t<B>> other(b);
    a();
    other.join();
    give_back(1);
  }

  // Takes up to `most` idle slots; returns how many.
  int take(int most) {
    int n = idle_.load();
    while (n > 0) {
      const int taken = std::min(n, most);
      if (idle_.compare_exchange_weak(n, n - taken)) return taken;
    }
    return 0;
  }
  // Returns slots from take().
  void give_back(int slots) { idle_.fetch_add(slots); }

  // Work is counted in limbs of the products' operands, and in limbs of the
  // leaves weighted by their own depth; the share is an estimate and stops
  // short of 100%.
  void done(std::uint64_t work) {
    if (!progress_) return;
    const std::uint64_t d = done_.fetch_add(work) + work;
    progress_->store(static_cast<std::uint32_t>(std::min<std::uint64_t>(d * 1000000 / total_, kMaxShare)));
  }

 private:
  static constexpr std::uint64_t kMaxShare = 990000;

  std::atomic<int> idle_;
  std::atomic<std::uint64_t> done_{0};
  const std::uint64_t total_;
  std::atomic<std::uint32_t>* const progress_;
};

#endif  // ZOLT_WORKERS_H
