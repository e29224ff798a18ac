// save.h - the rules of a safe replacement, once for every system, over the
// platform layer's primitives (PlatformEntry*, PlatformTemp*).
// The file read is the file replaced: the new bytes go to a temporary file
// beside the entry that was resolved when the file was opened, which gets the
// original's access and attributes, is flushed, and is renamed over that
// entry only if it still names the very file that was read, unchanged. A
// failure at any point leaves the original as it was and no temporary file.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Whether the file opened for a replacement (`file`) could be replaced now:
// a regular file whose entry still names it, unchanged since it was loaded
// (FileSameAsLoaded), not marked read-only (even for an administrator),
// writable by this process, and one whose owner and group this process can
// give to a new file (else the replacement would change who may read it).
bool FileCheckReplace(PLATFORM_FILE* file);

// Replaces the contents of `file` with `count` bytes of `data`. The checks of
// FileCheckReplace come first, and nothing is made when they fail or when
// the system would refuse the rename in any case (PlatformEntryReplaceable).
// The temporary file is written, given the original's owner, group, access
// and attributes (or removed when it cannot take them), and flushed. Then the
// file must still hold `loaded` (`loadedSize` bytes, as they were read): it
// is read again and compared, since another program may rewrite it in place
// without moving its times. Last, the entry must still name the file that
// was loaded, unchanged, and the rename follows at once. What remains is the
// instant between that last look and the rename, which no system lets a
// program close, and which does not grow with the file.
bool FileWriteAll(PLATFORM_FILE* file, const void* data, uint32_t count, const char* loaded,
                  uint32_t loadedSize);
