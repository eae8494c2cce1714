// Fitting a whole-file conversion into what the process may use: the plan
// carried out, or the refusal printed.  See memory_fit.h.

#include "memory_fit.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory_budget.h"
#include "memory_plan.h"
#include "spill.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned long long mib(std::uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

// Where a spill file could go: TMPDIR (else /tmp), then beside the output.
std::vector<std::string> spill_candidates(const char* output) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string beside = output;
  const std::size_t slash = beside.rfind('/');
  beside = slash == std::string::npos ? "." : slash == 0 ? "/" : beside.substr(0, slash);
  return {tmpdir && *tmpdir ? tmpdir : "/tmp", beside};
}

// Reads the budget, plans, and carries the plan out.
bool fit(Conversion c, std::uint64_t size, const char* output, ConversionControl& control) {
  if (size < kPlannedSize) return true;
  const MemoryBudget budget = read_memory_budget();
  const std::vector<std::string> candidates = spill_candidates(output);
  const std::vector<SpillPlace> places = spill_places(candidates);
  const std::string dir = places.empty() ? "" : places[0].dir;
  const std::uint64_t temporary = places.empty() ? 0 : places[0].room;
  const unsigned threads = control.threads ? control.threads : usable_cpus();
  const Plan plan = plan_conversion(c, size, threads, budget, temporary);
  switch (plan.kind) {
    case Plan::as_is:
      return true;
    case Plan::fewer_threads:
      control.threads = plan.threads;
      return true;
    case Plan::spill:
      control.threads = plan.threads;
      if (start_spill(dir)) return true;
      break;
    case Plan::refuse_address_space:
      std::fprintf(stderr, "zolt: converting needs about %llu MiB of address space; the limit allows %llu MiB\n",
                   mib(plan.need), static_cast<unsigned long long>(budget.address_space / kMiB));
      return false;
    case Plan::refuse_memory:
      break;
  }
  // Both ways it could have run: in memory, or spilled (a little memory
  // and the whole peak on disk).
  std::fprintf(stderr,
               "zolt: converting needs about %llu MiB of memory, or %llu MiB of memory and %llu MiB of temporary "
               "space; %llu MiB of memory and %llu MiB in %s are available\n",
               mib(conversion_peak(c, size, 1)), mib(spilled_memory(c, size)), mib(conversion_peak(c, size, 1)),
               static_cast<unsigned long long>(budget.memory / kMiB), static_cast<unsigned long long>(temporary / kMiB),
               (dir.empty() ? candidates[0] : dir).c_str());
  return false;
}

}  // namespace

bool fit_conversion(ByteNumber& number, const char* output, ConversionControl& control) {
  if (!fit(Conversion::to_decimal, number.size(), output, control)) return false;
  if (spilling()) {
    // The input too goes to the file, where its pages can be written out.
    ByteNumber moved(number);
    number.swap(moved);
  }
  return true;
}

bool fit_conversion(const char* digits_file, const char* output, ConversionControl& control) {
  struct stat st {};
  if (stat(digits_file, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return fit(Conversion::from_decimal, static_cast<std::uint64_t>(st.st_size), output, control);
}
