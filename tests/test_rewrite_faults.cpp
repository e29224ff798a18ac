// test_rewrite_faults.cpp - whole rewrite passes with one failing request.
// Four files go through RewriteRun in one run; the platform layer's seams make
// the k-th request of one kind fail (heap, page, open, read, write, flush,
// rename, the temporary file's access and owner) or come up short (a read or a write that moves only part of
// what it was asked), for every k that the run reaches. Each run must:
//   - print every file's name line, and for the file a failure struck the
//     message of the step it struck, the other files their usual lines; a
//     short transfer is no failure, so there every file gets its usual line;
//   - leave the struck file byte for byte as it was and every other file as a
//     run without faults leaves it: never empty, never partly written;
//   - leave no temporary file in the directory and no live block;
//   - return the run status that the files' outcomes give;
// and over every run of a layout, each step that takes one block (the input,
// the decoded text, the built text, the encoded text) must have been refused
// exactly once per file that reaches it, the parse at least once.
// The tally of faults tried and files damaged is printed for the CI log.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tests/test_support.h"
#include "tools/tool.h"

// ---------------------------------------------------------------- fixtures

// A valid object with strings, numbers and nesting, spaced so that neither
// layout leaves it as it is.
static const char FAULT_OBJECT_TEXT[] =
    "{ \"name\" : \"Ada Lovelace\" , \"born\" : 1815 , \"ratio\" : 0.5 , \"tags\" : [ \"math\" , \"poetry\" "
    "] ,"
    " \"ok\" : true , \"none\" : null , \"deep\" : { \"pi\" : 3.25 , \"list\" : [ 1 , -2 , 3e2 ] } }\n";
static const char FAULT_OBJECT_COMPACT[] =
    "{\"name\":\"Ada Lovelace\",\"born\":1815,\"ratio\":0.5,\"tags\":[\"math\",\"poetry\"],\"ok\":true,"
    "\"none\":null,\"deep\":{\"pi\":3.25,\"list\":[1,-2,300]}}";

// An array whose element list doubles several times. Mostly the shared literals,
// which allocate nothing, so the heap requests stay few and every one of them
// can be made to fail in turn.
static std::string FaultArrayText() {
    std::string text = "[ ";
    for (int i = 0; i < 1100; i++) {
        if (i > 0) text += " , ";
        if (i % 100 == 0) {
            text += std::to_string(i);
        } else if (i % 100 == 50) {
            text += "\"s" + std::to_string(i) + "\"";
        } else {
            static const char* const literals[] = {"true", "false", "null"};
            text += literals[i % 3];
        }
    }
    return text + " ]\n";
}

// Non-ASCII text of two, three and four UTF-8 bytes, long enough that the
// input block, the wide text, the string, the built text and the output block
// are all page blocks (64 KiB and more), so page faults reach every step.
static std::string FaultNonAsciiText() {
    std::string greeting;
    for (int i = 0; i < 3500; i++) {
        greeting += "Grüße, 世界 😀 ";
    }
    return "{ \"greeting\" : \"" + greeting + "\" , \"κλειδί\" : [ \"é\" , \"𝄞\" ] }\n";
}

struct FAULT_FILE {
    const char* name;
    std::string text;
    bool valid;  // whether a run without faults rewrites it
};

// In argument order. The invalid document stands before the last file, so
// the run must go on past a failure, and the last file's failures that keep
// the run status (loading, encoding, saving) show it.
static std::vector<FAULT_FILE> FaultFiles() {
    return {
        {"object.json", FAULT_OBJECT_TEXT, true},
        {"array.json", FaultArrayText(), true},
        {"invalid.json", "{\"a\" 1}", false},  // JSON_ERROR_OBJECT_COLON_EXPECTED
        {"text.json", FaultNonAsciiText(), true},
    };
}

// ---------------------------------------------------------------- kinds

static const char FAULT_OUT_OF_MEMORY[] = "\tOut of memory.\n";
static const char FAULT_LOAD_ERROR[] = "\tLoad I/O error.\n";
static const char FAULT_ENCODING_ERROR[] = "\tEncoding error.\n";
static const char FAULT_PARSE_ERROR[] = "\tErrorenous.\n";
static const char FAULT_BUILD_ERROR[] = "\tBuild error.\n";
static const char FAULT_UTF8_ERROR[] = "\tWIDE -> UTF8 error.\n";
static const char FAULT_SAVE_ERROR[] = "\tSave I/O error.\n";

