// report.cpp - what each outcome of a pass prints and does to the run status:
// the one table of the programs' messages.
#include <cstring>

#include "platform/platform.h"
#include "tools/tool.h"

// What an outcome does to the run status.
enum TOOL_EFFECT {
    TOOL_KEEP,        // left as it was
    TOOL_SET_RESULT,  // set to the failed parse's or build's result
    TOOL_SET_ZERO,    // set to 0: the pass completed
};

struct TOOL_OUTCOME_ROW {
    TOOL_OUTCOME outcome;
    const char* checkLine;    // json-check's message line; "%s" takes the result's name
    const char* rewriteLine;  // json-pretty's and json-compact's
    TOOL_EFFECT effect;
};

static constexpr TOOL_OUTCOME_ROW TOOL_OUTCOME_ROWS[] = {
    {TOOL_DONE, nullptr, nullptr, TOOL_SET_ZERO},
    {TOOL_NOT_FOUND, "\tFile not found.\n", "\tFile not found.\n", TOOL_KEEP},
    {TOOL_NO_MEMORY, "\tOut of memory.\n", "\tOut of memory.\n", TOOL_KEEP},
    {TOOL_READ_FAILED, "\tI/O error.\n", "\tLoad I/O error.\n", TOOL_KEEP},
    {TOOL_DECODE_FAILED, "\tEncoding error.\n", "\tEncoding error.\n", TOOL_KEEP},
    {TOOL_PARSE_FAILED, "\t%s\n", "\tErrorenous.\n", TOOL_SET_RESULT},
    {TOOL_BUILD_FAILED, nullptr, "\tBuild error.\n", TOOL_SET_RESULT},
    {TOOL_ENCODE_FAILED, nullptr, "\tWIDE -> UTF8 error.\n", TOOL_KEEP},
    {TOOL_SAVE_FAILED, nullptr, "\tSave I/O error.\n", TOOL_KEEP},
};
// One row per outcome, in the outcomes' order, so an outcome is its row's index.
constexpr bool ToolOutcomeRowsInOrder() {
    if (sizeof TOOL_OUTCOME_ROWS / sizeof TOOL_OUTCOME_ROWS[0] != TOOL_OUTCOME_KINDS) return false;
    for (uint32_t i = 0; i < TOOL_OUTCOME_KINDS; i++) {
        if (TOOL_OUTCOME_ROWS[i].outcome != TOOL_OUTCOME(i)) return false;
    }
    return true;
}
static_assert(ToolOutcomeRowsInOrder(), "one row per outcome, in order");

void ToolReport(const TOOL_PROGRAM* program, TOOL_OUTCOME outcome, JSON_RESULT result, JSON_RESULT* status) {
    const TOOL_OUTCOME_ROW& row = TOOL_OUTCOME_ROWS[outcome];
    const char* line = program->rewrites ? row.rewriteLine : row.checkLine;
    if (line != nullptr) {
        const char* hole = program->nameOf != nullptr ? strstr(line, "%s") : nullptr;
        if (hole != nullptr) {
            const char* name = program->nameOf(result);
            PlatformOutputWrite(line, uint32_t(hole - line));
            PlatformOutputWrite(name, uint32_t(strlen(name)));
            line = hole + 2;
        }
        PlatformOutputWrite(line, uint32_t(strlen(line)));
    }
    if (row.effect == TOOL_SET_RESULT) *status = result;
    if (row.effect == TOOL_SET_ZERO) *status = 0;
}
