// pass.cpp - the steps of a pass over one file, and the walk over the arguments.
#include <cstring>

#include "runtime/mem.h"
#include "tools/file.h"
#include "tools/save.h"
#include "tools/text.h"
#include "tools/tool.h"

TOOL_DOCUMENT ToolDocument(const char* path) {
    TOOL_DOCUMENT document = {};
    document.path = path;
    document.file = {-1, -1, nullptr, {}};
    document.levels = JSON_MAX_DEPTH;
    return document;
}

TOOL_OUTCOME ToolRead(TOOL_DOCUMENT* document, bool forReplace) {
    PLATFORM_FILE file;
    PLATFORM_OPEN opened = PlatformFileOpen(document->path, forReplace, &file);
    if (opened == PLATFORM_OPEN_MISSING) return TOOL_NOT_FOUND;
    if (opened != PLATFORM_OPEN_DONE) return TOOL_READ_FAILED;
    document->file = file;
    if (file.loaded.size > 0xFFFFFFFFu) return TOOL_NOT_FOUND;  // sizes are 32-bit
    switch (FileReadAll(&document->file, &document->bytes, &document->size)) {
        case FILE_READ_DONE:
            document->bytes[document->size] = '\0';
            return TOOL_DONE;
        case FILE_READ_NO_MEMORY:
            return TOOL_NO_MEMORY;
        default:
            return TOOL_READ_FAILED;
    }
}

TOOL_OUTCOME ToolDecode(TOOL_DOCUMENT* document) {
    // The text ends at the first NUL byte, where the file may not.
    uint32_t prefix = uint32_t(strlen(document->bytes));
    if (!TextDecode(PLATFORM_CODE_PAGE_UTF8, document->bytes, prefix, &document->text))
        return TOOL_DECODE_FAILED;
    document->cut = prefix != document->size;
    return TOOL_DONE;
}

TOOL_OUTCOME ToolParse(TOOL_DOCUMENT* document) {
    JSON_VALUE* tree = nullptr;
    JSON_RESULT result = JsonParseWithin(document->text, document->levels, &tree);
    if (result >= 0 && document->cut) {
        JsonFree(&tree);
        result = JSON_ERROR_EOF_EXPECTED;
    }
    if (result < 0) {
        document->result = result;
        return TOOL_PARSE_FAILED;
    }
    document->tree = tree;
    return TOOL_DONE;
}

TOOL_OUTCOME ToolBuild(TOOL_DOCUMENT* document, uint32_t flags) {
    JSON_RESULT result = JsonBuildCounted(document->tree, flags, &document->built, &document->units);
    if (result < 0) {
        document->result = result;
        return TOOL_BUILD_FAILED;
    }
    return TOOL_DONE;
}

TOOL_OUTCOME ToolEncode(TOOL_DOCUMENT* document) {
    if (!Utf8Encode(document->built, document->units, &document->output, &document->length))
        return TOOL_ENCODE_FAILED;
    return TOOL_DONE;
}

TOOL_OUTCOME ToolSave(TOOL_DOCUMENT* document) {
    // A file already in the layout is left alone: same inode, same times.
    bool unchanged = document->length == document->size &&
                     memcmp(document->output, document->bytes, document->length) == 0;
    bool saved = unchanged ? FileCheckReplace(&document->file)
                           : FileWriteAll(&document->file, document->output, document->length,
                                          document->bytes, document->size);
    return saved ? TOOL_DONE : TOOL_SAVE_FAILED;
}

void ToolRelease(TOOL_DOCUMENT* document) {
    MemFreeAt(&document->output);
    MemFreeAt(&document->built);
    JsonFree(&document->tree);
    MemFreeAt(&document->text);
    MemFreeAt(&document->bytes);
    PlatformFileClose(&document->file);
}

// The steps of `program` over the record, up to the first that fails.
static TOOL_OUTCOME ToolSteps(const TOOL_PROGRAM* program, TOOL_DOCUMENT* document) {
    TOOL_OUTCOME outcome = ToolRead(document, program->rewrites);
    if (outcome == TOOL_DONE) outcome = ToolDecode(document);
    if (outcome == TOOL_DONE) outcome = ToolParse(document);
    if (!program->rewrites) return outcome;
    if (outcome == TOOL_DONE) outcome = ToolBuild(document, program->flags);
    if (outcome == TOOL_DONE) outcome = ToolEncode(document);
    if (outcome == TOOL_DONE) outcome = ToolSave(document);
    return outcome;
}

uint32_t ToolNestingLevels(const TOOL_PROGRAM* program) {
    uint64_t reserve = program->rewrites ? TOOL_STACK_RESERVE_REWRITE : TOOL_STACK_RESERVE_CHECK;
    uint64_t left = PlatformStackLeft();
    if (left <= reserve) return 0;
    uint64_t levels = (left - reserve) / JSON_STACK_PER_LEVEL;
    return levels < JSON_MAX_DEPTH ? uint32_t(levels) : JSON_MAX_DEPTH;
}

// One file's whole pass (the name line, the steps, the report, the release),
// with documents nesting at most `levels` deep.
static void ToolPass(const TOOL_PROGRAM* program, const char* path, uint32_t levels, JSON_RESULT* status) {
    // Only the backslash separates components: dir/a.json prints itself.
    const char* separator = StrFindLastChar(path, '\\');
    const char* name = separator != nullptr ? separator + 1 : path;
    PlatformOutputWrite(name, uint32_t(strlen(name)));
    PlatformOutputWrite("\n", 1);
    TOOL_DOCUMENT document = ToolDocument(path);
    document.levels = levels;
    TOOL_OUTCOME outcome = ToolSteps(program, &document);
    ToolReport(program, outcome, document.result, status);
    ToolRelease(&document);
}

JSON_RESULT ToolRun(const TOOL_PROGRAM* program, int count, char** arguments, bool* reportLost) {
    JSON_RESULT status = 0;
    bool lost = false;
    uint32_t levels = ToolNestingLevels(program);  // asked once, where the passes' frames begin
    for (int i = 1; i < count; i++) {
        ToolPass(program, arguments[i], levels, &status);
        // Each file's lines go out as soon as they are complete; one that
        // cannot be written makes the run's report incomplete.
        if (!PlatformOutputFlush()) lost = true;
    }
    *reportLost = lost;
    return status;
}
