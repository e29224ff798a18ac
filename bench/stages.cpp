// stages.cpp - json-stages-check and json-stages-rewrite: the memory each stage
// of a pass takes, for bench/measure.py and by hand.
//
//   json-stages-check FILE...
//   json-stages-rewrite pretty|compact FILE...
//
// For each file it runs the stages of json-check (over the heap-backed
// allocator) or of a rewriter (over the page-backed one), reading the
// allocator's statistics between them, and prints one line per file:
//
//   NAME LAYOUT INPUT read=A decode=B parse=C build=D encode=E total=T peak=P
//
// where each stage's figure is the bytes it allocated (blocks released within
// the stage included: the tree's growing pointer vectors), T their sum, and P
// the most bytes the allocator has held at once so far in the process: over
// one file, the blocks the design holds together. Sizes as the allocator
// counts them (the page-backed one counts the usable size of each block,
// guard words and slack included).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "json/json.h"
#include "runtime/mem.h"
#include "tools/tool.h"

struct STAGES_SNAPSHOT {
    uint64_t allocated;
    uint32_t peak;
};

static STAGES_SNAPSHOT StagesNow() {
    MEM_COUNTS counts;
    MemCounts(&counts);
    return {counts.bytesAllocated, counts.peakBytesInUse};
}

// One file through the steps of a pass with `flags` (check: no build), the
// passes' own steps (tools/tool.h), the save left out.
static bool StagesRun(const char* path, bool check, uint32_t flags) {
    STAGES_SNAPSHOT start = StagesNow();
    uint64_t stage[5] = {};
    TOOL_DOCUMENT document = ToolDocument(path);
    bool ok = ToolRead(&document, false) == TOOL_DONE;
    STAGES_SNAPSHOT now = StagesNow();
    stage[0] = now.allocated - start.allocated;
    ok = ok && ToolDecode(&document) == TOOL_DONE;
    STAGES_SNAPSHOT then = StagesNow();
    stage[1] = then.allocated - now.allocated;
    ok = ok && ToolParse(&document) == TOOL_DONE;
    now = StagesNow();
    stage[2] = now.allocated - then.allocated;
    if (!check) {
        ok = ok && ToolBuild(&document, flags) == TOOL_DONE;
        then = StagesNow();
        stage[3] = then.allocated - now.allocated;
        ok = ok && ToolEncode(&document) == TOOL_DONE;
        now = StagesNow();
        stage[4] = now.allocated - then.allocated;
    }
    uint32_t size = document.size;
    ToolRelease(&document);
    const char* slash = strrchr(path, '/');
    uint64_t total = stage[0] + stage[1] + stage[2] + stage[3] + stage[4];
    printf("%s %s %" PRIu32 " read=%" PRIu64 " decode=%" PRIu64 " parse=%" PRIu64 " build=%" PRIu64
           " encode=%" PRIu64 " total=%" PRIu64 " peak=%" PRIu32 "%s\n",
           slash != nullptr ? slash + 1 : path,
           check                         ? "check"
           : (flags & JSON_BUILD_PRETTY) ? "pretty"
                                         : "compact",
           size, stage[0], stage[1], stage[2], stage[3], stage[4], total, StagesNow().peak,
           ok ? "" : " FAILED");
    return ok;
}

int main(int count, char** arguments) {
    bool ok = true;
    int first = 1;
    uint32_t flags = 0;
#if STAGES_REWRITE
    if (count < 2 || (strcmp(arguments[1], "pretty") != 0 && strcmp(arguments[1], "compact") != 0)) {
        fputs("usage: json-stages-rewrite pretty|compact FILE...\n", stderr);
        return 2;
    }
    flags = strcmp(arguments[1], "pretty") == 0 ? JSON_BUILD_PRETTY : 0;
    first = 2;
    const bool check = false;
#else
    const bool check = true;
#endif
    for (int i = first; i < count; i++)
        ok = StagesRun(arguments[i], check, flags) && ok;
    return ok ? 0 : 1;
}
