// tool.h - the passes of the three programs, as steps over one record per
// file, callable in-process by tests, the fuzz pipeline and the benchmarks.
// A pass prints its file's name line and at most one message line on
// standard output, and releases everything it took before the next argument.
#pragma once

#include <cstdint>

#include "json/json.h"
#include "platform/platform.h"

// One file on its way through a pass. The steps fill it in this order; each
// field is owned by the record until ToolRelease empties it. A step that
// fails leaves what it made unset (null), so the release never has to know
// how far a pass got.
struct TOOL_DOCUMENT {
    const char* path;    // as the argument gave it; borrowed
    PLATFORM_FILE file;  // open from the read to the release (the save replaces this very file)
    char* bytes;         // the file's bytes and a NUL after them (MemAlloc)
    uint32_t size;       // the count of the file's bytes
    char16_t* text;      // the bytes before the first NUL, decoded (MemAlloc)
    bool cut;            // the file holds a NUL byte, which ended the text
    JSON_VALUE* tree;    // the parsed document (JsonFree)
    JSON_RESULT result;  // of the parse or the build, when one failed
    char16_t* built;     // the tree's new text (MemAlloc)
    uint32_t units;      // its units before the terminator
    char* output;        // the new text in UTF-8 (MemAlloc)
    uint32_t length;     // its bytes before the terminator
    uint32_t levels;     // how deep the parse may nest (JSON_MAX_DEPTH, or what the stack holds)
};

// An empty record for the file at `path`, to be parsed JSON_MAX_DEPTH deep.
TOOL_DOCUMENT ToolDocument(const char* path);

// What a step, and so a pass, ends with. Each has one message line and one
// effect on the run status, in ToolReport's table.
enum TOOL_OUTCOME {
    TOOL_DONE,           // the step did its work (after the last step: the pass completed)
    TOOL_NOT_FOUND,      // the path names nothing that can be reached, or a file of 4 GiB or more
    TOOL_NO_MEMORY,      // no block for the file's bytes
    TOOL_READ_FAILED,    // the file cannot be read whole, or changed while it was read
    TOOL_DECODE_FAILED,  // the bytes are not well-formed UTF-8, or no block for the text
    TOOL_PARSE_FAILED,   // the document is not valid JSON (the record's result says why)
    TOOL_BUILD_FAILED,   // the tree cannot be written as text (the record's result says why)
    TOOL_ENCODE_FAILED,  // the text cannot be encoded
    TOOL_SAVE_FAILED,    // the file cannot be replaced; it stays as it was
    TOOL_OUTCOME_KINDS
};

// The steps. Each takes the record as the previous step left it.
// Opens the file and reads it whole (`forReplace`: opened so that it can be
// replaced later); fills file, bytes and size.
TOOL_OUTCOME ToolRead(TOOL_DOCUMENT* document, bool forReplace);
// Decodes the bytes before the first NUL byte; fills text and cut.
TOOL_OUTCOME ToolDecode(TOOL_DOCUMENT* document);
// Parses the text as one document; fills tree, or result. A NUL byte before
// the file's end (`cut`) is content after the document: a text that parses
// gives JSON_ERROR_EOF_EXPECTED, one that fails before it keeps its own code.
TOOL_OUTCOME ToolParse(TOOL_DOCUMENT* document);
// Builds the tree's text with `flags` (JSON_BUILD_*); fills built, or result.
TOOL_OUTCOME ToolBuild(TOOL_DOCUMENT* document, uint32_t flags);
// Encodes the built text as UTF-8; fills output and length.
TOOL_OUTCOME ToolEncode(TOOL_DOCUMENT* document);
// Replaces the file with the output (tools/save.h), or, when the output is
// the file's own bytes, only makes the checks of a replacement.
TOOL_OUTCOME ToolSave(TOOL_DOCUMENT* document);
// Empties the record in the reverse of the order the steps filled it: the
// output, the built text, the tree, the text, the bytes, then the file.
void ToolRelease(TOOL_DOCUMENT* document);

