// Fitting a whole-file conversion into what the process may use: the plan
// carried out, or the refusal printed.  See memory_fit.h.

#include "memory_fit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conversion_memory.h"
#include "memory.h"
#include "system.h"

namespace {

unsigned long long mib(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }
unsigned long long mib_down(std::uint64_t bytes) { return bytes / kMiB; }

// Where a spill file could go, in the order tried: TMPDIR, /tmp, and the
// output's own directory.
std::vector<std::string> spill_candidates(const char* output) {
  std::vector<std::string> dirs;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) dirs.emplace_back(tmpdir);
  dirs.emplace_back("/tmp");
  const std::string path = output;
  const std::size_t slash = path.rfind('/');
  dirs.push_back(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  return dirs;
}

}  // namespace

ConversionFit::ConversionFit(Conversion c, const char* output, const ConversionControl& control)
    : conversion_(c), threads_(control.threads ? control.threads : usable_cpus()), candidates_(spill_candidates(output)) {}

bool ConversionFit::allow(std::uint64_t size, std::uint64_t held) {
  // A refusal stands for what it was made for and more; fewer (a reader
  // that asked for more than it found: the count file's digits, guessed
  // first by its bytes) are planned for again.
  if (refused() && size < planned_) {
    plan_ = Plan{};
    planned_ = 0;
  }
  if (size < kPlannedSize || size <= planned_) return !refused();
  if (!budget_read_) {
    budget_ = read_memory_budget();
    places_ = spill_places(candidates_);
    budget_read_ = true;
    // Every thread's blocks from malloc's one arena: an arena of its own
    // reserves 64 MiB of address space for each thread (memory_plan.cpp);
    // and the blocks below the big ones mapped on their own, so that the
    // heap they share holds no more than the plan's figures (memory.h).
    if (budget_.address_space != kUnlimited || budget_.data != kUnlimited) {
      keep_to_one_arena();
      map_blocks_on_their_own();
    }
    // A budget not known is not planned with: the run would fit nothing.
    if (budget_.unread.error != 0) failed_ = Failure{budget_.unread.path, budget_.unread.error};
  }
  if (failed_) return false;
  planned_ = size;
  // A spill that runs already has its place; else the roomiest is planned
  // with, and the first in order that can hold the file is taken.
  roomiest_ = nullptr;
  for (const SpillPlace& p : places_) {
    if ((!spilling() || p.dir == spill_directory()) && (!roomiest_ || p.room > roomiest_->room)) roomiest_ = &p;
  }
  const std::uint64_t temporary = roomiest_ ? roomiest_->room : 0;
  budget_.held = spilling() ? 0 : held;
  budget_.kept = kept_size_ ? kept_size_(size) : 0;
  plan_ = plan_conversion(conversion_, size, threads_, for_conversion(), temporary);
  // The heap's pad is beside the figures the plan is made of: kept only
  // where the run is not near any limit.
  const bool limited = budget_.address_space != kUnlimited || budget_.data != kUnlimited;
  if (limited || plan_.kind != Plan::as_is || plan_.need + kHeapPad * (threads_ + 1) > budget_.memory) {
    set_heap_pad(0);
  }
  if (plan_.kind != Plan::spill || spilling()) return !refused();
  for (const SpillPlace& p : places_) {
    if (p.room < plan_.file) continue;
    // The store first: a spill once started stays.
    std::unique_ptr<Store> store = Store::open(p.dir);
    if (store && start_spill(p.dir)) {
      store_ = std::move(store);
      return true;
    }
    // Why (errno of the open that failed), of the first place that could
    // not start one.
    if (!failed_) failed_ = Failure{"temporary file in " + p.dir, errno};
  }
  return false;  // none could be started after all: refused, with why
}

void ConversionFit::result_to(const char* dir, std::uint64_t (*result_size)(std::uint64_t)) {
  kept_size_ = memory_backed(dir) ? result_size : nullptr;
}

