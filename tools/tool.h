// tool.h - the passes of the three programs, callable in-process by tests.
// A pass prints its file's name line and at most one message line on
// standard output, and releases everything it took before the next argument.
#pragma once

#include <cstdint>

#include "json/json.h"
#include "platform/platform.h"

// The loading steps shared by all three programs: name line, size, input
// block, whole read (FileReadAll), UTF-8 decoding of the bytes before the
// first NUL byte.
//   readMessage  the line printed when the read fails.
//   file         out: the file, open for its replacement (PlatformFileClose
//                after the save); null when nothing will be saved, and the
//                file is then closed here.
//   bytes        out: the input block with a NUL after the file's bytes.
//   size         out: the count of the file's bytes in it.
//   text         out: the decoded UTF-16 text.
//   cut          out: whether the file holds a NUL byte, which ended the text.
// All owned by the caller (MemFreeAt, text first); written only on success.
// On failure the message is printed and nothing is held.
bool ToolLoad(const char* path, const char* readMessage, PLATFORM_FILE* file, char** bytes, uint32_t* size,
              char16_t** text, bool* cut);

// Parses a loaded file as one document. The text stops at the file's first
// NUL byte; when that is not the file's end (`cut`, as ToolLoad tells), the
// NUL and what follows are content after the document, so a text that parses
// gives JSON_ERROR_EOF_EXPECTED, while one that fails before it keeps its own
// code.
//   root  out: as JsonParse's; written only on success.
JSON_RESULT ToolParse(const char16_t* text, bool cut, JSON_VALUE** root);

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

// The stack the passes run on, enough for the deepest document the parser
// accepts, in any build.
constexpr uint64_t TOOL_STACK_BYTES = uint64_t(64) << 20;

// A program's whole run: `pass(count, arguments, flags)` with the signals
// guarded (PlatformGuardSignals) and on a stack of TOOL_STACK_BYTES of its
// own, then the exit code for the run status it returns. The caller does
// nothing meanwhile: one pass at a time.
typedef JSON_RESULT (*TOOL_PASS)(int count, char** arguments, uint32_t flags);
int ToolMain(int count, char** arguments, TOOL_PASS pass, uint32_t flags);
