// tool.h - the passes of the three programs, callable in-process by tests.
// A pass prints its file's name line and at most one message line on
// standard output, and releases everything it took before the next argument.
#pragma once

#include <cstdint>

#include "json/json.h"

// The loading steps shared by all three programs: name line, size, input
// block, whole read, UTF-8 decoding.
//   readMessage  the line printed when the read fails.
//   bytes        out: the input block with a NUL after the file's bytes.
//   text         out: the decoded UTF-16 text.
// Both owned by the caller (MemFreeAt, text first); written only on success.
// On failure the message is printed and nothing is held.
bool ToolLoad(const char* path, const char* readMessage, char** bytes, char16_t** text);

// json-check: parses each file and names any failure. Returns the run status:
// the result of the last file that reached the parser (0 when it parsed), or
// 0 when none did.
JSON_RESULT CheckRun(int count, char** arguments);

// json-pretty and json-compact: rewrites each file in place with `flags`.
// Returns the run status: the result of the last parse or build that failed,
// or 0 after a completed rewrite; loading, encoding and saving failures leave
// it as it was.
JSON_RESULT RewriteRun(int count, char** arguments, uint32_t flags);

// The process exit code for a run status. Where an exit status has 8 bits it
// is the low 8 bits (0 for success, n for 0xA0000000 + n, 255 for
// JSON_ERROR_UNKNOWN); where it has 32, the run status itself.
int ToolExitStatus(JSON_RESULT status);

// The stack every program asks for at start, enough for the deepest document
// the parser accepts, in any build.
constexpr uint64_t TOOL_STACK_BYTES = uint64_t(64) << 20;