// The steps of a pass that allocate, in the order a pass reaches them, by the
// message a failed allocation there prints; all but the parse take one block.
static const char* const FAULT_MEMORY_STEPS[] = {
    FAULT_OUT_OF_MEMORY, FAULT_ENCODING_ERROR, FAULT_PARSE_ERROR, FAULT_BUILD_ERROR, FAULT_UTF8_ERROR,
};
constexpr int FAULT_MEMORY_STEP_COUNT = 5;
constexpr int FAULT_PARSE_STEP = 2;
// Refusals seen per step, of one file.
using FAULT_STEP_COUNTS = std::array<uint32_t, FAULT_MEMORY_STEP_COUNT>;

struct FAULT_KIND_CASE {
    const char* name;
    PLATFORM_FAULT kind;
    bool memory;    // an allocation; otherwise a file operation
    bool harmless;  // a short transfer: the loops carry on, and the pass must succeed
};

static const FAULT_KIND_CASE FAULT_KIND_CASES[] = {
    {"heap", PLATFORM_FAULT_HEAP, true, false},  // allocations
    {"page", PLATFORM_FAULT_PAGE, true, false},
    {"open", PLATFORM_FAULT_OPEN, false, false},  // loading and saving
    {"read", PLATFORM_FAULT_READ, false, false},
    {"short_read", PLATFORM_FAULT_SHORT_READ, false, true},
    {"write", PLATFORM_FAULT_WRITE, false, false},  // saving only
    {"short_write", PLATFORM_FAULT_SHORT_WRITE, false, true},
    {"flush", PLATFORM_FAULT_FLUSH, false, false},
    {"rename", PLATFORM_FAULT_RENAME, false, false},
    {"access", PLATFORM_FAULT_ACCESS, false, false},  // the temporary file's access and owner
    {"owner", PLATFORM_FAULT_OWNER, false, false},
};
constexpr int FAULT_KIND_COUNT = sizeof(FAULT_KIND_CASES) / sizeof(FAULT_KIND_CASES[0]);

// The message for a file operation that fails as the `ordinal`-th of its kind
// within one file's pass: the load opens the file and reads it in one call
// (as many bytes as its size); the save opens its temporary file, takes away
// the access it inherited, writes, gives it the original's owner and access,
// flushes, reads the file again in two calls to compare it, and renames.
static const char* FaultFileMessage(PLATFORM_FAULT kind, uint32_t ordinal) {
    if (kind == PLATFORM_FAULT_READ) return ordinal <= 1 ? FAULT_LOAD_ERROR : FAULT_SAVE_ERROR;
    if (kind == PLATFORM_FAULT_OPEN && ordinal == 1) return FAULT_LOAD_ERROR;
    return FAULT_SAVE_ERROR;
}

static int FaultMemoryStep(const std::string& message) {
    for (int step = 0; step < FAULT_MEMORY_STEP_COUNT; step++) {
        if (message == FAULT_MEMORY_STEPS[step]) return step;
    }
    return FAULT_MEMORY_STEP_COUNT;  // the pass got through: no message
}

// ---------------------------------------------------------------- runs

struct FAULT_RUN {
    std::string output;
    JSON_RESULT status;
    uint32_t reached;  // requests of the armed kind during the run
};

struct FAULT_DIRECTORY {
    std::string path;
    std::vector<FAULT_FILE> files;
    std::vector<std::string> paths;      // one argument per file
    std::vector<std::string> rewritten;  // each file after a run without faults
    std::vector<std::string> names;      // the directory's listing, sorted
};

static void FaultRestore(const FAULT_DIRECTORY& directory) {
    for (size_t i = 0; i < directory.files.size(); i++) {
        TestWriteFile(directory.paths[i], directory.files[i].text);
    }
}