// What tells the programs apart.
struct TOOL_PROGRAM {
    bool rewrites;                              // json-pretty and json-compact: build, encode, save
    uint32_t flags;                             // their build flags
    const char* (*nameOf)(JSON_RESULT result);  // json-check: the names of parse failures
};

// Prints the message line of `outcome` for `program` (none for TOOL_DONE) and
// applies its effect to the run status: a failed parse or build sets it to
// `result`, a completed pass to 0, anything else leaves it.
void ToolReport(const TOOL_PROGRAM* program, TOOL_OUTCOME outcome, JSON_RESULT result, JSON_RESULT* status);

// The passes over every argument, in order. Returns the run status: the
// result of the last file whose parse or build failed, or 0 after a
// completed pass; loading, encoding and saving failures leave it as it was.
//   reportLost  out: whether a line could not be written to standard output;
//               always written.
JSON_RESULT ToolRun(const TOOL_PROGRAM* program, int count, char** arguments, bool* reportLost);

// json-check: no build, parse failures named (tools/check.cpp).
extern const TOOL_PROGRAM TOOL_CHECK;

// json-check and the rewriters, as tests run them: ToolRun without the
// standard output check.
JSON_RESULT CheckRun(int count, char** arguments);
JSON_RESULT RewriteRun(int count, char** arguments, uint32_t flags);

// The exit status of a run whose report could not be written in full (a
// full disk, a closed descriptor): no result of the JSON library has it.
constexpr int TOOL_EXIT_REPORT_LOST = 120;

// The process exit code for a run status. Where an exit status has 8 bits it
// is the low 8 bits (0 for success, n for 0xA0000000 + n, 255 for
// JSON_ERROR_UNKNOWN); where it has 32, the run status itself.
int ToolExitStatus(JSON_RESULT status);

// The stack a pass keeps for what is not nesting: the steps themselves, the
// allocator, the system's calls, and, in the rewriters, the save's comparison
// (a piece of the file read again, 64 KiB, on the stack). Measured, with a
// margin: a pass on a stack of just that much more than its levels' share
// runs any document (tests: CliPrograms.NestingOnAStackOfEachSize).
constexpr uint64_t TOOL_STACK_RESERVE_CHECK = uint64_t(16) << 10;
constexpr uint64_t TOOL_STACK_RESERVE_REWRITE = uint64_t(80) << 10;

// The stack the passes run on: the deepest document the parser accepts, the
// rewriters' reserve, and room for the frames above the passes.
constexpr uint64_t TOOL_STACK_BYTES =
    uint64_t(JSON_MAX_DEPTH) * JSON_STACK_PER_LEVEL + TOOL_STACK_RESERVE_REWRITE + (uint64_t(64) << 10);

// Under an address-space limit the stack takes at most this share of it
// (1/8), since all of it counts at once: the files keep the rest.
constexpr uint64_t TOOL_STACK_SHARE = 8;

// How deep `program`'s documents may nest on the stack the caller stands on:
// JSON_MAX_DEPTH where it holds that many levels (a stack of TOOL_STACK_BYTES
// does), one level per JSON_STACK_PER_LEVEL of what it has beyond the
// program's reserve where it is shorter, so that no document can run it out.
uint32_t ToolNestingLevels(const TOOL_PROGRAM* program);

// A program's whole run: the standard descriptors made safe, the signals
// guarded where the program makes files (PlatformGuardSignals), ToolRun on a
// stack of TOOL_STACK_BYTES of its own (under an address-space limit, at most
// its TOOL_STACK_SHARE; where the system gives no such stack, a smaller one,
// or the caller's own stack as far as it is mapped, the nesting then limited
// to what that stack holds), then the exit code: TOOL_EXIT_REPORT_LOST when
// the report was lost, else the one of the run status.
int ToolMain(const TOOL_PROGRAM* program, int count, char** arguments);