bool ConversionFit::apply(std::uint64_t size, ConversionControl& control, std::uint64_t held) {
  if (size < kPlannedSize) return true;
  if (!allow(size, held)) return false;
  if (plan_.kind == Plan::fewer_threads || plan_.kind == Plan::spill) control.threads = plan_.threads;
  if (spilling() && store_) {
    // The tree streams through the store in what the plan leaves it.
    set_conversion_memory(
        {store_.get(), plan_.kind == Plan::spill ? plan_.stream : stream_memory(conversion_, size, 1, budget_)});
  }
  return true;
}

bool ConversionFit::apply(ByteNumber& number, ConversionControl& control) {
  const bool spilled_before = spilling();
  if (!apply(number.size(), control, number.size())) return false;
  if (spilling() && !spilled_before) {
    ByteNumber moved(number);
    number.swap(moved);
  }
  return true;
}

unsigned ConversionFit::threads() const {
  return plan_.kind == Plan::fewer_threads || plan_.kind == Plan::spill ? plan_.threads : threads_;
}

MemoryBudget ConversionFit::for_conversion() const {
  MemoryBudget b = budget_;
  b.memory -= std::min(b.memory, beside_resident_);
  if (b.address_space != kUnlimited) b.address_space -= std::min(b.address_space, beside_mapped_);
  if (b.data != kUnlimited) b.data -= std::min(b.data, beside_mapped_);
  return b;
}

void ConversionFit::refuse() const {
  if (failed_) {
    // The budget could not be read, or the plan's way was a spill and none
    // could start (told as a failure of the spill's file in the middle of a
    // run is): the file and why.
    std::fprintf(stderr, "zolt: %s: %s\n", failed_->what.c_str(), std::strerror(failed_->error));
    return;
  }
  // A limit is named as it is, and what is held beside the conversion
  // counts in what it needs; of the memory, what it leaves is available.
  switch (plan_.kind) {
    case Plan::refuse_address_space:
      std::fprintf(stderr, "zolt: converting needs about %llu MiB of address space; the limit allows %llu MiB\n",
                   mib(plan_.need + beside_mapped_), mib_down(budget_.address_space));
      return;
    case Plan::refuse_data:
      std::fprintf(stderr, "zolt: converting needs a data segment of about %llu MiB; the limit allows %llu MiB\n",
                   mib(plan_.need + beside_mapped_), mib_down(budget_.data));
      return;
    default:
      break;
  }
  // Both ways it could have run: in memory, or spilled (a little memory
  // and the whole peak in a file), and what there is: the memory, and the
  // place for the file that the plan was made with, the roomiest (or the
  // first to be tried, if none can hold one), less than a file may hold.
  const SpillPlace* roomiest = roomiest_;
  char file_size[96] = "";
  if (budget_.file_size < plan_.file) {
    std::snprintf(file_size, sizeof file_size, ", and the file-size limit allows %llu MiB",
                  mib_down(budget_.file_size));
  }
  std::fprintf(stderr,
               "zolt: converting needs about %llu MiB of memory, or %llu MiB of memory and %llu MiB of temporary "
               "space; %llu MiB of memory and %llu MiB in %s are available%s\n",
               mib(plan_.need), mib(plan_.spill_need), mib(plan_.file),
               mib_down(for_conversion().memory), mib_down(roomiest ? roomiest->room : 0),
               (roomiest ? roomiest->dir : candidates_[0]).c_str(), file_size);
}

bool HeldInputFit::allow(std::uint64_t size, std::uint64_t held) {
  if (refused_) return false;
  if (size < kPlannedSize) return true;
  need_ = holding_peak(size, held);
  const MemoryBudget budget = read_memory_budget();
  memory_ = budget.memory;
  unread_ = budget.unread;
  refused_ = unread_.error != 0 || need_ > memory_;
  return !refused_;
}

void HeldInputFit::refuse() const {
  if (unread_.error != 0) {
    std::fprintf(stderr, "zolt: %s: %s\n", unread_.path.c_str(), std::strerror(unread_.error));
    return;
  }
  std::fprintf(stderr, "zolt: holding input %s needs at least %llu MiB of memory; %llu MiB are available\n", name_,
               mib(need_), mib_down(memory_));
}