// One RewriteRun over `arguments` with the k-th request of `kind` failing;
// ordinal 0 arms nothing.
static FAULT_RUN FaultRun(const std::vector<std::string>& arguments, uint32_t flags, PLATFORM_FAULT kind,
                          uint32_t ordinal) {
    FAULT_RUN run;
    PlatformFaultReset();
    PlatformFaultArm(kind, ordinal);
    run.output = TestRunPass([flags](int count, char** argv) { return RewriteRun(count, argv, flags); },
                             arguments, &run.status);
    run.reached = PlatformFaultCount(kind);
    PlatformFaultReset();
    return run;
}

// What the matrix counted, per kind.
struct FAULT_TALLY {
    uint32_t tried;       // runs in which the armed request was reached and failed
    uint32_t damaged;     // files found neither as they were nor completely rewritten
    uint32_t wrongState;  // files unchanged that should be rewritten, or the reverse
    uint32_t tempLeft;    // temporary files found after a run
    uint32_t blocksLeft;  // runs that left a live block
    uint32_t failedRuns;  // runs with any problem at all
};

// Checks one faulted run. `struck` is the file whose pass made the k-th
// request, `ordinal` its number within that pass. Returns the problems found.
static std::string FaultCheckRun(const FAULT_DIRECTORY& directory, const FAULT_KIND_CASE& c,
                                 const FAULT_RUN& run, size_t struck, uint32_t ordinal, uint32_t liveBlocks,
                                 FAULT_TALLY* tally, std::vector<int>* lastStep,
                                 std::vector<FAULT_STEP_COUNTS>* stepCounts) {
    std::string problems;
    std::vector<std::string> messages;
    if (!TestSplitOutput(run.output, directory.paths, &messages)) {
        problems += "name lines missing or output malformed: [" + run.output + "]\n";
        messages.assign(directory.files.size(), "?");
    }

    JSON_RESULT status = 0;
    bool eitherParseCode = false;  // a struck invalid document may fail either way
    for (size_t i = 0; i < directory.files.size(); i++) {
        const FAULT_FILE& file = directory.files[i];
        const std::string& message = messages[i];
        std::string baseline = file.valid ? "" : FAULT_PARSE_ERROR;
        if (i != struck || c.harmless) {
            if (message != baseline) {
                problems += std::string(file.name) + ": unexpected message [" + message + "]\n";
            }
        } else if (c.memory) {
            int step = FaultMemoryStep(message);
            if (step == FAULT_MEMORY_STEP_COUNT && !message.empty()) {
                problems +=
                    std::string(file.name) + ": not an allocation failure message [" + message + "]\n";
            }
            if (step < (*lastStep)[i]) {
                problems += std::string(file.name) + ": an earlier step failed after a later one\n";
            }
            (*lastStep)[i] = step;
            if (step < FAULT_MEMORY_STEP_COUNT) (*stepCounts)[i][step] += 1;
        } else if (message != FaultFileMessage(c.kind, ordinal)) {
            problems += std::string(file.name) + ": message [" + message + "] for file fault " +
                        std::to_string(ordinal) + "\n";
        }

        // The outcome decides the file's bytes and the run status.
        if (message.empty()) {
            status = 0;
            eitherParseCode = false;
        } else if (message == FAULT_PARSE_ERROR) {
            status = i == struck ? JSON_ERROR_INSUFFICIENT_MEMORY : JSON_ERROR_OBJECT_COLON_EXPECTED;
            eitherParseCode = i == struck && !file.valid;
        } else if (message == FAULT_BUILD_ERROR) {
            status = JSON_ERROR_INSUFFICIENT_MEMORY;
            eitherParseCode = false;
        }
        std::string now = TestReadFile(directory.paths[i]);
        bool unchanged = now == file.text;
        bool rewritten = now == directory.rewritten[i];
        if (!unchanged && !rewritten) {
            tally->damaged += 1;
            problems += std::string(file.name) + ": neither as it was nor rewritten (" +
                        std::to_string(now.size()) + " bytes)\n";
        } else if (message.empty() ? !rewritten : !unchanged) {
            tally->wrongState += 1;
            problems += std::string(file.name) +
                        (message.empty() ? ": not rewritten\n" : ": changed after a failure\n");
        }
    }
    if (run.status != status && !(eitherParseCode && run.status == JSON_ERROR_OBJECT_COLON_EXPECTED)) {
        problems +=
            "run status " + std::to_string(run.status) + ", expected " + std::to_string(status) + "\n";
    }

    std::vector<std::string> listing = TestListDir(directory.path);
    if (listing != directory.names) {
        tally->tempLeft += uint32_t(listing.size() - directory.names.size());
        problems += "the directory holds " + std::to_string(listing.size()) + " names\n";
    }
    if (MemLiveBlocks() != liveBlocks) {
        tally->blocksLeft += 1;
        problems += "live blocks " + std::to_string(MemLiveBlocks()) + ", expected " +
                    std::to_string(liveBlocks) + "\n";
    }
    return problems;
}

