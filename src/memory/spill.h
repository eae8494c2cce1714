// Big blocks backed by a file, for a conversion that does not fit in memory.
//
// Anonymous memory can only stay resident (there is no swap, or too little),
// so when it runs short a cgroup kills the process.  Pages of a file mapped
// shared are the file's: the kernel writes them out and reads them back as
// memory comes and goes, and the run goes on, slower.  The file is made
// without a name (O_TMPFILE) and never gets one, so that nothing is left on
// disk however the run ends; its space is reserved block by block as blocks
// are handed out (a full disk fails an allocation, not a later write), and
// given back (a hole punched) as each is released.
//
// Once started, the spill backs every block of kMappedBytes or more: GMP's
// and the engine's through memory.h, and those of operator new (the
// program's byte strings and digit texts), which this unit replaces for the
// program: below that size, or while no spill runs, operator new is the
// standard one (malloc, the new-handler, std::bad_alloc).  Thread-safe.

#ifndef ZOLT_SPILL_H
#define ZOLT_SPILL_H

#include <cstddef>
#include <string>
#include <vector>

// The first of dirs where a file without a name can be made on a file system
// whose pages can go to disk (not tmpfs or ramfs), or "" if none.
std::string spill_directory(const std::vector<std::string>& dirs);

// Starts backing big blocks with a file without a name in dir; once per
// process, before the conversion's threads start.  False (errno set) if the
// file cannot be made; nothing changes then.
bool start_spill(const std::string& dir);

// Whether a spill runs.
bool spilling();

#endif  // ZOLT_SPILL_H
