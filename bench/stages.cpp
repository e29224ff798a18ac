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
#include "tools/file.h"
#include "tools/text.h"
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

// One file through the stages of a pass with `flags` (check: no build).
static bool StagesRun(const char* path, bool check, uint32_t flags) {
    STAGES_SNAPSHOT start = StagesNow();
    uint64_t stage[5] = {};
    uint32_t size = 0;
    if (!FileGetSize(path, &size)) return false;
    char* bytes = static_cast<char*>(MemAlloc(size + 1));
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    bool ok = bytes != nullptr && FileReadAll(path, false, &file, &bytes, &size);
    PlatformFileClose(&file);
    if (ok) bytes[size] = '\0';
    STAGES_SNAPSHOT now = StagesNow();
    stage[0] = now.allocated - start.allocated;
    char16_t* text = nullptr;
    JSON_VALUE* root = nullptr;
    char16_t* built = nullptr;
    char* output = nullptr;
    ok = ok && Utf8Decode(bytes, &text);
    STAGES_SNAPSHOT then = StagesNow();
    stage[1] = then.allocated - now.allocated;
    ok = ok && ToolParse(text, strlen(bytes) != size, &root) == JSON_ERROR_SUCCESS;
    now = StagesNow();
    stage[2] = now.allocated - then.allocated;
    if (!check) {
        ok = ok && JsonBuild(root, flags, &built) == JSON_ERROR_SUCCESS;
        then = StagesNow();
        stage[3] = then.allocated - now.allocated;
        ok = ok && Utf8Encode(built, &output, nullptr);
        now = StagesNow();
        stage[4] = now.allocated - then.allocated;
    }
    MemFreeAt(&output);
    MemFreeAt(&built);
    JsonFree(&root);
    MemFreeAt(&text);
    MemFreeAt(&bytes);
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