// Removes whatever a failed run left beside the fixtures, so the next run
// starts clean.
static void FaultSweep(const FAULT_DIRECTORY& directory) {
    for (const std::string& name : TestListDir(directory.path)) {
        bool fixture = false;
        for (const std::string& kept : directory.names) {
            fixture = fixture || kept == name;
        }
        if (!fixture) std::remove((directory.path + "/" + name).c_str());
    }
}

static void RewriteFaultsMatrix(uint32_t flags, const char* layout) {
    FAULT_DIRECTORY directory;
    directory.path = TestTempDir();
    directory.files = FaultFiles();
    for (const FAULT_FILE& file : directory.files) {
        directory.paths.push_back(directory.path + "/" + file.name);
        directory.names.push_back(file.name);
    }
    std::sort(directory.names.begin(), directory.names.end());
    const size_t fileCount = directory.files.size();
    const uint32_t liveBlocks = MemLiveBlocks();

    // A run without faults: the reference bytes of every file.
    FaultRestore(directory);
    FAULT_RUN clean = FaultRun(directory.paths, flags, PLATFORM_FAULT_HEAP, 0);
    std::string cleanOutput;
    for (size_t i = 0; i < fileCount; i++) {
        cleanOutput += directory.paths[i] + "\n" + (directory.files[i].valid ? "" : FAULT_PARSE_ERROR);
    }
    ASSERT_EQ(clean.output, cleanOutput);
    ASSERT_EQ(clean.status, 0);
    for (size_t i = 0; i < fileCount; i++) {
        directory.rewritten.push_back(TestReadFile(directory.paths[i]));
        if (directory.files[i].valid) {
            ASSERT_NE(directory.rewritten[i], directory.files[i].text) << directory.files[i].name;
        } else {
            ASSERT_EQ(directory.rewritten[i], directory.files[i].text) << directory.files[i].name;
        }
    }
    if (flags == 0) {
        ASSERT_EQ(directory.rewritten[0], FAULT_OBJECT_COMPACT);
    }
    ASSERT_EQ(TestListDir(directory.path), directory.names);
    ASSERT_EQ(MemLiveBlocks(), liveBlocks);

    // Each file's requests of every kind, from a run of that file alone with
    // every kind counting and none failing: the k-th request of a whole run
    // then falls in a known file, at a known ordinal within it.
    std::vector<std::vector<uint32_t>> requests(fileCount, std::vector<uint32_t>(PLATFORM_FAULT_KINDS, 0));
    for (size_t i = 0; i < fileCount; i++) {
        FaultRestore(directory);
        PlatformFaultReset();
        for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++) {
            PlatformFaultArm(PLATFORM_FAULT(kind), 0x7FFFFFFF);
        }
        JSON_RESULT status = 0;
        TestRunPass([flags](int count, char** argv) { return RewriteRun(count, argv, flags); },
                    {directory.paths[i]}, &status);
        for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++) {
            requests[i][kind] = PlatformFaultCount(PLATFORM_FAULT(kind));
        }
        PlatformFaultReset();
    }

    FAULT_TALLY tallies[FAULT_KIND_COUNT] = {};
    std::vector<FAULT_STEP_COUNTS> stepCounts(fileCount, FAULT_STEP_COUNTS{});
    for (int kindIndex = 0; kindIndex < FAULT_KIND_COUNT; kindIndex++) {
        const FAULT_KIND_CASE& c = FAULT_KIND_CASES[kindIndex];
        FAULT_TALLY* tally = &tallies[kindIndex];
        std::vector<int> lastStep(fileCount, 0);
        uint32_t total = 0;
        for (size_t i = 0; i < fileCount; i++) {
            total += requests[i][c.kind];
        }

        uint32_t ordinal = 1;
        for (;; ordinal++) {
            SCOPED_TRACE(std::string(layout) + ", " + c.name + " request " + std::to_string(ordinal));
            FaultRestore(directory);
            const uint32_t blocksBefore = MemLiveBlocks();  // each run on its own, even after a leak
            FAULT_RUN run = FaultRun(directory.paths, flags, c.kind, ordinal);
            if (run.reached < ordinal) {
                // Past the last request: the run must be the clean one.
                EXPECT_EQ(run.output, cleanOutput);
                EXPECT_EQ(run.status, 0);
                for (size_t i = 0; i < fileCount; i++) {
                    EXPECT_EQ(TestReadFile(directory.paths[i]), directory.rewritten[i]);
                }
                break;
            }
            tally->tried += 1;
            size_t struck = 0;
            uint32_t earlier = 0;  // requests made by the files before the struck one
            while (struck < fileCount && earlier + requests[struck][c.kind] < ordinal) {
                earlier += requests[struck++][c.kind];
            }
            ASSERT_LT(struck, fileCount) << "more requests than the files make alone";
            std::string problems = FaultCheckRun(directory, c, run, struck, ordinal - earlier, blocksBefore,
                                                 tally, &lastStep, &stepCounts);
            if (!problems.empty()) {
                tally->failedRuns += 1;
                if (tally->failedRuns <= 5) {  // the first few tell the story
                    ADD_FAILURE() << directory.files[struck].name << ":\n" << problems;
                }
                FaultSweep(directory);
            }
        }
        // The run reached exactly the requests the files make alone.
        EXPECT_EQ(ordinal, total + 1) << c.name;
    }

    // Over heap and page faults together, every allocating step of every
    // file that gets that far was made to fail: the parse at least once, each
    // other step exactly once, as it takes one block (a local or a page one).
    for (size_t i = 0; i < fileCount; i++) {
        SCOPED_TRACE(directory.files[i].name);
        int reached = directory.files[i].valid ? FAULT_MEMORY_STEP_COUNT : FAULT_PARSE_STEP + 1;
        for (int step = 0; step < FAULT_MEMORY_STEP_COUNT; step++) {
            uint32_t refused = stepCounts[i][step];
            if (step >= reached) {
                EXPECT_EQ(refused, 0u) << "refusals at " << FAULT_MEMORY_STEPS[step];
            } else if (step == FAULT_PARSE_STEP) {
                EXPECT_GE(refused, 1u) << "refusals at " << FAULT_MEMORY_STEPS[step];
            } else {
                EXPECT_EQ(refused, 1u) << "refusals at " << FAULT_MEMORY_STEPS[step];
            }
        }
    }

    FAULT_TALLY sum = {};
    printf("[ faults   ] %s layout, %zu files per run:\n", layout, fileCount);
    for (int kindIndex = 0; kindIndex < FAULT_KIND_COUNT; kindIndex++) {
        const FAULT_TALLY& t = tallies[kindIndex];
        printf(
            "[ faults   ]   %-12s %5u tried, %u lost or half-written, %u temporary files left, %u leaking "
            "runs\n",
            FAULT_KIND_CASES[kindIndex].name, t.tried, t.damaged, t.tempLeft, t.blocksLeft);
        sum.tried += t.tried;
        sum.damaged += t.damaged;
        sum.wrongState += t.wrongState;
        sum.tempLeft += t.tempLeft;
        sum.blocksLeft += t.blocksLeft;
        EXPECT_GT(t.tried, 0u) << FAULT_KIND_CASES[kindIndex].name << " faults never reached";
    }
    printf("[ faults   ] %s total: %u faults tried, %u files lost or half-written\n", layout, sum.tried,
           sum.damaged);
    EXPECT_EQ(sum.damaged, 0u);
    EXPECT_EQ(sum.wrongState, 0u);
    EXPECT_EQ(sum.tempLeft, 0u);
    EXPECT_EQ(sum.blocksLeft, 0u);
}

TEST(RewriteFaults, PrettyMatrix) {
    RewriteFaultsMatrix(JSON_BUILD_PRETTY, "pretty");
}

TEST(RewriteFaults, CompactMatrix) {
    RewriteFaultsMatrix(0, "compact");
}
