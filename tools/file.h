// file.h - reading a whole file for the passes, over the platform layer.
// A file is read through a PLATFORM_FILE that the pass keeps from the read to
// the save and closes with PlatformFileClose, so that the save replaces
// exactly the file that was read (tools/save.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Whether `now` is the file as it was loaded (`loaded`): the same regular
// file, with the size and the times it had. The one rule of "unchanged since
// the load", for the read and the save alike. The change time moves with any
// write, also one that restores the modification time afterwards (cp -p,
// touch -r, tar), and with a change of the owner, the permissions or an
// extended attribute.
bool FileSameAsLoaded(const PLATFORM_FILE_INFO& now, const PLATFORM_FILE_INFO& loaded);

// How a whole-file read ended.
enum FILE_READ {
    FILE_READ_DONE,
    FILE_READ_NO_MEMORY,  // no block for the bytes (the file's size + 1 asked in 32 bits)
    FILE_READ_FAILED,     // a read failed, or the file changed while it was read
};

// Reads the open `file` whole, from its size as the open reported it.
//   block  out: a new block from MemAlloc holding the bytes and room for one
//          more; owned by the caller. Written only on FILE_READ_DONE.
//   size   out: the bytes read; written only on FILE_READ_DONE.
// A regular file is read up to exactly that size, and must then still be
// the file as it was opened (FileSameAsLoaded): one that grows, shrinks or is
// written again meanwhile fails. One that reads shorter than its size while
// the system still reports that size and those times (a sysfs file) is taken
// as read to its end. Anything else (a pipe, a FIFO, a
// device, a file whose size reads 0 as in /proc) is read to its end, in a
// block that doubles (from 64 KiB) whenever it fills, within 32 bits.
FILE_READ FileReadAll(PLATFORM_FILE* file, char** block, uint32_t* size);
