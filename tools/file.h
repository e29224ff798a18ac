// file.h - whole-file helpers of the three programs, over the platform layer.
// None of them keeps a handle open after it returns.
#pragma once

#include <cstdint>

// The size of the file at `path`.
//   size  out: the size in bytes; written only on success. May be null, to
//         test only that the path names something.
// False when nothing is found, and for a file of 4 GiB or more.
bool FileGetSize(const char* path, uint32_t* size);

// Reads exactly `count` bytes of the file at `path` into `buffer`; false when
// the file cannot be opened or read, or holds fewer bytes (it shrank).
bool FileReadAll(const char* path, void* buffer, uint32_t count);

// Replaces the contents of the file at `path` with `count` bytes of `data`,
// through a temporary file renamed over it, so a failure leaves the file as it
// was. A read-only file (no write bit for anyone, or none for us) is refused.
bool FileWriteAll(const char* path, const void* data, uint32_t count);
