// Descriptors: writing all of a buffer, syncing a file's directory entry,
// and the placeholders that stand in for standard descriptors closed when
// the run started.  The one that closes itself, Fd, is memory's (fd.h),
// which every layer shares.

#ifndef ZOLT_DESCRIPTORS_H
#define ZOLT_DESCRIPTORS_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "fd.h"

// Whether a and b (two stats) are of one file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

// Writes all of data[0, size) to fd, resuming after short writes and
// interruptions: 0 or the errno value of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

// Where path leads once its own symlinks are followed (those of its
// directories are left to the kernel): path itself if it is not a symlink.
std::string final_target(const char* path);

// Syncs the directory that holds the entry path leads to (final_target), so
// that the entry is on disk as the file of `st` is: 0, or the errno value of
// the sync that failed.  Where there is nothing that can be synced, 0 with
// nothing done: the entry is no longer the file of st (removed or replaced
// meanwhile), the directory cannot be opened for reading, or its file
// system does not sync (EINVAL).
int sync_entry(const char* path, const struct stat& st);

// A standard descriptor that is closed would be handed out again by the
// first open(), and the messages meant for it would go into that file.  Each
// closed one gets a placeholder that reads and writes like a closed
// descriptor (EBADF), and that placeholder_error recognises when a name such
// as /dev/stdin reopens it.  False, with errno set, if one cannot be made.
// Once, at the start of the run, before anything else is opened.
bool occupy_closed_standard_descriptors();

// For st, the stat of a file just opened: kStandardInClosed,
// kStandardOutClosed or kStandardErrClosed (messages.h) when it is the
// placeholder of that descriptor, else 0.
int placeholder_error(const struct stat& st);

#endif  // ZOLT_DESCRIPTORS_H
