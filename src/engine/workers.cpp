// The CPUs a conversion may use.  See workers.h.

#include "workers.h"

#include <sched.h>

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}
