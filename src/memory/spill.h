// Big blocks backed by a file, for a conversion that does not fit in memory.
//
// Anonymous memory can only stay resident (there is no swap, or too little),
// so when it runs short a cgroup kills the process.  Pages of a file mapped
// shared are the file's: the kernel writes them out and reads them back as
// memory comes and goes, and the run goes on, slower.  The file is made
// without a name (O_TMPFILE) and never gets one, so that nothing is left on
// disk however the run ends.
//
// Disk space.  A page of a shared mapping that has no block of its own on
// disk gets one when it is first written, and if the file system is full
// then, the writer dies of SIGBUS.  So every page that can be touched is
// reserved (fallocate) before the block that holds it is mapped, and a
// reservation that fails fails the allocation.  The page cache may hold a
// file's pages in folios as large as a huge page, and a write fault on a
// page makes the kernel find blocks for its whole folio, pages outside the
// mapping included: so the reservation is kept in whole granules of that
// size (aligned in the file), each held while any block touches it and
// given back (a hole punched) once none does.
//
// Once started, the spill backs every block of kMappedBytes or more: GMP's
// and the engine's through memory.h, and those of operator new (the
// program's byte strings and digit texts), which this unit replaces for the
// program: below that size, while no spill runs, or while big blocks are
// kept in memory (memory.h), operator new is the standard one (malloc, the
// new-handler, std::bad_alloc).  A big block that
// the spill cannot give (no disk space, the file-size limit) is never taken
// from memory instead, which the plan has found too small: it is out of
// memory (memory.h), and spill_error() tells why.  Thread-safe.
//
// A disk that fails.  Reserved space does not make the disk write: a page
// that the kernel cannot write back (an I/O error, a device whose own store
// is full, a copy-on-write file system out of room) is lost, and a mapped
// page has no call to fail.  A fault on a block's page that the kernel
// cannot serve (the page cannot be read back, or the file system refuses it
// a write) is SIGBUS on the thread that touched it, at an address that
// spill_maps() knows; a page written back in vain may instead read back as
// anything (zeros, mostly) once it has left memory, which only
// spill_write_back_error() tells.  The program ends the run on either.
//
// The file is memory paged out, private to the process and gone when it
// ends: words in it are in the host's byte order, and no other run or
// machine ever reads it.

#ifndef ZOLT_SPILL_H
#define ZOLT_SPILL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A directory where a spill file can be made, and the bytes it can take
// there (free_space of memory_budget.h).
struct SpillPlace {
  std::string dir;
  std::uint64_t room = 0;
};

// Those of dirs, in their order, where a file without a name can be made on
// a file system whose pages can go to disk (not tmpfs or ramfs) and that can
// reserve its space (fallocate: a file system that cannot would fail a
// write of a mapped page, not an allocation); each with its room.
std::vector<SpillPlace> spill_places(const std::vector<std::string>& dirs);

// Starts backing big blocks with a file without a name in dir; once per
// process, before the conversion's threads start.  False (errno set) if the
// file cannot be made; nothing changes then.
bool start_spill(const std::string& dir);

// Whether a spill runs.
bool spilling();

// Why the spill could not give a block: the errno value of the failed
// reservation or growth of its file (ENOSPC, EDQUOT, EFBIG, EIO...), or 0
// when none failed (a mapping that failed is out of memory proper).  The
// directory of start_spill.
int spill_error();
const char* spill_directory();

// Whether address lies in one of the spill's blocks.  Safe in a signal
// handler, on any thread.
bool spill_maps(const void* address);

// The errno value of a write-back of the spill file's pages that failed
// since the spill started (EIO, ENOSPC...: the disk's own reason), or 0;
// once one has failed, the same value from then on.  Waits for the
// write-backs under way, starting none.  Safe in a signal handler.
int spill_write_back_error();

#endif  // ZOLT_SPILL_H
