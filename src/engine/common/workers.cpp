// The threads of one conversion, and tasks planned on teams of them.  See
// workers.h.

#include "workers.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

ThreadHooks g_hooks;

// The rounds in which `count` tasks of about one size run on `threads`
// threads, at most `most` at once: each round splits the threads into teams
// of about equal size, a task a team, and lasts as long as a task takes on
// its smallest team: on t threads about t^-0.7 of its time on one (the
// transform's products of 64K to 1M limbs, on 2 to 8 threads), or all of it
// when `shared` is false.  Returns the teams of each round, the rounds
// taking the least time in all, the most teams first.
std::vector<unsigned> plan_rounds(std::size_t count, unsigned threads, std::size_t most, bool shared) {
  const std::size_t widest = std::min<std::size_t>(threads, std::max<std::size_t>(most, 1));
  std::vector<double> least(count + 1, 0.0);
  std::vector<unsigned> teams(count + 1, 1);
  for (std::size_t r = 1; r <= count; ++r) {
    least[r] = -1;
    for (std::size_t g = std::min(r, widest); g >= 1; --g) {
      const double round = shared ? std::pow(static_cast<double>(threads / g), -0.7) : 1.0;
      if (least[r] < 0 || round + least[r - g] < least[r]) {
        least[r] = round + least[r - g];
        teams[r] = static_cast<unsigned>(g);
      }
    }
  }
  std::vector<unsigned> rounds;
  for (std::size_t r = count; r > 0; r -= teams[r]) rounds.push_back(teams[r]);
  // Any order takes as long: the rounds of the most teams first.
  std::sort(rounds.begin(), rounds.end(), std::greater<>());
  return rounds;
}

}  // namespace

void set_thread_hooks(const ThreadHooks& hooks) { g_hooks = hooks; }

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

// Each helper takes the next number, from 1 (the calling thread is 0),
// between the hooks.
void* Workers::start(void* self) {
  const ThreadHooks hooks = g_hooks;
  void* const state = hooks.on_start ? hooks.on_start() : nullptr;
  auto* w = static_cast<Workers*>(self);
  w->serve(w->started_.fetch_add(1) + 1);
  if (hooks.on_end) hooks.on_end(state);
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

// In the rounds plan_rounds() makes; tasks past the last few rounds' (over
// 2 threads per thread) go a thread each, as threads come free.
void run_tasks(Workers& workers, std::size_t count, std::size_t most, bool shared,
               const std::function<void(std::size_t, Workers*)>& task) {
  const unsigned threads = workers.size();
  if (threads == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, nullptr);
    return;
  }
  // The last few tasks are planned in rounds; the rest, and the plan's
  // first rounds of a thread a task, go a thread each as threads come free.
  const std::size_t planned = most >= threads ? std::min(count, 2 * std::size_t{threads}) : count;
  std::vector<unsigned> rounds = plan_rounds(planned, threads, most, shared);
  std::size_t next = count - planned, first_round = 0;
  for (; first_round < rounds.size() && rounds[first_round] == threads; ++first_round) next += threads;
  if (next) workers.run(next, [&](std::size_t i, unsigned) { task(i, nullptr); });
  for (std::size_t r = first_round; r < rounds.size(); ++r) {
    const unsigned g = rounds[r];
    if (g == threads) {
      workers.run(g, [&](std::size_t i, unsigned) { task(next + i, nullptr); });
    } else {
      // Team k: threads [first[k], first[k + 1]), the first few a thread larger.
      std::vector<unsigned> first(g + 1, 0);
      std::vector<std::unique_ptr<Workers>> team(g);
      for (unsigned k = 0; k < g; ++k) {
        const unsigned size = threads / g + (k < threads % g ? 1 : 0);
        first[k + 1] = first[k] + size;
        if (size > 1) team[k] = std::make_unique<Workers>(Workers::Lent{}, size);
      }
      workers.run_on_each([&](unsigned thread) {
        const unsigned k =
            static_cast<unsigned>(std::upper_bound(first.begin(), first.end(), thread) - first.begin()) - 1;
        if (thread > first[k]) return team[k]->serve_team(thread - first[k]);
        task(next + k, team[k].get());
        if (team[k]) team[k]->end_team();
      });
    }
    next += g;
  }
}
