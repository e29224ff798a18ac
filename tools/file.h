// file.h - whole-file helpers of the three programs, over the platform layer.
// A file is read through a PLATFORM_FILE that the caller keeps from the read
// to the save and closes with PlatformFileClose, so that the save replaces
// exactly the file that was read.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The size of the file at `path`.
//   size  out: the size in bytes; written only on success. May be null, to
//         test only that the path names something.
// False when nothing is found, and for a file of 4 GiB or more.
bool FileGetSize(const char* path, uint32_t* size);

// Reads the file at `path` whole.
//   file   out: the open file (PlatformFileOpen with `forReplace`); owned by
//          the caller from the open on, also when the read then fails.
//   block  in: a block from MemAlloc of `*size` + 1 bytes, `*size` as
//          FileGetSize gave it; out: the block holding the bytes, with room
//          for one more. Always the caller's: a file that is read to its end
//          (below) may leave a bigger block in place of the first.
//   size   in: the queried size; out: the bytes read.
// A regular file is read in exactly the queried size, and fails when it holds
// more or fewer bytes than that (it grew or shrank meanwhile). Anything else
// (a pipe, a FIFO, a device, a file whose size reads 0 as in /proc) is read
// to its end, its block doubling as it fills, within 32 bits.
bool FileReadAll(const char* path, bool forReplace, PLATFORM_FILE* file, char** block, uint32_t* size);

// Replaces the contents of the file read into `file` with `count` bytes of
// `data` (PlatformFileReplace): through a temporary file renamed over it, so a
// failure leaves the file as it was; refused for a read-only file and for a
// file that changed since it was read. With `unchanged`, the checks only.
bool FileWriteAll(PLATFORM_FILE* file, const void* data, uint32_t count, bool unchanged);
